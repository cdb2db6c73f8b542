#include "engine/storage/RecordCache.h"

#include <algorithm>

namespace dorv {

TRecordCache::~TRecordCache() {
  for (auto& [slot, r] : bySlot_) delete r;
}

TRecord* TRecordCache::Lookup(int32_t slot) const {
  auto it = bySlot_.find(slot);
  return it == bySlot_.end() ? nullptr : it->second;
}

std::vector<TRecord*> TRecordCache::Sorted() const {
  std::vector<TRecord*> records;
  records.reserve(bySlot_.size());
  for (const auto& [slot, r] : bySlot_) records.push_back(r);
  std::sort(records.begin(), records.end(),
            [](const TRecord* a, const TRecord* b) { return a->SlotNumber() < b->SlotNumber(); });
  return records;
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
  auto [it, added] = bySlot_.emplace(r->SlotNumber(), r);
  if (!added) {  // the slot is cached already: the new record goes back to the pool
    pool_.Release(std::move(record));
    return it->second;
  }
  record.release();
  LinkFront(r);
  return r;
}

std::unique_ptr<TRecord> TRecordCache::Remove(TRecord* record) {
  auto it = bySlot_.find(record->SlotNumber());
  if (it == bySlot_.end() || it->second != record) return nullptr;
  bySlot_.erase(it);
  Unlink(record);
  return std::unique_ptr<TRecord>(record);
}

void TRecordCache::Touch(TRecord* record) {
  if (head_ == record) return;
  Unlink(record);
  LinkFront(record);
}

TRecord* TRecordCache::LeastRecentClean(size_t searchLimit) const {
  size_t looked = 0;
  for (TRecord* r = tail_; r != nullptr; r = r->prev) {
    if (!r->Dirty() && r->PinCount() == 0) return r;
    if (searchLimit != 0 && ++looked >= searchLimit) break;
  }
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
  for (auto& [slot, r] : bySlot_) {
    if (r->PinCount() > 0)
      orphans_.emplace_back(r);
    else
      pool_.Release(std::unique_ptr<TRecord>(r));
  }
  bySlot_.clear();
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
