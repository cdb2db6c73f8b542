/*
 * Each cached record sits both in the bySlot_ table and in the recency list, so Insert, Remove and
 * Clear update the two together along with the slot range. Find goes from the cheapest test to the
 * dearest: the slot range, a few recent records, then the hash table. The table holds plain
 * pointers, and ownership passes in through Insert and out through Remove, the pool or orphans_.
 */
#include "engine/storage/RecordCache.h"

#include <algorithm>

namespace dorv {

bool TRecordCache::TSlotTable::Add(int32_t slot, TRecord* record) {
  // Growing before the probe keeps an empty entry in the table, which is what ends each search.
  // With 64 entries, the 33rd record gives 66 > 64 and doubles the table.
  if ((count_ + 1) * 2 > entries_.size()) Grow();
  size_t i = Home(slot);
  for (; entries_[i].record != nullptr; i = (i + 1) & mask_)
    if (entries_[i].slot == slot) return false;
  entries_[i] = {slot, record};
  ++count_;
  return true;
}

void TRecordCache::TSlotTable::Erase(int32_t slot) {
  if (count_ == 0) return;
  size_t i = Home(slot);
  for (; entries_[i].slot != slot; i = (i + 1) & mask_)
    if (entries_[i].record == nullptr) return;
  // An empty entry carries slot 0, so a search for slot 0 can stop on one; only the record pointer
  // tells them apart.
  if (entries_[i].record == nullptr) return;
  // Entries after the gap move into it unless they would move before their home entry.
  for (size_t j = (i + 1) & mask_; entries_[j].record != nullptr; j = (j + 1) & mask_) {
    const size_t home = Home(entries_[j].slot);
    // With the gap at 5 and j at 6, an entry whose home is 5 gives 1 >= 1 and moves; one whose
    // home is 6 gives 0 >= 1 and stays.
    if (((j - home) & mask_) >= ((j - i) & mask_)) {
      entries_[i] = entries_[j];
      i = j;
    }
  }
  entries_[i] = {};
  --count_;
}

void TRecordCache::TSlotTable::Clear() {
  std::fill(entries_.begin(), entries_.end(), TEntry{});
  count_ = 0;
}

void TRecordCache::TSlotTable::Grow() {
  std::vector<TEntry> old = std::move(entries_);
  entries_.assign(std::max<size_t>(64, old.size() * 2), TEntry{});
  mask_ = entries_.size() - 1;
  // Add counts each record again and uses the new mask_, so both are set before the entries are
  // rehashed.
  count_ = 0;
  for (const TEntry& e : old)
    if (e.record != nullptr) Add(e.slot, e.record);
}

TRecordCache::~TRecordCache() {
  bySlot_.ForEach([](TRecord* r) { delete r; });
}

TRecord* TRecordCache::Lookup(int32_t slot) const {
  if (slot < lowestSlot_ || slot > highestSlot_) return nullptr;
  return bySlot_.Find(slot);
}

std::vector<TRecord*> TRecordCache::Sorted() const {
  std::vector<TRecord*> records;
  records.reserve(bySlot_.size());
  bySlot_.ForEach([&](TRecord* r) { records.push_back(r); });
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
  const int32_t slot = r->SlotNumber();
  if (!bySlot_.Add(slot, r)) {  // the slot is cached already: the new record goes back to the pool
    pool_.Release(std::move(record));
    // The caller must go on with the returned pointer, since its own record is gone.
    return bySlot_.Find(slot);
  }
  record.release();
  lru_.PushFront(r);
  // The first record replaces the empty range 0 .. -1; taking the minimum with slot 40 would
  // wrongly keep 0 as the lowest.
  if (bySlot_.size() == 1) {
    lowestSlot_ = highestSlot_ = r->SlotNumber();
  } else {
    lowestSlot_ = std::min(lowestSlot_, r->SlotNumber());
    highestSlot_ = std::max(highestSlot_, r->SlotNumber());
  }
  return r;
}

std::unique_ptr<TRecord> TRecordCache::Remove(TRecord* record) {
  // Comparing pointers keeps a different record with the same slot number from being removed.
  if (bySlot_.Find(record->SlotNumber()) != record) return nullptr;
  bySlot_.Erase(record->SlotNumber());
  if (bySlot_.empty()) ResetSlotRange();
  lru_.Remove(record);
  return std::unique_ptr<TRecord>(record);
}

void TRecordCache::Touch(TRecord* record) { lru_.Touch(record); }

void TRecordCache::Clear() {
  std::vector<std::unique_ptr<TRecord>> stillPinned;
  // Old orphans are sorted out before the table adds new ones, so each record is examined once per
  // call.
  for (auto& r : orphans_) {
    if (r->PinCount() > 0)
      stillPinned.push_back(std::move(r));
    else
      pool_.Release(std::move(r));
  }
  orphans_ = std::move(stillPinned);
  bySlot_.ForEach([&](TRecord* r) {
    r->ForgetLruLinks();
    if (r->PinCount() > 0)
      orphans_.emplace_back(r);
    else
      pool_.Release(std::unique_ptr<TRecord>(r));
  });
  bySlot_.Clear();
  ResetSlotRange();
  lru_.Clear();
}

}  // namespace dorv
