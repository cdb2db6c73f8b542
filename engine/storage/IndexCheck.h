#pragma once
// The integrity checks of an index file's B+-trees, as docs/index-format.md states the rules:
// page types (one root, interior above leaves), every non-root page at least half full (except
// compressed leaves), no page overfull or empty, keys ascending within a page, each parent entry
// holding its child's first key and (where the index keeps them) its child's record count,
// every leaf at the same depth, and the prev/next links of each level running left to right
// through exactly the pages of that level. The tests, `dorvdb verify` and, in builds with
// DORV_CHECK_INVARIANTS, the index file itself after each change of a tree's shape use them.
// The checks read pages through the file's cache; the caller holds the table as for a read.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/IndexFile.h"

namespace dorv {

struct TIndexTreeCheck {
  std::vector<std::string> faults;  // empty when the tree keeps every rule; at most 32 kept
  std::set<int32_t> pages;          // the pages reached from the root
  // The leaf entries in order (key, value), when asked for.
  std::vector<std::pair<std::vector<uint8_t>, int32_t>> entries;
  bool Sound() const { return faults.empty(); }
};

// Walks index i's tree. Without an `order` the key order is not checked. Loops and pages
// reached twice are faults and are not walked again.
TIndexTreeCheck CheckIndexTree(TIndexFile& file, int i, const TKeyComparer* order,
                               bool collectEntries = false);

// Walks index i's free list: every page in range, reached once, empty and outside `treePages`.
// Answers the free pages.
std::set<int32_t> CheckIndexFreeList(TIndexFile& file, int i, const std::set<int32_t>& treePages,
                                     std::vector<std::string>& faults);

// Raises DORV_INDEXCORRUPT for the table when index i's tree breaks a rule.
void VerifyIndexTree(TIndexFile& file, int i, const TKeyComparer* order);

}  // namespace dorv
