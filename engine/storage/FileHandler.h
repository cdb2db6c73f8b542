// TFileHandler is the per-table file object that TDataFile, TIndexFile and TBlobFile derive
// from. It holds one logical handle on a shared file of the registry (the registry owns the
// file), raises every failure as an engine error carrying the handler's full file name as the
// table name, and offers block reads and writes that fail on short transfers. One table
// object uses a handler at a time; the shared file's lock (EnterFileLock) guards positions.
#pragma once

#include <cstdint>
#include <string>

#include "engine/storage/AbstractFile.h"
#include "engine/storage/FileList.h"
#include "engine/storage/MemoryFile.h"

namespace dorv {

class TJournal;

class TFileHandler {
 public:
  TFileHandler();
  // Closes the file when it is still open (the base Close: derived classes that override
  // Close call it from their own destructors).
  virtual ~TFileHandler();

  TFileHandler(const TFileHandler&) = delete;
  TFileHandler& operator=(const TFileHandler&) = delete;

  // Opens the file named FileName(); does nothing when already open.
  // 11010 when it does not exist, the registry's code otherwise.
  virtual void Open();
  virtual void Close();
  // Creates (or recreates empty) the file and opens it.
  virtual void CreateFile();
  virtual void DeleteFile();
  // After a successful rename the handler's name is `newName`.
  virtual void RenameFile(const std::string& newName);
  // Copies in 64 KiB chunks, reporting progress whenever it grew by `progressStep` percent.
  // Only when open.
  virtual void CopyToFile(const std::string& destName, int32_t progressStep,
                          TCopyProgressCallback callback, void* data);
  virtual void CopyFromFile(const std::string& sourceName, int32_t progressStep,
                            TCopyProgressCallback callback, void* data);
  // Reads at the current position: the byte count; a short read raises 9217 unless
  // `allowShort`.
  virtual int32_t ReadBlock(void* buffer, int32_t count, bool allowShort);
  // ReadBlock at `offset`, leaving the handle's position alone. In-memory files serve it
  // under their shared byte lock, so readers of one file do not wait for each other; files on
  // disk read at the offset in one system call, without a seek.
  int32_t ReadAt(int64_t offset, void* buffer, int32_t count, bool allowShort);
  // The in-memory file behind this handler, or nullptr for a file on disk (or none).
  TMemoryFile* MemoryFile() const { return memoryFile_; }
  // Writes at the current position; a short write raises 9218. `count` 0 truncates there.
  virtual void WriteBlock(const void* buffer, int32_t count);
  virtual void FlushFile();

  // New position (0 when no file is attached); origin kSeekFromStart/Current/End.
  int64_t Seek(int origin, int64_t offset);
  // Size found by seeking to the end; the position is restored.
  int64_t GetFileSize();
  bool FileExists();
  // The shared file's recursive lock, held around every seek followed by a read or write.
  void EnterFileLock();
  void LeaveFileLock();
  // Non-blocking; false when no file is attached or the region is taken.
  bool LockRegion(int64_t length, int64_t offset);
  bool UnlockRegion(int64_t length, int64_t offset);

  // The journal that saves what this file's writes overwrite (nullptr: none), and the file's
  // place in it. The table that owns both sets it.
  void SetJournal(TJournal* journal, int slot) {
    journal_ = journal;
    journalSlot_ = slot;
  }
  TJournal* Journal() const { return journal_; }

  const std::string& FileName() const { return fileName_; }
  void SetFileName(const std::string& name) { fileName_ = name; }
  bool InMemory() const { return inMemory_; }
  void SetInMemory(bool value) { inMemory_ = value; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value) { exclusive_ = value; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool value) { temporary_ = value; }
  bool ReadOnly() const { return readOnly_; }
  bool ReadOnlyAttribute() const { return readOnlyAttribute_; }
  bool Opened() const { return opened_; }
  int32_t HandleId() const { return handleId_; }
  TAbstractFile* File() const { return file_; }

 protected:
  // Raises `code` with this handler's file name as the table name.
  [[noreturn]] void RaiseError(int32_t code) const;
  // Raises a negative registry result as its error code.
  void CheckResult(int32_t result) const;

 private:
  bool LockOrUnlock(int64_t length, int64_t offset, bool lock);

  bool inMemory_ = false;
  TAbstractFile* file_ = nullptr;  // not owned: the registry owns shared files
  TMemoryFile* memoryFile_ = nullptr;  // file_ when it is a memory file
  std::string fileName_;
  int32_t handleId_ = 0;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool readOnlyAttribute_ = false;
  bool opened_ = false;
  bool temporary_ = false;
  TJournal* journal_ = nullptr;  // not owned
  int journalSlot_ = 0;
};

// Holds a handler's file lock for a scope.
class TFileLockScope {
 public:
  explicit TFileLockScope(TFileHandler& handler) : handler_(handler) { handler_.EnterFileLock(); }
  ~TFileLockScope() { handler_.LeaveFileLock(); }
  TFileLockScope(const TFileLockScope&) = delete;
  TFileLockScope& operator=(const TFileLockScope&) = delete;

 private:
  TFileHandler& handler_;
};

}  // namespace dorv
