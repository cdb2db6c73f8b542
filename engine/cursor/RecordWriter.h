#pragma once
// TRecordWriter changes the table through one TDataCursor: it prepares and checks record images,
// inserts, modifies and deletes records inside the table's write bracket (record lock, keys, Sys
// Text words, BLOB data, in that order, after every check), holds up to 128 BLOB buffers of the
// images it was given, and caches the table's full-text settings. BLOB operations answer engine
// error codes; everything else raises EDorvEngineError.
//
// The cursor owns its writer, forwards its update, BLOB and word operations to it and empties it
// at close. The writer reads and moves the cursor's table, fields, position and visible set, and,
// like its cursor, is used by one thread at a time (the session's).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/cursor/BlobBuffers.h"
#include "engine/cursor/FieldValues.h"
#include "engine/cursor/Keys.h"
#include "engine/cursor/TextWords.h"
#include "engine/storage/IndexFormat.h"

namespace dorv {

class TDataCursor;

class TRecordWriter {
 public:
  explicit TRecordWriter(TDataCursor& cursor) : c_(cursor) {}
  TRecordWriter(const TRecordWriter&) = delete;
  TRecordWriter& operator=(const TRecordWriter&) = delete;

  // --- record images ------------------------------------------------------------------------
  void InitRecord(uint8_t* image);
  void ClearRecord(uint8_t* image) const;
  void SetField(int position, uint8_t* image, const void* value, bool writeComputed, bool blobEmpty);
  void SetFieldByNumber(int number, uint8_t* image, const void* value, bool writeComputed,
                        bool blobEmpty);
  void ValidateRecord(const uint8_t* image);

  // --- updates ------------------------------------------------------------------------------
  void InsertRecord(uint8_t* image, bool reposition);
  void ModifyRecord(uint8_t* image, bool unlock, bool reposition);
  void DeleteRecord(const uint8_t* image, bool reposition);
  void CancelEdit();
  int CopyCurrentRecord(uint8_t* image);
  void SetKeepAutoInc(bool keep) { keepAutoInc_ = keep; }
  bool KeepAutoInc() const { return keepAutoInc_; }

  // --- BLOB buffers -------------------------------------------------------------------------
  int OpenBlob(int field, uint8_t* image, TBlobOpenMode mode, uint32_t& size);
  int ReadBlob(int field, const uint8_t* image, uint32_t offset, uint32_t count, void* destination, uint32_t& read);
  int WriteBlob(int field, uint8_t* image, uint32_t offset, uint32_t count, const void* source);
  int TruncateBlob(int field, uint8_t* image, uint32_t size);
  // Keeps a text-indexed value's loaded bytes before its first change.
  void KeepOriginalBeforeChange(int field, TBlobBuffer& buffer);
  int GetBlobSize(int field, const uint8_t* image, uint32_t& size);
  int CloseBlob(int field, uint8_t* image);
  void CloseRecordBlobs(uint8_t* image);
  void FreeBlobBuffers(bool all);
  int OpenBlobCount() const { return blobs_.Count(); }

  // --- full-text words ----------------------------------------------------------------------
  bool IsTextIndexedField(int fieldNumber);
  void AddRecordWords(const uint8_t* image);
  bool UpdateRecordWords(const uint8_t* newImage, const uint8_t* oldImage);
  void RemoveRecordWords(const uint8_t* image);
  void IndexRecordWords(const uint8_t* image);
  void LoadTextIndexSettings();
  void SetTextIndexSettings(const TLanguageStringList* stopWords, const TCharSet& spaceChars,
                            const TCharSet& includeChars);
  void SaveTextIndexSettings();
  const TLanguageStringList& GetStopWords();
  TCharSet GetSpaceChars();
  TCharSet GetIncludeChars();
  TTextWordIndex& TextWords();

  // Drops the indexes, BLOB link, word index and settings of the closed table.
  void Reset();

 private:
  class TWriteBracket;
  // Calls visit(number, field) for each text-indexed field of the table, in descriptor order.
  template <typename Visit>
  void ForEachWordField(Visit&& visit);
  // Calls visit(open blob) for each modified BLOB buffer of the field.
  template <typename Visit>
  void ForEachModifiedBlob(int fieldNumber, Visit&& visit);
  void CheckWritable() const;
  // The stored image of the record the cursor is on, when that is still the live record
  // `identity` at `slot` (the write bracket may have re-found the position on another record when
  // this one went); otherwise raises DORV_KEYORRECDELETED.
  std::vector<uint8_t> ReadStillCurrent(int32_t slot, int32_t identity);
  TActiveIndex& UpdateIndex(int n);
  // Keys of index n for an image (the order is loaded into `order`).
  void BuildIndexKey(int n, const uint8_t* image, uint8_t* key);
  // Stores the modified BLOB buffers into the record image's BLOB fields and frees all buffers;
  // true when anything was stored. `recordNumber` is the image's record before the update.
  bool StoreBlobs(uint8_t* image, int32_t recordNumber);
  // Checks the free-list blocks that StoreBlobs may take (TBlobFile::CheckFreeList), so that an
  // update refuses a damaged list before it writes anything.
  void CheckBlobFreeList();

  TDataCursor& c_;
  bool keepAutoInc_ = false;
  bool recordChanged_ = false;  // strict change detection saw the current record change
  // The indexes updates work on, by number, loaded on first use; navigation keeps its own.
  std::array<std::unique_ptr<TActiveIndex>, kIndexDescCount> updates_;
  TActiveIndex* update_ = nullptr;  // the one UpdateIndex chose last
  int8_t hasChecks_ = -1;           // whether any field is required or limited; -1 not yet known
  std::optional<TRecordDefaults> defaults_;  // the new-record image of the open structure
  TBlobBufferList blobs_;
  std::unique_ptr<TTableBlobLink> blobLink_;
  std::unique_ptr<TTextWordIndex> textWords_;
};

}  // namespace dorv
