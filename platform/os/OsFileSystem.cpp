/*
 * Wraps POSIX calls that work on file names, turning their errno into the thread's last OS error.
 * Most functions pass the name through NativePath first, while the native group uses it byte for
 * byte. Attributes are computed from stat on each call and nothing is cached, so an answer can be
 * out of date as soon as another process changes the file. DeleteFile relies on those attributes
 * to refuse what unlink alone might allow.
 */
#include "platform/os/OsFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/os/OsError.h"

namespace dorv::os {

namespace {

bool Fail() {
  SetLastOSErrorFromErrno(errno);
  return false;
}

// Combines the file type, the write bits and the last part of the name. A regular file "/a/.cfg"
// with mode 0444 gives 0x20 | 0x01 | 0x02 = 0x23.
uint32_t AttributesOf(const std::string& path, const struct stat& st) {
  uint32_t attributes = 0;
  if (S_ISDIR(st.st_mode)) {
    attributes |= kOsAttrDirectory;
  } else if (S_ISREG(st.st_mode)) {
    attributes |= kOsAttrArchive;
  } else {
    attributes |= kOsAttrSystem;
  }
  // One write bit for owner, group or others is enough to count as writable, whether or not this
  // process may write.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= kOsAttrReadOnly;
  size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!base.empty() && base[0] == '.' && base != "." && base != "..") attributes |= kOsAttrHidden;
  return attributes;
}

}  // namespace

std::string NativePath(const std::string& name) {
  std::string path = name;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// stat follows links, so the attributes are those of the target, while the hidden bit comes from
// the name given. On failure `attributes` is left as it was.
bool GetFileAttributes(const std::string& name, uint32_t& attributes) {
  std::string path = NativePath(name);
  struct stat st;
  if (path.empty()) {
    SetLastOSError(kErrorFileNotFound);
    return false;
  }
  if (::stat(path.c_str(), &st) != 0) return Fail();
  attributes = AttributesOf(path, st);
  return true;
}

bool GetNativeFileAttributes(const std::string& path, uint32_t& attributes) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail();
  attributes = AttributesOf(path, st);
  return true;
}

bool GetNativeFileIdentity(const std::string& path, uint64_t& device, uint64_t& inode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail();
  device = static_cast<uint64_t>(st.st_dev);
  inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

std::string RealNativePath(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so it must be released with free.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    Fail();
    return std::string();
  }
  std::string out(real);
  std::free(real);
  return out;
}

bool ReadRegularFile(const std::string& path, std::string& contents, std::string& why) {
  contents.clear();
  // Takes the error as a value because the callers close the descriptor first, which can change
  // errno.
  auto fail = [&](int error) {
    why = std::strerror(error);
    SetLastOSErrorFromErrno(error);
    return false;
  };
  // O_NONBLOCK: opening a FIFO without a writer would wait for one.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  struct stat st;
  // Examines the descriptor, not the name, so the type check applies to the very file that is read
  // below.
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    why = S_ISDIR(st.st_mode) ? "a folder, not a file" : "not a regular file";
    SetLastOSError(kErrorAccessDenied);
    return false;
  }
  // The size is only a hint for the allocation. The loop reads until read returns 0, so a file
  // that grows meanwhile, or reports size 0 as many under /proc do, is still read to its end.
  contents.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      contents.clear();
      return fail(error);
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  why.clear();
  return true;
}

bool FileExists(const std::string& name) {
  uint32_t attributes = 0;
  // A failed lookup also gives false, and then the last error is set; for a folder the result is
  // false with no new error recorded.
  return GetFileAttributes(name, attributes) && (attributes & kOsAttrDirectory) == 0;
}

bool DirectoryExists(const std::string& name) {
  uint32_t attributes = 0;
  return GetFileAttributes(name, attributes) && (attributes & kOsAttrDirectory) != 0;
}

bool SetReadOnly(const std::string& name, bool readOnly) {
  std::string path = NativePath(name);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail();
  // Keeps the permission and set-id bits and drops the file type, which chmod does not take.
  mode_t mode = st.st_mode & 07777;
  if (readOnly) {
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  } else {
    // Restores the owner's write bit alone, which is enough to clear the attribute. Mode 0666 set
    // to read-only becomes 0444, and clearing that gives 0644, not 0666.
    mode |= S_IWUSR;
  }
  if (::chmod(path.c_str(), mode) != 0) return Fail();
  return true;
}

bool DeleteFile(const std::string& name) {
  std::string path = NativePath(name);
  // Folders and read-only files are not deleted, whatever the rights of the process.
  uint32_t attributes = 0;
  // unlink asks for write permission on the folder, not on the file, so it would remove a
  // read-only file. When the lookup fails, unlink still runs and reports the error itself.
  if (GetFileAttributes(path, attributes) &&
      (attributes & (kOsAttrDirectory | kOsAttrReadOnly)) != 0) {
    SetLastOSError(kErrorAccessDenied);
    return false;
  }
  if (::unlink(path.c_str()) != 0) return Fail();
  return true;
}

bool RenameFile(const std::string& oldName, const std::string& newName) {
  std::string from = NativePath(oldName);
  std::string to = NativePath(newName);
  // A move never replaces an existing file.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) {
    SetLastOSError(kErrorAlreadyExists);
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS) return Fail();
  // A file system without no-replace moves.
  struct stat st;
  // lstat does not follow links, so even a link whose target is gone counts as an existing name.
  if (::lstat(to.c_str(), &st) == 0) {
    SetLastOSError(kErrorAlreadyExists);
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail();
  return true;
}

bool ReplaceFile(const std::string& oldName, const std::string& newName) {
  if (::rename(NativePath(oldName).c_str(), NativePath(newName).c_str()) != 0) return Fail();
  return true;
}

// Any stat failure gives 0, and the last error is not touched.
int LinkCountOf(const std::string& name) {
  struct stat st;
  if (::stat(NativePath(name).c_str(), &st) != 0) return 0;
  return int(st.st_nlink);
}

bool LinkFile(const std::string& oldName, const std::string& newName) {
  if (::link(NativePath(oldName).c_str(), NativePath(newName).c_str()) != 0) {
    // Reported as 183, whereas TOsFile::CreateNew reports the same errno as 80.
    if (errno == EEXIST) {
      SetLastOSError(kErrorAlreadyExists);
      return false;
    }
    return Fail();
  }
  return true;
}

bool SyncDirectoryOf(const std::string& name) {
  std::string path = NativePath(name);
  const size_t slash = path.rfind('/');
  // "a/b.db" gives "a" and a bare "b.db" gives ".". For "/b.db" the slash is at 0, so one
  // character is kept to give "/" and not an empty name.
  std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail();
  const bool ok = ::fsync(fd) == 0;
  // Copied before close, which can overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!ok) {
    SetLastOSErrorFromErrno(error);
    return false;
  }
  return true;
}

bool CreateDirectory(const std::string& name) {
  // The umask narrows 0777, and mkdir makes one level only, so the parent must exist.
  if (::mkdir(NativePath(name).c_str(), 0777) != 0) return Fail();
  return true;
}

bool RemoveDirectory(const std::string& name) {
  if (::rmdir(NativePath(name).c_str()) != 0) return Fail();
  return true;
}

std::string CurrentDirectory() {
  std::vector<char> buffer(4096);
  // ERANGE means the path did not fit; the buffer then doubles, from 4096 to 8192 and so on, until
  // it does.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      SetLastOSErrorFromErrno(errno);
      return std::string();
    }
    buffer.resize(buffer.size() * 2);
  }
  // Trailing slashes are trimmed next, but the root stays "/", as the size test keeps the last
  // character.
  std::string dir(buffer.data());
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The current directory belongs to the whole process, so this changes how relative names resolve
// in every thread.
bool SetCurrentDirectory(const std::string& name) {
  if (::chdir(NativePath(name).c_str()) != 0) return Fail();
  return true;
}

std::string TempDirectory() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so `dir` has at least one character and back() below is
  // valid. "/var/tmp" becomes "/var/tmp/".
  std::string dir = env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
  if (dir.back() != '/') dir.push_back('/');
  return dir;
}

}  // namespace dorv::os
