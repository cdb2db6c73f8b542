/*
 * Keeps open blobs in slots addressed by handles from 1, a slot being taken while its buffer is
 * set. Blobs stay in their slots, so handles remain valid until removed or freed, and count_ and
 * used_ must follow each change.
 */
#include "engine/cursor/BlobBuffers.h"

#include <algorithm>

#include "engine/storage/DataTable.h"

namespace dorv {

bool TTableBlobLink::StrictChangeDetection() const {
  return table_.StrictChangeDetection();
}
bool TTableBlobLink::ReadLockAndDetectChanges() {
  return table_.LookForChanges();
}

TOpenBlob* TBlobBufferList::Find(int32_t handle) {
  if (handle < 1 || handle > kMaxOpenBlobs) return nullptr;
  TOpenBlob& b = slots_[size_t(handle - 1)];
  return b.buffer ? &b : nullptr;
}

int32_t TBlobBufferList::Add(TOpenBlob blob) {
  for (size_t k = 0; k < slots_.size(); ++k) {
    if (slots_[k].buffer) continue;
    slots_[k] = std::move(blob);
    ++count_;
    // Bounds the scans in Free and ForEach; it falls back only when the list becomes empty.
    used_ = std::max(used_, k + 1);
    return int32_t(k + 1);
  }
  // No slot was free; 0 is never a valid handle.
  return 0;
}

void TBlobBufferList::Remove(int32_t handle) {
  TOpenBlob* b = Find(handle);
  if (!b) return;
  *b = TOpenBlob{};
  if (--count_ == 0) used_ = 0;
}

void TBlobBufferList::Free(bool all) {
  for (size_t k = 0; k < used_; ++k) {
    TOpenBlob& b = slots_[k];
    if (!b.buffer || (!all && b.buffer->OpenCount() > 0)) continue;
    b = TOpenBlob{};
    --count_;
  }
  if (count_ == 0) used_ = 0;
}

void TBlobBufferList::ForEach(const std::function<void(int32_t, TOpenBlob&)>& f) {
  for (size_t k = 0; k < used_; ++k)
    if (slots_[k].buffer) f(int32_t(k + 1), slots_[k]);
}

}  // namespace dorv
