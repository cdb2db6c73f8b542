// TIndexFile's batches of key changes: sorted changes applied leaf by leaf with the same page
// operations as one change at a time, and the write-behind of the word index that feeds them.
#include <algorithm>
#include <cstring>

#include "engine/base/EngineError.h"
#include "engine/storage/IndexFile.h"

namespace dorv {

namespace {

// Changes that wait before they go into the tree as one batch: about 25 MB of keys and changes.
constexpr size_t kMaxDeferredChanges = size_t(1) << 18;

// The first entry from `from` on whose key is not below `key` (the entries before `from` are
// below it), and whether that entry equals the key. Gallops from `from`, since the next key of a
// sorted batch is usually close.
struct TBound {
  int position;
  bool equal;
};
TBound LowerBound(const TPage& page, const TKeyComparer& order, const uint8_t* key, int length, int from) {
  const int count = page.entryCount;
  int lo = std::max(from, 1), hi = lo, step = 1;
  int hiOrder = 1;  // the comparison of entry hi with the key, when hi was probed
  bool probed = false;
  while (hi <= count) {
    const int c = order.CompareKeys(page.EntryKey(hi), key, length);
    if (c >= 0) {
      hiOrder = c;
      probed = true;
      break;
    }
    lo = hi + 1;
    hi += step;
    step *= 2;
  }
  if (hi > count) {
    hi = count + 1;
    probed = false;
  }
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    const int c = order.CompareKeys(page.EntryKey(mid), key, length);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
      hiOrder = c;
      probed = true;
    }
  }
  if (lo > count) return {lo, false};
  if (!probed) hiOrder = order.CompareKeys(page.EntryKey(lo), key, length);
  return {lo, hiOrder == 0};
}

}  // namespace

// The path of the leaf a batch works on, and the smallest key of the interior pages above it
// that lies beyond the leaf: a key below it, and not below the key that led to the leaf,
// descends to the same leaf. Keys come in ascending order; a change that raises the leaf's
// first key or changes the tree's shape makes the next change descend again.
struct TIndexFile::TBatchPath {
  TIndexPath path;
  bool placed = false;   // the path ends at a leaf
  bool bounded = false;  // `bound` holds a key (otherwise the leaf is the last one)
  std::array<uint8_t, kMaxKeyLength> bound{};
};

int64_t TIndexFile::ApplyKeyChanges(int i, const TKeyComparer& order, const std::vector<TKeyChange>& changes) {
  const int length = KeyLength(i);
  TBatchPath at;
  at.path.comparer = &order;
  int64_t missing = 0;

  // The descent of InsertKey and DeleteKey, keeping the path and the leaf's upper bound.
  auto descend = [&](const uint8_t* key) {
    at.path.Reset();
    at.placed = at.bounded = false;
    int32_t p = DescInt(i, index_desc::kRootPage);
    while (p) {
      if (at.path.depth >= kMaxIndexDepth) RaiseCorrupt();
      TPinnedPage page(*this, GetPage(i, p, false, false));
      TIndexPath& path = at.path;
      path.page[++path.depth] = p;
      path.level = path.depth;
      if (page->IsLeaf()) {
        path.position[path.depth] = 0;
        at.placed = true;
        return;
      }
      if (page->pageType == kPageRaw) RaiseCorrupt();
      const TPageSearch s = page->SearchChild(order, key, length);
      path.position[path.depth] = s.position;
      // The deepest interior level with an entry after the one followed gives the tightest bound.
      if (s.position < page->entryCount) {
        std::memcpy(at.bound.data(), page->EntryKey(s.position + 1), size_t(length));
        at.bounded = true;
      }
      p = page->EntryValue(s.position);
    }
  };

  size_t k = 0;
  while (k < changes.size()) {
    const TKeyChange& c = changes[k];
    if (!at.placed || (at.bounded && order.CompareKeys(c.key, at.bound.data(), length) >= 0)) descend(c.key);
    if (!at.placed) {
      // An empty index: the first insert makes a root leaf, as InsertKey does.
      if (!c.insert) {
        ++missing;
        ++k;
        continue;
      }
      TPinnedPage root(*this, NewPage(i));
      root->pageType = kPageRootLeaf;
      root->PutEntry(0, c.key, 1, c.value);
      SetRootPage(i, root->pageNumber);
      at.path.Reset();
      at.path.depth = at.path.level = 1;
      at.path.page[1] = root->pageNumber;
      at.path.position[1] = 1;
      at.placed = true;
      at.bounded = false;
      ++k;
      continue;
    }
    TPinnedPage leaf(*this, GetPage(i, at.path.page[at.path.depth], false, false));
    if (!leaf->IsLeaf()) RaiseCorrupt();
    k = c.insert ? InsertRun(*leaf, at, order, changes, k) : DeleteRun(*leaf, at, order, changes, k, missing);
  }
  return missing;
}

size_t TIndexFile::InsertRun(TPage& leaf, TBatchPath& at, const TKeyComparer& order,
                             const std::vector<TKeyChange>& changes, size_t k) {
  const int i = leaf.indexNumber;
  const int length = leaf.keyLength;
  const int existing = leaf.entryCount;
  const bool compressed = leaf.IsCompressedLeaf();
  const int capacity = leaf.Capacity();
  // Which of the run's keys go where, and the page's size after each, without touching it yet.
  std::vector<TNewEntry> run;
  int used = leaf.usedBytes;
  int from = 1;
  int nextSize = 0;  // size of the page entry after the run's last key, behind that key
  bool overfull = false;
  for (size_t j = k; j < changes.size() && !overfull; ++j) {
    const TKeyChange& c = changes[j];
    if (!c.insert) break;
    if (j > k && at.bounded && order.CompareKeys(c.key, at.bound.data(), length) >= 0) break;
    const TBound b = LowerBound(leaf, order, c.key, length, from);
    from = b.position;
    const int after = b.equal ? from : from - 1;  // an insert goes after an equal key
    const bool afterLast = !run.empty() && run.back().after == after;
    // Inserts one by one put each key equal to a page entry right after that entry, before the
    // run's earlier keys there: such a key goes in a run of its own, after the page holds them.
    if (b.equal && afterLast) break;
    TNewEntry& e = run.emplace_back();
    e.after = after;
    e.key = c.key;
    e.value = c.value;
    if (compressed) {
      const uint8_t* previous =
          afterLast ? run[run.size() - 2].key : (after >= 1 ? leaf.EntryKey(after) : nullptr);
      const uint8_t* next = after < existing ? leaf.EntryKey(after + 1) : nullptr;
      int lead, trail;
      leaf.RunsOf(c.key, previous, lead, trail);
      e.lead = uint8_t(lead);
      e.trail = uint8_t(trail);
      used += leaf.EncodedEntrySize(lead, trail);
      if (next) {
        // The successor's size behind its current predecessor: its stored one, or the one worked
        // out for the run's last key.
        const int before = afterLast ? nextSize : leaf.StoredSize(after + 1);
        leaf.RunsOf(next, c.key, lead, trail);
        e.nextLead = uint8_t(lead);
        e.nextTrail = uint8_t(trail);
        nextSize = leaf.EncodedEntrySize(lead, trail);
        used += nextSize - before;
      }
      overfull = used > kPagePayloadSize;
    } else {
      overfull = existing + int(run.size()) > capacity;
    }
  }
  const int m = int(run.size());
  TIndexPath& path = at.path;
  const int level = path.depth;
  // The record counts above the leaf, as each insert's descent adds one.
  for (int l = 1; l < level; ++l) {
    TPinnedPage page(*this, GetPage(i, path.page[l], false, false));
    if (page->HasRecordCounts()) page->SetEntryCount(path.position[l], page->EntryCount(path.position[l]) + m);
  }
  leaf.InsertEntries(run.data(), m, used);
  path.position[level] = run.back().after + m;
  path.level = level;
  if (run.front().after == 0 && !leaf.IsRoot()) UpdateParentKeys(i, path, level, leaf.EntryKey(1));
  if (leaf.IsOverfull()) {
    Split(leaf, path);
    CheckInvariants(i, &order);
    at.placed = false;  // the next change descends again
  }
  return k + size_t(m);
}

size_t TIndexFile::DeleteRun(TPage& leaf, TBatchPath& at, const TKeyComparer& order,
                             const std::vector<TKeyChange>& changes, size_t k, int64_t& missing) {
  const int i = leaf.indexNumber;
  const int length = leaf.keyLength;
  const int existing = leaf.entryCount;
  // The fewest entries a delete may leave without DeleteAt changing the tree's shape.
  const int least = leaf.IsCompressedLeaf() || leaf.IsRoot() ? 1 : leaf.Capacity() / 2;
  std::vector<int> removed;
  int from = 1;
  size_t j = k;
  int last = 0;       // page position of the run's last delete
  int closing = 0;    // position of a delete that changes the shape, done on its own after the run
  for (; j < changes.size(); ++j) {
    const TKeyChange& c = changes[j];
    if (c.insert) break;
    if (j > k && at.bounded && order.CompareKeys(c.key, at.bound.data(), length) >= 0) break;
    const TBound b = LowerBound(leaf, order, c.key, length, from);
    from = b.position;
    const bool found = b.equal && from != last;
    if (!found) {
      ++missing;
      continue;
    }
    if (existing - int(removed.size()) - 1 < least) {
      closing = from;
      ++j;
      break;
    }
    removed.push_back(from);
    last = from;
  }
  TIndexPath& path = at.path;
  const int level = path.depth;
  const int m = int(removed.size()) + (closing ? 1 : 0);
  for (int l = 1; l < level && m > 0; ++l) {
    TPinnedPage page(*this, GetPage(i, path.page[l], false, false));
    if (page->HasRecordCounts()) page->SetEntryCount(path.position[l], page->EntryCount(path.position[l]) - m);
  }
  if (!removed.empty()) {
    leaf.RemoveEntries(removed.data(), int(removed.size()));
    path.position[level] = std::clamp(removed.back() - int(removed.size()) + 1, 1, std::max<int>(leaf.entryCount, 1));
    if (removed.front() == 1 && leaf.entryCount > 0 && !leaf.IsRoot())
      UpdateParentKeys(i, path, level, leaf.EntryKey(1));
  }
  // A leaf that loses its first entry takes a higher first key into its parents: a later key
  // below it belongs to the leaf before, so the next change descends again.
  bool firstGone = !removed.empty() && removed.front() == 1;
  if (closing) {
    path.position[level] = closing - int(removed.size());
    path.level = level;
    firstGone = firstGone || path.position[level] == 1;
    bool changed = false;
    DeleteAt(leaf, path, changed);
    if (changed) CheckInvariants(i, &order);
    firstGone = firstGone || changed;
  }
  if (firstGone) at.placed = false;
  return j;
}

void TIndexFile::DeferKeyChange(int i, const std::shared_ptr<const TKeyComparer>& order, const uint8_t* key,
                                int32_t value, bool insert) {
  if (deferred_.Index() != i && !deferred_.Empty()) ApplyDeferredKeys();
  if (deferred_.Empty()) deferred_.Configure(i, KeyLength(i), kRecordSuffixSize, order);
  deferred_.Add(key, value, insert);
  if (deferred_.Size() >= kMaxDeferredChanges) ApplyDeferredKeys();
}

void TIndexFile::ApplyDeferredKeys() {
  if (deferred_.Empty() || applyingDeferred_) return;
  const int i = deferred_.Index();
  // The batch is emptied however the apply ends: a failure part way applies nothing twice.
  // Its buffers keep their size for the next batch.
  struct TEmptyAfter {
    TIndexFile& file;
    ~TEmptyAfter() {
      file.deferred_.Clear();
      file.applyingDeferred_ = false;
    }
  } emptyAfter{*this};
  applyingDeferred_ = true;
  const std::vector<TKeyChange>& changes = deferred_.Sorted(sortedKeys_);
  const int64_t missing = ApplyKeyChanges(i, *deferred_.Order(), changes);
  if (missing > 0) {
    const uint8_t* d = Descriptor(i);
    RaiseEngineError(DORV_INDEXCORRUPT,
                     {.table = TableName(),
                      .index = std::string(reinterpret_cast<const char*>(d + index_desc::kName + 1),
                                           std::min<int>(d[index_desc::kName], 30))});
  }
}

}  // namespace dorv
