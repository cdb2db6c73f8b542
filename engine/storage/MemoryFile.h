// TMemoryFile is a file whose bytes live in the heap of the process. It behaves like a file
// on disk (size, positions, truncation, byte-range locks) and outlives its last handle: the
// registry keeps it, bytes and all, until it is deleted by name. The byte block grows in
// 4 KiB steps and never shrinks while it holds data; bytes past the size are always zero.
//
// Besides the file's recursive lock, a reader-writer lock guards the byte block and the size:
// writers take both (the recursive lock first), while ReadAt and TReadView take only the
// shared side, so sessions that read one file at once run in parallel. A holder of the shared
// side must not wait for the recursive lock of the same file (a writer holds it while it
// waits for the exclusive side), nor take the shared side twice.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "engine/storage/AbstractFile.h"

namespace dorv {

// The reader-writer lock of a memory file's bytes. A waiting writer goes first: readers that
// arrive while it waits wait behind it, so sessions whose reads overlap without pause cannot
// starve a writer. One writer at a time (writers hold the file's recursive lock); neither side
// is recursive.
class TBytesLock {
 public:
  void lock_shared() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (s & kWriter) {
        state_.wait(s, std::memory_order_relaxed);
        s = state_.load(std::memory_order_relaxed);
      } else if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
        return;
      }
    }
  }
  void unlock_shared() {
    // The last reader lets a waiting writer in.
    if (state_.fetch_sub(1, std::memory_order_release) == kWriter + 1) state_.notify_all();
  }
  void lock() {
    uint32_t s = state_.fetch_or(kWriter, std::memory_order_acquire) | kWriter;
    while (s != kWriter) {
      state_.wait(s, std::memory_order_acquire);
      s = state_.load(std::memory_order_acquire);
    }
  }
  void unlock() {
    state_.fetch_and(~kWriter, std::memory_order_release);
    state_.notify_all();
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  std::atomic<uint32_t> state_{0};  // the writer bit and the number of readers
};

// Growth step of the byte block.
inline constexpr uint32_t kMemoryFileBlockStep = 4096;

class TMemoryFile : public TAbstractFile {
 public:
  explicit TMemoryFile(std::string name);
  ~TMemoryFile() override;

  int32_t CreateNew() override;
  int32_t OpenHandle() override;
  int32_t Read(int32_t id, void* buffer, int32_t count) override;
  int32_t Write(int32_t id, const void* buffer, int32_t count) override;
  bool InMemory() const override { return true; }

  // Copies up to `count` bytes from `offset` without a handle position, under the shared side
  // only: the bytes read, fewer at the end of the file, 0 past it, -1 for bad arguments.
  int32_t ReadAt(int64_t offset, void* buffer, int32_t count) const;

  uint32_t Capacity() const { return capacity_; }

  // Seals the file: from now on it is never written (writes fail), it carries the read-only
  // attribute, and its bytes are read without the shared lock, as nothing can move or change
  // them. Creating the file anew lifts the seal. Only while no handle is open (the registry
  // checks).
  void Seal();
  bool Sealed() const { return sealed_.load(std::memory_order_acquire); }

  // Asks a view of a file opened exclusively through the viewer's own handle: no one else can
  // write the file, so its bytes are read without the shared lock.
  struct TSoleUser {};

  // The file's bytes read in place: while the view lives they neither move nor change.
  class TReadView {
   public:
    explicit TReadView(const TMemoryFile& file) : lock_(file.bytesLock_, std::defer_lock) {
      if (!file.Sealed()) lock_.lock();
      bytes_ = file.bytes_;
      size_ = file.size_;
    }
    TReadView(const TMemoryFile& file, TSoleUser)
        : lock_(file.bytesLock_, std::defer_lock), bytes_(file.bytes_), size_(file.size_) {}
    TReadView(const TReadView&) = delete;
    TReadView& operator=(const TReadView&) = delete;

    // The `count` bytes at `offset`, or nullptr when they are not all inside the file.
    const uint8_t* At(int64_t offset, int64_t count) const {
      if (offset < 0 || count < 0 || offset > size_ || count > size_ - offset) return nullptr;
      return bytes_ + offset;
    }
    int64_t Size() const { return size_; }

   private:
    std::shared_lock<TBytesLock> lock_;
    const uint8_t* bytes_ = nullptr;
    int64_t size_ = 0;
  };

 private:
  // Makes room for `size` bytes (rounded up to the block step); a size below 1 frees the
  // block. False when the block cannot hold that many bytes.
  bool Reserve(int64_t size);
  void FreeBytes();

  // Guards bytes_, capacity_ and size_: exclusive in writers (inside the recursive lock),
  // shared in ReadAt and TReadView.
  mutable TBytesLock bytesLock_;
  uint8_t* bytes_ = nullptr;  // owned; capacity_ bytes, zero beyond size_
  uint32_t capacity_ = 0;
  uint32_t allocated_ = 0;  // bytes allocated; at least capacity_
  std::atomic<bool> sealed_{false};  // set while no handle is open; bytes_ and size_ fixed since
};

}  // namespace dorv
