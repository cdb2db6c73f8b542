/*
 * Opens, reads, writes and locks regular files through POSIX descriptors, reporting failures as
 * Windows error numbers. Open, Create and CreateNew each obtain a descriptor and hand it to
 * Attach, which checks the file type, takes the sharing lock and fills in the object; until Attach
 * succeeds the object stays closed. A region lock is checked against a process-wide table keyed by
 * device and inode, then taken in the kernel, both under the table's mutex. Close drops the table
 * entries and leaves the kernel locks to go with the descriptor.
 */
#include "platform/os/OsFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/os/OsError.h"
#include "platform/os/OsFileSystem.h"
#include "platform/os/Mutex.h"

namespace dorv::os {

namespace {

// Reads until `count` bytes or the end of the file, retrying interrupted calls; -1 on an error.
template <typename ReadSome>
int64_t ReadFully(char* bytes, int64_t count, ReadSome readSome) {
  // `done` is both the fill level of the buffer and the third argument of readSome, so a
  // positioned reader can add it to its own offset. With count 10 and a first read of 6 bytes, the
  // second call gets bytes + 6, 4 and 6.
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = readSome(bytes + done, static_cast<size_t>(count - done), done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error after some bytes have arrived still gives -1, unlike Write and WriteAt, which
      // return the partial count.
      SetLastOSErrorFromErrno(errno);
      return -1;
    }
    // Zero bytes means the end of the file: asking for 100 bytes with 40 left returns 40 and
    // records no error.
    if (n == 0) break;
    done += n;
  }
  return done;
}

// The region locks this process holds, per file (device, inode). Open-file-description locks
// never conflict through one description, and the engine locks through one handle per file,
// so conflicts inside the process are decided here.
struct TRegionLock {
  int64_t offset;
  int64_t length;
  // Compared by address to tell one handle's locks from another's, never dereferenced. TOsFile
  // cannot be copied or moved, so the address holds while the file is open.
  const TOsFile* owner;
};

using TFileId = std::pair<uint64_t, uint64_t>;

// A key stays in the map only while its vector has an entry; the three methods that use the table
// erase a key once its vector is empty.
struct TRegionLockTable {
  TMutex mutex;
  std::map<TFileId, std::vector<TRegionLock>> locks DORV_GUARDED_BY(mutex);
};

void ForkPrepare();
void ForkParent();
void ForkChild();

// The static initialiser runs once even when threads race for the first call. Registering the fork
// handlers inside it installs them once, before a caller can take the mutex.
TRegionLockTable& LockTable() {
  static TRegionLockTable* table = [] {
    auto* t = new TRegionLockTable();  // never freed: used until the process ends
    // A child process holds none of its parent's region locks.
    ::pthread_atfork(ForkPrepare, ForkParent, ForkChild);
    return t;
  }();
  return *table;
}

// The fork handlers take the table's lock in one and let it go in another.
void ForkPrepare() DORV_NO_THREAD_SAFETY_ANALYSIS { LockTable().mutex.lock(); }
void ForkParent() DORV_NO_THREAD_SAFETY_ANALYSIS { LockTable().mutex.unlock(); }
// Only the forking thread lives on in the child, so a mutex held by some other thread would stay
// locked there for good. ForkPrepare rules that out by taking it before the fork.
void ForkChild() DORV_NO_THREAD_SAFETY_ANALYSIS {
  TRegionLockTable& table = LockTable();
  // With the table empty, UnlockRegion on an inherited handle stops at kErrorNotLocked and does
  // not reach fcntl, where an unlock would act on the description shared with the parent.
  table.locks.clear();
  table.mutex.unlock();  // taken by this thread in ForkPrepare
}

// Call it straight after the failing system call, while errno still belongs to that call.
bool Fail() {
  SetLastOSErrorFromErrno(errno);
  return false;
}

// Both ends are inclusive, so adjacent regions do not conflict: offset 0 with length 10 ends at 9,
// clear of a lock at 10 but not of one at 9. LockRegion has already refused lengths below 1 and
// ends beyond int64_t, so the sums cannot overflow.
bool Overlaps(int64_t offset, int64_t length, const TRegionLock& lock) {
  int64_t end = offset + length - 1;
  int64_t lockEnd = lock.offset + lock.length - 1;
  return offset <= lockEnd && lock.offset <= end;
}

// A non-blocking open-file-description lock; EAGAIN/EACCES on a conflict.
bool SetOfdLock(int fd, short type, int64_t offset, int64_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  // fcntl takes a length of 0 as "through the end of the file, however far it grows", so callers
  // must pass at least 1.
  lock.l_len = static_cast<off_t>(length);
  // Open-file-description locks require l_pid to be 0; fcntl fails with EINVAL otherwise.
  lock.l_pid = 0;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

TOsFile::~TOsFile() { Close(); }

bool TOsFile::Open(const std::string& name, TOsAccess access, TOsSharing sharing,
                   bool sequentialScan, bool deleteOnClose) {
  // An object that is already open is refused, since replacing fd_ would leak the old descriptor
  // together with its locks.
  if (IsOpen()) {
    SetLastOSError(kErrorInvalidHandle);
    return false;
  }
  std::string path = NativePath(name);
  // Non-blocking so that opening a pipe cannot hang; only regular files are kept.
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (access) {
    case TOsAccess::Read: flags |= O_RDONLY; break;
    case TOsAccess::Write: flags |= O_WRONLY; break;
    case TOsAccess::ReadWrite: flags |= O_RDWR; break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail();
  if (!Attach(fd, path, access != TOsAccess::Read, sharing, sequentialScan)) return false;
  // Attach records only the write right. LockRegion needs both flags to choose its lock type.
  readable_ = access != TOsAccess::Write;
  deleteOnClose_ = deleteOnClose;
  return true;
}

bool TOsFile::Create(const std::string& name, TOsSharing sharing, bool sequentialScan) {
  if (IsOpen()) {
    SetLastOSError(kErrorInvalidHandle);
    return false;
  }
  std::string path = NativePath(name);
  // A read-only file is never recreated, whatever the rights of the process.
  uint32_t attributes = 0;
  if (GetFileAttributes(path, attributes) && (attributes & kOsAttrReadOnly) != 0) {
    SetLastOSError(kErrorAccessDenied);
    return false;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail();
  // Truncated only once the sharing lock is held: a file another process has open keeps
  // its bytes.
  if (!Attach(fd, path, true, sharing, sequentialScan)) return false;
  // Attach has set fd_ by now, so Close does the cleanup and gives up the sharing lock. errno is
  // copied first because Close makes system calls of its own.
  if (::ftruncate(fd_, 0) != 0) {
    int error = errno;
    Close();
    SetLastOSErrorFromErrno(error);
    return false;
  }
  readable_ = true;
  deleteOnClose_ = false;
  return true;
}

bool TOsFile::CreateNew(const std::string& name, TOsSharing sharing) {
  if (IsOpen()) {
    SetLastOSError(kErrorInvalidHandle);
    return false;
  }
  std::string path = NativePath(name);
  int fd;
  do {
    // O_EXCL makes the existence test and the creation one step, so of two racing callers just one
    // gets the file.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) {
      SetLastOSError(kErrorFileExists);
      return false;
    }
    return Fail();
  }
  // On failure Attach has closed the descriptor and recorded the error; what remains is to remove
  // the empty file this call has just made.
  if (!Attach(fd, path, true, sharing, false)) {
    ::unlink(path.c_str());
    return false;
  }
  readable_ = true;
  deleteOnClose_ = false;
  return true;
}

// Compares the numbers saved by Attach with a fresh stat of the name. The open descriptor keeps
// its inode in use, so a newer file cannot have been given the same number. A name that cannot be
// examined also gives false.
bool TOsFile::SameFileAs(const std::string& name) const {
  if (!IsOpen()) return false;
  struct stat st;
  if (::stat(NativePath(name).c_str(), &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device_ && static_cast<uint64_t>(st.st_ino) == inode_;
}

// Takes over `fd`: on failure it is closed here and no member has changed, so callers can simply
// return. The members are set last, after every step that can fail.
bool TOsFile::Attach(int fd, const std::string& path, bool writable, TOsSharing sharing,
                     bool sequentialScan) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    SetLastOSErrorFromErrno(error);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    SetLastOSError(kErrorAccessDenied);
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Exclusive use is a write lock on the sharing byte, shared use a read lock. A descriptor
  // opened for reading only cannot hold a write lock; its exclusive use keeps writers out.
  short type = (sharing == TOsSharing::Exclusive && writable) ? F_WRLCK : F_RDLCK;
  // fcntl refuses a read lock on a descriptor opened for writing only, so a shared write-only open
  // takes the write lock instead.
  if (type == F_RDLCK && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) type = F_WRLCK;
  // The lock belongs to the open file description, so a second handle in this same process
  // conflicts just as another process would.
  if (!SetOfdLock(fd, type, kOsShareLockOffset, 1)) {
    int error = errno;
    ::close(fd);
    if (error == EAGAIN || error == EACCES) {
      SetLastOSError(kErrorSharingViolation);
    } else {
      SetLastOSErrorFromErrno(error);
    }
    return false;
  }
  if (sequentialScan) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  fd_ = fd;
  writable_ = writable;
  path_ = path;
  device_ = static_cast<uint64_t>(st.st_dev);
  inode_ = static_cast<uint64_t>(st.st_ino);
  return true;
}

void TOsFile::SetPath(const std::string& path) { path_ = NativePath(path); }

bool TOsFile::Close() {
  if (!IsOpen()) return true;
  // Runs before close so that no table entry outlives the descriptor. Until close is done, another
  // handle in this process still meets the kernel lock.
  ReleaseRegionLocks();
  bool ok = ::close(fd_) == 0;
  int error = errno;
  // The number is dropped even when close reports an error: Linux has released it by then, and
  // closing it again could hit a descriptor another thread has just opened.
  fd_ = -1;
  if (deleteOnClose_) {
    ::unlink(path_.c_str());
    deleteOnClose_ = false;
  }
  writable_ = false;
  readable_ = false;
  if (!ok) SetLastOSErrorFromErrno(error);
  return ok;
}

int64_t TOsFile::Read(void* buffer, int64_t count) {
  if (!IsOpen()) {
    SetLastOSError(kErrorInvalidHandle);
    return -1;
  }
  if (count < 0) {
    SetLastOSError(kErrorInvalidParameter);
    return -1;
  }
  // read advances the file position itself, so the running count is ignored here.
  return ReadFully(static_cast<char*>(buffer), count, [this](char* to, size_t n, int64_t) {
    return ::read(fd_, to, n);
  });
}

int64_t TOsFile::WriteAt(const void* buffer, int64_t count, int64_t offset) {
  if (!IsOpen()) {
    SetLastOSError(kErrorInvalidHandle);
    return -1;
  }
  if (!writable_) {
    SetLastOSError(kErrorAccessDenied);
    return -1;
  }
  if (count < 0 || offset < 0) {
    SetLastOSError(count < 0 ? kErrorInvalidParameter : kErrorNegativeSeek);
    return -1;
  }
  const auto* bytes = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd_, bytes + done, static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastOSErrorFromErrno(errno);
      // When the disk fills after 4096 of 8192 bytes, the result is 4096 with the last error set.
      // Callers must compare the result with `count`; testing for -1 alone misses a short write.
      return done > 0 ? done : -1;
    }
    done += n;
  }
  return done;
}

int64_t TOsFile::Size() const {
  if (!IsOpen()) {
    SetLastOSError(kErrorInvalidHandle);
    return -1;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    SetLastOSErrorFromErrno(errno);
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

int64_t TOsFile::ReadAt(void* buffer, int64_t count, int64_t offset) {
  if (!IsOpen()) {
    SetLastOSError(kErrorInvalidHandle);
    return -1;
  }
  if (count < 0 || offset < 0) {
    SetLastOSError(count < 0 ? kErrorInvalidParameter : kErrorNegativeSeek);
    return -1;
  }
  // Each retry continues where the last one stopped: with offset 1000 and 300 bytes read, the next
  // pread starts at 1300.
  return ReadFully(static_cast<char*>(buffer), count, [this, offset](char* to, size_t n, int64_t done) {
    return ::pread(fd_, to, n, static_cast<off_t>(offset + done));
  });
}

int64_t TOsFile::Write(const void* buffer, int64_t count) {
  if (!IsOpen()) {
    SetLastOSError(kErrorInvalidHandle);
    return -1;
  }
  if (!writable_) {
    SetLastOSError(kErrorAccessDenied);
    return -1;
  }
  if (count < 0) {
    SetLastOSError(kErrorInvalidParameter);
    return -1;
  }
  const auto* bytes = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd_, bytes + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastOSErrorFromErrno(errno);
      return done > 0 ? done : -1;
    }
    done += n;
  }
  return done;
}

int64_t TOsFile::Seek(int64_t offset, int origin) {
  if (!IsOpen()) {
    SetLastOSError(kErrorInvalidHandle);
    return -1;
  }
  int whence;
  switch (origin) {
    case kOsSeekFromStart: whence = SEEK_SET; break;
    case kOsSeekFromCurrent: whence = SEEK_CUR; break;
    case kOsSeekFromEnd: whence = SEEK_END; break;
    default: SetLastOSError(kErrorInvalidParameter); return -1;
  }
  off_t position = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (position < 0) {
    // `whence` is known to be valid here, so on a regular file EINVAL means a target before byte
    // 0, such as -5 from the start. A position past the end is accepted.
    if (errno == EINVAL) {
      SetLastOSError(kErrorNegativeSeek);
    } else {
      SetLastOSErrorFromErrno(errno);
    }
    return -1;
  }
  return static_cast<int64_t>(position);
}

bool TOsFile::Truncate() {
  // Seeking by 0 reads the position and also rejects a closed object.
  int64_t position = Seek(0, kOsSeekFromCurrent);
  if (position < 0) return false;
  if (!writable_) {
    SetLastOSError(kErrorAccessDenied);
    return false;
  }
  // A position past the end makes the file longer: size 100 with position 150 gives 150 bytes, the
  // new ones reading as zero.
  if (::ftruncate(fd_, static_cast<off_t>(position)) != 0) return Fail();
  return true;
}

bool TOsFile::Flush() {
  if (!IsOpen()) {
    SetLastOSError(kErrorInvalidHandle);
    return false;
  }
  if (!writable_) return true;  // nothing of ours to write back
  if (::fsync(fd_) != 0) return Fail();
  return true;
}

bool TOsFile::LockRegion(int64_t offset, int64_t length) {
  if (!IsOpen()) {
    SetLastOSError(kErrorInvalidHandle);
    return false;
  }
  // The region must be addressable and stay clear of the sharing byte.
  if (offset < 0 || length < 1 || offset > std::numeric_limits<int64_t>::max() - length ||
      (offset <= kOsShareLockOffset && kOsShareLockOffset <= offset + length - 1)) {
    SetLastOSError(kErrorInvalidParameter);
    return false;
  }
  TRegionLockTable& table = LockTable();
  TLockGuard guard(table.mutex);
  // Indexing creates an empty entry for a file without locks, which is why the failure path below
  // erases it again.
  std::vector<TRegionLock>& held = table.locks[{device_, inode_}];
  for (const TRegionLock& lock : held) {
    if (Overlaps(offset, length, lock)) {
      SetLastOSError(kErrorLockViolation);
      return false;
    }
  }
  // A read-only descriptor can only take read locks; they still exclude every writer.
  short type = readable_ && !writable_ ? F_RDLCK : F_WRLCK;
  // The mutex stays held so that the table check, the kernel lock and the new entry form one step.
  // The kernel call does not wait for a conflicting lock.
  if (!SetOfdLock(fd_, type, offset, length)) {
    if (errno == EAGAIN || errno == EACCES) {
      SetLastOSError(kErrorLockViolation);
    } else {
      SetLastOSErrorFromErrno(errno);
    }
    if (held.empty()) table.locks.erase({device_, inode_});
    return false;
  }
  held.push_back({offset, length, this});
  return true;
}

bool TOsFile::UnlockRegion(int64_t offset, int64_t length) {
  if (!IsOpen()) {
    SetLastOSError(kErrorInvalidHandle);
    return false;
  }
  TRegionLockTable& table = LockTable();
  TLockGuard guard(table.mutex);
  auto found = table.locks.find({device_, inode_});
  if (found != table.locks.end()) {
    std::vector<TRegionLock>& held = found->second;
    for (auto it = held.begin(); it != held.end(); ++it) {
      // Only the exact range taken through this handle matches: a lock of 10 bytes at 0 cannot be
      // released as 5 bytes at 0.
      if (it->owner == this && it->offset == offset && it->length == length) {
        // The kernel lock goes first; if that fails, the entry stays and the table still tells the
        // truth.
        if (!SetOfdLock(fd_, F_UNLCK, offset, length)) return Fail();
        held.erase(it);
        if (held.empty()) table.locks.erase(found);
        return true;
      }
    }
  }
  SetLastOSError(kErrorNotLocked);
  return false;
}

// Clears this handle's table entries only, leaving those of other handles on the same file. The
// kernel locks remain until Close closes the descriptor.
void TOsFile::ReleaseRegionLocks() {
  TRegionLockTable& table = LockTable();
  TLockGuard guard(table.mutex);
  auto found = table.locks.find({device_, inode_});
  if (found == table.locks.end()) return;
  std::vector<TRegionLock>& held = found->second;
  for (auto it = held.begin(); it != held.end();) {
    it = it->owner == this ? held.erase(it) : it + 1;
  }
  if (held.empty()) table.locks.erase(found);
}

}  // namespace dorv::os
