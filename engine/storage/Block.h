// TBlock is one cached block of a BLOB file: the decoded 18-byte block header and the block's
// data area. Blocks belong to the TBlobFile that cached them and are used by one table object,
// so by one thread at a time; a block is pinned while a caller holds it and is then neither
// evicted nor written back. TBlockStack keeps idle blocks of one BLOB file for reuse.
//
// Block image (S bytes, S = the table's BLOB block size):
//   +0  int32   previous block of the chain (0 for the first block)
//   +4  int32   next block of the chain (0 for the last); in a free block the next free block
//   +8  uint16  data bytes used in this block
//   +10 int32   BLOB value number of the value the block belongs to
//   +14 int32   total length of the value (first block only; 0 in later blocks)
//   +18 S - 18  data
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/LruList.h"

namespace dorv {

class TBlobFile;

namespace blockfmt {
inline constexpr size_t kPrevBlock = 0;     // int32
inline constexpr size_t kNextBlock = 4;     // int32
inline constexpr size_t kUsedBytes = 8;     // uint16
inline constexpr size_t kValueNumber = 10;  // int32
inline constexpr size_t kTotalLength = 14;  // int32
inline constexpr size_t kHeaderSize = 4 + 4 + 2 + 4 + 4;
static_assert(kHeaderSize == 18);
}  // namespace blockfmt

// The decoded block header.
struct TBlockHeader {
  int32_t prevBlock = 0;
  int32_t nextBlock = 0;
  uint16_t usedBytes = 0;
  int32_t valueNumber = 0;
  int32_t totalLength = 0;

  bool operator==(const TBlockHeader&) const = default;
};

void EncodeBlockHeader(const TBlockHeader& header, uint8_t* image);
TBlockHeader DecodeBlockHeader(const uint8_t* image);

class TBlock : public TLruLinks<TBlock> {
 public:
  // `dataSize` is the block's data area, S - 18 bytes.
  TBlock(TBlobFile* owner, uint32_t dataSize);

  TBlock(const TBlock&) = delete;
  TBlock& operator=(const TBlock&) = delete;

  TBlobFile* Owner() const { return owner_; }
  int32_t Number() const { return number_; }
  void SetNumber(int32_t number) { number_ = number; }

  bool Dirty() const { return dirty_ != 0; }
  // Neither dirty nor pinned: the block may leave its cache.
  bool Evictable() const { return dirty_ == 0 && pinCount_ == 0; }
  void SetDirty(bool dirty) { dirty_ = dirty ? 1 : 0; }
  uint16_t PinCount() const { return pinCount_; }
  // Holders release a pin through TBlobFile::UnpinBlock, which also frees a block that the
  // cache dropped while it was pinned.
  void Pin() { ++pinCount_; }

  // Zeroes header and data. The block is marked dirty when `markDirty` is set (a block handed
  // out for a new use must reach the file even when nothing is written into it).
  void Clear(bool markDirty);

  // Loads the raw (already deciphered) header image and data area; `dirty` is cleared.
  void LoadImage(const uint8_t* header, const uint8_t* data);
  // Encodes the header image from the decoded fields and copies header and data out.
  void StoreImage(uint8_t* header, uint8_t* data);

  uint32_t DataSize() const { return uint32_t(data_.size()); }
  const uint8_t* DataBytes() const { return data_.data(); }
  const uint8_t* HeaderImage() const { return header_; }

  // Copies up to `n` bytes from the data area at `offset` into `dest`, never more than the
  // block's used bytes: the number of bytes copied. A transfer past the data area raises
  // DORV_INVALIDBLOBLEN; a used-byte count beyond the data area raises DORV_MEMOCORRUPT.
  uint32_t ReadData(uint32_t offset, uint32_t n, uint8_t* dest) const;
  // Copies `n` bytes into the data area at `offset`; used bytes become offset + n. A transfer
  // past the data area raises DORV_INVALIDBLOBLEN.
  void WriteData(uint32_t offset, uint32_t n, const uint8_t* src);

  uint16_t UsedBytes() const { return used_; }
  int32_t ValueNumber() const { return valueNumber_; }
  int32_t TotalLength() const { return totalLength_; }
  int32_t PrevBlock() const { return prevBlock_; }
  int32_t NextBlock() const { return nextBlock_; }
  TBlockHeader Header() const;

  void SetUsedBytes(uint16_t v);
  void SetValueNumber(int32_t v);
  void SetTotalLength(int32_t v);
  void SetPrevBlock(int32_t v);
  void SetNextBlock(int32_t v);

 private:
  friend class TBlobFile;    // threads the recency list, unpins
  friend class TBlockStack;  // resets pooled blocks

  void Unpin() {
    if (pinCount_ > 0) --pinCount_;
  }

  template <typename T>
  void Assign(T& field, T value) {
    if (field != value) {
      field = value;
      dirty_ = 1;
    }
  }

  TBlobFile* owner_;
  uint8_t dirty_ = 0;
  uint16_t pinCount_ = 0;
  int32_t number_ = 0;
  uint8_t header_[blockfmt::kHeaderSize] = {};
  std::vector<uint8_t> data_;
  uint16_t used_ = 0;
  int32_t valueNumber_ = 0;
  int32_t totalLength_ = 0;
  int32_t prevBlock_ = 0;
  int32_t nextBlock_ = 0;

  bool orphan_ = false;  // dropped from the cache while pinned
};

// Idle blocks of one BLOB file, kept for reuse instead of allocating per read.
class TBlockStack {
 public:
  static constexpr size_t kMaxPooled = 32;

  TBlockStack(TBlobFile* owner, uint32_t dataSize) : owner_(owner), dataSize_(dataSize) {}
  TBlockStack(const TBlockStack&) = delete;
  TBlockStack& operator=(const TBlockStack&) = delete;

  // The last pooled block (cleared, unpinned) or a new one.
  std::unique_ptr<TBlock> Acquire();
  // Pools the block, or frees it when the pool is full.
  void Release(std::unique_ptr<TBlock> block);
  // A new data size empties the pool (its blocks have the old size).
  void SetDataSize(uint32_t dataSize);

  size_t Pooled() const { return pool_.size(); }

 private:
  TBlobFile* owner_;
  uint32_t dataSize_;
  std::vector<std::unique_ptr<TBlock>> pool_;
};

}  // namespace dorv
