// TAbstractFile is the shared object behind one named file of the engine: the registry
// (TFileList) owns exactly one per name and kind, and every table object that uses the file
// holds a logical handle on it. The base class keeps the handle list with a position per
// handle, the size bookkeeping and an in-process lock table; TMemoryFile and TPhysicalFile
// supply the bytes. Every operation runs inside the file's own recursive lock, so callers may
// bracket a seek-and-read pair with Enter()/Leave() from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/Mutex.h"

namespace dorv {

// Seek origins shared by the whole file layer.
inline constexpr int kSeekFromStart = 0;
inline constexpr int kSeekFromCurrent = 1;
inline constexpr int kSeekFromEnd = 2;

class TAbstractFile {
 public:
  explicit TAbstractFile(std::string name);
  virtual ~TAbstractFile();

  TAbstractFile(const TAbstractFile&) = delete;
  TAbstractFile& operator=(const TAbstractFile&) = delete;

  // Index of the handle entry for `id`, or -1 (also when no handle is open).
  virtual int FindHandle(int32_t id) const;
  virtual int64_t GetSize();

  // Empties the file and opens its first handle: a new handle id (> 0) or a negative
  // engine error code.
  virtual int32_t CreateNew();
  // Opens a further logical handle: a new handle id or a negative engine error code.
  virtual int32_t OpenHandle();
  virtual void CloseHandle(int32_t id);
  // 0 or a negative engine error code.
  virtual int32_t Rename(const std::string& newName);
  virtual int32_t Delete();

  // Bytes read at the handle's position (-1 when the operating system fails).
  virtual int32_t Read(int32_t id, void* buffer, int32_t count);
  // Bytes written at the handle's position; `count` 0 truncates there (-1 on failure).
  virtual int32_t Write(int32_t id, const void* buffer, int32_t count);
  virtual bool Flush(int32_t id);
  // New position; origin kSeekFromStart/Current/End. A handle that is not open yields 0.
  virtual int64_t Seek(int32_t id, int origin, int64_t offset);

  // Non-blocking exclusive byte-range locks; they may lie beyond the end of the file and
  // conflict even when taken through the same handle.
  virtual bool LockRegion(int64_t length, int64_t offset);
  // Releases the lock with exactly this offset and length.
  virtual bool UnlockRegion(int64_t length, int64_t offset);

  // The file's recursive lock; held around every seek followed by a read or write.
  void Enter() DORV_ACQUIRE(mutex_) { mutex_.lock(); }
  void Leave() DORV_RELEASE(mutex_) { mutex_.unlock(); }

  const std::string& Name() const { return name_; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value) { exclusive_ = value; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool value) { temporary_ = value; }
  bool ReadOnly() const { return readOnly_; }
  bool ReadOnlyAttribute() const { return readOnlyAttribute_; }
  int OpenCount() const { return openCount_; }
  virtual bool InMemory() const = 0;

 protected:
  friend class TAbstractFileLock;  // names mutex_ in its annotations

  // One lock table entry: first and last byte (inclusive) and the length asked for.
  struct TLockEntry {
    int64_t start;
    int64_t end;
    int64_t length;
  };
  struct THandleEntry {
    int32_t id;
    int64_t position;
  };

  // Handle list bookkeeping without any I/O.
  int32_t AddHandle() DORV_REQUIRES(mutex_);
  void RemoveHandle(int32_t id) DORV_REQUIRES(mutex_);
  void ClearHandles() DORV_REQUIRES(mutex_);
  // The position of an open handle, or nullptr.
  int64_t* PositionOf(int32_t id) DORV_REQUIRES(mutex_);

  // Size bookkeeping of a read or write at the handle's position: the byte count that
  // takes part (the position already advanced), or -1 when nothing may be transferred.
  int32_t AdvanceRead(int32_t id, int32_t count) DORV_REQUIRES(mutex_);
  int32_t AdvanceWrite(int32_t id, int32_t count) DORV_REQUIRES(mutex_);

  mutable os::TRecursiveMutex mutex_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool readOnlyAttribute_ = false;
  bool temporary_ = false;
  std::string name_;
  int64_t size_ = 0;
  std::vector<TLockEntry> locks_ DORV_GUARDED_BY(mutex_);
  int openCount_ = 0;
  std::vector<THandleEntry> handles_ DORV_GUARDED_BY(mutex_);
  int32_t lastHandleId_ DORV_GUARDED_BY(mutex_) = 0;
};

// Holds a file's lock for a scope.
class DORV_SCOPED_CAPABILITY TAbstractFileLock {
 public:
  explicit TAbstractFileLock(TAbstractFile& file) DORV_ACQUIRE(file.mutex_) : file_(file) {
    file_.Enter();
  }
  ~TAbstractFileLock() DORV_RELEASE() { file_.Leave(); }
  TAbstractFileLock(const TAbstractFileLock&) = delete;
  TAbstractFileLock& operator=(const TAbstractFileLock&) = delete;

 private:
  TAbstractFile& file_;
};

}  // namespace dorv
