#pragma once
// TRestructureTable is the record-level toolkit of a table alteration: on one table object that
// the alteration holds exclusively it builds new record images with their defaults, stores
// converted values, checks the limits, inserts records with their keys, words and BLOB values,
// deletes records with everything that belongs to them, and keys stored records into rebuilt
// indexes. It works straight on the table's files (no cursor, no locks): the table must stay
// open exclusively, on the thread of its session, for the object's whole life.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/cursor/Keys.h"
#include "engine/cursor/TextIndexSettings.h"
#include "engine/storage/TableStructure.h"

namespace dorv {

class TDataTable;
struct TExpToken;

// A whole BLOB value for a field position of a new record.
struct TBlobValue {
  int position = 0;  // 0-based field position
  std::vector<uint8_t> data;
};

class TRestructureTable {
 public:
  // `settings` are the table's full-text settings used for word keys.
  TRestructureTable(TDataTable& table, TextIndexSettings settings);
  TRestructureTable(const TRestructureTable&) = delete;
  TRestructureTable& operator=(const TRestructureTable&) = delete;

  const std::vector<TFieldDesc>& Fields() const { return fields_; }
  int RecordSize() const { return recordSize_; }
  // Position (0-based) of field number `number`, -1 when none.
  int PositionOf(int16_t number) const;
  bool HasAutoIncField() const;

  // A zeroed image with the field defaults applied.
  void InitRecord(std::vector<uint8_t>& image) const;
  // Stores `value` (already in the field's type) in the field at `position`; NULL clears it.
  void SetField(int position, const TExpToken& value, uint8_t* image) const;
  // The field's value as a node of its own type (the node's value is sized here).
  void GetField(int position, const uint8_t* image, TExpToken& node) const;
  bool IsNull(int position, const uint8_t* image) const;
  // Required, minimum and maximum checks in position order: DORV_REQDERR, DORV_MINVALERR,
  // DORV_MAXVALERR with the field and table names.
  void ValidateRecord(const uint8_t* image) const;

  // Inserts the image under its own record identity: duplicate checks first (DORV_KEYVIOL with
  // the index name, also for an identity already live), then keys, Sys Deleted, the record, its
  // BLOB values and words. The last auto-increment value becomes at least the identity.
  void InsertRecord(uint8_t* image, const std::vector<TBlobValue>& blobs);

  // Reads the whole BLOB value of a field of a stored image.
  std::vector<uint8_t> ReadBlob(int position, const uint8_t* image) const;

  // The key orders of the indexes the table has now (primary only when it has key fields).
  std::vector<TKeyOrder> KeyOrders() const;
  TKeyOrder OrderOf(int indexNumber) const;
  // Inserts the words of a stored record into Sys Text (memo text read from the BLOB file).
  void IndexRecordWords(const uint8_t* image, int32_t slot);
  // Deletes stored record `slot`: its keys in `indexes`, its Sys Deleted key turned into a
  // deleted key, its words (unless `keepWords`), its BLOB blocks, then frees the slot.
  void DeleteRecord(int32_t slot, const std::vector<int>& indexes, bool removeWords);

 private:
  void InsertWords(const uint8_t* image, int32_t slot, const std::function<std::string(int)>& memoText,
                   bool insert);
  [[noreturn]] void Raise(uint16_t code, const std::string& field = {}, const std::string& index = {}) const;

  TDataTable& table_;
  TextIndexSettings settings_;
  std::vector<TFieldDesc> fields_;
  int recordSize_ = 0;
  TKeyLanguage language_;
};

}  // namespace dorv
