#pragma once
// TDataCursor is the engine's view of one open table: the table components own one cursor per open
// dataset and call it for every record they show. It holds the open settings, the active index,
// the current position with its BOF and EOF flags, an optional key range, its filters and the
// visible record set, and one current record image.
//
// A cursor belongs to the directory it was created on and is used by one thread at a time (the
// session's). Cursors of other sessions or processes may share the table: unless the cursor is
// exclusive, every navigation runs inside the table's read bracket and first compares the table's
// change counters with its own, re-seeking its position by bookmark when they differ.
//
// Navigation answers result codes (0, DORV_BOF, DORV_EOF, DORV_NOCURRREC); everything else is
// raised as EDorvEngineError.
//
// Changes to the table (record images, updates, BLOB buffers, full-text words) belong to the
// cursor's TRecordWriter; the cursor forwards them so that callers see one object.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/BlobBuffers.h"
#include "engine/cursor/FieldValues.h"
#include "engine/cursor/IndexWalker.h"
#include "engine/cursor/Keys.h"
#include "engine/cursor/RecordWriter.h"
#include "engine/cursor/TextWords.h"
#include "engine/cursor/VisibleSet.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/TableStructure.h"

namespace dorv {

class TDataDirectory;
class TDataTable;
class TReadLock;

inline constexpr int kMaxCursorFilters = 64;
inline constexpr int kRecordNumberBookmarkSize = 4;

class TDataCursor : public TRecordReader {
 public:
  // Asked for the password of an encrypted table; it adds the password to the session and answers
  // true, or answers false to give up.
  using TPasswordHandler = std::function<bool(TDataCursor& cursor)>;

  explicit TDataCursor(TDataDirectory* directory);
  ~TDataCursor() override;
  TDataCursor(const TDataCursor&) = delete;
  TDataCursor& operator=(const TDataCursor&) = delete;

  // --- settings (closed cursor only; DORV_TABLEOPEN otherwise) ------------------------------
  void SetTableName(const std::string& name);
  void SetExclusive(bool v);
  void SetReadOnly(bool v);
  void SetInMemory(bool v);
  void SetPasswordHandler(TPasswordHandler handler);
  const TPasswordHandler& PasswordHandler() const { return passwordHandler_; }
  const std::string& TableName() const { return tableName_; }
  bool Exclusive() const { return exclusive_; }
  // The setting, or forced on by read-only table files.
  bool ReadOnly() const { return readOnly_ || filesReadOnly_; }
  bool InMemory() const { return inMemory_; }

  // --- open and close -------------------------------------------------------------------------
  void Open();
  void Close();
  bool Active() const { return table_ != nullptr; }
  TDataTable* Table() const { return table_; }
  TDataDirectory* Directory() const { return directory_; }

  // --- navigation -----------------------------------------------------------------------------
  void First();
  void Last();
  // `image` (record size bytes) receives the new current record; it may be null.
  int Next(uint8_t* image);
  int Prior(uint8_t* image);
  // Up to `count` Next steps into consecutive images; `count` becomes the number read on failure.
  int NextBlock(int& count, uint8_t* images);
  int GetCurrentRecord(uint8_t* image, bool lock);
  int32_t RecordCount();
  int32_t GetRecNo();
  bool SetRecNo(int32_t n);
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  // Slot number of the current record, 0 when there is none.
  int32_t CurrentSlot() const { return currentSlot_; }
  const std::vector<uint8_t>& CurrentRecord() const { return record_; }
  void Refresh();

  // --- bookmarks ------------------------------------------------------------------------------
  int BookmarkSize() const { return recordOrder_ ? kRecordNumberBookmarkSize : order_.keyLength; }
  void GetBookmark(uint8_t* buffer);
  bool GotoBookmark(const uint8_t* bookmark, bool exact);
  int CompareBookmarks(const uint8_t* a, const uint8_t* b) const;

  // --- ranges and seeks -----------------------------------------------------------------------
  // A field count of 0 (or the index's field count) gives the whole key; a null image leaves
  // that end open.
  void SetRange(const uint8_t* startImage, int startFields, const uint8_t* endImage, int endFields);
  void CancelRange();
  bool RangeActive() const { return rangeActive_; }
  bool SeekKey(const uint8_t* image, int fieldCount, bool nearest, uint8_t* out);
  bool SeekKeyBytes(const uint8_t* key, int fieldCount, bool nearest, uint8_t* out);

  // --- indexes --------------------------------------------------------------------------------
  void SelectIndexByName(const std::string& name);
  void SelectIndexByNumber(int n);
  int ActiveIndex() const { return indexNumber_; }
  bool RecordNumberOrder() const { return recordOrder_; }
  const TKeyOrder& Order() const { return order_; }
  void BuildKey(const uint8_t* record, uint8_t* key) const { order_.BuildKey(record, key); }

  // --- visible record set ---------------------------------------------------------------------
  void ScanKeyRange(const uint8_t* fromKey, const uint8_t* toKey, TRecordsBitmap& bitmap);
  int64_t CountKeysInRange(const uint8_t* fromKey, const uint8_t* toKey);
  void ComputeRangeAndLive();
  void CombineVisible();
  void RecordAdded(int32_t r, const uint8_t* record);
  void RecordRemoved(int32_t r);
  bool BitmapMode() const { return visible_.filtered; }
  TVisibleSet& VisibleSet() { return visible_; }

  // Holds the table's read bracket in `lock` for several operations in a row (a filter change and
  // the walk over its records): the operations inside skip their own brackets. Takes nothing for
  // an exclusive cursor or while a bracket, a write or a transaction lock is already held.
  void HoldReadBracket(TReadLock& lock);

  // Filters plug in here: the cursor owns them and ANDs their bitmaps into the visible set.
  void AddFilter(std::unique_ptr<TCursorFilter> filter);
  void RemoveAllFilters();
  size_t FilterCount() const { return filters_.size(); }
  const std::vector<std::unique_ptr<TCursorFilter>>& Filters() const { return filters_; }
  // List changes that leave the visible set alone (the caller calls FiltersChanged when needed):
  // insertion at a position, and taking a filter out (null when it is not in the list).
  void InsertFilter(size_t position, std::unique_ptr<TCursorFilter> filter);
  std::unique_ptr<TCursorFilter> TakeFilter(const TCursorFilter* filter);
  // Recomputes the filters' bitmaps and the visible set after a filter changed or was activated.
  void FiltersChanged();

  std::unique_ptr<TDataCursor> Clone();

  // Field descriptors of the open table with their full names (table.field).
  const std::vector<TFieldDesc>& FieldDescs() const { return fields_; }
  const std::vector<std::string>& FieldFullNames() const { return fullNames_; }
  int RecordSize() const { return recordSize_; }
  int FieldCount() const { return fieldCount_; }
  int16_t LanguageId() const { return languageId_; }
  int16_t SortId() const { return sortId_; }

  // --- record images (TRecordWriter, engine/cursor/RecordWriter.cpp) ----------------------
  // Fields by position (1-based) or by field number; values in their storage form.
  void InitRecord(uint8_t* image) { writer_.InitRecord(image); }
  void ClearRecord(uint8_t* image) const { writer_.ClearRecord(image); }
  void GetField(int position, const uint8_t* image, bool& isNull, void* value) const;
  void GetFieldByNumber(int number, const uint8_t* image, bool& isNull, void* value) const;
  void SetField(int position, uint8_t* image, const void* value, bool writeComputed = false, bool blobEmpty = false) {
    writer_.SetField(position, image, value, writeComputed, blobEmpty);
  }
  void SetFieldByNumber(int number, uint8_t* image, const void* value, bool writeComputed = false,
                        bool blobEmpty = false) {
    writer_.SetFieldByNumber(number, image, value, writeComputed, blobEmpty);
  }
  // Required, minimum and maximum checks; the first failure raises with field and table name.
  void ValidateRecord(const uint8_t* image) { writer_.ValidateRecord(image); }

  // --- updates ------------------------------------------------------------------------------
  // Each checks before it writes; on success the image holds the stored record (identity, slot,
  // BLOB references). Validation, duplicate-key and lock errors leave the table unchanged.
  // A key or record that does not hold while the update places the cursor (under the table's
  // write lock, with fresh caches) is damage: DORV_INDEXCORRUPT.
  void InsertRecord(uint8_t* image, bool reposition);
  // `image` is the new version of the current record.
  void ModifyRecord(uint8_t* image, bool unlock, bool reposition);
  // `image` is the caller's copy of the current record.
  void DeleteRecord(const uint8_t* image, bool reposition);
  void CancelEdit() { writer_.CancelEdit(); }
  // A new record image as a copy of the current one (BLOBs into new buffers); DORV_NOCURRREC
  // without a current record.
  int CopyCurrentRecord(uint8_t* image) { return writer_.CopyCurrentRecord(image); }
  void SetKeepAutoInc(bool keep) { writer_.SetKeepAutoInc(keep); }
  bool KeepAutoInc() const { return writer_.KeepAutoInc(); }
  int32_t LockedRecord() const { return lockedRecord_; }

  // --- BLOB buffers (engine/cursor/RecordWriterBlobs.cpp); fields by number, results are codes
  int OpenBlob(int field, uint8_t* image, TBlobOpenMode mode, uint32_t& size) {
    return writer_.OpenBlob(field, image, mode, size);
  }
  int ReadBlob(int field, const uint8_t* image, uint32_t offset, uint32_t count, void* destination, uint32_t& read) {
    return writer_.ReadBlob(field, image, offset, count, destination, read);
  }
  int WriteBlob(int field, uint8_t* image, uint32_t offset, uint32_t count, const void* source) {
    return writer_.WriteBlob(field, image, offset, count, source);
  }
  int TruncateBlob(int field, uint8_t* image, uint32_t size) { return writer_.TruncateBlob(field, image, size); }
  int GetBlobSize(int field, const uint8_t* image, uint32_t& size) { return writer_.GetBlobSize(field, image, size); }
  int CloseBlob(int field, uint8_t* image) { return writer_.CloseBlob(field, image); }
  void CloseRecordBlobs(uint8_t* image) { writer_.CloseRecordBlobs(image); }
  void FreeBlobBuffers(bool all) { writer_.FreeBlobBuffers(all); }
  int OpenBlobCount() const { return writer_.OpenBlobCount(); }

  // --- full-text words (engine/cursor/RecordWriterWords.cpp) --------------------------------
  bool IsTextIndexedField(int fieldNumber) { return writer_.IsTextIndexedField(fieldNumber); }
  void AddRecordWords(const uint8_t* image) { writer_.AddRecordWords(image); }
  bool UpdateRecordWords(const uint8_t* newImage, const uint8_t* oldImage) {
    return writer_.UpdateRecordWords(newImage, oldImage);
  }
  void RemoveRecordWords(const uint8_t* image) { writer_.RemoveRecordWords(image); }
  // Inserts the words of a stored record, reading its memos from the BLOB file.
  void IndexRecordWords(const uint8_t* image) { writer_.IndexRecordWords(image); }
  void LoadTextIndexSettings() { writer_.LoadTextIndexSettings(); }
  void SetTextIndexSettings(const TLanguageStringList* stopWords, const TCharSet& spaceChars,
                            const TCharSet& includeChars) {
    writer_.SetTextIndexSettings(stopWords, spaceChars, includeChars);
  }
  void SaveTextIndexSettings() { writer_.SaveTextIndexSettings(); }
  const TLanguageStringList& GetStopWords() { return writer_.GetStopWords(); }
  TCharSet GetSpaceChars() { return writer_.GetSpaceChars(); }
  TCharSet GetIncludeChars() { return writer_.GetIncludeChars(); }
  TTextWordIndex& TextWords() { return writer_.TextWords(); }

  // TRecordReader.
  bool LockAndDetectChanges() override;
  int32_t ReadAheadCount() override { return readAhead_; }
  // How many records the caller is about to read in a row (at least 1): a hint for the data
  // file's read-ahead. The dataset layer sets it while it fills several buffers.
  void SetReadAheadCount(int32_t count) { readAhead_ = count < 1 ? 1 : count; }
  // Off: the cracks at either end are positioned on their records at once (the plain form the
  // tests compare the deferred one with).
  void SetLazyEnds(bool on) { lazyEnds_ = on; }
  // Off: index-order navigation in bitmap mode always walks the index entries (the plain form the
  // tests compare navigation by the visible records' keys with).
  void SetVisibleKeys(bool on) { visibleKeysOn_ = on; }

 private:
  // The writer works on the cursor's table, fields, position and visible set.
  friend class TRecordWriter;
  class TReadBracket;
  const TFieldDesc* FieldByNumber(int number) const;
  TFieldLocale Locale() const { return {uint16_t(languageId_), uint16_t(sortId_)}; }
  bool Shared() const;
  // Bitmaps, ordinals, flush and counters after an update; without `reposition` the cursor keeps
  // its place.
  void AfterChange(int32_t slot, const uint8_t* record, bool removed, bool blobs, bool reposition);
  void PositionAfterDelete(int32_t slot, const uint8_t* record);
  std::vector<uint8_t> ReadStored(int32_t slot);
  void CheckClosed() const;
  void DoOpen();
  void ReleaseState();
  void RebuildDeletedIndex();
  void SelectIndex(int n);
  bool HasPrimaryIndex() const;
  void LoadOrder(int n, TKeyOrder& order) const;
  TIndexFile& IndexFile() const;
  // Runs f, restarting it (after re-synchronising) when a page changed under a descent.
  template <typename F> auto Guarded(F&& f);
  template <typename F> void Updating(F&& f);
  // Compares the table's change counters with the last seen ones; on a change re-reads them,
  // recomputes ordinals and bitmaps and re-seeks the position.
  void Synchronise(bool force);
  // Finds the cursor's place again after the table changed, by this or another session: the
  // crack at either end, or its record by bookmark (slot in record order, key in index order).
  // With `noteMove`, a seek that lands beside a record that went away sets reseekMoved_.
  void Reseek(bool noteMove);
  void NoteCounters();
  bool CountersChanged() const;

  // Index order.
  void ComputeRangeOrdinals();
  bool InRange(const uint8_t* key) const;
  bool VisibleSlot(int32_t slot) const;
  // With few visible records in index order, navigation goes from one visible key to the next
  // instead of walking every index entry between them: the keys of the visible records, built
  // from the records and sorted, for one state of the visible set. Null when the walk is the
  // cheaper way, or the keys cannot be had (a record that is not live, a stale count).
  struct TVisibleKeys {
    uint64_t generation = 0;
    int indexNumber = -1;
    bool usable = false;
    bool verified = false;  // one listed record's entry was found where its key says
    std::vector<uint8_t> keys;  // count keys of the active index's key length, in index order
    std::vector<int32_t> slots;
    size_t Count() const { return slots.size(); }
  };
  const TVisibleKeys* VisibleKeys();
  bool BuildVisibleKeys(TVisibleKeys& list);
  const uint8_t* ListKey(size_t i) const { return visibleKeys_.keys.data() + i * size_t(order_.keyLength); }
  // Index of the first listed key not below `key` (above it with `after`).
  size_t ListBound(const uint8_t* key, bool after) const;
  // Positions on list entry i by its key. The first positioning of a list looks the entry up in
  // the index; false (and the list is given up) when the index does not hold the record's key
  // there. Later ones leave the leaf position to be found by key when a walk needs it.
  bool PositionOnListed(size_t i);
  bool PositionOnFirst();
  bool PositionOnLast();
  // The crack before the first visible record (after the last). In bitmap mode in index order
  // the visible count tells whether there is a record; which one is first is found when a step
  // asks for it (Next and Prior at the cracks position again anyway), so a cursor that is only
  // counted, re-seeked or moved to the other end never reads the visible records to find it.
  bool EndsByCount() const;
  void ToBof();
  void ToEof();
  // The crack before the first (or after the last) visible record; see EndsByCount.
  void ToCrack(bool beforeFirst);
  bool StepForward();
  bool StepBackward();
  // Re-finds the current entry after pages may have moved; false when its key is gone.
  void EnsurePosition();
  void SetEntry(const TLeafPos& pos);
  void SetEmpty();
  // Puts the cursor on the first visible entry not below `key` within the range, else the last.
  void SeekWithinRange(const uint8_t* key);
  int64_t VisibleOrdinal();

  // Record-number order.
  bool RecPositionFirst();
  bool RecPositionLast();
  bool RecStep(int direction);

  int Fetch(uint8_t* image);
  void ReadCurrent();
  // In index order over an in-memory table: the slots of the leaf entries a few steps ahead in
  // the direction of travel (on a new leaf, those either side), whose records the read fetches
  // into the processor's cache so that scattered slots do not cost a memory wait each. Answers
  // how many it put into `slots`.
  size_t LeafEntriesAhead(int32_t* slots, size_t room);
  // In index order over a table on disk: reads the records of the next leaf entries in the
  // direction of travel into the record cache in slot order, nearby slots with one read, once
  // the position leaves the entries read so far.
  void ReadLeafRecordsAhead();
  void ZeroCurrent();
  void FillKey(uint8_t* key, int fromOffset, bool high) const;
  int KeyBytesOfFields(int fields) const;
  void BuildSearchKey(const uint8_t* image, int fieldCount, bool high, uint8_t* key) const;
  bool SeekBuiltKey(const uint8_t* key, int fieldCount, bool partial, bool nearest, uint8_t* out);
  void Reestablish(int32_t slot, const std::vector<uint8_t>& record);

  TDataDirectory* directory_;
  std::string tableName_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool inMemory_ = false;
  TPasswordHandler passwordHandler_;

  TDataTable* table_ = nullptr;  // not owned: the directory's table object
  std::vector<TFieldDesc> fields_;
  std::vector<std::string> fullNames_;
  int16_t languageId_ = 0;
  int16_t sortId_ = 0;
  int recordSize_ = 0;
  int fieldCount_ = 0;

  int indexNumber_ = kNoIndex;
  bool recordOrder_ = true;
  TKeyOrder order_;
  std::unique_ptr<TActiveIndex> active_;

  // Position: the leaf entry and its key in index order, the slot in record-number order.
  TLeafPos leaf_;
  std::array<uint8_t, kMaxKeyLength> key_{};
  // Set by a re-seek after another cursor removed the current record: 1 when it found the
  // successor, -1 the predecessor, for the one operation that follows.
  int reseekMoved_ = 0;
  int32_t currentSlot_ = 0;
  bool bof_ = true;
  bool eof_ = true;
  std::vector<uint8_t> record_;
  // The slots of leaf page leafSlotsPage_'s entries, for PrefetchNearLeafEntries (a hint only).
  std::vector<int32_t> leafSlots_;
  int32_t leafSlotsPage_ = 0;
  int leafSlotsEntry_ = 0;  // the entry of the last read there
  int leafReadFrom_ = 0;    // the entries whose records ReadLeafRecordsAhead read
  int leafReadTo_ = -1;

  std::array<uint8_t, kMaxKeyLength> rangeStart_{};
  std::array<uint8_t, kMaxKeyLength> rangeEnd_{};
  bool rangeActive_ = false;
  int64_t firstOrdinal_ = 1;
  int64_t lastOrdinal_ = 0;

  std::vector<std::unique_ptr<TCursorFilter>> filters_;
  TVisibleSet visible_;

  int32_t seenSlots_ = 0;
  int32_t seenLive_ = 0;
  int32_t seenBlobBlocks_ = 0;
  int32_t lockedRecord_ = 0;
  bool filesReadOnly_ = false;
  bool tableChanged_ = false;  // the read bracket saw another writer's change
  bool sharesTable_ = false;   // a clone: opens beside its original even when exclusive

  TVisibleKeys visibleKeys_;
  // The position came from a step of one entry along the index (read-ahead pays), or from the
  // visible keys (no neighbour of it is likely to be read next).
  bool scanStep_ = false;
  bool listStep_ = false;

  int32_t readAhead_ = 1;
  bool visibleKeysOn_ = true;
  bool lazyEnds_ = true;  // ToBof and ToEof may leave the end record to be found later

  // Last member: destroyed first, while the table it points into is still known.
  TRecordWriter writer_{*this};
};

}  // namespace dorv
