// TOsFile is one open operating-system file. It is the only place the engine's files reach
// the system: open with access and sharing, create/truncate, read, write, 64-bit seek,
// truncate, flush, and non-blocking exclusive byte-range locks. Names may use `\` or `/`.
//
// Sharing between processes is a lock on the byte kOsShareLockOffset (write lock for exclusive
// use, read lock for shared use); a conflict fails with error 32 (sharing violation). A handle
// opened for reading only keeps writers out when exclusive; one opened for writing only always
// counts as exclusive, since it cannot hold a read lock.
// Byte-range locks are open-file-description locks for other processes plus a process-wide
// table, so overlapping locks conflict inside one process too, even through one handle.
// Every failure sets the thread's last OS error (LastOSError). One thread uses an object at a
// time; the process-wide lock table is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <string>

namespace dorv::os {

enum class TOsAccess : uint8_t { Read, Write, ReadWrite };
enum class TOsSharing : uint8_t { Exclusive, ReadWrite };

inline constexpr int kOsSeekFromStart = 0;
inline constexpr int kOsSeekFromCurrent = 1;
inline constexpr int kOsSeekFromEnd = 2;

// The byte standing for "open" between processes: far beyond every lock byte of the engine
// (those lie below 2^32).
inline constexpr int64_t kOsShareLockOffset = int64_t{1} << 62;

class TOsFile {
 public:
  TOsFile() = default;
  ~TOsFile();  // closes

  TOsFile(const TOsFile&) = delete;
  TOsFile& operator=(const TOsFile&) = delete;

  // Opens an existing file. `sequentialScan` passes the read-ahead hint; `deleteOnClose`
  // removes the file when it is closed.
  bool Open(const std::string& name, TOsAccess access, TOsSharing sharing, bool sequentialScan,
            bool deleteOnClose);
  // Creates or truncates a file for reading and writing; a read-only file is refused.
  bool Create(const std::string& name, TOsSharing sharing, bool sequentialScan);
  // Creates a file that must not exist yet (error 80, file exists, when it does).
  bool CreateNew(const std::string& name, TOsSharing sharing);
  // Whether `name` still names the file this object has open (false once it was deleted or
  // replaced).
  bool SameFileAs(const std::string& name) const;
  // Closes the file (deleting it when opened delete-on-close); true when nothing was open.
  bool Close();
  bool IsOpen() const { return fd_ >= 0; }
  bool Writable() const { return writable_; }
  const std::string& Path() const { return path_; }
  // The path the file is known under after it was moved on disk.
  void SetPath(const std::string& path);
  // Whether Close removes the file (cleared once the file was deleted by name).
  void SetDeleteOnClose(bool value) { deleteOnClose_ = value; }

  // Bytes transferred, -1 on failure. Reads stop early only at the end of the file.
  int64_t Read(void* buffer, int64_t count);
  // Read at `offset` in one system call where the system allows, leaving the position alone.
  int64_t ReadAt(void* buffer, int64_t count, int64_t offset);
  // Writes at `offset` without moving the position: bytes written, -1 on failure.
  int64_t WriteAt(const void* buffer, int64_t count, int64_t offset);
  // The file's size, -1 on failure.
  int64_t Size() const;
  int64_t Write(const void* buffer, int64_t count);
  // New position, -1 on failure.
  int64_t Seek(int64_t offset, int origin);
  // Cuts the file at the current position.
  bool Truncate();
  bool Flush();
  bool LockRegion(int64_t offset, int64_t length);
  bool UnlockRegion(int64_t offset, int64_t length);

 private:
  bool Attach(int fd, const std::string& path, bool writable, TOsSharing sharing,
              bool sequentialScan);
  void ReleaseRegionLocks();

  int fd_ = -1;
  bool writable_ = false;
  bool readable_ = false;
  bool deleteOnClose_ = false;
  std::string path_;  // native form
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

}  // namespace dorv::os
