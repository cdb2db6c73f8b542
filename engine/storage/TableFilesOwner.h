#pragma once
// TTableFilesOwner is what the data, index and BLOB files of a table ask of the table that owns
// them: its name for errors, the session's buffer limits and flush setting, the lock state,
// whether the table wrote since it was opened, change detection on a cache miss, the cipher of
// an encrypted table and the storage of temporary indexes. TDataTable implements it; files used
// without a table (tools, tests) take TTableFilesSettings, plain values with the defaults below.
// The files call it on the thread that uses the table.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/storage/Encryption.h"

namespace dorv {

class TFileHandler;

class TTableFilesOwner {
 public:
  virtual ~TTableFilesOwner() = default;

  // The table name that engine errors of the files carry.
  virtual std::string TableName() const { return {}; }

  // Session buffer limits.
  virtual uint32_t DataBufferBytes() const { return 16384; }
  virtual uint32_t DataBufferCount() const { return 8192; }
  virtual uint32_t BlobBufferBytes() const { return 32768; }
  virtual uint32_t BlobBufferCount() const { return 8192; }
  virtual int64_t IndexBufferBytes() const { return 16384; }  // 2 pages per index
  virtual bool ForceBufferFlush() const { return false; }
  virtual bool StrictChangeDetection() const { return false; }

  virtual bool IsTransactionLocked() const { return false; }
  virtual bool WrittenSinceOpen() const { return false; }
  virtual void SetWrittenSinceOpen() {}
  // The index file's no-reuse flag: deleted record slots are not reused.
  virtual bool NoReuse() const { return false; }
  // On an index-page cache miss: takes the read lock and looks for changes; true when the table
  // changed.
  virtual bool LookForChanges() { return false; }
  // A short page read is acceptable (exclusive or transaction-locked and written since open).
  virtual bool ShortReadAllowed() const { return false; }

  // Length-preserving cipher of an encrypted table, applied in place to bytes of `area` at
  // `position` (their file offset; pages of temporary indexes lie in a range of their own), so
  // every place gets its own key stream. Not called for tables that are not encrypted.
  virtual bool IsEncrypted() const { return false; }
  virtual void Encipher(TCipherArea /*area*/, uint8_t* /*bytes*/, size_t /*count*/, uint64_t /*position*/) {}
  virtual void Decipher(TCipherArea /*area*/, uint8_t* /*bytes*/, size_t /*count*/, uint64_t /*position*/) {}

  // Whether a live record's BLOB field starts its value `valueNumber` at block `block` (a BLOB
  // free list that leads to such a block would hand a stored value out again).
  virtual bool StoredValueStartsAt(int32_t /*block*/, int32_t /*valueNumber*/) { return false; }

  // The file of temporary indexes' pages, created on first use; released on close.
  virtual TFileHandler* TemporaryStorage() { return nullptr; }
  virtual void ReleaseTemporaryStorage() {}
};

// An owner with plain settings, for files used without a table (tools, tests). It has no
// cipher, so it serves tables that are not encrypted.
class TTableFilesSettings : public TTableFilesOwner {
 public:
  std::string tableName;
  uint32_t dataBufferBytes = 16384;
  uint32_t dataBufferCount = 8192;
  uint32_t blobBufferBytes = 32768;
  uint32_t blobBufferCount = 8192;
  bool forceBufferFlush = false;
  bool strictChangeDetection = false;
  bool transactionLocked = false;
  bool writtenSinceOpen = false;
  bool noReuse = false;

  std::string TableName() const override { return tableName; }
  uint32_t DataBufferBytes() const override { return dataBufferBytes; }
  uint32_t DataBufferCount() const override { return dataBufferCount; }
  uint32_t BlobBufferBytes() const override { return blobBufferBytes; }
  uint32_t BlobBufferCount() const override { return blobBufferCount; }
  bool ForceBufferFlush() const override { return forceBufferFlush; }
  bool StrictChangeDetection() const override { return strictChangeDetection; }
  bool IsTransactionLocked() const override { return transactionLocked; }
  bool WrittenSinceOpen() const override { return writtenSinceOpen; }
  void SetWrittenSinceOpen() override { writtenSinceOpen = true; }
  bool NoReuse() const override { return noReuse; }
};

}  // namespace dorv
