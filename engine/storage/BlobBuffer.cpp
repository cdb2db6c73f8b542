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
  uint16_t pins = 0;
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
    VisitInPlace(*memory, start, chunk);
    return;
  }
  const int32_t value = storedValueNumber_;
  const uint32_t dataPerBlock = file_.DataPerBlock();
  for (;;) {  // starts again when the cursor finds the table changed
    // A first block past the end is no block in use (asking for it would append one).
    if (firstBlock_ < 0 || firstBlock_ > file_.BlocksInUse()) file_.Fail(DORV_MEMOCORRUPT);
    TBlockPin current(file_.GetBlock(cursor_, firstBlock_, file_.ChainBlocksHint(), true));
    if (!current) continue;
    if (current->ValueNumber() != value) file_.Fail(DORV_KEYORRECDELETED);
    const int32_t total = current->TotalLength();
    if (total < 0) file_.Fail(DORV_MEMOCORRUPT);
    // No chain of this file can hold more; sizing the buffer for it would only fail later.
    if (int64_t(total) > int64_t(file_.BlocksInUse()) * dataPerBlock) {
      file_.Fail(DORV_ENDOFBLOB);
    }
    start(uint32_t(total));
    file_.NoteChainBlocks(blobfmt::BlocksFor(total, dataPerBlock));
    uint32_t copied = 0;
    bool restart = false;
    // A link back into the chain would fill the value with repeated blocks.
    TChainVisits visited(firstBlock_);
    for (;;) {
      if (current->ValueNumber() != value) file_.Fail(DORV_KEYORRECDELETED);
      if (current->PinCount() > 1) file_.Fail(DORV_MEMOCORRUPT);
      const uint32_t ask = std::min<uint32_t>(dataPerBlock, uint32_t(total) - copied);
      const uint32_t got = ask > 0 ? current->UsedDataUpTo(ask) : 0;
      if (got > 0) chunk(current->DataBytes(), got);
      copied += got;
      if (got == 0 || got < ask || copied == uint32_t(total) || current->NextBlock() == 0) break;
      const int32_t b = current->NextBlock();
      if (b < 0 || b > file_.BlocksInUse() || !visited.Visit(b)) {
        file_.Fail(DORV_MEMOCORRUPT);
      }
      TBlock* next =
          file_.GetBlock(cursor_, b, blobfmt::BlocksFor(int64_t(total) - copied, dataPerBlock), true);
      if (!next) {
        restart = true;
        break;
      }
      current.Reset(next);
    }
    if (restart) continue;
    if (copied != uint32_t(total)) file_.Fail(DORV_ENDOFBLOB);
    return;
  }
}

// The walk of VisitStored with the same checks in the same order, reading the blocks that are
// not cached straight from the file's bytes under its shared lock, so readers of one in-memory
// table neither copy blocks into their caches nor wait for each other.
void TBlobBuffer::VisitInPlace(TMemoryFile& memory,
                               const std::function<void(uint32_t)>& start,
                               const std::function<void(const uint8_t*, uint32_t)>& chunk) {
  const int32_t value = storedValueNumber_;
  const uint32_t dataPerBlock = file_.DataPerBlock();
  const uint32_t blockSize = file_.BlockSize();
  std::optional<TMemoryFile::TReadView> view;
  uint64_t hits = 0;
  uint64_t inPlace = 0;
  // The blocks a cached walk would have read ahead since it last missed: it asks the cursor
  // about changes only on a miss, and so does this walk.
  int32_t windowFirst = 0;
  int32_t windowEnd = 0;
  // False when the cursor found the table changed (the walk starts again).
  auto fetch = [&](int32_t b, int32_t count, TChainBlock& out) {
    if (const TBlock* cached = file_.FindCached(b)) {
      ++hits;
      out = {cached->NextBlock(), cached->UsedBytes(), cached->ValueNumber(),
             cached->TotalLength(), cached->DataBytes(), cached->PinCount()};
      return true;
    }
    if (b < windowFirst || b >= windowEnd) {
      // Asking may read the table's files, so the bytes are not locked meanwhile.
      if (cursor_ && !cursor_->StrictChangeDetection()) {
        view.reset();
        if (cursor_->ReadLockAndDetectChanges()) return false;
        if (b > file_.BlocksInUse()) file_.Fail(DORV_MEMOCORRUPT);
      }
      const int32_t n = std::min({file_.BlocksPerReadAhead(), count, file_.BlocksInUse() - b + 1});
      windowFirst = b;
      windowEnd = b + std::max(n, 1);
    }
    if (!view) view.emplace(memory);
    const uint8_t* image = view->At(blobfmt::BlockOffset(b, blockSize), blockSize);
    if (image == nullptr) file_.Fail(DORV_MEMOCORRUPT);
    ++inPlace;
    out = {le::I32(image + blockfmt::kNextBlock), le::U16(image + blockfmt::kUsedBytes),
           le::I32(image + blockfmt::kValueNumber), le::I32(image + blockfmt::kTotalLength),
           image + blockfmt::kHeaderSize, 0};
    return true;
  };
  struct TCount {
    TBlobFile& file;
    uint64_t& hits;
    uint64_t& inPlace;
    ~TCount() { file.CountChainReads(hits, inPlace); }
  } count{file_, hits, inPlace};

  for (;;) {  // starts again when the cursor finds the table changed
    view.reset();
    windowFirst = windowEnd = 0;
    if (firstBlock_ < 0 || firstBlock_ > file_.BlocksInUse()) file_.Fail(DORV_MEMOCORRUPT);
    TChainBlock current;
    if (!fetch(firstBlock_, file_.ChainBlocksHint(), current)) continue;
    if (current.valueNumber != value) file_.Fail(DORV_KEYORRECDELETED);
    const int32_t total = current.totalLength;
    if (total < 0) file_.Fail(DORV_MEMOCORRUPT);
    if (int64_t(total) > int64_t(file_.BlocksInUse()) * dataPerBlock) {
      file_.Fail(DORV_ENDOFBLOB);
    }
    start(uint32_t(total));
    file_.NoteChainBlocks(blobfmt::BlocksFor(total, dataPerBlock));
    uint32_t copied = 0;
    bool restart = false;
    TChainVisits visited(firstBlock_);
    for (;;) {
      if (current.valueNumber != value) file_.Fail(DORV_KEYORRECDELETED);
      // A block pinned elsewhere is in use by another chain walk of this table.
      if (current.pins > 0) file_.Fail(DORV_MEMOCORRUPT);
      const uint32_t ask = std::min<uint32_t>(dataPerBlock, uint32_t(total) - copied);
      if (ask > 0 && current.usedBytes > dataPerBlock) file_.Fail(DORV_MEMOCORRUPT);
      const uint32_t got = std::min(ask, current.usedBytes);
      if (got > 0) chunk(current.data, got);
      copied += got;
      if (got == 0 || got < ask || copied == uint32_t(total) || current.nextBlock == 0) break;
      const int32_t b = current.nextBlock;
      if (b < 0 || b > file_.BlocksInUse() || !visited.Visit(b)) {
        file_.Fail(DORV_MEMOCORRUPT);
      }
      if (!fetch(b, blobfmt::BlocksFor(int64_t(total) - copied, dataPerBlock), current)) {
        restart = true;
        break;
      }
    }
    if (restart) continue;
    if (copied != uint32_t(total)) file_.Fail(DORV_ENDOFBLOB);
    return;
  }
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
