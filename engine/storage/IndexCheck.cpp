/*
 * Walks an index's tree depth first from the root, and separately its free list from the head,
 * turning each broken rule into a line of text instead of stopping at the first. Each call on a
 * page answers its entry count and first key to the caller, which compares them with what the
 * parent entry stores. Sibling links can only be judged once the whole tree is walked, so they are
 * gathered per level on the way down and compared at the end. The free list check takes the set of
 * pages the tree walk reached, so the tree must be walked first. A page that cannot be read still
 * raises out of the walk.
 */
#include "engine/storage/IndexCheck.h"

#include <map>

#include "engine/base/EngineError.h"

namespace dorv {

namespace {

constexpr size_t kMaxFaults = 32;

class TTreeWalker {
 public:
  TTreeWalker(TIndexFile& file, int i, const TKeyComparer* order, TIndexTreeCheck& result,
              bool collect)
      : file_(file),
        i_(i),
        k_(file.KeyLength(i)),
        order_(order),
        result_(result),
        collect_(collect) {}

  void Run() {
    const int32_t root = file_.RootPage(i_);
    if (root == 0) return;
    std::vector<uint8_t> first;
    Walk(root, 1, true, first);
    for (auto& [depth, pages] : levels_) {
      const auto& l = links_[depth];
      // Walk visits children left to right, so a level's pages stand in key order, with their
      // links at the same positions. For pages 4, 9, 7, page 9 must link back to 4 and on to 7,
      // and the outer two must end in 0.
      for (size_t n = 0; n < pages.size(); ++n) {
        const int32_t prev = n == 0 ? 0 : pages[n - 1];
        const int32_t next = n + 1 == pages.size() ? 0 : pages[n + 1];
        if (l[n].first != prev)
          Fault("page " + std::to_string(pages[n]) + ": prev link " + std::to_string(l[n].first) +
                ", not " + std::to_string(prev));
        if (l[n].second != next)
          Fault("page " + std::to_string(pages[n]) + ": next link " + std::to_string(l[n].second) +
                ", not " + std::to_string(next));
      }
    }
  }

 private:
  void Fault(std::string text) {
    if (result_.faults.size() < kMaxFaults) result_.faults.push_back(std::move(text));
  }

  // The subtree's entry count; `first` receives its first key.
  int64_t Walk(int32_t p, int depth, bool root, std::vector<uint8_t>& first) {
    const std::string at = "page " + std::to_string(p);
    // A temporary index numbers its pages in a file of its own.
    if (p < 1 || (!file_.IsTemporary(i_) && p > file_.PagesInUse())) {
      // Checked before GetPage, which takes the next unused page number as a request for a new
      // page. The returned 0 and the empty `first` make the parent entry report a mismatch as
      // well.
      Fault(at + ": out of range");
      return 0;
    }
    // Recorded before the children are visited, so a link back to an ancestor ends here instead of
    // recursing.
    if (!result_.pages.insert(p).second) {
      Fault(at + ": reached twice");
      return 0;
    }
    if (depth > kMaxIndexDepth) {
      Fault(at + ": deeper than " + std::to_string(kMaxIndexDepth) + " levels");
      return 0;
    }
    TPinnedPage page(file_, file_.GetPage(i_, p, false, false));
    levels_[depth].push_back(p);
    links_[depth].push_back({page->prevPage, page->nextPage});
    if (root) {
      if (page->pageType != kPageRootInterior && page->pageType != kPageRootLeaf)
        Fault(at + ": root of a wrong type");
    } else {
      if (page->pageType != kPageInterior && page->pageType != kPageLeaf)
        Fault(at + ": wrong type below the root");
      // The same threshold as DeleteAt: with a capacity of 101, 50 entries pass and 49 do not.
      if (!page->IsCompressedLeaf() && page->entryCount < page->Capacity() / 2)
        Fault(at + ": underfull");
    }
    if (page->entryCount <= 0) Fault(at + ": empty");
    if (page->IsOverfull()) Fault(at + ": overfull");
    if (order_) {
      for (int n = 2; n <= page->entryCount; ++n)
        if (order_->CompareKeys(page->EntryKey(n - 1), page->EntryKey(n), k_) >= 0)
          Fault(at + ": keys out of order at entry " + std::to_string(n));
    }
    if (page->entryCount > 0) first.assign(page->EntryKey(1), page->EntryKey(1) + k_);
    if (page->IsLeaf()) {
      // The leftmost leaf, reached first, sets the depth that the others must match.
      if (leafDepth_ < 0) leafDepth_ = depth;
      if (leafDepth_ != depth)
        Fault(at + ": leaf at depth " + std::to_string(depth) + ", not " +
              std::to_string(leafDepth_));
      if (collect_) {
        for (int n = 1; n <= page->entryCount; ++n)
          result_.entries.push_back(
              {std::vector<uint8_t>(page->EntryKey(n), page->EntryKey(n) + k_),
               page->EntryValue(n)});
      }
      return page->entryCount;
    }
    int64_t total = 0;
    for (int n = 1; n <= page->entryCount; ++n) {
      std::vector<uint8_t> childFirst;
      const int64_t below = Walk(page->EntryValue(n), depth + 1, false, childFirst);
      if (std::vector<uint8_t>(page->EntryKey(n), page->EntryKey(n) + k_) != childFirst)
        Fault(at + ": entry " + std::to_string(n) + " does not hold its child's first key");
      if (page->HasRecordCounts() && page->EntryCount(n) != below)
        Fault(at + ": entry " + std::to_string(n) + " counts " +
              std::to_string(page->EntryCount(n)) + " records, its child " + std::to_string(below));
      // Adds the records actually found below, not the stored count, so one wrong count is not
      // reported again at each level above.
      total += below;
    }
    return total;
  }

  TIndexFile& file_;
  const int i_;
  const int k_;
  const TKeyComparer* order_;
  TIndexTreeCheck& result_;
  const bool collect_;
  std::map<int, std::vector<int32_t>> levels_;  // pages per level in key order
  // Each page's (prev, next), filled in step with levels_.
  std::map<int, std::vector<std::pair<int32_t, int32_t>>> links_;
  int leafDepth_ = -1;
};

}  // namespace

TIndexTreeCheck CheckIndexTree(TIndexFile& file, int i, const TKeyComparer* order,
                               bool collectEntries) {
  TIndexTreeCheck result;
  TTreeWalker(file, i, order, result, collectEntries).Run();
  return result;
}

std::set<int32_t> CheckIndexFreeList(TIndexFile& file, int i, const std::set<int32_t>& treePages,
                                     std::vector<std::string>& faults) {
  std::set<int32_t> free;
  for (int32_t p = file.FreeListHead(i); p != 0;) {
    const std::string at = "free page " + std::to_string(p);
    if (p < 1 || (!file.IsTemporary(i) && p > file.PagesInUse())) {
      faults.push_back(at + ": out of range");
      break;
    }
    // Stops here, since following a repeated page would never end; a page that is also in the tree
    // is only noted and the walk goes on.
    if (!free.insert(p).second) {
      faults.push_back(at + ": the free list loops");
      break;
    }
    if (treePages.count(p)) faults.push_back(at + ": also in the tree");
    TPinnedPage page(file, file.GetPage(i, p, false, false));
    if (page->entryCount != 0) faults.push_back(at + ": holds entries");
    p = page->nextPage;
  }
  return free;
}

void VerifyIndexTree(TIndexFile& file, int i, const TKeyComparer* order) {
  // The fault texts are dropped: the error names only the table.
  if (!CheckIndexTree(file, i, order).Sound())
    RaiseEngineError(DORV_INDEXCORRUPT, {.table = file.TableName()});
}

}  // namespace dorv
