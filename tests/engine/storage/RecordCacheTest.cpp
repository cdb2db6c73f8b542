// The record cache's look-ups against a plain set of the slots it holds, through random inserts,
// removals and clears: the slot range that turns most misses away must never hide a record.
#include "engine/storage/RecordCache.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace dorv {
namespace {

TEST(RecordCacheTest, LookupsAgreeWithTheSlotsHeldThroughInsertsRemovalsAndClears) {
  TRecordCache cache(nullptr);
  std::set<int32_t> held;
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    const int32_t slot = int32_t(rng() % 300) + 1;
    const unsigned what = rng() % 100;
    if (what < 55) {
      auto record = cache.Pool().Acquire(16);
      record->SetSlotNumber(slot);
      cache.Insert(std::move(record));
      held.insert(slot);
    } else if (what < 99) {
      if (TRecord* r = cache.Lookup(slot)) {
        cache.Pool().Release(cache.Remove(r));
        held.erase(slot);
      }
    } else {
      cache.Clear();
      held.clear();
    }
    ASSERT_EQ(cache.Count(), held.size());
    for (int32_t probe : {slot - 1, slot, slot + 1, int32_t(rng() % 302)}) {
      const bool expected = held.count(probe) > 0;
      ASSERT_EQ(cache.Lookup(probe) != nullptr, expected) << "step " << step << " slot " << probe;
      TRecord* found = cache.Find(probe);
      ASSERT_EQ(found != nullptr, expected) << "step " << step << " slot " << probe;
      if (found) {
        ASSERT_EQ(found->SlotNumber(), probe);
      }
    }
  }
}

}  // namespace
}  // namespace dorv
