#pragma once
// TDataTable is one table object of a directory: it owns the table's data, index and BLOB files,
// opens, closes, creates, renames and empties them together, and brackets the cursor engine's
// work with the byte-range locks that let table objects of other sessions and processes share
// the table (read, write, record and transaction locks, change detection, buffer flushing).
//
// A table object belongs to its directory and is used by that directory's session thread only.
// Exclusive tables and tables whose files carry the read-only attribute skip all locking.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/RecordsBitmap.h"
#include "engine/storage/BlobFile.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/IndexFile.h"
#include "engine/storage/Journal.h"
#include "engine/storage/TableStructure.h"

namespace dorv {

class TDataDirectory;
class TDataSession;

// Table file extensions and the rule that turns a table name into file names.
inline constexpr const char* kDataExtension = ".DAT";
inline constexpr const char* kIndexExtension = ".IDX";
inline constexpr const char* kBlobExtension = ".BLB";
inline constexpr const char* kDataBackupExtension = ".DBK";
inline constexpr const char* kIndexBackupExtension = ".IBK";
inline constexpr const char* kBlobBackupExtension = ".BBK";
// Books -> Books.IDX, Books.DAT -> Books.IDX, Books.TXT -> Books.TXT.IDX.
std::string TableFileName(const std::string& tableName, const char* extension);

// What FlushBuffers does beyond writing the dirty records, pages and blocks of each file.
struct TFlushOptions {
  bool Trim = false;              // trim each cache back to its limit afterwards
  bool ForceDataHeader = false;   // write the data header even when unchanged
  bool ForceFlush = false;        // flush what was written to the disk (also ForceBufferFlush)
  bool ForceBlobHeader = false;   // write the BLOB header even when unchanged
  bool ForceIndexHeader = false;  // write the index header even when unchanged
};

class TDataTable : public TTableFilesOwner {
 public:
  TDataTable(TDataDirectory* directory, const std::string& name);
  ~TDataTable() override;

  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  // --- lifecycle ---------------------------------------------------------------------------
  void SetFileNames();
  void Open();
  void Close(bool discardTemporary);
  void CreateStructure(const TTableStructure& structure);
  void DeleteFiles();
  void RenameFiles(const std::string& newName, bool toBackup);
  void EmptyTable();
  void BackupIndexFile();
  void RestoreIndexFile(bool skipCopy, bool deleteBackup);

  // --- the rollback journal -------------------------------------------------------------------
  // A disk table opened writable keeps a journal (Journal.h) unless its durability is none.
  // Every flush point (FlushBuffers outside a transaction and a write unit, the end of a write
  // bracket of a shared table, the close of an exclusive one) ends it.
  TJournal& Journal() { return journal_; }
  TDurability Durability() const { return durability_; }
  bool Journalled() const { return journalled_; }
  // A write unit is one atomic change that may write its buffers out along the way: inside it
  // flush points write the buffers but keep the journal, so that the whole unit can be rolled
  // back. A shared table is write-locked for the whole unit. Units nest; the outermost counts.
  void BeginWriteUnit();
  // Ends the unit with a flush point.
  void CommitWriteUnit();
  // Ends the unit by putting the table back as it was when the unit began: the buffers are
  // dropped, the journal rolled back and the headers read again. False (and the unit committed
  // instead) when the table keeps no journal; the caller then undoes its changes itself.
  bool RollbackWriteUnit();
  bool InWriteUnit() const { return writeUnitDepth_ > 0; }
  // Notes a file that the current change makes (an index backup, a new table's files): a
  // rollback of the journal deletes it.
  void NoteMadeFile(const std::string& name);

  // --- locks and change detection ----------------------------------------------------------
  bool BeginRead();
  void EndRead();
  bool BeginQueryRead();
  void EndQueryRead();
  bool BeginWrite();
  void EndWrite();
  bool LockRecord(int32_t n);
  void UnlockRecord(int32_t n);
  void UnlockAllRecords(bool onlyDeferred);
  void TransactionLock();
  void TransactionUnlock();
  bool RefreshIfChanged();
  // DORV_HEADERCORRUPT when a header taken over from another writer is out of its limits.
  void CheckRereadHeaders() const;
  void FlushBuffers(const TFlushOptions& options = {});
  void MarkChanged(bool data, bool index, bool blob);
  void DiscardBuffers(bool trim, bool rereadHeaders);
  void MarkPending(int32_t n);
  void UnmarkPending(int32_t n);
  bool IsPending(int32_t n) const;
  bool IsRecordLocked(int32_t n) const;

  // --- transaction hooks (directory transactions) ------------------------------------------
  void TransactionStart();
  void TransactionPrepareCommit();
  void TransactionCommit(bool trim, bool forceFlush);
  void TransactionEnd(bool end);
  void TransactionRollback();

  // --- accessors over header and descriptors ------------------------------------------------
  int FieldCount() const { return dataFile_.FieldCount(); }
  int BlobFieldCount() const { return dataFile_.BlobFieldCount(); }
  int RecordSize() const { return dataFile_.RecordSize(); }
  uint32_t BlobBlockSize() const { return dataFile_.BlobBlockSize(); }
  int16_t LanguageId() const { return dataFile_.LanguageId(); }
  int16_t SortId() const { return dataFile_.SortId(); }
  int16_t UserMajorVersion() const { return dataFile_.UserMajorVersion(); }
  int16_t UserMinorVersion() const { return dataFile_.UserMinorVersion(); }
  bool IsEncrypted() const override { return dataFile_.IsEncrypted(); }
  TFieldDesc GetFieldDesc(int n) const { return dataFile_.GetFieldDesc(n); }
  bool FindFieldDescByNumber(int16_t number, TFieldDesc& out) const {
    return dataFile_.FindFieldDescByNumber(number, out);
  }
  bool FindFieldDescByName(const std::string& name, TFieldDesc& out) const {
    return dataFile_.FindFieldDescByName(name, out);
  }
  int FieldIndexByName(const std::string& name) const { return dataFile_.FieldIndexByName(name); }
  void SetFieldDesc(int n, const TFieldDesc& desc) { dataFile_.SetFieldDesc(n, desc); }
  int32_t LastAutoIncValue() const { return dataFile_.LastAutoIncValue(); }
  void SetLastAutoIncValue(int32_t v) { dataFile_.SetLastAutoIncValue(v); }
  int32_t NextAutoIncValue() { return dataFile_.NextAutoIncValue(); }
  int32_t NextBlobNumber() { return dataFile_.NextBlobNumber(); }
  std::string GetDescription() const { return dataFile_.GetDescription(); }
  std::string GetPassword() const { return dataFile_.GetPassword(); }
  void AlterHeaderInfo(const std::string& password, const std::string& description, int16_t userMinor,
                       int16_t userMajor, int32_t lastAutoInc) {
    dataFile_.AlterHeaderInfo(password, description, userMinor, userMajor, lastAutoInc);
  }
  TDataHeader HeaderSnapshot() const { return dataFile_.HeaderSnapshot(); }
  // Checks data header, descriptors, file size and (unless just recreated) the index header.
  void VerifyStructure();

  // Index descriptors, kept in the index file header.
  TIndexDescriptors IndexDescriptors() const;
  void StoreIndexDescriptors(const TIndexDescriptors& descriptors);
  int IndexCount() const { return indexFile_.IndexCount(); }
  TIndexDesc GetIndexDesc(int n) const { return IndexDescriptors().GetIndexDesc(n); }
  void SetIndexDesc(int n, const TIndexDesc& desc);
  void SetPrimaryIndex(const TIndexDesc& desc);
  int AddIndex(const TIndexDesc& desc);
  void RemoveIndex(int n, bool shift);
  void RenameIndexDesc(int n, const TIndexDesc& desc);
  bool IndexExists(const std::string& name) const { return IndexDescriptors().IndexExists(name); }

  // --- state ---------------------------------------------------------------------------------
  TDataDirectory* Directory() const { return directory_; }
  TDataSession* Session() const;
  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  uint16_t OpenCount() const { return openCount_; }
  uint16_t ModeMatchedOpenCount() const { return modeMatchedOpenCount_; }
  void IncModeMatchedOpenCount() { ++modeMatchedOpenCount_; }
  void DecModeMatchedOpenCount() {
    if (modeMatchedOpenCount_ > 0) --modeMatchedOpenCount_;
  }
  bool Opened() const { return opened_; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool v) { exclusive_ = v; }
  bool ReadOnly() const { return readOnly_; }
  bool ReadOnlyAttribute() const { return readOnlyAttribute_; }
  bool InMemory() const { return inMemory_; }
  void SetInMemory(bool v) { inMemory_ = v; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool v) { temporary_ = v; }
  bool IndexFileRecreated() const { return indexFileRecreated_; }
  bool InTransaction() const { return inTransaction_; }
  bool ReadLocked() const { return readLocked_; }
  bool WriteLocked() const { return writeLocked_; }
  bool IsTransactionLocked() const override { return transactionLocked_; }
  bool HasBlobFields() const { return dataFile_.BlobFieldCount() > 0; }
  // Held by a cursor or by a transaction: the object must stay.
  bool Held() const { return openCount_ > 0 || inTransaction_; }

  TDataFile& DataFile() { return dataFile_; }
  TIndexFile& IndexFile() { return indexFile_; }
  TBlobFile& BlobFile() { return blobFile_; }

  // --- what the data, index and BLOB files ask of their table (TTableFilesOwner) -----------
  std::string TableName() const override;
  uint32_t DataBufferBytes() const override;
  uint32_t DataBufferCount() const override;
  uint32_t BlobBufferBytes() const override;
  uint32_t BlobBufferCount() const override;
  int64_t IndexBufferBytes() const override;
  bool ForceBufferFlush() const override;
  bool StrictChangeDetection() const override;
  bool WrittenSinceOpen() const override { return writtenSinceOpen_; }
  void SetWrittenSinceOpen() override { writtenSinceOpen_ = true; }
  bool NoReuse() const override { return indexFile_.NoReuse(); }
  bool LookForChanges() override;
  bool ShortReadAllowed() const override;
  void Encipher(TCipherArea area, uint8_t* bytes, size_t count, uint64_t position) override;
  void Decipher(TCipherArea area, uint8_t* bytes, size_t count, uint64_t position) override;
  TFileHandler* TemporaryStorage() override;
  void ReleaseTemporaryStorage() override;

  bool StoredValueStartsAt(int32_t block, int32_t valueNumber) override;

 private:
  // Locking is skipped for exclusive tables and read-only files.
  bool SkipsLocking() const { return exclusive_ || readOnlyAttribute_; }
  [[noreturn]] void Raise(uint16_t code) const;
  void CloseFiles();
  void OpenFiles();
  void OpenIndexFile();
  // Rolls back a journal that an interrupted writer left behind; true when it did (the caller
  // reads the files again). Takes the write locks of a shared table for it.
  bool RecoverJournal();
  // Hands the three files to the journal, or takes them away (durability none, read-only).
  void AttachJournal();
  // Deletes a journal that no writer holds (the files it belongs to are going or gone); 11013
  // when a writer holds it.
  void DropLeftBehindJournal();
  // The flush point of a shared table's write bracket: on failure the journal is rolled back so
  // that the table stays as it was at the last flush point.
  void FlushAtBracketEnd();
  void ClearLockState();
  // Gives back the lock byte of a record this object holds; 10242 when it cannot.
  void ReleaseRecordLock(int32_t n);
  // Grows a bitmap so that record n has a bit.
  static void Cover(TRecordsBitmap& bitmap, int32_t n, int32_t slots);

  TDataDirectory* directory_;
  uint16_t openCount_ = 0;
  uint16_t modeMatchedOpenCount_ = 0;
  std::string name_;
  bool opened_ = false;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool readOnlyAttribute_ = false;
  bool inMemory_ = false;
  bool temporary_ = false;

  TDataFile dataFile_;
  TIndexFile indexFile_;
  TBlobFile blobFile_;
  // Pages of temporary indexes: a delete-on-close file in the session's private directory.
  std::unique_ptr<TFileHandler> temporaryIndexHandler_;

  bool indexFileRecreated_ = false;
  TRecordsBitmap lockedRecords_;
  TRecordsBitmap pendingRecords_;
  TRecordsBitmap deferredUnlocks_;

  // The tokens of one pair of read locks (index and BLOB file).
  struct TReadTokens {
    uint16_t index = 0;
    uint16_t blob = 0;
    bool blobTaken = false;
  };
  // Takes both read locks (false when locking is skipped or a bracket is already held).
  bool TakeReadLocks(TReadTokens& tokens);
  // Takes both read locks whatever the state (10249 when they cannot be had).
  void AcquireReadLocks(TReadTokens& tokens);
  void ReleaseReadLocks(TReadTokens& tokens);
  // One read session (the cursor's or a query's) with its flag and tokens.
  bool BeginReadWith(bool& locked, TReadTokens& tokens);
  void EndReadWith(bool& locked, TReadTokens& tokens);
  // The open read brackets give back their locks while this object writes (BeginWrite) and
  // take them again afterwards (EndWrite).
  void SuspendReadLocks();
  void ResumeReadLocks();

  bool readLocked_ = false;
  TReadTokens readTokens_;
  bool queryReadLocked_ = false;
  TReadTokens queryTokens_;
  bool writeLocked_ = false;
  bool readLocksSuspended_ = false;  // the read brackets' locks are given back while writing
  bool blobWriteTaken_ = false;
  bool transactionLocked_ = false;

  bool inTransaction_ = false;
  bool writtenSinceOpen_ = false;

  // The first blocks and value numbers of the live records' BLOB values, as of the data header's
  // change count they were gathered at (StoredValueStartsAt).
  std::vector<std::pair<int32_t, int32_t>> storedValueStarts_;
  int32_t storedValueStartsAt_ = 0;
  bool storedValueStartsKnown_ = false;

  TJournal journal_;
  TDurability durability_ = kDefaultDurability;
  bool journalled_ = false;
  int writeUnitDepth_ = 0;
  bool unitWriteLocked_ = false;  // the outermost write unit took the write lock
};

// Brackets a scope with the table's read lock. Begin takes it (the table answers whether another
// writer changed it, Changed()); End gives it back and lets an unlock error through. A lock still
// held when the scope ends is given back without its error, as another error is on its way. Only
// a lock that Begin actually took is given back: tables that skip locking take none.
class TReadLock {
 public:
  TReadLock() = default;
  // Begins at once when `take` is set.
  TReadLock(TDataTable& table, bool take) {
    if (take) Begin(table);
  }
  ~TReadLock() {
    try {
      End();
    } catch (...) {
    }
  }
  TReadLock(const TReadLock&) = delete;
  TReadLock& operator=(const TReadLock&) = delete;

  void Begin(TDataTable& table) {
    changed_ = table.BeginRead();
    if (table.ReadLocked()) table_ = &table;
  }
  void End() {
    if (TDataTable* t = table_) {
      table_ = nullptr;
      t->EndRead();
    }
  }
  bool Changed() const { return changed_; }

 private:
  TDataTable* table_ = nullptr;  // set while this bracket holds the lock
  bool changed_ = false;
};

// The same for the table's write lock.
class TWriteLock {
 public:
  TWriteLock() = default;
  TWriteLock(TDataTable& table, bool take) {
    if (take) Begin(table);
  }
  ~TWriteLock() {
    try {
      End();
    } catch (...) {
    }
  }
  TWriteLock(const TWriteLock&) = delete;
  TWriteLock& operator=(const TWriteLock&) = delete;

  void Begin(TDataTable& table) {
    changed_ = table.BeginWrite();
    if (table.WriteLocked()) table_ = &table;
  }
  void End() {
    if (TDataTable* t = table_) {
      table_ = nullptr;
      t->EndWrite();
    }
  }
  bool Changed() const { return changed_; }

 private:
  TDataTable* table_ = nullptr;
  bool changed_ = false;
};

}  // namespace dorv
