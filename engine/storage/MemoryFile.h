// TMemoryFile is a file whose bytes live in the heap of the process. It behaves like a file
// on disk (size, positions, truncation, byte-range locks) and outlives its last handle: the
// registry keeps it, bytes and all, until it is deleted by name. The byte block grows in
// 4 KiB steps and never shrinks while it holds data; bytes past the size are always zero.
#pragma once

#include "engine/storage/AbstractFile.h"

namespace dorv {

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

  uint32_t Capacity() const { return capacity_; }

 private:
  // Makes room for `size` bytes (rounded up to the block step); a size below 1 frees the
  // block. False when the block cannot hold that many bytes.
  bool Reserve(int64_t size);
  void FreeBytes();

  uint8_t* bytes_ = nullptr;  // owned; capacity_ bytes, zero beyond size_
  uint32_t capacity_ = 0;
};

}  // namespace dorv
