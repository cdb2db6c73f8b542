/*
 * Passes file operations to one operating-system file, os_, that all logical handles share; the
 * handle id of a read, write, flush or seek is ignored, so a seek through one handle moves the
 * position for the others. OpenHandle opens os_ for the first handle and CloseHandle closes it
 * after the last. Methods take mutex_ themselves, yet a seek and the read that follows are two
 * separate acquisitions, so the caller must hold the lock across both.
 */
#include "engine/storage/PhysicalFile.h"

#include "engine/base/EngineError.h"
#include "platform/os/OsError.h"
#include "platform/os/OsFileSystem.h"

namespace dorv {

namespace {

// Negates the mapped system error, so failure codes share one int32_t result with the handles that
// CreateNew and OpenHandle return.
int32_t OsFailure() { return -static_cast<int32_t>(MapOSError()); }

}  // namespace

TPhysicalFile::TPhysicalFile(std::string name) : TAbstractFile(std::move(name)) {}

TPhysicalFile::~TPhysicalFile() = default;

int64_t TPhysicalFile::GetSize() {
  os::TLockGuard guard(mutex_);
  const int64_t size = os_.Size();
  // A failed size query reads as an empty file.
  return size < 0 ? 0 : size;
}

int32_t TPhysicalFile::CreateNew() {
  os::TLockGuard guard(mutex_);
  os_.Close();
  ClearHandles();
  readOnly_ = false;
  readOnlyAttribute_ = false;
  size_ = 0;
  // A file that has another name as well (an interrupted rename's second link) is never cut
  // through this one: this name goes and a new file takes it.
  if (os::LinkCountOf(name_) > 1 && !os::DeleteFile(name_)) return OsFailure();
  if (!os_.Create(name_, os::TOsSharing::Exclusive, true)) return OsFailure();
  return AddHandle();
}

int32_t TPhysicalFile::OpenHandle() {
  os::TLockGuard guard(mutex_);
  // Later handles join the open file and keep the access mode settled by the first open; the
  // attributes are not read again.
  if (openCount_ > 0 && os_.IsOpen()) return AddHandle();
  uint32_t attributes = 0;
  if (!os::GetFileAttributes(name_, attributes)) return OsFailure();
  readOnlyAttribute_ = (attributes & os::kOsAttrReadOnly) != 0;
  readOnly_ = readOnlyAttribute_;
  const os::TOsSharing sharing =
      exclusive_ ? os::TOsSharing::Exclusive : os::TOsSharing::ReadWrite;
  const os::TOsAccess access = readOnly_ ? os::TOsAccess::Read : os::TOsAccess::ReadWrite;
  if (!os_.Open(name_, access, sharing, true, temporary_)) {
    // A file we may not write is used read-only; a sharing conflict stays a conflict.
    if (access != os::TOsAccess::ReadWrite ||
        os::LastOSError() == os::kErrorSharingViolation ||
        !os_.Open(name_, os::TOsAccess::Read, sharing, true, temporary_)) {
      return OsFailure();
    }
    // Reached only when the read-write open failed and the read-only one succeeded;
    // readOnlyAttribute_ stays false, so the two flags can differ.
    readOnly_ = true;
  }
  return AddHandle();
}

void TPhysicalFile::CloseHandle(int32_t id) {
  os::TLockGuard guard(mutex_);
  RemoveHandle(id);
  if (openCount_ == 0) os_.Close();
}

int32_t TPhysicalFile::Rename(const std::string& newName) {
  os::TLockGuard guard(mutex_);
  if (!os::RenameFile(name_, newName)) return OsFailure();
  // The name changes only after the system rename succeeded, so a failure leaves name_ on the
  // existing file.
  name_ = newName;
  if (os_.IsOpen()) os_.SetPath(newName);
  return 0;
}

int32_t TPhysicalFile::Delete() {
  os::TLockGuard guard(mutex_);
  if (!os::DeleteFile(name_)) return OsFailure();
  // Gone already: closing must not remove a file created under the name since.
  os_.SetDeleteOnClose(false);
  return 0;
}

int32_t TPhysicalFile::Read(int32_t /*id*/, void* buffer, int32_t count) {
  os::TLockGuard guard(mutex_);
  return static_cast<int32_t>(os_.Read(buffer, count));
}

int32_t TPhysicalFile::ReadAt(int64_t offset, void* buffer, int32_t count) {
  os::TLockGuard guard(mutex_);
  return static_cast<int32_t>(os_.ReadAt(buffer, count, offset));
}

int32_t TPhysicalFile::Write(int32_t /*id*/, const void* buffer, int32_t count) {
  os::TLockGuard guard(mutex_);
  // A zero count is a request to truncate, not an empty write; it returns 0 on success and -1 on
  // failure.
  if (count == 0) return os_.Truncate() ? 0 : -1;
  return static_cast<int32_t>(os_.Write(buffer, count));
}

bool TPhysicalFile::Flush(int32_t /*id*/) {
  os::TLockGuard guard(mutex_);
  return os_.Flush();
}

int64_t TPhysicalFile::Seek(int32_t /*id*/, int origin, int64_t offset) {
  os::TLockGuard guard(mutex_);
  return os_.Seek(offset, origin);
}

bool TPhysicalFile::LockRegion(int64_t length, int64_t offset) {
  os::TLockGuard guard(mutex_);
  // The arguments swap places here: this interface takes the length first, os_ the offset. Both
  // are int64_t, so the compiler would not catch a mix-up.
  return os_.LockRegion(offset, length);
}

bool TPhysicalFile::UnlockRegion(int64_t length, int64_t offset) {
  os::TLockGuard guard(mutex_);
  return os_.UnlockRegion(offset, length);
}

}  // namespace dorv
