#pragma once
// Operating-system error numbers as the engine sees them: Windows numbering, one value per thread.
// Every OS-layer call that fails records its error here before returning, so the engine can read
// it back when it raises an error.

namespace dorv::os {

// Windows error numbers the engine distinguishes.
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorTooManyOpenFiles = 4;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorInvalidHandle = 6;
inline constexpr int kErrorNotEnoughMemory = 8;
inline constexpr int kErrorInvalidDrive = 15;
inline constexpr int kErrorNotSameDevice = 17;
inline constexpr int kErrorNoMoreFiles = 18;
inline constexpr int kErrorSharingViolation = 32;
inline constexpr int kErrorLockViolation = 33;
inline constexpr int kErrorHandleEof = 38;
inline constexpr int kErrorNetworkAccessDenied = 65;
inline constexpr int kErrorFileExists = 80;
inline constexpr int kErrorInvalidParameter = 87;
inline constexpr int kErrorNegativeSeek = 131;
inline constexpr int kErrorNotLocked = 158;
inline constexpr int kErrorDiskFull = 112;
inline constexpr int kErrorDirNotEmpty = 145;
inline constexpr int kErrorAlreadyExists = 183;
inline constexpr int kErrorFilenameTooLong = 206;

// The last error recorded on this thread (0 when none).
int LastOSError();
void SetLastOSError(int windowsError);

// Records errno (mapped to Windows numbering) as the last error and returns the mapped number.
int SetLastOSErrorFromErrno(int errnoValue);

// Maps a POSIX errno value to the Windows error number with the nearest meaning; values without a
// counterpart map to 10000 + errno so that nothing reads as success.
int WindowsErrorFromErrno(int errnoValue);

// The socket layer's last error on this thread (0 when none).
int LastSocketError();
void SetLastSocketError(int error);

}  // namespace dorv::os
