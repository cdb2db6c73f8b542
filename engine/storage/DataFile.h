// TDataFile: the data file (.DAT) of a table.
//
// It keeps the 127-byte header and the field descriptors in memory, stores records in
// fixed-size slots numbered from 1 after them, chains deleted slots into a free list and caches
// record images (TRecord) with read-ahead in the direction of travel and write-back in runs of
// consecutive slots. It is owned by its table object and used by one thread at a time; the
// table's read and write locks guard consistency with other table objects sharing the file,
// and the shared file's lock (EnterFileLock) brackets every seek-and-transfer pair.
//
// The table and the cursor are reached through two small interfaces, so the data file can be
// used (and tested) without them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/TableFilesOwner.h"
#include "engine/storage/DataHeader.h"
#include "engine/storage/FileHandler.h"
#include "engine/storage/Record.h"
#include "engine/storage/RecordCache.h"
#include "engine/storage/TableStructure.h"

namespace dorv {

class TCipher;

// What the data file asks of the cursor that reads records.
class TRecordReader {
 public:
  virtual ~TRecordReader() = default;
  // Takes the table's read lock and looks for changes by other writers; true when the table
  // changed (the caller then restarts its operation).
  virtual bool LockAndDetectChanges() = 0;
  // The number of records the cursor wants read at once (its own read-ahead).
  virtual int32_t ReadAheadCount() = 0;
};

namespace data_file {
constexpr int32_t kMaxSlots = 200000000;
constexpr int64_t kMaxFileBytes = 4000000000LL;
constexpr int32_t kReadAheadBytes = 8192;
constexpr size_t kBufferStep = 4096;
constexpr size_t kCacheGrowth = 64;
constexpr int kForward = 1;
constexpr int kBackward = -1;
}  // namespace data_file

class TDataFile : public TFileHandler {
 public:
  explicit TDataFile(TTableFilesOwner* owner);
  ~TDataFile() override;

  // Opens the file and reads header and field descriptors; a failure leaves it closed.
  void Open() override;
  void Close() override;
  // Creates the file; the prepared header and descriptors are written by the next flush.
  void CreateFile() override;

  // --- structure -----------------------------------------------------------------------------
  // The data part of creating a table: header and descriptors prepared in memory and marked
  // for writing.
  void PrepareStructure(const TTableStructure& structure);
  // Checks header, descriptors, file size and (when given) the index header.
  void VerifyStructure(const TIndexHeaderInfo* indexHeader,
                       const std::function<bool(int16_t, int16_t)>& localeInstalled);

  // --- header and descriptors ----------------------------------------------------------------
  void RereadHeader();
  bool HeaderChanged();
  // DORV_HEADERCORRUPT unless the header read from another writer keeps the structure that was
  // opened (version, field count, record size, encryption) and counters within the file's slots.
  void CheckHeaderLimits() const;
  void MarkHeaderChanged();
  bool WriteHeader(bool force);
  void ReadDescriptors();
  bool WriteDescriptors();
  void TruncateToHeader();
  bool HeaderDirty() const { return header_.HeaderDirty(); }
  bool DescriptorsDirty() const { return descriptorsDirty_; }

  int FieldCount() const { return header_.FieldCount(); }
  int BlobFieldCount() const { return header_.BlobFieldCount(); }
  int RecordSize() const { return header_.RecordSize(); }
  uint32_t BlobBlockSize() const { return header_.BlobBlockSize(); }
  int16_t LanguageId() const { return header_.LanguageId(); }
  int16_t SortId() const { return header_.SortId(); }
  int16_t UserMajorVersion() const { return header_.UserMajor(); }
  int16_t UserMinorVersion() const { return header_.UserMinor(); }
  bool IsEncrypted() const { return header_.Encrypted(); }
  // Offset of the record area: 127 + 768 x field count.
  int64_t HeaderAreaSize() const { return header_.RecordAreaOffset(); }
  int64_t SlotOffset(int32_t slot) const { return HeaderAreaSize() + int64_t(slot - 1) * RecordSize(); }

  // 1-based; DORV_OUTOFRANGE for a position that does not exist.
  TFieldDesc GetFieldDesc(int n) const;
  // Copies with the position in the working bytes; false when there is none.
  bool FindFieldDescByNumber(int16_t number, TFieldDesc& out) const;
  bool FindFieldDescByName(const std::string& name, TFieldDesc& out) const;
  int FieldIndexByName(const std::string& name) const;
  void SetFieldDesc(int n, const TFieldDesc& desc);
  const std::vector<TFieldDesc>& FieldDescs() const { return fields_; }

  int32_t LastAutoIncValue() const { return header_.LastAutoInc(); }
  void SetLastAutoIncValue(int32_t v);
  int32_t NextAutoIncValue();
  int32_t NextBlobNumber();
  // The free-slot list head and the last BLOB value number, for a copy of another data file
  // that keeps its slots and its BLOB file.
  int32_t FirstFreeSlot() const { return header_.FirstFree(); }
  int32_t LastBlobNumber() const { return header_.LastBlobNumber(); }
  void SetSlotCounters(int32_t firstFree, int32_t lastBlobNumber) {
    header_.SetFirstFree(firstFree);
    header_.SetLastBlobNumber(lastBlobNumber);
    header_.SetHeaderDirty(true);
  }
  std::string GetDescription() const;
  std::string GetPassword() const;
  void AlterHeaderInfo(const std::string& password, const std::string& description, int16_t userMinor,
                       int16_t userMajor, int32_t lastAutoInc);
  TDataHeader HeaderSnapshot() const { return header_; }
  // The in-memory header, for the table's flush and change detection.
  const TDataHeader& Header() const { return header_; }

  // --- records -------------------------------------------------------------------------------
  // Returns the record of slot n pinned. False (and no record) when the cursor reports that
  // the table changed under it.
  bool GetRecord(TRecordReader* cursor, int32_t n, int direction, bool useCursorCount, bool readAhead,
                 TRecord*& record);
  void UnpinRecord(TRecord* record) { record->Unpin(); }
  // The slot for a new record, pinned; false as for GetRecord. A slot taken off the free list
  // must be free (CheckFreeSlot), else DORV_FILECORRUPT and nothing changes.
  bool AllocateRecord(TRecordReader* cursor, TRecord*& record);
  // Raises DORV_FILECORRUPT when the slot that the next AllocateRecord would take off the free
  // list is not free, so that an insert can refuse before it writes anything. Reads under the
  // caller's write lock.
  void CheckNextFreeRecord();
  void FreeRecord(TRecord* record);
  int32_t NextFreeRecord() const;
  // For a scan in slot order that only reads: the slots of the cached records, ascending.
  std::vector<int32_t> CachedSlots() const;
  // The stored images of slots first .. first + count - 1 (all existing), read straight into the
  // read buffer without taking record-cache entries: `images` points at the first, RecordSize()
  // bytes apart, valid until the next read. A slot among `cachedSlots` (from CachedSlots, with no
  // record read in between) gets its cached image, which may be newer than the file. False when
  // the cursor reports that the table changed under it.
  bool ReadStoredImages(TRecordReader* cursor, int32_t first, int32_t count, const std::vector<int32_t>& cachedSlots,
                        const uint8_t*& images);
  // Copies the image of slot n (1 .. RecordSlotCount()) into `out` (`capacity` bytes, at most
  // RecordSize() of them copied) as GetRecord without read-ahead would give it, but without
  // taking a record-cache entry: a cached record, clean or dirty, is copied from the cache; any
  // other straight from the in-memory file's bytes under their shared lock, with the same change
  // check, short-read rule and errors. Only where ReadsInPlace(); false as for GetRecord.
  // `prefetch` names up to `prefetchCount` slots read soon (a hint, as for PrefetchSlots),
  // fetched under the same lock.
  bool ReadRecordInPlace(TRecordReader* cursor, int32_t n, uint8_t* out, size_t capacity,
                         const int32_t* prefetch = nullptr, size_t prefetchCount = 0);
  // In-memory files are read in place unless SetReadInPlace(false) asks for the cached reads.
  bool ReadsInPlace() const { return readInPlace_ && MemoryFile() != nullptr; }
  void SetReadInPlace(bool value) { readInPlace_ = value; }
  // A hint that the records of these slots are read soon: their bytes in an in-memory file are
  // fetched into the processor's cache meanwhile. Does nothing for other files.
  void PrefetchSlots(const int32_t* slots, size_t count) const;
  // Reads the records of `slots` (ascending, each 1 .. RecordSlotCount()) into the cache as
  // read-ahead does, one read per run of nearby slots, skipping slots cached already. A read that
  // fails stops it quietly: the record's own read later reports what is wrong. False when the
  // cursor reports that the table changed (then nothing is read).
  bool ReadAheadSlots(TRecordReader* cursor, const std::vector<int32_t>& slots);
  int32_t RecordSlotCount() const { return header_.NextRecord() - 1; }
  std::unique_ptr<TRecord> AcquireRecordBuffer();
  void ReleaseRecordBuffer(std::unique_ptr<TRecord> record);
  bool WriteDirtyRecords();
  void DropCache();
  void TrimCache();

  // Cipher hooks of TRecord (nothing happens for a table that is not encrypted).
  void EncipherRecord(uint8_t* bytes, size_t count, int32_t slot) const;
  void DecipherRecord(uint8_t* bytes, size_t count, int32_t slot) const;

  // --- statistics and introspection ----------------------------------------------------------
  int32_t RecordsPerReadAhead() const { return recordsPerReadAhead_; }
  const TRecordCache& Cache() const { return cache_; }
  uint64_t CacheHits() const { return cacheHits_; }
  uint64_t DiskReads() const { return diskReads_; }
  uint64_t RecordWrites() const { return recordWrites_; }
  // Writes issued by WriteDirtyRecords: one per run of consecutive slots.
  uint64_t RunWrites() const { return runWrites_; }
  TTableFilesOwner* Owner() const { return owner_; }

 private:
  [[noreturn]] void RaiseTableError(uint16_t code) const;
  // A free slot: deleted status, and a link to 0 or another slot of the file (a link to itself
  // would hand the slot out twice). DORV_FILECORRUPT otherwise.
  void CheckFreeSlot(const TRecord& record) const;
  size_t CacheLimit() const;
  // A record for slot n (not yet in the sorted list position of n), cleared.
  TRecord* TakeRecord(int32_t n);
  void ReadRecords(int32_t n, int32_t count, int direction, TRecord*& target);
  void ReadHeaderImage(uint8_t* out);
  // The cipher of an encrypted table (raises without a configured key).
  void AttachCipher();
  static void Grow(std::vector<uint8_t>& buffer, size_t size);
  void Prefetch(const TMemoryFile::TReadView& view, const int32_t* slots, size_t count) const;

  TTableFilesOwner* owner_;                  // not owned: the table
  std::vector<uint8_t> readBuffer_;        // grows in 4,096-byte steps
  std::vector<uint8_t> writeBuffer_;       // grows in 4,096-byte steps
  int64_t readAheadLength_ = 0;            // read-ahead window in progress (0 = none)
  int64_t readAheadOffset_ = 0;
  int32_t recordsPerReadAhead_ = 1;
  TDataHeader header_;                     // byte +111 is headerDirty
  TDataHeader opened_;                     // the header as the structure was opened or created
  bool descriptorsDirty_ = false;
  std::vector<TFieldDesc> fields_;         // field n at fields_[n - 1]
  TRecordCache cache_;
  uint64_t cacheHits_ = 0;
  uint64_t diskReads_ = 0;
  uint64_t recordWrites_ = 0;
  uint64_t runWrites_ = 0;
  std::shared_ptr<const TCipher> cipher_;  // set while an encrypted table is in use
  bool readInPlace_ = true;
};

// Keeps a record pinned for a scope (the record form of TPinnedPage).
class TPinnedRecord {
 public:
  TPinnedRecord(TDataFile& file, TRecord* record) : file_(file), record_(record) {}
  TPinnedRecord(const TPinnedRecord&) = delete;
  TPinnedRecord& operator=(const TPinnedRecord&) = delete;
  ~TPinnedRecord() {
    if (record_) file_.UnpinRecord(record_);
  }
  TRecord* operator->() const { return record_; }
  TRecord& operator*() const { return *record_; }
  TRecord* get() const { return record_; }

 private:
  TDataFile& file_;
  TRecord* record_;
};

}  // namespace dorv
