// The shared recency list and eviction rule of the page, block and record caches.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "engine/storage/LruList.h"

namespace dorv {
namespace {

struct TEntry : TLruLinks<TEntry> {
  int number = 0;
  bool dirty = false;
  bool pinned = false;
  bool Evictable() const { return !dirty && !pinned; }
};

// The numbers from the most recent entry to the least recent one, checked against the links
// walked the other way.
std::vector<int> Order(const TLruList<TEntry>& list) {
  std::vector<int> forward;
  for (const TEntry* e = list.MostRecent(); e; e = e->LruOlder()) forward.push_back(e->number);
  std::vector<int> backward;
  for (const TEntry* e = list.LeastRecent(); e; e = e->LruNewer()) backward.insert(backward.begin(), e->number);
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(forward.size(), list.Size());
  return forward;
}

struct TFixture {
  std::deque<TEntry> entries;
  TLruList<TEntry> list;
  // Entries 1..n pushed in order: n is the most recent, 1 the least recent.
  explicit TFixture(int n) {
    for (int i = 1; i <= n; ++i) {
      entries.push_back(TEntry{});
      entries.back().number = i;
      list.PushFront(&entries.back());
    }
  }
  TEntry& operator[](int number) { return entries[size_t(number - 1)]; }
};

TEST(LruListTest, PushTouchAndRemoveKeepTheRecencyOrder) {
  TFixture f(4);
  EXPECT_EQ(Order(f.list), (std::vector<int>{4, 3, 2, 1}));
  f.list.Touch(&f[1]);
  f.list.Touch(&f[3]);
  EXPECT_EQ(Order(f.list), (std::vector<int>{3, 1, 4, 2}));
  f.list.Touch(&f[3]);  // already the most recent
  f.list.Remove(&f[3]);
  f.list.Remove(&f[2]);
  EXPECT_EQ(Order(f.list), (std::vector<int>{1, 4}));
  f.list.Remove(&f[2]);  // not in the list: nothing changes
  EXPECT_FALSE(f[2].InLruList());
  EXPECT_EQ(Order(f.list), (std::vector<int>{1, 4}));
  f.list.Touch(&f[2]);  // an entry out of the list comes back as the most recent
  EXPECT_EQ(Order(f.list), (std::vector<int>{2, 1, 4}));
  f.list.Remove(&f[1]);
  f.list.Remove(&f[2]);
  f.list.Remove(&f[4]);
  EXPECT_EQ(f.list.MostRecent(), nullptr);
  EXPECT_EQ(f.list.LeastRecent(), nullptr);
  EXPECT_EQ(f.list.Size(), 0u);
}

TEST(LruListTest, FindRecentLooksAtTheMostRecentEntriesOnly) {
  TFixture f(6);
  auto number = [](int n) { return [n](const TEntry& e) { return e.number == n; }; };
  EXPECT_EQ(f.list.FindRecent(2, number(5)), &f[5]);
  EXPECT_EQ(f.list.FindRecent(2, number(4)), nullptr);
  EXPECT_EQ(f.list.FindRecent(10, number(1)), &f[1]);
  EXPECT_EQ(Order(f.list), (std::vector<int>{6, 5, 4, 3, 2, 1}));  // finding does not touch
}

TEST(LruListTest, VictimIsTheLeastRecentCleanEntryWithinTheBoundedLook) {
  const size_t look = TLruList<TEntry>::kEvictionLook;
  struct TCase {
    const char* name;
    int entries;
    std::vector<int> dirty;   // numbers; 1 is the least recent
    std::vector<int> pinned;
    bool mayWrite;
    int victim;               // 0: none
    bool writesBack;
  };
  std::vector<int> coldDirty;  // the whole bounded look dirty
  for (int i = 1; i <= int(look); ++i) coldDirty.push_back(i);
  const TCase cases[] = {
      {"least recent clean", 5, {}, {}, true, 1, false},
      {"dirty and pinned passed over", 5, {1}, {2}, true, 3, false},
      {"whole look dirty: write back, then the least recent", int(look) + 10, coldDirty, {}, true, 1, true},
      {"whole look dirty, no writing: the first clean beyond it", int(look) + 10, coldDirty, {}, false,
       int(look) + 1, false},
      {"everything pinned", 3, {}, {1, 2, 3}, true, 0, true},
      {"everything dirty, no writing", 3, {1, 2, 3}, {}, false, 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFixture f(c.entries);
    for (int n : c.dirty) f[n].dirty = true;
    for (int n : c.pinned) f[n].pinned = true;
    bool wrote = false;
    // Writing back cleans every dirty entry that is not pinned, as the caches do.
    TEntry* victim = f.list.Victim(c.mayWrite, [&] {
      wrote = true;
      for (TEntry& e : f.entries)
        if (!e.pinned) e.dirty = false;
    });
    EXPECT_EQ(victim ? victim->number : 0, c.victim);
    EXPECT_EQ(wrote, c.writesBack);
  }
}

TEST(LruListTest, ForgottenLinksLeaveTheEntryOutOfAnyList) {
  TFixture f(3);
  f.list.Clear();
  for (TEntry& e : f.entries) e.ForgetLruLinks();
  EXPECT_EQ(f.list.Size(), 0u);
  f.list.PushFront(&f[2]);
  EXPECT_EQ(Order(f.list), (std::vector<int>{2}));
  EXPECT_FALSE(f[1].InLruList());
}

}  // namespace
}  // namespace dorv
