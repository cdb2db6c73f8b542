/*
 * Finds, counts and scans entries of one index tree without remembering a path: a position is just
 * a page number and an entry, and each call pins the pages it needs anew. Searches descend from
 * the root to a leaf, where SearchInsert gives the last entry not above the key; the positioning
 * calls then correct that with Next or Prior over the leaf links. Counts and ordinals use the
 * record counts of interior entries and fall back to walking the leaves when the root has none.
 * Pages are fetched through Page and leaf links checked by CheckStep, so a damaged link raises
 * instead of looping.
 */
#include "engine/cursor/IndexWalker.h"

#include <cstring>

#include "engine/base/EngineError.h"

namespace dorv {

TPage* TIndexWalker::Page(int32_t p) {
  // Asking for the next page number would allocate a page: never do that while reading.
  if (p <= 0 || (!file_.IsTemporary(order_.indexNumber) && p >= file_.NextPageNumber()))
    RaiseEngineError(DORV_INDEXCORRUPT, {.table = file_.TableName(), .index = order_.name});
  TPage* page = file_.GetPage(order_.indexNumber, p, false, true);
  if (!page) throw TPageChanged{};
  // Only an emptied root leaf may have no entries.
  if (page->pageType == kPageRaw || (page->entryCount == 0 && !page->IsLeaf())) {
    // No TPinnedPage owns the page yet, so it has to be unpinned by hand before the raise leaves
    // the function.
    file_.UnpinPage(page);
    RaiseEngineError(DORV_INDEXCORRUPT, {.table = file_.TableName(), .index = order_.name});
  }
  return page;
}

// The result may have entry 0, when the key sorts before everything in its leaf. Valid() looks
// only at the page number, so callers must correct the entry before reading it. An index without
// entries gives an invalid position and leaves both out parameters unset.
TLeafPos TIndexWalker::DescendTo(const uint8_t* key, TPageSearch& leafSearch, int& entryCount) {
  int32_t p = file_.RootPage(order_.indexNumber);
  if (!p) return {};
  for (int depth = 1;; ++depth) {
    // A child link that leads back up the tree would descend for ever; the depth limit ends it.
    if (depth > kMaxIndexDepth)
      RaiseEngineError(DORV_INDEXCORRUPT, {.table = file_.TableName(), .index = order_.name});
    TPinnedPage page(file_, Page(p));
    if (page->IsLeaf()) {
      if (page->entryCount == 0) return {};
      leafSearch = page->SearchInsert(order_, key, order_.keyLength);
      entryCount = page->entryCount;
      return {p, leafSearch.position};
    }
    TPageSearch s = page->SearchChild(order_, key, order_.keyLength);
    p = page->EntryValue(s.position);
  }
}

TLeafPos TIndexWalker::Leftmost() {
  int32_t p = file_.RootPage(order_.indexNumber);
  if (!p) return {};
  for (int depth = 1;; ++depth) {
    if (depth > kMaxIndexDepth)
      RaiseEngineError(DORV_INDEXCORRUPT, {.table = file_.TableName(), .index = order_.name});
    TPinnedPage page(file_, Page(p));
    if (page->IsLeaf()) return page->entryCount ? TLeafPos{p, 1} : TLeafPos{};
    p = page->EntryValue(1);
  }
}

TLeafPos TIndexWalker::Rightmost() {
  int32_t p = file_.RootPage(order_.indexNumber);
  if (!p) return {};
  for (int depth = 1;; ++depth) {
    if (depth > kMaxIndexDepth)
      RaiseEngineError(DORV_INDEXCORRUPT, {.table = file_.TableName(), .index = order_.name});
    TPinnedPage page(file_, Page(p));
    if (page->IsLeaf()) return page->entryCount ? TLeafPos{p, page->entryCount} : TLeafPos{};
    p = page->EntryValue(page->entryCount);
  }
}

TLeafPos TIndexWalker::FirstNotBelow(const uint8_t* key) {
  TPageSearch s;
  int count = 0;
  TLeafPos pos = DescendTo(key, s, count);
  if (!pos.Valid()) return {};
  // With leaf keys 10, 20, 30, the key 20 is found at entry 2. The key 25 also stops at 2 and
  // steps on to 30, the key 5 stops at 0 and takes entry 1, and the key 35 stops at 3, so the
  // answer is the first entry of the next leaf or nothing.
  if (!s.found) {
    // The search gives the last entry below the key; the one after it is the answer.
    pos.entry = s.position;
    if (pos.entry == 0) {
      pos.entry = 1;
      return pos;
    }
    if (!Next(pos)) return {};
  }
  return pos;
}

TLeafPos TIndexWalker::LastNotAbove(const uint8_t* key) {
  TPageSearch s;
  int count = 0;
  TLeafPos pos = DescendTo(key, s, count);
  if (!pos.Valid()) return {};
  // Entry 0 means that the whole leaf lies above the key. Parking on entry 1 lets Prior cross to
  // the last entry of the previous leaf, or report that there is none.
  if (s.position == 0) {
    pos.entry = 1;
    if (!Prior(pos)) return {};
  }
  return pos;
}

TLeafPos TIndexWalker::FirstAbove(const uint8_t* key) {
  TLeafPos pos = FirstNotBelow(key);
  if (!pos.Valid()) return {};
  uint8_t found[kMaxKeyLength];
  int32_t value;
  Read(pos, found, value);
  // One step is enough because index keys are distinct: BuildKey ends the keys of a non-unique
  // index with the record's identity.
  if (order_.CompareKeys(found, key, order_.keyLength) == 0 && !Next(pos)) return {};
  return pos;
}

TLeafPos TIndexWalker::LastBelow(const uint8_t* key) {
  TLeafPos pos = FirstNotBelow(key);
  if (!pos.Valid()) return Rightmost();
  if (!Prior(pos)) return {};
  return pos;
}

void TIndexWalker::RaiseCorrupt() const {
  RaiseEngineError(DORV_INDEXCORRUPT, {.table = file_.TableName(), .index = order_.name});
}

// Keys rise along a level, so a link that leads to a leaf whose keys do not continue the order
// leads back into the chain (or elsewhere): following it would visit entries again, for ever when
// a page links to itself. One comparison per page step finds every such loop without remembering
// the pages met.
void TIndexWalker::CheckStep(const TPage& from, const TPage& to, bool forward) const {
  if (to.pageNumber == from.pageNumber || !from.IsLeaf() || !to.IsLeaf() || from.entryCount == 0 ||
      to.entryCount == 0)
    RaiseCorrupt();
  const int k = order_.keyLength;
  const int c = forward ? order_.CompareKeys(from.EntryKey(from.entryCount), to.EntryKey(1), k)
                        : order_.CompareKeys(to.EntryKey(to.entryCount), from.EntryKey(1), k);
  // Equal neighbours pass. For leaves 10..30 and 40..60 where the second links back to the first,
  // the forward step compares 60 with 10 and raises.
  if (c > 0) RaiseCorrupt();
}

int32_t TIndexWalker::NextLeaf(const TPage& page) {
  if (!page.nextPage) return 0;
  TPinnedPage next(file_, Page(page.nextPage));
  CheckStep(page, *next, true);
  return page.nextPage;
}

bool TIndexWalker::Next(TLeafPos& pos) {
  TPinnedPage page(file_, Page(pos.page));
  if (pos.entry < page->entryCount) {
    ++pos.entry;
    return true;
  }
  const int32_t next = NextLeaf(*page);
  if (!next) return false;
  pos = {next, 1};
  return true;
}

bool TIndexWalker::Prior(TLeafPos& pos) {
  if (pos.entry > 1) {
    --pos.entry;
    return true;
  }
  TPinnedPage page(file_, Page(pos.page));
  const int32_t prev = page->prevPage;
  if (!prev) return false;
  TPinnedPage before(file_, Page(prev));
  CheckStep(*page, *before, false);
  pos = {prev, before->entryCount};
  return true;
}

void TIndexWalker::Read(const TLeafPos& pos, uint8_t* key, int32_t& value) {
  TPinnedPage page(file_, Page(pos.page));
  if (!page->IsLeaf() || pos.entry < 1 || pos.entry > page->entryCount)
    RaiseEngineError(DORV_INDEXCORRUPT, {.table = file_.TableName(), .index = order_.name});
  std::memcpy(key, page->EntryKey(pos.entry), size_t(order_.keyLength));
  value = page->EntryValue(pos.entry);
}

int TIndexWalker::StepOnPage(TLeafPos& pos, const uint8_t* expected, uint8_t* key, int32_t& value) {
  // Page would raise for a number past the end of the file, but a remembered position may merely
  // be out of date, so the number is tested first.
  if (!pos.Valid() || (!file_.IsTemporary(order_.indexNumber) && pos.page >= file_.NextPageNumber())) return -1;
  TPinnedPage page(file_, Page(pos.page));
  const size_t length = size_t(order_.keyLength);
  // Compared byte by byte and not by the collation: a key that merely sorts equal is a different
  // entry.
  if (!page->IsLeaf() || pos.entry < 1 || pos.entry > page->entryCount ||
      std::memcmp(page->EntryKey(pos.entry), expected, length) != 0)
    return -1;
  if (pos.entry >= page->entryCount) return 0;
  ++pos.entry;
  std::memcpy(key, page->EntryKey(pos.entry), length);
  value = page->EntryValue(pos.entry);
  return 1;
}

bool TIndexWalker::Holds(const TLeafPos& pos, const uint8_t* key) {
  if (!pos.Valid() || (!file_.IsTemporary(order_.indexNumber) && pos.page >= file_.NextPageNumber())) return false;
  TPinnedPage page(file_, Page(pos.page));
  return page->IsLeaf() && pos.entry >= 1 && pos.entry <= page->entryCount &&
         std::memcmp(page->EntryKey(pos.entry), key, size_t(order_.keyLength)) == 0;
}

void TIndexWalker::LeafValues(const TLeafPos& pos, std::vector<int32_t>& values) {
  values.clear();
  if (!pos.Valid() || (!file_.IsTemporary(order_.indexNumber) && pos.page >= file_.NextPageNumber())) return;
  TPinnedPage page(file_, Page(pos.page));
  if (!page->IsLeaf()) return;
  values.resize(page->entryCount);
  for (int n = 1; n <= page->entryCount; ++n) values[size_t(n - 1)] = page->EntryValue(n);
}

bool TIndexWalker::KeepsCounts() {
  int32_t root = file_.RootPage(order_.indexNumber);
  if (!root) return true;
  TPinnedPage page(file_, Page(root));
  // The root speaks for the whole tree. A leaf root needs no stored counts, since its entry count
  // is the number of records.
  return page->IsLeaf() || page->HasRecordCounts();
}

int64_t TIndexWalker::Total() {
  int32_t root = file_.RootPage(order_.indexNumber);
  if (!root) return 0;
  if (KeepsCounts()) {
    TPinnedPage page(file_, Page(root));
    return page->TotalCount();
  }
  int64_t n = 0;
  Scan(Leftmost(), [&](const uint8_t*, int32_t) { return ++n, true; });
  return n;
}

int64_t TIndexWalker::CountBelow(const uint8_t* key) {
  int32_t p = file_.RootPage(order_.indexNumber);
  if (!p) return 0;
  if (!KeepsCounts()) {
    int64_t n = 0;
    Scan(Leftmost(), [&](const uint8_t* k, int32_t) {
      if (order_.CompareKeys(k, key, order_.keyLength) >= 0) return false;
      return ++n, true;
    });
    return n;
  }
  int64_t left = 0;
  for (int depth = 1;; ++depth) {
    if (depth > kMaxIndexDepth)
      RaiseEngineError(DORV_INDEXCORRUPT, {.table = file_.TableName(), .index = order_.name});
    TPinnedPage page(file_, Page(p));
    if (page->IsLeaf()) {
      if (page->entryCount == 0) return left;
      TPageSearch s = page->SearchInsert(order_, key, order_.keyLength);
      // Example: 100 entries lie left of the child taken. A key found at leaf entry 7 has 106
      // below it; an absent key, with entry 7 the last one below, has 107.
      return left + (s.found ? s.position - 1 : s.position);
    }
    TPageSearch s = page->SearchChildCounting(order_, key, order_.keyLength);
    left += s.countLeft;
    p = page->EntryValue(s.position);
  }
}

int64_t TIndexWalker::CountNotAbove(const uint8_t* key) {
  TLeafPos pos = FirstNotBelow(key);
  int64_t below = CountBelow(key);
  if (!pos.Valid()) return below;
  uint8_t found[kMaxKeyLength];
  int32_t value;
  Read(pos, found, value);
  return below + (order_.CompareKeys(found, key, order_.keyLength) == 0 ? 1 : 0);
}

TLeafPos TIndexWalker::AtOrdinal(int64_t n) {
  int32_t p = file_.RootPage(order_.indexNumber);
  if (n < 1 || !p) return {};
  if (!KeepsCounts()) {
    TLeafPos pos = Leftmost();
    for (int64_t k = 1; k < n; ++k)
      if (!Next(pos)) return {};
    return pos;
  }
  for (int depth = 1;; ++depth) {
    if (depth > kMaxIndexDepth)
      RaiseEngineError(DORV_INDEXCORRUPT, {.table = file_.TableName(), .index = order_.name});
    TPinnedPage page(file_, Page(p));
    if (page->IsLeaf()) {
      if (n > page->entryCount) return {};
      return {p, int(n)};
    }
    // Example: children with 5, 4 and 6 entries and n = 7. The first takes off 5, and the
    // remaining 2 is an entry of the second. With n = 16 the last child is reached with 7 left,
    // more than its 6, so there is no such entry.
    int pos = 1;
    while (pos < page->entryCount && n > page->EntryCount(pos)) n -= page->EntryCount(pos++);
    if (n > page->EntryCount(pos)) return {};
    p = page->EntryValue(pos);
  }
}

// The key handed to visit lies in a page pinned only for this leaf, so a visitor that wants to
// keep it must copy it. The entry of the start position applies to the first leaf; later leaves
// start at 1.
void TIndexWalker::Scan(TLeafPos from, const std::function<bool(const uint8_t*, int32_t)>& visit) {
  if (!from.Valid()) return;
  int32_t p = from.page;
  int entry = from.entry;
  while (p) {
    TPinnedPage page(file_, Page(p));
    if (!page->IsLeaf()) RaiseCorrupt();
    for (int n = entry; n <= page->entryCount; ++n)
      if (!visit(page->EntryKey(n), page->EntryValue(n))) return;
    p = NextLeaf(*page);
    entry = 1;
  }
}

// No lower bound is tested: the start position sets it. Bits set before a TPageChanged leaves this
// method stay set, as the bitmap is not cleared here.
void TIndexWalker::SetBitsUpTo(TLeafPos from, const uint8_t* limit, bool inclusive, TRecordsBitmap& bitmap) {
  if (!from.Valid()) return;
  const int k = order_.keyLength;
  const auto within = [&](const uint8_t* key) {
    const int c = order_.CompareKeys(key, limit, k);
    return inclusive ? c <= 0 : c < 0;
  };
  int32_t p = from.page;
  int entry = from.entry;
  while (p) {
    TPinnedPage page(file_, Page(p));
    if (!page->IsLeaf()) RaiseCorrupt();
    const int last = page->entryCount;
    if (entry <= last) {
      // Example with an inclusive limit of 50: a leaf 10..40 is taken whole after one comparison.
      // A leaf 45, 50, 55 fails on its last key, so its keys are compared singly, 45 and 50 are
      // set and the walk ends.
      if (!within(page->EntryKey(last))) {
        for (int n = entry; n <= last && within(page->EntryKey(n)); ++n) bitmap.SetBit(page->EntryValue(n));
        return;
      }
      for (int n = entry; n <= last; ++n) bitmap.SetBit(page->EntryValue(n));
    }
    p = NextLeaf(*page);
    entry = 1;
  }
}

}  // namespace dorv
