#include "engine/storage/BlobBuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "engine/base/ByteOrder.h"
#include "engine/base/EngineError.h"
#include "engine/storage/BlobFile.h"
#include "engine/storage/MemoryFile.h"

namespace dorv {

namespace {

// One block met by a chain walk: a cached block or a block image in the file.
struct TChainBlock {
  int32_t nextBlock = 0;
  uint32_t usedBytes = 0;
  int32_t valueNumber = 0;
  int32_t totalLength = 0;
  const uint8_t* data = nullptr;
  uint16_t otherPins = 0;  // pins held by others than this walk
};

using TStartValue = std::function<void(uint32_t)>;
using TChunk = std::function<void(const uint8_t*, uint32_t)>;

// Walks the chain from `firstBlock` with its damage checks, taking each block from `source`:
//   Restart()                  begins a walk (again, after the table changed);
//   Fetch(b, count, block)     block b, with `count` blocks of the chain still ahead; false
//                              when the cursor found the table changed (the walk starts again).
// The block a Fetch returns stays readable until the next Fetch or Restart.
template <class TSource>
void WalkChain(TBlobFile& file, int32_t firstBlock, int32_t value, TSource& source,
               const TStartValue& start, const TChunk& chunk) {
  const uint32_t dataPerBlock = file.DataPerBlock();
  for (;;) {  // starts again when the cursor finds the table changed
    source.Restart();
    // A first block past the end is no block in use (asking for it would append one).
    if (firstBlock < 0 || firstBlock > file.BlocksInUse()) file.Fail(DORV_MEMOCORRUPT);
    TChainBlock current;
    if (!source.Fetch(firstBlock, file.FirstReadBlocks(firstBlock), current)) continue;
    int32_t last = firstBlock;
    if (current.valueNumber != value) file.Fail(DORV_KEYORRECDELETED);
    const int32_t total = current.totalLength;
    if (total < 0) file.Fail(DORV_MEMOCORRUPT);
    // No chain of this file can hold more; sizing the buffer for it would only fail later.
    if (int64_t(total) > int64_t(file.BlocksInUse()) * dataPerBlock) {
      file.Fail(DORV_ENDOFBLOB);
    }
    start(uint32_t(total));
    file.NoteChainBlocks(blobfmt::BlocksFor(total, dataPerBlock));
    uint32_t copied = 0;
    bool restart = false;
    // A link back into the chain would fill the value with repeated blocks.
    TChainVisits visited(firstBlock);
    for (;;) {
      if (current.valueNumber != value) file.Fail(DORV_KEYORRECDELETED);
      // A block pinned elsewhere is in use by another chain walk of this table.
      if (current.otherPins > 0) file.Fail(DORV_MEMOCORRUPT);
      const uint32_t ask = std::min<uint32_t>(dataPerBlock, uint32_t(total) - copied);
      // A used count beyond the data area can only come from a damaged block.
      if (ask > 0 && current.usedBytes > dataPerBlock) file.Fail(DORV_MEMOCORRUPT);
      const uint32_t got = std::min(ask, current.usedBytes);
      if (got > 0) chunk(current.data, got);
      copied += got;
      if (got == 0 || got < ask || copied == uint32_t(total) || current.nextBlock == 0) break;
      const int32_t b = current.nextBlock;
      if (b < 0 || b > file.BlocksInUse() || !visited.Visit(b)) {
        file.Fail(DORV_MEMOCORRUPT);
      }
      if (!source.Fetch(b, blobfmt::BlocksFor(int64_t(total) - copied, dataPerBlock), current)) {
        restart = true;
        break;
      }
      last = b;
    }
    if (restart) continue;
    if (copied != uint32_t(total)) file.Fail(DORV_ENDOFBLOB);
    file.NoteChainEnd(last);
    return;
  }
}

// Blocks through the file's cache, each pinned while the walk reads it.
class TCachedBlocks {
 public:
  TCachedBlocks(TBlobFile& file, TBlobCursorLink* cursor) : file_(file), cursor_(cursor) {}
  void Restart() { pin_.Reset(); }
  bool Fetch(int32_t b, int32_t count, TChainBlock& out) {
    TBlock* block = file_.GetBlock(cursor_, b, count, true);
    if (block == nullptr) return false;
    pin_.Reset(block);
    out = {block->NextBlock(),   block->UsedBytes(),  block->ValueNumber(),
           block->TotalLength(), block->DataBytes(), uint16_t(block->PinCount() - 1)};
    return true;
  }

 private:
  TBlobFile& file_;
  TBlobCursorLink* cursor_;
  TBlockPin pin_;
};

// The blocks that are not cached read straight from an in-memory file's bytes under its
// shared lock, so readers of one in-memory table neither copy blocks into their caches nor
// wait for each other.
class TInPlaceBlocks {
 public:
  TInPlaceBlocks(TBlobFile& file, TBlobCursorLink* cursor, TMemoryFile& memory)
      : file_(file), cursor_(cursor), memory_(memory) {}
  ~TInPlaceBlocks() { file_.CountChainReads(hits_, inPlace_); }
  TInPlaceBlocks(const TInPlaceBlocks&) = delete;
  TInPlaceBlocks& operator=(const TInPlaceBlocks&) = delete;

  void Restart() {
    view_.reset();
    windowFirst_ = windowEnd_ = 0;
  }
  bool Fetch(int32_t b, int32_t count, TChainBlock& out) {
    // Cached blocks may be newer than the file's bytes; with none cached there is nothing to ask.
    if (const TBlock* cached = file_.CachedBlocks() != 0 ? file_.FindCached(b) : nullptr) {
      ++hits_;
      out = {cached->NextBlock(),   cached->UsedBytes(),  cached->ValueNumber(),
             cached->TotalLength(), cached->DataBytes(), cached->PinCount()};
      return true;
    }
    if (b < windowFirst_ || b >= windowEnd_) {
      // Asking may read the table's files, so the bytes are not locked meanwhile.
      if (cursor_ && !cursor_->StrictChangeDetection()) {
        view_.reset();
        if (cursor_->ReadLockAndDetectChanges()) return false;
        if (b > file_.BlocksInUse()) file_.Fail(DORV_MEMOCORRUPT);
      }
      const int32_t n = std::min({file_.BlocksPerReadAhead(), count, file_.BlocksInUse() - b + 1});
      windowFirst_ = b;
      windowEnd_ = b + std::max(n, 1);
    }
    if (!view_) view_.emplace(memory_);
    const uint32_t blockSize = file_.BlockSize();
    const uint8_t* image = view_->At(blobfmt::BlockOffset(b, blockSize), blockSize);
    if (image == nullptr) file_.Fail(DORV_MEMOCORRUPT);
    ++inPlace_;
    out = {le::I32(image + blockfmt::kNextBlock), le::U16(image + blockfmt::kUsedBytes),
           le::I32(image + blockfmt::kValueNumber), le::I32(image + blockfmt::kTotalLength),
           image + blockfmt::kHeaderSize, 0};
    return true;
  }

 private:
  TBlobFile& file_;
  TBlobCursorLink* cursor_;
  TMemoryFile& memory_;
  std::optional<TMemoryFile::TReadView> view_;
  uint64_t hits_ = 0;
  uint64_t inPlace_ = 0;
  // The blocks a cached walk would have read ahead since it last missed: it asks the cursor
  // about changes only on a miss, and so does this walk.
  int32_t windowFirst_ = 0;
  int32_t windowEnd_ = 0;
};

}  // namespace

TBlobBuffer::TBlobBuffer(TBlobFile& file, TBlobCursorLink* cursor)
    : cursor_(cursor), file_(file) {}

void TBlobBuffer::SetReference(int32_t firstBlock, int32_t valueNumber) {
  firstBlock_ = firstBlock;
  valueNumber_ = valueNumber;
  storedValueNumber_ = valueNumber;
}

void TBlobBuffer::SetSize(uint32_t size) {
  if (size == data_.size()) return;
  data_.resize(size, 0);
  modified_ = 1;
}

void TBlobBuffer::Load() {
  if (firstBlock_ == 0) return;
  uint32_t copied = 0;
  VisitStored(
      [&](uint32_t total) {
        data_.assign(total, 0);
        copied = 0;
      },
      [&](const uint8_t* bytes, uint32_t n) {
        std::memcpy(data_.data() + copied, bytes, n);
        copied += n;
      });
  modified_ = 0;
}

void TBlobBuffer::VisitStored(const std::function<void(uint32_t)>& start,
                              const std::function<void(const uint8_t*, uint32_t)>& chunk) {
  if (firstBlock_ == 0) return;
  if (TMemoryFile* memory = file_.InPlaceFile()) {
    TInPlaceBlocks blocks(file_, cursor_, *memory);
    WalkChain(file_, firstBlock_, storedValueNumber_, blocks, start, chunk);
    return;
  }
  TCachedBlocks blocks(file_, cursor_);
  WalkChain(file_, firstBlock_, storedValueNumber_, blocks, start, chunk);
}

void TBlobBuffer::Store() {
  const uint32_t size = Size();
  if (size == 0) {
    Free();
    modified_ = 0;
    return;
  }
  // The first block records the length as a signed 32-bit number.
  if (size > uint32_t(INT32_MAX)) file_.Fail(DORV_INVALIDBLOBLEN);
  const uint32_t dataPerBlock = file_.DataPerBlock();
  TBlockPin current;
  int64_t oldLength = 0;
  int32_t oldValue = 0;
  if (firstBlock_ != 0) {
    if (firstBlock_ < 0 || firstBlock_ > file_.BlocksInUse()) file_.Fail(DORV_MEMOCORRUPT);
    current.Reset(file_.GetBlockRetrying(cursor_, firstBlock_, 1, true));
    oldLength = std::max<int32_t>(current->TotalLength(), 0);
    oldValue = current->ValueNumber();
  }
  // A value that cannot get all its blocks is refused before any is written, so a growing
  // rewrite never leaves the old value half overwritten.
  file_.CheckRoomFor(cursor_, int64_t(blobfmt::BlocksFor(size, dataPerBlock)) -
                                  (firstBlock_ != 0 ? blobfmt::BlocksFor(oldLength, dataPerBlock) : 0));
  if (firstBlock_ == 0) {
    current.Reset(file_.NewBlock(cursor_));
    firstBlock_ = current->Number();
  }
  current->SetValueNumber(valueNumber_);
  current->SetTotalLength(int32_t(size));

  uint32_t written = 0;
  TChainVisits reused(firstBlock_);
  for (;;) {
    const uint32_t n = std::min(dataPerBlock, size - written);
    current->WriteData(0, n, data_.data() + written);
    written += n;
    if (n == 0 || written == size) break;
    TBlock* next;
    if (current->NextBlock() != 0) {
      const int32_t b = current->NextBlock();
      // Checked before the block is overwritten: a link back would write over this value.
      if (b < 1 || b > file_.BlocksInUse() || !reused.Visit(b)) {
        file_.Fail(DORV_MEMOCORRUPT);
      }
      const int64_t oldLeft = std::min<int64_t>(oldLength, size) - written;
      next = file_.GetBlockRetrying(cursor_, b, blobfmt::BlocksFor(oldLeft, dataPerBlock), true);
    } else {
      next = file_.NewBlock(cursor_);
    }
    TBlockPin nextPin(next);
    next->SetPrevBlock(current->Number());
    next->SetValueNumber(valueNumber_);
    next->SetTotalLength(0);
    current->SetNextBlock(next->Number());
    current.Reset(nextPin.Detach());
  }
  if (written < size) file_.Fail(DORV_ENDOFBLOB);

  // The old chain was longer: its rest still carries the old number. The value is stored by
  // now, so a rest that turns out damaged stays allocated rather than failing the store; its
  // blocks may belong to another value and are not freed on a guess.
  if (int32_t rest = current->NextBlock(); rest != 0) {
    current->SetNextBlock(0);
    current.Reset();
    try {
      file_.FreeChain(cursor_, rest, false, oldValue);
    } catch (const EDorvEngineError& e) {
      if (e.ErrorCode != DORV_MEMOCORRUPT) throw;
    }
  }
  storedValueNumber_ = valueNumber_;
  modified_ = 0;
}

void TBlobBuffer::Free() {
  if (firstBlock_ == 0) return;
  file_.FreeChain(cursor_, firstBlock_, false, storedValueNumber_);
}

}  // namespace dorv
