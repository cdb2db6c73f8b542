#pragma once
// TRestructureTable is the record-level toolkit of a table alteration on a table object that the
// alteration holds exclusively without a cursor: it reads stored field values and whole BLOB
// values, builds the key orders of the table's indexes, keys stored records' words into a rebuilt
// Sys Text, and deletes a record with everything that belongs to it. It works straight on the
// table's files (no locks): the table must stay open exclusively, on the thread of its session,
// for the object's whole life.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/cursor/Keys.h"
#include "engine/expr/TextIndexSettings.h"
#include "engine/storage/TableStructure.h"

namespace dorv {

class TDataTable;
struct TExpToken;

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

  // The field's value as a node of its own type (the node's value is sized here).
  void GetField(int position, const uint8_t* image, TExpToken& node) const;
  bool IsNull(int position, const uint8_t* image) const;
  // Reads the whole BLOB value of a field of a stored image.
  std::vector<uint8_t> ReadBlob(int position, const uint8_t* image) const;

  // The key order of index n as the table's descriptors give it.
  TKeyOrder OrderOf(int indexNumber) const;
  // Inserts the words of a stored record into Sys Text (memo text read from the BLOB file).
  void IndexRecordWords(const uint8_t* image, int32_t slot);
  // Deletes stored record `slot`: its keys in `indexes`, its Sys Deleted key turned into a
  // deleted key, its words (with `removeWords`), its BLOB blocks, then frees the slot.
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
