/*
 * Gives a table file its own handle on a file object owned by the TFileList registry. Open and
 * CreateFile obtain the handle and store the borrowed pointer with it, reads and writes then go
 * straight to that object, and Close gives the handle back. Negative registry results and
 * incomplete transfers become engine errors through CheckResult and RaiseError. When a journal is
 * set, WriteBlock and CopyFromFile tell it before the file changes.
 */
#include "engine/storage/FileHandler.h"

#include "engine/base/EngineError.h"
#include "engine/base/ScopeExit.h"
#include "engine/storage/Journal.h"
#include "engine/storage/PhysicalFile.h"

namespace dorv {

TFileHandler::TFileHandler() = default;

TFileHandler::~TFileHandler() {
  // The qualified name calls this class's Close directly, as the derived part is already gone when
  // a base destructor runs.
  if (handleId_ > 0 || opened_) TFileHandler::Close();
}

void TFileHandler::RaiseError(int32_t code) const {
  RaiseEngineError(static_cast<uint16_t>(code), {.table = fileName_});
}

void TFileHandler::CheckResult(int32_t result) const {
  RaiseIfFailed(result, {.table = fileName_});
}

void TFileHandler::Open() {
  if (opened_) return;
  TFileList& list = TFileList::Global();
  if (!list.SharedFileExists(fileName_, inMemory_)) RaiseError(DORV_OSENOENT);
  bool readOnly = false;
  bool readOnlyAttribute = false;
  TAbstractFile* file = nullptr;
  int32_t id = list.OpenSharedFile(
      fileName_, {.InMemory = inMemory_, .Temporary = temporary_, .Exclusive = exclusive_},
      readOnly, readOnlyAttribute, file);
  // Raises before any member is assigned, so a failed open leaves the handler closed and it can be
  // tried again.
  CheckResult(id);
  file_ = file;
  // InMemory() decides the cast here and in ReadAt: the registry creates just two kinds of file
  // object, TMemoryFile and TPhysicalFile.
  memoryFile_ = file->InMemory() ? static_cast<TMemoryFile*>(file) : nullptr;
  handleId_ = id;
  readOnly_ = readOnly;
  readOnlyAttribute_ = readOnlyAttribute;
  opened_ = true;
}

void TFileHandler::Close() {
  if (handleId_ > 0 && file_ != nullptr) {
    TFileList::Global().CloseSharedFile(file_, inMemory_, handleId_);
  }
  file_ = nullptr;
  memoryFile_ = nullptr;
  handleId_ = 0;
  opened_ = false;
}

void TFileHandler::CreateFile() {
  TAbstractFile* file = nullptr;
  // The registry refuses to recreate a file that still has open handles, this handler's own
  // included.
  int32_t id = TFileList::Global().CreateSharedFile(fileName_, inMemory_, temporary_, file);
  CheckResult(id);
  file_ = file;
  memoryFile_ = file->InMemory() ? static_cast<TMemoryFile*>(file) : nullptr;
  handleId_ = id;
  readOnly_ = false;
  readOnlyAttribute_ = false;
  opened_ = true;
}

void TFileHandler::DeleteFile() {
  CheckResult(TFileList::Global().DeleteSharedFile(fileName_, inMemory_));
}

void TFileHandler::RenameFile(const std::string& newName) {
  // A registered file must have no open handle, so the handler is closed first. If the rename
  // fails, CheckResult raises and fileName_ keeps the old name.
  CheckResult(TFileList::Global().RenameSharedFile(fileName_, inMemory_, newName));
  fileName_ = newName;
}

void TFileHandler::CopyToFile(const std::string& destName, int32_t progressStep,
                              TCopyProgressCallback callback, void* data) {
  if (!opened_ || file_ == nullptr) return;
  CheckResult(TFileList::Global().CopyFileOut(file_, handleId_, destName, inMemory_, progressStep,
                                              callback, data));
}

void TFileHandler::CopyFromFile(const std::string& sourceName, int32_t progressStep,
                                TCopyProgressCallback callback, void* data) {
  if (!opened_ || file_ == nullptr) return;
  // CopyFileIn writes to the shared file without passing through WriteBlock, so the journal must
  // hear of the whole rewrite here, while the old contents are still there.
  if (journal_ != nullptr) journal_->BeforeRewrite(journalSlot_);
  CheckResult(TFileList::Global().CopyFileIn(file_, handleId_, sourceName, inMemory_,
                                             progressStep, callback, data));
}

int32_t TFileHandler::ReadBlock(void* buffer, int32_t count, bool allowShort) {
  if (file_ == nullptr) RaiseError(DORV_READERR);
  // With 100 bytes left and `count` 512, this returns 100 when `allowShort` is set and raises
  // otherwise.
  int32_t n = file_->Read(handleId_, buffer, count);
  // A failure of the system is never a short read.
  if (n == count || (allowShort && n >= 0)) return n;
  RaiseError(DORV_READERR);
}

int32_t TFileHandler::ReadAt(int64_t offset, void* buffer, int32_t count, bool allowShort) {
  if (file_ == nullptr) RaiseError(DORV_READERR);
  int32_t n;
  if (TMemoryFile* memory = MemoryFile()) {
    n = memory->ReadAt(offset, buffer, count);
  } else {
    n = static_cast<TPhysicalFile*>(file_)->ReadAt(offset, buffer, count);
  }
  if (n == count || (allowShort && n >= 0)) return n;
  RaiseError(DORV_READERR);
}

void TFileHandler::WriteBlock(const void* buffer, int32_t count) {
  if (file_ == nullptr) RaiseError(DORV_WRITEERR);
  if (journal_ != nullptr) {
    // The lock covers finding the position, telling the journal and writing. Otherwise the
    // position could move in between, and the journal would record another place than the one
    // written.
    TAbstractFileLock lock(*file_);
    const int64_t at = file_->Seek(handleId_, kSeekFromCurrent, 0);
    journal_->BeforeWrite(journalSlot_, at, count, buffer);
    if (journal_->Holding()) {
      // While the journal is holding, it takes the bytes and the file is not written. The position
      // still has to move as a write would move it: 512 bytes at 4096 leave it at 4608. A `count`
      // of 0 leaves it where it is.
      journal_->Hold(journalSlot_, at, buffer, count);
      if (count > 0) file_->Seek(handleId_, kSeekFromStart, at + count);
      return;
    }
    if (file_->Write(handleId_, buffer, count) != count) RaiseError(DORV_WRITEERR);
    return;
  }
  if (file_->Write(handleId_, buffer, count) != count) RaiseError(DORV_WRITEERR);
}

void TFileHandler::FlushFile() {
  if (file_ == nullptr) return;
  if (!file_->Flush(handleId_)) RaiseError(DORV_WRITEERR);
}

int64_t TFileHandler::Seek(int origin, int64_t offset) {
  return file_ == nullptr ? 0 : file_->Seek(handleId_, origin, offset);
}

int64_t TFileHandler::GetFileSize() {
  if (file_ == nullptr) return 0;
  TAbstractFileLock lock(*file_);
  const int64_t position = file_->Seek(handleId_, kSeekFromCurrent, 0);
  // Declared after the lock, so it runs before the lock is released: the position is back in place
  // before another thread can take the lock.
  TScopeExit restore([&] { Seek(kSeekFromStart, position); });
  return file_->Seek(handleId_, kSeekFromEnd, 0);
}

bool TFileHandler::FileExists() { return TFileList::Global().SharedFileExists(fileName_, inMemory_); }

// A bracket the analysis cannot follow: the file's lock is taken only when a file is open, and
// let go in LeaveFileLock.
void TFileHandler::EnterFileLock() DORV_NO_THREAD_SAFETY_ANALYSIS {
  if (file_ != nullptr) file_->Enter();
}

void TFileHandler::LeaveFileLock() DORV_NO_THREAD_SAFETY_ANALYSIS {
  // Unlocks whatever file_ points to now, so the handler must not be opened or closed between
  // EnterFileLock and this call.
  if (file_ != nullptr) file_->Leave();
}

bool TFileHandler::LockRegion(int64_t length, int64_t offset) {
  return LockOrUnlock(length, offset, true);
}

bool TFileHandler::UnlockRegion(int64_t length, int64_t offset) {
  return LockOrUnlock(length, offset, false);
}

bool TFileHandler::LockOrUnlock(int64_t length, int64_t offset, bool lock) {
  if (file_ == nullptr) return false;
  return lock ? file_->LockRegion(length, offset) : file_->UnlockRegion(length, offset);
}

}  // namespace dorv
