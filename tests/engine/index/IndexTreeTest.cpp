// B-tree maintenance through the active index: splits, root growth, merges, redistribution,
// root collapse, compressed leaves, and a randomised run checked against std::map.

#include <functional>
#include <random>

#include "engine/base/EngineError.h"
#include "engine/base/KeyEncoding.h"
#include "engine/base/RecordsBitmap.h"
#include "tests/engine/index/IndexTestSupport.h"

namespace dorv::testing {
namespace {

// Drives inserts, deletes, key replacement and lookups through TActiveIndex on one in-memory index
// file, then checks the resulting tree by leaf sizes, raw page bytes and a walk over the whole
// tree. A test calls Use first: it defines index 1 and sets the order, the active index and the
// key length that the other helpers rely on. BuildTwoLevels lays out leaves of exact sizes by
// hand, so that one delete can trigger a chosen rebalancing. When the file object is replaced, the
// active index has to be built again over the new one. The parameterised test at the end runs long
// random sequences against an ordered map.
class IndexTreeTest : public IndexFileFixture {
 protected:
  // Index 1 with key length k, and the active index over it.
  void Use(int k, bool unique = true, uint8_t compression = kCompressNone) {
    // The descriptor and the key order must agree on length and uniqueness, so both are filled
    // from the same arguments.
    DefineIndex(1, k, unique, compression);
    order = ByteOrder(1, k, unique);
    // ByteOrder leaves the name unset. It is given before Select, and errors raised through the
    // active index report it.
    order.name = "ix1";
    active = std::make_unique<TActiveIndex>(*file);
    active->Select(order);
    keyLength = k;
  }

  Bytes Key(uint32_t n) const { return NumberKey(n, keyLength); }

  // A root interior page over leaves of the given sizes; leaf keys are 10, 20, 30, ...
  void BuildTwoLevels(const std::vector<int>& sizes, bool compressed = false) {
    // Runs on across the leaves, so keys rise over the whole level. Sizes {3, 2, 3} give keys 10
    // to 30, 40 and 50, and 60 to 80, with slots 1 to 8.
    uint32_t next = 1;
    std::vector<TPage*> leaves;
    for (int size : sizes) {
      // The leaves stay pinned until the root is filled, because the raw pointers in the vector
      // are still used for links, first keys and counts.
      TPage* leaf = file->NewPage(1);
      leaf->pageType = kPageLeaf;
      for (int n = 0; n < size; ++n, ++next) leaf->PutEntry(n, Key(10 * next).data(), 1, int32_t(next));
      if (!leaves.empty()) {
        // Links go both ways. The first leaf's prevPage and the last leaf's nextPage are left as
        // NewPage set them.
        leaf->prevPage = leaves.back()->pageNumber;
        leaves.back()->nextPage = leaf->pageNumber;
      }
      leaves.push_back(leaf);
    }
    TPinnedPage root(*file, file->NewPage(1));
    root->pageType = kPageRootInterior;
    for (size_t n = 0; n < leaves.size(); ++n)
      root->PutEntry(int(n), leaves[n]->EntryKey(1), leaves[n]->entryCount, leaves[n]->pageNumber);
    file->SetRootPage(1, root->pageNumber);
    // Ends the pins that NewPage took. The root's own pin ends with its TPinnedPage.
    for (TPage* leaf : leaves) file->UnpinPage(leaf);
    (void)compressed;
  }

  std::vector<int> LeafSizes() {
    std::vector<int> sizes;
    TPinnedPage root(*file, file->GetRootPage(1));
    // Looks one level down at most. In a tree of three levels the numbers would be the entry
    // counts of interior pages.
    if (root->IsLeaf()) return {root->entryCount};
    for (int n = 1; n <= root->entryCount; ++n) {
      TPinnedPage leaf(*file, file->GetPage(1, root->EntryValue(n), false));
      sizes.push_back(leaf->entryCount);
    }
    return sizes;
  }

  TKeyOrder order;
  std::unique_ptr<TActiveIndex> active;
  int keyLength = 0;
};

TEST_F(IndexTreeTest, FirstInsertMakesARootLeaf) {
  Use(4);
  active->InsertKey(Key(7).data(), 70);
  active->InsertKey(Key(3).data(), 30);
  EXPECT_EQ(file->RootPage(1), 1);
  // PageBytes reads the file and not the cached pages, so changes have to be written out first.
  file->WriteDirtyPages(false);
  Bytes page = PageBytes(1);
  Bytes expected = Hex({3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                        1, 0, 0, 3, 30, 0, 0, 0,                //
                        1, 0, 0, 7, 70, 0, 0, 0});
  EXPECT_EQ(Bytes(page.begin(), page.begin() + long(expected.size())), expected);
  EXPECT_EQ(std::count(page.begin() + long(expected.size()), page.end(), 0), long(page.size() - expected.size()));
}

TEST_F(IndexTreeTest, OverfullRootLeafSplitsAndGrowsARoot) {
  Use(10);  // leaf capacity 291
  // Insert 292 is the first one over the capacity. The page is divided into equal halves of 146,
  // the new right leaf becomes page 2 and the new root page 3, while page 1 stays on as the left
  // leaf.
  for (uint32_t n = 1; n <= 292; ++n) active->InsertKey(Key(n).data(), int32_t(n));
  EXPECT_EQ(LeafSizes(), (std::vector<int>{146, 146}));
  EXPECT_EQ(file->RootPage(1), 3);
  EXPECT_EQ(CheckTree(*file, 1, order).size(), 292u);
  // The cursor's path stands on the inserted entry: root, then the right leaf.
  EXPECT_EQ(active->Path().depth, 2);
  EXPECT_EQ(active->Path().page[1], 3);
  EXPECT_EQ(active->Path().page[2], 2);
  // Key 292 was inserted last and is the last of keys 147 to 292 in the right leaf, hence position
  // 146. Path levels count from 1 at the root.
  EXPECT_EQ(active->Path().position[2], 146);
  file->WriteDirtyPages(false);
  Bytes root = PageBytes(3);
  Bytes expected = Hex({0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Bytes k1 = Key(1), k147 = Key(147);
  expected.insert(expected.end(), k1.begin(), k1.end());
  // The root entry after its key: child page 1, then 146 records below it, both low byte first.
  for (int b : {1, 0, 0, 0, 146, 0, 0, 0}) expected.push_back(uint8_t(b));
  expected.insert(expected.end(), k147.begin(), k147.end());
  for (int b : {2, 0, 0, 0, 146, 0, 0, 0}) expected.push_back(uint8_t(b));
  EXPECT_EQ(Bytes(root.begin(), root.begin() + long(expected.size())), expected);
  Bytes left = PageBytes(1), right = PageBytes(2);
  // Page 1 was written as a root leaf, type 3, before the split and is now an ordinary leaf, type
  // 2, linked to page 2. Page 2 links back to 1.
  EXPECT_EQ(Bytes(left.begin(), left.begin() + 13), Hex({2, 146, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(right.begin(), right.begin() + 13), Hex({2, 146, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The engine's checker names each broken rule, and VerifyIndexTree raises it as corruption.
TEST_F(IndexTreeTest, CheckerNamesEachDamage) {
  struct TCase {
    const char* name;
    std::function<void(TPage& root, TPage& left, TPage& right)> damage;
    const char* fault;
  };
  // The fault texts rest on the tree that 292 rising inserts give: page 1 with keys 1 to 146 and
  // page 2 with 147 to 292. In the last case entry 2 gets the key of entry 3, so two equal
  // neighbours already count as out of order.
  const TCase cases[] = {
      {"parent count", [](TPage& root, TPage&, TPage&) { root.SetEntryCount(1, 7); },
       "entry 1 counts 7 records, its child 146"},
      {"parent key",
       [](TPage& root, TPage&, TPage& right) { root.SetEntryKey(2, right.EntryKey(2)); },
       "entry 2 does not hold its child's first key"},
      {"sibling link", [](TPage&, TPage& left, TPage&) { left.nextPage = 0; },
       "next link 0, not 2"},
      {"key order", [](TPage&, TPage& left, TPage&) { left.SetEntryKey(2, left.EntryKey(3)); },
       "keys out of order at entry 3"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage stays in the file, so each case starts from a new one.
    Recreate();
    Use(10);
    for (uint32_t n = 1; n <= 292; ++n) active->InsertKey(Key(n).data(), int32_t(n));
    // Shows that the tree is sound beforehand, so the fault found later comes from the damage.
    ASSERT_TRUE(CheckIndexTree(*file, 1, &order).Sound());
    {
      // The inner block releases the three pins before the checker walks the tree.
      TPinnedPage root(*file, file->GetRootPage(1));
      TPinnedPage left(*file, file->GetPage(1, 1, false, false));
      TPinnedPage right(*file, file->GetPage(1, 2, false, false));
      c.damage(*root, *left, *right);
    }
    const TIndexTreeCheck check = CheckIndexTree(*file, 1, &order);
    ASSERT_FALSE(check.Sound());
    // Only the first fault is compared, and only in part, since one damage can lead to more than
    // one fault.
    EXPECT_NE(check.faults.front().find(c.fault), std::string::npos) << check.faults.front();
    try {
      VerifyIndexTree(*file, 1, &order);
      ADD_FAILURE() << "no error raised";
    } catch (const EDorvEngineError& e) {
      EXPECT_EQ(e.ErrorCode, DORV_INDEXCORRUPT);
    }
  }
}

TEST_F(IndexTreeTest, InsertBeforeTheFirstKeyUpdatesParentKeys) {
  Use(10);
  for (uint32_t n = 100; n < 400; ++n) active->InsertKey(Key(n).data(), int32_t(n));
  // Key 5 is below the other 300 keys, so it becomes the first key of the leftmost leaf. The root
  // entry over that leaf must change with it, which CheckTree verifies.
  active->InsertKey(Key(5).data(), 5);
  auto entries = CheckTree(*file, 1, order);
  ASSERT_EQ(entries.size(), 301u);
  EXPECT_EQ(entries.front().first, Key(5));
}

TEST_F(IndexTreeTest, CompressedLeafSplitsByCountThenFits) {
  Use(500, true, kCompressLeading);  // keys share nothing: 505 bytes each, 8 fit in a page
  auto key = [](int n) {
    Bytes k(500, uint8_t('a' + n));
    return k;
  };
  // Eight entries take 8 * 505 = 4040 bytes and the ninth no longer fits. The nine entries are
  // then divided by number, 5 and 4.
  for (int n = 0; n < 9; ++n) active->InsertKey(key(n).data(), n + 1);
  EXPECT_EQ(LeafSizes(), (std::vector<int>{5, 4}));
  EXPECT_EQ(CheckTree(*file, 1, order).size(), 9u);
}

struct RebalanceCase {
  const char* name;
  std::vector<int> before;
  int leaf;  // 0-based leaf to delete from
  std::vector<int> after;
};

TEST_F(IndexTreeTest, UnderfullLeavesRedistributeOrMerge) {
  // Each delete takes a leaf from 145 to 144 entries, below half. With a neighbour of 201 the sum
  // of 345 exceeds 291, so the entries are shared out as 173 and 172. With a neighbour of 146 the
  // sum of 290 fits in one page and the two merge. The left neighbour is used where there is one.
  // If a merge leaves the root with one child, that child becomes the root.
  const std::vector<RebalanceCase> cases = {
      {"left neighbour, redistributed", {201, 145}, 1, {173, 172}},
      {"first child uses the right neighbour", {145, 201}, 0, {172, 173}},
      {"merged into the left neighbour", {146, 145, 200}, 1, {290, 200}},
      {"merged into the right neighbour", {145, 146, 200}, 0, {290, 200}},
      {"merge collapses the root", {146, 145}, 1, {290}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recreate();
    Use(10);  // capacity 291, half 145
    BuildTwoLevels(c.before);
    uint32_t first = 1;
    for (int n = 0; n < c.leaf; ++n) first += uint32_t(c.before[size_t(n)]);
    // Deletes the fourth key of the chosen leaf, so its first key, which the parent repeats, is
    // not the one removed. For {201, 145} and leaf 1, first is 202 and the key is 2050.
    active->DeleteKey(Key(10 * (first + 3)).data());
    EXPECT_EQ(LeafSizes(), c.after);
    auto entries = CheckTree(*file, 1, order);
    int total = 0;
    for (int s : c.before) total += s;
    EXPECT_EQ(int(entries.size()), total - 1);
    if (c.after.size() == 1) {
      TPinnedPage root(*file, file->GetRootPage(1));
      EXPECT_EQ(root->pageType, kPageRootLeaf);
    }
  }
}

TEST_F(IndexTreeTest, DeletingTheLastEntryEmptiesTheIndex) {
  Use(4);
  active->InsertKey(Key(1).data(), 1);
  const int32_t leaf = file->RootPage(1);
  active->DeleteKey(Key(1).data());
  EXPECT_EQ(file->RootPage(1), 0);
  // The emptied root goes to the index's free list, and the next NewPage takes it from there.
  EXPECT_EQ(file->FreeListHead(1), leaf);
  EXPECT_FALSE(active->FindKey(Key(1).data()));
  TPinnedPage again(*file, file->NewPage(1));
  EXPECT_EQ(again->pageNumber, leaf);
}

TEST_F(IndexTreeTest, DeletingAMissingKeyIsCorrupt) {
  Use(4);
  active->InsertKey(Key(1).data(), 1);
  active->InsertKey(Key(2).data(), 2);
  // Key 1 stays behind, so the second delete searches a leaf that still has an entry and fails
  // because the key is missing.
  active->DeleteKey(Key(2).data());
  try {
    active->DeleteKey(Key(2).data());
    FAIL();
  } catch (const EDorvEngineError& e) {
    EXPECT_EQ(e.ErrorCode, DORV_INDEXCORRUPT);
    EXPECT_EQ(e.ErrorIndexName, "ix1");
  }
}

TEST_F(IndexTreeTest, CompressedLeavesStayUntilEmptyThenLeave) {
  Use(8, true, kCompressLeading);
  BuildTwoLevels({3, 2, 3});
  // Keys: leaf 1: 10..30, leaf 2: 40, 50, leaf 3: 60..80.
  active->DeleteKey(Key(40).data());
  EXPECT_EQ(LeafSizes(), (std::vector<int>{3, 1, 3}));
  CheckTree(*file, 1, order);
  int32_t left, middle, right;
  {
    // The page numbers are read now, because the next delete removes the middle entry from the
    // root.
    TPinnedPage root(*file, file->GetRootPage(1));
    left = root->EntryValue(1);
    middle = root->EntryValue(2);
    right = root->EntryValue(3);
  }
  active->DeleteKey(Key(50).data());
  EXPECT_EQ(LeafSizes(), (std::vector<int>{3, 3}));
  TPinnedPage l(*file, file->GetPage(1, left, false)), r(*file, file->GetPage(1, right, false));
  // Taking a leaf out of the level must join its two neighbours in both directions.
  EXPECT_EQ(l->nextPage, right);
  EXPECT_EQ(r->prevPage, left);
  EXPECT_EQ(file->FreeListHead(1), middle);
  EXPECT_EQ(CheckTree(*file, 1, order).size(), 6u);
}

TEST_F(IndexTreeTest, RootSplitBelowTheTopOfThePathIsRefused) {
  Use(10);
  for (uint32_t n = 1; n <= 291; ++n) active->InsertKey(Key(n).data(), int32_t(n));
  TPinnedPage root(*file, file->GetRootPage(1));
  // This path puts the root page at level 2 of 2. The page already holds 291 entries, so the
  // insert forces a split, and splitting a root needs its place at the top of the path to grow a
  // level above it.
  TIndexPath path;
  path.depth = 2;
  path.level = 2;
  path.page[2] = root->pageNumber;
  path.position[2] = 291;
  try {
    root->InsertEntry(path, Key(1000).data(), 1, 1000);
    FAIL();
  } catch (const EDorvEngineError& e) {
    EXPECT_EQ(e.ErrorCode, DORV_TABLEFULL);
  }
}

TEST_F(IndexTreeTest, ReplaceKeyMovesTheEntry) {
  Use(10);
  for (uint32_t n = 1; n <= 500; ++n) active->InsertKey(Key(n).data(), int32_t(n));
  active->ReplaceKey(Key(3).data(), Key(1000).data(), 77);
  EXPECT_FALSE(active->FindKey(Key(3).data()));
  ASSERT_TRUE(active->FindKey(Key(1000).data()));
  EXPECT_EQ(active->CurrentValue(), 77);
  // The index still has 500 entries, and the other 499 all sort before 1000.
  EXPECT_EQ(active->CountLeft(Key(1000).data()), 499);
  // Key 3 is gone, so there is no entry left to replace.
  EXPECT_THROW(active->ReplaceKey(Key(3).data(), Key(4).data(), 1), EDorvEngineError);
}

TEST_F(IndexTreeTest, KeyExistsOnlyChecksUniqueIndexes) {
  Use(9, false);
  Bytes key = Key(5);
  EncodeInt32Key(1, key.data() + 5);
  active->InsertKey(key.data(), 1);
  EXPECT_TRUE(active->FindKey(key.data()));
  EXPECT_FALSE(active->KeyExists(key.data()));  // the identity suffix keeps such keys unique
  // Same file and same entry, only the order now says unique, so the lookup is really made.
  TKeyOrder unique = ByteOrder(1, 9, true);
  active->Select(unique);
  EXPECT_TRUE(active->KeyExists(key.data()));
}

TEST_F(IndexTreeTest, EmptyIndexFreesEveryPage) {
  Use(10);
  for (uint32_t n = 1; n <= 2000; ++n) active->InsertKey(Key(n).data(), int32_t(n));
  const int32_t pages = file->PagesInUse();
  // Without exclusive access EmptyIndex has to refuse. The calls after it show that the refusal
  // did no harm.
  active->exclusive = false;
  try {
    active->EmptyIndex(1, false);
    FAIL();
  } catch (const EDorvEngineError& e) {
    EXPECT_EQ(e.ErrorCode, DORV_NEEDEXCLACCESS);
  }
  active->exclusive = true;
  active->EmptyIndex(1, false);
  EXPECT_EQ(file->RootPage(1), 0);
  // Every page is on the free list: new pages come from it, not from the end of the file.
  for (int32_t n = 0; n < pages; ++n) TPinnedPage(*file, file->NewPage(1));
  EXPECT_EQ(file->PagesInUse(), pages);
  EXPECT_EQ(file->FreeListHead(1), 0);
  // With true the index definition goes as well, not just its pages.
  active->EmptyIndex(1, true);
  EXPECT_EQ(file->IndexCount(), 0);
}

TEST_F(IndexTreeTest, IndexNamesAreFoundIgnoringCase) {
  Use(10);
  // Surrounding blanks and letter case are ignored, an empty name gives 0, and an unknown name is
  // an error that carries the name as it was passed.
  EXPECT_EQ(FindIndexNumber(*file, " IX1 "), 1);
  EXPECT_EQ(FindIndexNumber(*file, ""), 0);
  try {
    FindIndexNumber(*file, "nope");
    FAIL();
  } catch (const EDorvEngineError& e) {
    EXPECT_EQ(e.ErrorCode, DORV_INVALIDINDEXNAME);
    EXPECT_EQ(e.ErrorIndexName, "nope");
  }
}

TEST_F(IndexTreeTest, SelectIndexLoadsTheDescriptorOrRecordOrder) {
  Use(10);
  TActiveIndex other(*file);
  // No order is handed over here, so key length and name must come from the descriptor that
  // DefineIndex wrote.
  other.SelectIndex(1, nullptr, {});
  EXPECT_FALSE(other.RecordOrder());
  EXPECT_EQ(other.Order().keyLength, 10);
  EXPECT_EQ(other.Order().name, "ix1");
  other.SelectIndex(kNoIndex, nullptr, {});
  EXPECT_TRUE(other.RecordOrder());
  // With this set on the file, selecting the primary index gives record order as well.
  file->SetNoReuse(true);
  other.SelectIndex(kPrimaryIndex, nullptr, {});
  EXPECT_TRUE(other.RecordOrder());
  other.SelectIndex(kTextIndex, nullptr, {});
  EXPECT_EQ(other.Order().keyLength, kTextKeyLength);
}

TEST_F(IndexTreeTest, LeafScansSetBitsUpToALimit) {
  Use(10);
  for (uint32_t n = 1; n <= 20; ++n) active->InsertKey(Key(n).data(), int32_t(n * 2));
  TPinnedPage leaf(*file, file->GetRootPage(1));
  TRecordsBitmap bitmap;
  bitmap.SetSize(100);
  bool reached = false;
  // Starts at position 3, slot 6, and takes the keys 3 to 6, which sets bits 6, 8, 10 and 12. Key
  // 7 lies past the limit, so reached is true.
  EXPECT_EQ(leaf->SetBitsUpTo(3, order, Key(6).data(), 10, bitmap, reached), 4);
  EXPECT_TRUE(reached);
  EXPECT_TRUE(bitmap.GetBit(6));
  EXPECT_TRUE(bitmap.GetBit(12));
  EXPECT_FALSE(bitmap.GetBit(14));
  EXPECT_FALSE(bitmap.GetBit(4));
}

struct RandomCase {
  const char* name;
  int keyLength;
  bool unique;
  uint8_t compression;
  // Number values are drawn below this. A small range makes values repeat, which only the
  // non-unique layout can store more than once.
  uint32_t valueRange;
  int minDepth;
};

class RandomTreeTest : public IndexTreeTest, public ::testing::WithParamInterface<RandomCase> {};

// Random inserts and deletes against std::map, with a tiny cache so pages travel to the file and
// back, and a reopen half-way. Checks the shape, the entries, the counts and counting searches.
TEST_P(RandomTreeTest, MatchesAnOrderedMap) {
  const RandomCase& c = GetParam();
  host.bufferBytes = 8192;  // one page per index before it grows
  Use(c.keyLength, c.unique, c.compression);
  std::mt19937 rng(1234);
  std::map<Bytes, int32_t> model;
  int32_t identity = 0;
  auto makeKey = [&](uint32_t v) {
    Bytes key = NumberKey(v, c.keyLength);
    // The identity rises with every key made, so no two non-unique keys are equal even when their
    // values are.
    if (!c.unique) EncodeInt32Key(++identity, key.data() + c.keyLength - 4);
    return key;
  };
  // A failed ASSERT leaves only the lambda, so the callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // end the test as well.
  auto verify = [&] {
    ASSERT_NO_FATAL_FAILURE(CheckPagesAccounted(*file, 1, order));
    auto entries = CheckTree(*file, 1, order);
    ASSERT_EQ(entries.size(), model.size());
    size_t n = 0;
    for (const auto& [key, slot] : model) {
      ASSERT_EQ(entries[n].first, key) << n;
      ASSERT_EQ(entries[n].second, slot) << n;
      ++n;
    }
    for (int probe = 0; probe < 20; ++probe) {
      // In the non-unique layout the probe has a zero identity and sorts before all stored keys of
      // its value. CountLeft must then equal the number of map keys below it.
      Bytes key = NumberKey(rng() % c.valueRange, c.keyLength);
      int64_t expected = std::distance(model.begin(), model.lower_bound(key));
      ASSERT_EQ(active->CountLeft(key.data()), expected);
      if (!model.empty()) {
        // Ordinals count from 1, so ordinal 1 is the first key in the map.
        int64_t ordinal = 1 + int64_t(rng() % model.size());
        ASSERT_TRUE(active->SeekOrdinal(ordinal));
        ASSERT_EQ(active->CurrentValue(), std::next(model.begin(), long(ordinal - 1))->second);
      }
    }
  };
  int maxDepth = 0;
  for (int step = 0; step < 6000; ++step) {
    // Up to step 3500 about three steps in four insert, and afterwards one in three, so the tree
    // first grows and then shrinks through merges.
    const bool grow = step < 3500 ? rng() % 4 != 0 : rng() % 3 == 0;
    if (grow || model.empty()) {
      Bytes key = makeKey(rng() % c.valueRange);
      if (model.count(key)) {
        ASSERT_TRUE(active->FindKey(key.data()));
        continue;
      }
      ASSERT_FALSE(active->FindKey(key.data()));
      int32_t slot = int32_t(rng() % 100000) + 1;
      active->InsertKey(key.data(), slot);
      maxDepth = std::max(maxDepth, active->Path().depth);
      model[key] = slot;
    } else {
      auto it = std::next(model.begin(), long(rng() % model.size()));
      // The key pointer refers to bytes owned by the map node, so the node may be erased only
      // after the delete.
      active->DeleteKey(it->first.data());
      model.erase(it);
    }
    if (step % 750 == 0) {
      ASSERT_NO_FATAL_FAILURE(verify());
    }
    if (step == 3000) {
      // Reopen replaces the file object, so the active index is rebuilt before the next step uses
      // it. The order holds no link to the file and is selected again.
      Reopen();
      active = std::make_unique<TActiveIndex>(*file);
      active->Select(order);
    }
  }
  ASSERT_NO_FATAL_FAILURE(verify());
  EXPECT_GE(maxDepth, c.minDepth);
  // Emptying from the front keeps removing the first key of the leftmost leaf, so parent keys must
  // follow until the last page goes.
  while (!model.empty()) {
    active->DeleteKey(model.begin()->first.data());
    model.erase(model.begin());
  }
  EXPECT_EQ(file->RootPage(1), 0);
  // The tree is empty by now, so every page in use has to be on the free list.
  ASSERT_NO_FATAL_FAILURE(CheckPagesAccounted(*file, 1, order));
}

// In "plain" a leaf holds 39 entries of 104 bytes and an interior page 37 of 108, so two levels
// reach at most 1443 entries. The growing phase leaves about 1750, which forces a third level.
INSTANTIATE_TEST_SUITE_P(
    Layouts, RandomTreeTest,
    ::testing::Values(RandomCase{"plain", 100, true, kCompressNone, 1000000, 3},
                      RandomCase{"short", 6, true, kCompressNone, 20000, 2},
                      RandomCase{"leading", 100, true, kCompressLeading, 1000000, 2},
                      RandomCase{"trailing", 100, true, kCompressTrailing, 1000000, 2},
                      RandomCase{"nonunique_both", 120, false, kCompressBoth, 300, 2}),
    [](const ::testing::TestParamInfo<RandomCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dorv::testing
