/*
 * Keeps a file's contents in one heap block, of which capacity_ bytes are zero-filled and usable
 * while allocated_ is the block's real size. Handle-based reads and writes run under mutex_; code
 * that changes or moves the bytes also takes bytesLock_ exclusively, in that order. ReadAt needs
 * no handle and takes bytesLock_ shared, or not at all once the file is sealed.
 */
#include "engine/storage/MemoryFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace dorv {

TMemoryFile::TMemoryFile(std::string name) : TAbstractFile(std::move(name)) {}

TMemoryFile::~TMemoryFile() { FreeBytes(); }

void TMemoryFile::FreeBytes() {
  std::free(bytes_);
  bytes_ = nullptr;
  capacity_ = 0;
  allocated_ = 0;
}

// Makes at least `size` bytes usable, in whole block steps. A smaller size keeps the memory,
// except that 0 frees it. On false the old block and its contents remain.
bool TMemoryFile::Reserve(int64_t size) {
  if (size < 1) {
    FreeBytes();
    return true;
  }
  // The largest whole number of steps that the 32-bit capacity_ and allocated_ can hold.
  constexpr int64_t kLimit = std::numeric_limits<uint32_t>::max() / kMemoryFileBlockStep *
                             int64_t{kMemoryFileBlockStep};
  if (size > kLimit) return false;
  int64_t rounded = (size + kMemoryFileBlockStep - 1) / kMemoryFileBlockStep * kMemoryFileBlockStep;
  if (rounded <= capacity_) return true;
  if (rounded > allocated_) {
    // The allocation grows by half again so that a file written a block at a time moves its
    // bytes a few times, not once per block; the part past the reserved size stays untouched.
    int64_t target = int64_t{allocated_} + int64_t{allocated_} / 2;
    target = (target + kMemoryFileBlockStep - 1) / kMemoryFileBlockStep * kMemoryFileBlockStep;
    target = std::min(std::max(target, rounded), kLimit);
    void* grown = std::realloc(bytes_, static_cast<size_t>(target));
    if (grown == nullptr) return false;
    bytes_ = static_cast<uint8_t*>(grown);
    allocated_ = static_cast<uint32_t>(target);
  }
  // realloc leaves new bytes undefined; zeroing them makes a gap left by a write past the end read
  // as zeros.
  std::memset(bytes_ + capacity_, 0, static_cast<size_t>(rounded - capacity_));
  capacity_ = static_cast<uint32_t>(rounded);
  return true;
}

void TMemoryFile::Seal() {
  os::TLockGuard guard(mutex_);
  std::unique_lock<TBytesLock> bytes(bytesLock_);
  readOnlyAttribute_ = true;
  sealed_.store(true, std::memory_order_release);
}

int32_t TMemoryFile::CreateNew() {
  os::TLockGuard guard(mutex_);
  std::unique_lock<TBytesLock> bytes(bytesLock_);
  FreeBytes();
  readOnlyAttribute_ = false;
  sealed_.store(false, std::memory_order_release);
  return TAbstractFile::CreateNew();
}

int32_t TMemoryFile::OpenHandle() { return TAbstractFile::OpenHandle(); }

int32_t TMemoryFile::Read(int32_t id, void* buffer, int32_t count) {
  os::TLockGuard guard(mutex_);
  int32_t n = AdvanceRead(id, count);
  if (n <= 0) return n < 0 ? 0 : n;
  // AdvanceRead has already moved the position, so the bytes read start n before it.
  int64_t from = *PositionOf(id) - n;
  std::memcpy(buffer, bytes_ + from, static_cast<size_t>(n));
  return n;
}

int32_t TMemoryFile::ReadAt(int64_t offset, void* buffer, int32_t count) const {
  if (offset < 0 || count < 0) return -1;
  std::shared_lock<TBytesLock> bytes(bytesLock_, std::defer_lock);
  // Write refuses a sealed file, so sealed bytes can be copied without the lock.
  if (!Sealed()) bytes.lock();
  if (offset >= size_) return 0;
  const int64_t available = size_ - offset;
  const int32_t n = available < count ? static_cast<int32_t>(available) : count;
  if (n > 0) std::memcpy(buffer, bytes_ + offset, static_cast<size_t>(n));
  return n;
}

int32_t TMemoryFile::Write(int32_t id, const void* buffer, int32_t count) {
  os::TLockGuard guard(mutex_);
  if (Sealed()) return -1;
  std::unique_lock<TBytesLock> bytes(bytesLock_);
  int64_t* position = PositionOf(id);
  if (position == nullptr || count < 0 || *position < 0) return -1;
  const int64_t oldSize = size_;
  const int64_t start = *position;
  if (count == 0) {
    // Truncation: the bytes cut off are cleared so that a later growth reads zeros there.
    if (start < oldSize && bytes_ != nullptr) {
      std::memset(bytes_ + start, 0, static_cast<size_t>(oldSize - start));
    }
    // A position past the end extends the file instead; position 0 frees the block.
    if (!Reserve(start)) return -1;
    size_ = start;
    return 0;
  }
  // The first test keeps start + count from overflowing. Reserving before AdvanceWrite means a
  // failed allocation leaves the position unmoved.
  if (start > std::numeric_limits<int64_t>::max() - count || !Reserve(start + count)) return -1;
  AdvanceWrite(id, count);
  std::memcpy(bytes_ + start, buffer, static_cast<size_t>(count));
  return count;
}

}  // namespace dorv
