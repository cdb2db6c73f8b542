/*
 * Keeps a BLOB block both as decoded fields and as raw header and data bytes, and converts between
 * the two. A block is filled by LoadImage, changed through WriteData and the setters, which mark
 * it dirty, and copied out by StoreImage. TBlockStack recycles idle blocks, wiping each one as it
 * comes back so that nothing of its last use shows in the next.
 */
#include "engine/storage/Block.h"

#include <algorithm>
#include <cstring>

#include "engine/base/ByteOrder.h"
#include "engine/base/EngineError.h"
#include "engine/storage/BlobFile.h"

namespace dorv {

// The image is packed, with the value number at +10, while the struct pads it to +12, so fields go
// one by one.
void EncodeBlockHeader(const TBlockHeader& header, uint8_t* image) {
  le::PutI32(image + blockfmt::kPrevBlock, header.prevBlock);
  le::PutI32(image + blockfmt::kNextBlock, header.nextBlock);
  le::PutU16(image + blockfmt::kUsedBytes, header.usedBytes);
  le::PutI32(image + blockfmt::kValueNumber, header.valueNumber);
  le::PutI32(image + blockfmt::kTotalLength, header.totalLength);
}

TBlockHeader DecodeBlockHeader(const uint8_t* image) {
  TBlockHeader h;
  h.prevBlock = le::I32(image + blockfmt::kPrevBlock);
  h.nextBlock = le::I32(image + blockfmt::kNextBlock);
  h.usedBytes = le::U16(image + blockfmt::kUsedBytes);
  h.valueNumber = le::I32(image + blockfmt::kValueNumber);
  h.totalLength = le::I32(image + blockfmt::kTotalLength);
  return h;
}

TBlock::TBlock(TBlobFile* owner, uint32_t dataSize) : owner_(owner), data_(dataSize, 0) {}

void TBlock::Clear(bool markDirty) {
  std::memset(header_, 0, sizeof header_);
  std::fill(data_.begin(), data_.end(), uint8_t(0));
  used_ = 0;
  valueNumber_ = 0;
  totalLength_ = 0;
  prevBlock_ = 0;
  nextBlock_ = 0;
  // Overwrites the flag, so Clear(false) also drops a pending write-back.
  dirty_ = markDirty ? 1 : 0;
}

void TBlock::LoadImage(const uint8_t* header, const uint8_t* data) {
  std::memcpy(header_, header, sizeof header_);
  std::memcpy(data_.data(), data, data_.size());
  TBlockHeader h = DecodeBlockHeader(header_);
  prevBlock_ = h.prevBlock;
  nextBlock_ = h.nextBlock;
  used_ = h.usedBytes;
  valueNumber_ = h.valueNumber;
  totalLength_ = h.totalLength;
  dirty_ = 0;
}

void TBlock::StoreImage(uint8_t* header, uint8_t* data) {
  // The setters leave header_ stale, so it is rebuilt here; dirty_ stays set for the caller to
  // clear.
  EncodeBlockHeader(Header(), header_);
  std::memcpy(header, header_, sizeof header_);
  std::memcpy(data, data_.data(), data_.size());
}

TBlockHeader TBlock::Header() const {
  return TBlockHeader{prevBlock_, nextBlock_, used_, valueNumber_, totalLength_};
}

uint32_t TBlock::ReadData(uint32_t offset, uint32_t n, uint8_t* dest) const {
  const uint32_t size = DataSize();
  // Testing n first keeps size - n from wrapping. With 494 data bytes, offset 490 and n 10 fail
  // because 490 > 484.
  if (n > size || offset > size - n) owner_->Fail(DORV_INVALIDBLOBLEN);
  // A used count beyond the data area can only come from a damaged block.
  if (used_ > size) owner_->Fail(DORV_MEMOCORRUPT);
  if (offset >= used_) return 0;
  // With 100 bytes used, offset 90 and n 50 copy 10 bytes.
  const uint32_t count = std::min<uint32_t>(n, used_ - offset);
  std::memcpy(dest, data_.data() + offset, count);
  return count;
}

void TBlock::WriteData(uint32_t offset, uint32_t n, const uint8_t* src) {
  const uint32_t size = DataSize();
  if (n > size || offset > size - n) owner_->Fail(DORV_INVALIDBLOBLEN);
  if (n > 0) std::memcpy(data_.data() + offset, src, n);
  // The write's end becomes the used count even when it was higher: 10 bytes at offset 0 turn 200
  // used into 10.
  used_ = uint16_t(offset + n);
  dirty_ = 1;
}

void TBlock::SetUsedBytes(uint16_t v) { Assign(used_, v); }
void TBlock::SetValueNumber(int32_t v) { Assign(valueNumber_, v); }
void TBlock::SetTotalLength(int32_t v) { Assign(totalLength_, v); }
void TBlock::SetPrevBlock(int32_t v) { Assign(prevBlock_, v); }
void TBlock::SetNextBlock(int32_t v) { Assign(nextBlock_, v); }

std::unique_ptr<TBlock> TBlockStack::Acquire() {
  if (pool_.empty()) return std::make_unique<TBlock>(owner_, dataSize_);
  std::unique_ptr<TBlock> block = std::move(pool_.back());
  pool_.pop_back();
  return block;
}

void TBlockStack::Release(std::unique_ptr<TBlock> block) {
  // A block refused here is destroyed on return, including one handed out before SetDataSize
  // changed the size.
  if (!block || block->DataSize() != dataSize_ || pool_.size() >= kMaxPooled) return;
  block->Clear(false);
  block->pinCount_ = 0;
  block->number_ = 0;
  block->ForgetLruLinks();
  block->orphan_ = false;
  pool_.push_back(std::move(block));
}

void TBlockStack::SetDataSize(uint32_t dataSize) {
  if (dataSize == dataSize_) return;
  dataSize_ = dataSize;
  pool_.clear();
}

}  // namespace dorv
