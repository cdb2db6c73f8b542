#include "engine/storage/RecordCache.h"

#include <algorithm>

namespace dorv {

TRecordCache::~TRecordCache() {
  for (auto& [slot, r] : bySlot_) delete r;
}

TRecord* TRecordCache::Lookup(int32_t slot) const {
  if (slot < lowestSlot_ || slot > highestSlot_) return nullptr;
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
  if (slot < lowestSlot_ || slot > highestSlot_) return nullptr;
  TRecord* r = lru_.FindRecent(kRecentLookups, [slot](const TRecord& e) { return e.SlotNumber() == slot; });
  if (r == nullptr) r = Lookup(slot);
  if (r != nullptr) lru_.Touch(r);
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
  lru_.PushFront(r);
  if (bySlot_.size() == 1) {
    lowestSlot_ = highestSlot_ = r->SlotNumber();
  } else {
    lowestSlot_ = std::min(lowestSlot_, r->SlotNumber());
    highestSlot_ = std::max(highestSlot_, r->SlotNumber());
  }
  return r;
}

std::unique_ptr<TRecord> TRecordCache::Remove(TRecord* record) {
  auto it = bySlot_.find(record->SlotNumber());
  if (it == bySlot_.end() || it->second != record) return nullptr;
  bySlot_.erase(it);
  if (bySlot_.empty()) ResetSlotRange();
  lru_.Remove(record);
  return std::unique_ptr<TRecord>(record);
}

void TRecordCache::Touch(TRecord* record) { lru_.Touch(record); }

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
    r->ForgetLruLinks();
    if (r->PinCount() > 0)
      orphans_.emplace_back(r);
    else
      pool_.Release(std::unique_ptr<TRecord>(r));
  }
  bySlot_.clear();
  ResetSlotRange();
  lru_.Clear();
}

}  // namespace dorv
