#include "engine/storage/RecordCache.h"

#include <algorithm>

namespace dorv {

size_t TRecordCache::IndexOf(int32_t slot) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), slot,
                             [](const std::unique_ptr<TRecord>& r, int32_t s) { return r->SlotNumber() < s; });
  return size_t(it - sorted_.begin());
}

TRecord* TRecordCache::Lookup(int32_t slot) const {
  const size_t i = IndexOf(slot);
  return i < sorted_.size() && sorted_[i]->SlotNumber() == slot ? sorted_[i].get() : nullptr;
}

TRecord* TRecordCache::Find(int32_t slot) {
  TRecord* r = head_;
  for (int i = 0; r != nullptr && i < kRecentLookups; ++i, r = r->next) {
    if (r->SlotNumber() == slot) {
      Touch(r);
      return r;
    }
  }
  r = Lookup(slot);
  if (r != nullptr) Touch(r);
  return r;
}

TRecord* TRecordCache::Insert(std::unique_ptr<TRecord> record) {
  TRecord* r = record.get();
  const size_t i = IndexOf(r->SlotNumber());
  sorted_.insert(sorted_.begin() + std::ptrdiff_t(i), std::move(record));
  LinkFront(r);
  return r;
}

std::unique_ptr<TRecord> TRecordCache::Remove(TRecord* record) {
  size_t i = IndexOf(record->SlotNumber());
  while (i < sorted_.size() && sorted_[i].get() != record) ++i;
  if (i == sorted_.size()) return nullptr;
  std::unique_ptr<TRecord> out = std::move(sorted_[i]);
  sorted_.erase(sorted_.begin() + std::ptrdiff_t(i));
  Unlink(record);
  return out;
}

void TRecordCache::Touch(TRecord* record) {
  if (head_ == record) return;
  Unlink(record);
  LinkFront(record);
}

TRecord* TRecordCache::LeastRecentClean() const {
  for (TRecord* r = tail_; r != nullptr; r = r->prev)
    if (!r->Dirty() && r->PinCount() == 0) return r;
  return nullptr;
}

void TRecordCache::Clear() {
  std::vector<std::unique_ptr<TRecord>> stillPinned;
  for (auto& r : orphans_) {
    if (r->PinCount() > 0)
      stillPinned.push_back(std::move(r));
    else
      pool_.Release(std::move(r));
  }
  orphans_ = std::move(stillPinned);
  for (auto& r : sorted_) {
    if (r->PinCount() > 0)
      orphans_.push_back(std::move(r));
    else
      pool_.Release(std::move(r));
  }
  sorted_.clear();
  head_ = tail_ = nullptr;
}

void TRecordCache::Unlink(TRecord* r) {
  if (r->prev != nullptr) r->prev->next = r->next;
  else if (head_ == r) head_ = r->next;
  if (r->next != nullptr) r->next->prev = r->prev;
  else if (tail_ == r) tail_ = r->prev;
  r->prev = r->next = nullptr;
}

void TRecordCache::LinkFront(TRecord* r) {
  r->prev = nullptr;
  r->next = head_;
  if (head_ != nullptr) head_->prev = r;
  head_ = r;
  if (tail_ == nullptr) tail_ = r;
}

}  // namespace dorv
