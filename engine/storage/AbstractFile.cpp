/*
 * Keeps the size and position arithmetic of a file without moving a byte: Read and Write ignore
 * their buffers and only report how many bytes take part. The public operations that touch shared
 * state take the mutex and then call helpers that expect it to be held. Handle ids lead to
 * positions, and positions together with the size decide each transfer.
 */
#include "engine/storage/AbstractFile.h"

#include <limits>
#include <utility>

namespace dorv {

TAbstractFile::TAbstractFile(std::string name) : name_(std::move(name)) {}

TAbstractFile::~TAbstractFile() = default;

int TAbstractFile::FindHandle(int32_t id) const {
  os::TLockGuard guard(mutex_);
  for (size_t i = 0; i < handles_.size(); ++i) {
    if (handles_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

int64_t TAbstractFile::GetSize() {
  os::TLockGuard guard(mutex_);
  return size_;
}

int32_t TAbstractFile::AddHandle() {
  // The counter is not reset when handles are cleared, so an id from before CreateNew is not found
  // afterwards instead of matching a newer handle.
  ++lastHandleId_;
  handles_.push_back({lastHandleId_, 0});
  ++openCount_;
  return lastHandleId_;
}

void TAbstractFile::RemoveHandle(int32_t id) {
  // FindHandle locks the mutex again while the caller holds it, which works only because the mutex
  // is recursive.
  int index = FindHandle(id);
  if (index < 0) return;
  handles_.erase(handles_.begin() + index);
  --openCount_;
}

void TAbstractFile::ClearHandles() {
  handles_.clear();
  openCount_ = 0;
}

// The pointer leads into the handle vector, so adding or removing a handle can invalidate it; use
// it only under the same lock.
int64_t* TAbstractFile::PositionOf(int32_t id) {
  int index = FindHandle(id);
  return index < 0 ? nullptr : &handles_[static_cast<size_t>(index)].position;
}

int32_t TAbstractFile::CreateNew() {
  os::TLockGuard guard(mutex_);
  ClearHandles();
  size_ = 0;
  return AddHandle();
}

int32_t TAbstractFile::OpenHandle() {
  os::TLockGuard guard(mutex_);
  return AddHandle();
}

void TAbstractFile::CloseHandle(int32_t id) {
  os::TLockGuard guard(mutex_);
  RemoveHandle(id);
}

int32_t TAbstractFile::Rename(const std::string& newName) {
  os::TLockGuard guard(mutex_);
  name_ = newName;
  return 0;
}

int32_t TAbstractFile::Delete() { return 0; }

int32_t TAbstractFile::AdvanceRead(int32_t id, int32_t count) {
  int64_t* position = PositionOf(id);
  if (position == nullptr || count < 0) return -1;
  if (*position < 0 || *position >= size_) return 0;
  int64_t available = size_ - *position;
  // With size 100 and position 90, a request for 25 bytes yields 10.
  int32_t n = available < count ? static_cast<int32_t>(available) : count;
  *position += n;
  return n;
}

int32_t TAbstractFile::AdvanceWrite(int32_t id, int32_t count) {
  int64_t* position = PositionOf(id);
  // A negative position has no bytes to write to.
  if (position == nullptr || count < 0 || *position < 0) return -1;
  // A zero count sets the size to the position, which also grows the file when the position lies
  // past the end.
  if (count == 0) {
    size_ = *position;
    return 0;
  }
  // Subtracting from the maximum keeps the test itself from overflowing.
  if (*position > std::numeric_limits<int64_t>::max() - count) return -1;
  if (*position + count > size_) size_ = *position + count;
  *position += count;
  return count;
}

int32_t TAbstractFile::Read(int32_t id, void* /*buffer*/, int32_t count) {
  os::TLockGuard guard(mutex_);
  return AdvanceRead(id, count);
}

int32_t TAbstractFile::Write(int32_t id, const void* /*buffer*/, int32_t count) {
  os::TLockGuard guard(mutex_);
  return AdvanceWrite(id, count);
}

bool TAbstractFile::Flush(int32_t /*id*/) { return true; }

int64_t TAbstractFile::Seek(int32_t id, int origin, int64_t offset) {
  os::TLockGuard guard(mutex_);
  int64_t* position = PositionOf(id);
  if (position == nullptr) return 0;
  switch (origin) {
    // The offset is stored unchecked; at a negative position AdvanceRead returns 0 and
    // AdvanceWrite -1.
    case 0: *position = offset; break;
    case 1:
      // An overflowing move leaves the position where it is.
      if (int64_t moved; !__builtin_add_overflow(*position, offset, &moved)) *position = moved;
      break;
    case 2:
      // Callers pass offset 0; any other offset moves from the end as on disk.
      if (int64_t moved; !__builtin_add_overflow(size_, offset, &moved)) *position = moved;
      break;
    default: break;
  }
  return *position;
}

bool TAbstractFile::LockRegion(int64_t length, int64_t offset) {
  os::TLockGuard guard(mutex_);
  if (length < 1 || offset < 0 || offset > std::numeric_limits<int64_t>::max() - length) {
    return false;
  }
  int64_t start = offset;
  // Both ends are inclusive: offset 100 with length 10 covers 100 to 109.
  int64_t end = offset + length - 1;
  for (const TLockEntry& entry : locks_) {
    bool startInEntry = start >= entry.start && start <= entry.end;
    // Catches a new range that begins before an entry, such as 5 to 20 against 10 to 12.
    bool entryInNew = entry.start >= start && entry.start <= end;
    if (startInEntry || entryInNew) return false;
  }
  locks_.push_back({start, end, length});
  return true;
}

bool TAbstractFile::UnlockRegion(int64_t length, int64_t offset) {
  os::TLockGuard guard(mutex_);
  for (auto it = locks_.begin(); it != locks_.end(); ++it) {
    if (it->start == offset && it->length == length) {
      locks_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace dorv
