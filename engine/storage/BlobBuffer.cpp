#include "engine/storage/BlobBuffer.h"

#include <algorithm>

#include "components/EngineError.h"
#include "engine/storage/BlobFile.h"

namespace dorv {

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
  const int32_t value = storedValueNumber_;
  const uint32_t dataPerBlock = file_.DataPerBlock();
  for (;;) {  // starts again when the cursor finds the table changed
    TBlockPin current(file_.GetBlock(cursor_, firstBlock_, 1, true));
    if (!current) continue;
    if (current->ValueNumber() != value) file_.Fail(DORV_KEYORRECDELETED);
    const int32_t total = current->TotalLength();
    if (total < 0) file_.Fail(DORV_MEMOCORRUPT);
    // No chain of this file can hold more; sizing the buffer for it would only fail later.
    if (int64_t(total) > int64_t(file_.BlocksInUse()) * dataPerBlock) {
      file_.Fail(DORV_ENDOFBLOB);
    }
    data_.assign(size_t(total), 0);
    uint32_t copied = 0;
    bool restart = false;
    for (;;) {
      if (current->ValueNumber() != value) file_.Fail(DORV_KEYORRECDELETED);
      if (current->PinCount() > 1) file_.Fail(DORV_MEMOCORRUPT);
      const uint32_t ask = std::min<uint32_t>(dataPerBlock, uint32_t(total) - copied);
      const uint32_t got = ask > 0 ? current->ReadData(0, ask, data_.data() + copied) : 0;
      copied += got;
      if (got == 0 || got < ask || copied == uint32_t(total) || current->NextBlock() == 0) break;
      const int32_t b = current->NextBlock();
      if (b < 0 || b > file_.BlocksInUse()) file_.Fail(DORV_MEMOCORRUPT);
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
    modified_ = 0;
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
  const uint32_t dataPerBlock = file_.DataPerBlock();
  TBlockPin current;
  int64_t oldLength = 0;
  int32_t oldValue = 0;
  if (firstBlock_ != 0) {
    current.Reset(file_.GetBlockRetrying(cursor_, firstBlock_, 1, true));
    oldLength = std::max<int32_t>(current->TotalLength(), 0);
    oldValue = current->ValueNumber();
  } else {
    current.Reset(file_.NewBlock(cursor_));
    firstBlock_ = current->Number();
  }
  current->SetValueNumber(valueNumber_);
  current->SetTotalLength(int32_t(size));

  uint32_t written = 0;
  for (;;) {
    const uint32_t n = std::min(dataPerBlock, size - written);
    current->WriteData(0, n, data_.data() + written);
    written += n;
    if (n == 0 || written == size) break;
    TBlock* next;
    if (current->NextBlock() != 0) {
      const int32_t b = current->NextBlock();
      if (b < 1 || b > file_.BlocksInUse()) file_.Fail(DORV_MEMOCORRUPT);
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

  // The old chain was longer: its rest still carries the old number.
  if (int32_t rest = current->NextBlock(); rest != 0) {
    current->SetNextBlock(0);
    current.Reset();
    file_.FreeChain(cursor_, rest, false, oldValue);
  }
  storedValueNumber_ = valueNumber_;
  modified_ = 0;
}

void TBlobBuffer::Free() {
  if (firstBlock_ == 0) return;
  file_.FreeChain(cursor_, firstBlock_, false, storedValueNumber_);
}

}  // namespace dorv
