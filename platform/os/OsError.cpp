/*
 * Keeps a last system error and a last socket error for each thread, and translates errno values
 * into Windows error codes. The two slots are independent, and a thread sees only what was stored
 * on that thread. Socket errors are stored as given, without translation.
 */
#include "platform/os/OsError.h"

#include <cerrno>

namespace dorv::os {

namespace {
thread_local int lastOSError = 0;
thread_local int lastSocketError = 0;
}  // namespace

int LastOSError() { return lastOSError; }
void SetLastOSError(int windowsError) { lastOSError = windowsError; }

int LastSocketError() { return lastSocketError; }
void SetLastSocketError(int error) { lastSocketError = error; }

int WindowsErrorFromErrno(int e) {
  switch (e) {
    case 0: return 0;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case ENODEV:
    case ENXIO: return kErrorInvalidDrive;
    case EXDEV: return kErrorNotSameDevice;
    case EBUSY:
    case ETXTBSY: return kErrorSharingViolation;
    case EAGAIN:
    case EDEADLK: return kErrorLockViolation;
    case EEXIST: return kErrorFileExists;
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    // An unlisted errno stays recognizable by its offset: EIO, 5 on Linux, becomes 10005.
    default: return 10000 + e;
  }
}

// Takes errno as an argument, so the caller must read it before another call changes it. Passing 0
// clears the stored error.
int SetLastOSErrorFromErrno(int errnoValue) {
  lastOSError = WindowsErrorFromErrno(errnoValue);
  return lastOSError;
}

}  // namespace dorv::os
