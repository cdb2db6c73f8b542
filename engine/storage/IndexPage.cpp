/*
 * Keeps the entries of one index page in memory as fixed-size slots (key, 4-byte value, 4-byte
 * record count, two run-length bytes) and converts them to and from the packed page image. The
 * edit methods shift slots and keep usedBytes, the encoded size of a compressed leaf, in step:
 * they subtract the stored sizes of entries about to change, move the slots, then add the new
 * sizes. A page may hold more than its image can take until its owner, the index file, rebalances
 * the tree. Pages come from a stack, are configured, then filled by decoding or edits. Their slot
 * buffers are recycled through one mutex-guarded pool for the process.
 */
#include "engine/storage/IndexPage.h"

#include <algorithm>
#include <bit>
#include <mutex>

#include "engine/base/EngineError.h"
#include "engine/base/RecordsBitmap.h"
#include "engine/storage/IndexFile.h"
#include "platform/os/Mutex.h"

namespace dorv {

namespace {

constexpr size_t kBufferStep = 4096;

// Whole steps only: 1 gives 4096, 4096 stays 4096, 4097 gives 8192.
size_t RoundUp(size_t n) { return (n + kBufferStep - 1) / kBufferStep * kBufferStep; }

// A page without an owner still raises the error, with an empty table name.
[[noreturn]] void RaiseCorrupt(const TIndexFile* owner) {
  RaiseEngineError(DORV_INDEXCORRUPT, {.table = owner ? owner->TableName() : std::string()});
}

// Walks a page's entries from `from` while their keys are not past `limit`, handing each entry
// number to `each`, and answers how many it walked. A template, so that the counting and bitmap
// walks make no indirect call per entry.
template <class F>
int WalkUpTo(const TPage& page, int from, const TKeyComparer& cmp, const uint8_t* limit, int length,
             bool& reachedLimit, F&& each) {
  // Stays false when the page runs out first, so the caller can tell that entries beyond this page
  // may still be within the limit.
  reachedLimit = false;
  int count = 0;
  for (int n = std::max(from, 1); n <= page.entryCount; ++n) {
    // The limit is inclusive: an entry equal to it is still walked.
    if (cmp.CompareKeys(page.EntryKey(n), limit, length) > 0) {
      reachedLimit = true;
      break;
    }
    each(n);
    ++count;
  }
  return count;
}

}  // namespace

namespace {

// Idle entry buffers of pages that went, for the next pages to take.
class TEntryBufferPool {
 public:
  static TEntryBufferPool& Global() {
    // Never destroyed, so a page that goes during static destruction can still hand its buffer
    // back.
    static TEntryBufferPool* pool = new TEntryBufferPool;  // lives as long as the process
    return *pool;
  }
  // A buffer of at least n bytes, or null.
  uint8_t* Take(size_t n, size_t& size) {
    os::TLockGuard lock(mutex_);
    // First fit from the back. The gap is filled with the last element, which is cheap because the
    // order of the idle buffers has no meaning.
    for (size_t i = buffers_.size(); i-- > 0;) {
      if (buffers_[i].second < n) continue;
      uint8_t* p = buffers_[i].first;
      size = buffers_[i].second;
      bytes_ -= size;
      buffers_[i] = buffers_.back();
      buffers_.pop_back();
      return p;
    }
    return nullptr;
  }
  // Takes ownership of p. A buffer that would break either limit is freed, after the lock's scope
  // has ended.
  void Give(uint8_t* p, size_t size) {
    {
      os::TLockGuard lock(mutex_);
      if (buffers_.size() < kMaxBuffers && bytes_ + size <= kMaxBytes) {
        buffers_.push_back({p, size});
        bytes_ += size;
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  static constexpr size_t kMaxBuffers = 256;
  // For buffers of one 4096-byte step the count limit comes first: 256 of them are 1 MiB. The byte
  // limit matters for larger ones.
  static constexpr size_t kMaxBytes = size_t(8) << 20;
  os::TMutex mutex_;
  std::vector<std::pair<uint8_t*, size_t>> buffers_ DORV_GUARDED_BY(mutex_);
  size_t bytes_ DORV_GUARDED_BY(mutex_) = 0;
};

}  // namespace

TEntryBuffer::~TEntryBuffer() {
  if (data_) TEntryBufferPool::Global().Give(data_, size_);
}

// Only grows. The new buffer may be larger than asked for, and the bytes after the old contents
// are uninitialised.
void TEntryBuffer::resize(size_t n) {
  if (n <= size_) return;
  size_t size = 0;
  uint8_t* p = TEntryBufferPool::Global().Take(n, size);
  if (!p) {
    p = static_cast<uint8_t*>(::operator new(n));
    size = n;
  }
  // The copy has to come before the old buffer is given back, since another thread may take and
  // overwrite it from then on.
  if (size_) std::memcpy(p, data_, size_);
  if (data_) TEntryBufferPool::Global().Give(data_, size_);
  data_ = p;
  size_ = size;
}

// Prepares a new or reused page for one index. The settings fix the slot layout, so they must be
// in place before any entry is added or decoded; the slot buffer itself is kept.
void TPage::Configure(TIndexFile* file, int index, const TSettings& settings) {
  owner = file;
  indexNumber = index;
  keyLength = settings.KeyLength;
  descending = settings.Descending;
  unique = settings.Unique;
  noRecordCounts = settings.NoRecordCounts;
  compression = settings.Compression;
  dirty = 0;
  pinCount = 0;
  pageNumber = 0;
  ForgetLruLinks();
  Clear();
  // Clear has just marked the page dirty; a freshly configured page has nothing to write back.
  dirty = 0;
}

// Empties the page but keeps its index settings, page number and pins.
void TPage::Clear() {
  pageType = 0;
  entryCount = 0;
  usedBytes = 0;
  prevPage = nextPage = 0;
  isFree = false;
  std::memset(header, 0, sizeof header);
  // Entry slots beyond the count are never read or written out, so they need no clearing.
  dirty = 1;
}

// Makes room for `count` slots, which may be more than the page image can hold. Growing can move
// the buffer, so slot pointers taken earlier are invalid afterwards.
void TPage::Reserve(int count) {
  size_t need = size_t(count) * SlotSize();
  if (need > entries.size()) entries.resize(RoundUp(need));
}

// A raw page uses the buffer as plain payload bytes rather than slots, so it needs the full
// payload size whatever the key length.
void TPage::EnsureRaw() {
  if (entries.size() < size_t(kPagePayloadSize)) entries.resize(RoundUp(kPagePayloadSize));
}

// A leaf entry stands for one record; an interior entry carries the stored count of its subtree.
int32_t TPage::EntryCount(int n) const {
  if (IsLeaf()) return 1;
  int32_t c;
  std::memcpy(&c, Slot(n) + keyLength + 4, 4);
  return c;
}

void TPage::SetEntryCount(int n, int32_t c) {
  if (IsLeaf() || !HasRecordCounts()) return;
  std::memcpy(Slot(n) + keyLength + 4, &c, 4);
  dirty = 1;
}

// In an index without record counts the edits and Decode leave zeros in interior slots, so the
// total there is 0.
int64_t TPage::TotalCount() const {
  if (IsLeaf()) return entryCount;
  int64_t total = 0;
  for (int n = 1; n <= entryCount; ++n) total += EntryCount(n);
  return total;
}

void TPage::SetEntryKey(int n, const uint8_t* key) {
  const bool incremental = Incremental();
  int used = usedBytes;
  // A new key changes the encoding of entry n and, through the shared prefix, of entry n + 1. Both
  // old sizes must be taken off before the key is overwritten, because the second step replaces
  // the stored runs.
  if (incremental) used -= StoredBytes(n, std::min<int>(n + 1, entryCount));
  std::memcpy(Slot(n), key, size_t(keyLength));
  dirty = 1;
  if (!incremental) return RecomputeUsed();
  SetUsed(used + RefreshRuns(n, std::min<int>(n + 1, entryCount)));
}

// Inserts behind entry `after`; 0 puts the new entry first. Works on this page alone and may leave
// it overfull. `key` must not point into this page, whose slots move before the key is copied.
void TPage::PutEntry(int after, const uint8_t* key, int32_t count, int32_t value) {
  const bool incremental = Incremental();
  int used = usedBytes;
  if (incremental && after < entryCount) used -= StoredBytes(after + 1, after + 1);
  Reserve(entryCount + 1);
  const int s = SlotSize();
  uint8_t* at = entries.data() + size_t(after) * s;
  std::memmove(at + s, at, size_t(entryCount - after) * s);
  std::memcpy(at, key, size_t(keyLength));
  std::memcpy(at + keyLength, &value, 4);
  // The caller's count is kept only where the index stores counts in interior pages.
  if (IsLeaf() || !HasRecordCounts()) count = IsLeaf() ? 1 : 0;
  std::memcpy(at + keyLength + 4, &count, 4);
  at[keyLength + 8] = at[keyLength + 9] = 0;
  ++entryCount;
  dirty = 1;
  if (!incremental) return RecomputeUsed();
  // Only the new entry and its successor (whose predecessor changed) change size.
  SetUsed(used + RefreshRuns(after + 1, std::min<int>(after + 2, entryCount)));
}

// Removing entry n gives the entry after it a new predecessor, so that one is resized too. When
// the last entry goes, the refresh range is empty and adds 0.
void TPage::RemoveEntry(int n) {
  const bool incremental = Incremental();
  int used = usedBytes;
  if (incremental) used -= StoredBytes(n, std::min<int>(n + 1, entryCount));
  const int s = SlotSize();
  uint8_t* at = Slot(n);
  std::memmove(at, at + s, size_t(entryCount - n) * s);
  --entryCount;
  dirty = 1;
  if (!incremental) return RecomputeUsed();
  SetUsed(used + RefreshRuns(n, std::min<int>(n, entryCount)));
}

// Moves entries from .. from + n - 1 behind entry `after` of `dest`, which must be another page.
// Each page has one entry with a new predecessor: the one closing the gap here and the one after
// the moved block there.
void TPage::MoveEntries(int from, int n, TPage& dest, int after) {
  if (n <= 0) return;
  // A split's one-at-a-time shifts across the split point touch a few entries of each page;
  // moving half a page recomputes both.
  const bool incremental = n <= 8 && Incremental() && dest.Incremental();
  int used = usedBytes;
  int destUsed = dest.usedBytes;
  if (incremental) {
    // Covers the n moved entries and the one behind them, if there is one.
    used -= StoredBytes(from, std::min<int>(from + n, entryCount));
    if (after < dest.entryCount) destUsed -= dest.StoredBytes(after + 1, after + 1);
  }
  const int s = SlotSize();
  dest.Reserve(dest.entryCount + n);
  uint8_t* at = dest.entries.data() + size_t(after) * s;
  std::memmove(at + size_t(n) * s, at, size_t(dest.entryCount - after) * s);
  std::memcpy(at, Slot(from), size_t(n) * s);
  dest.entryCount = uint16_t(dest.entryCount + n);
  uint8_t* src = Slot(from);
  std::memmove(src, src + size_t(n) * s, size_t(entryCount - (from - 1) - n) * s);
  entryCount = uint16_t(entryCount - n);
  dirty = dest.dirty = 1;
  if (!incremental) {
    RecomputeUsed();
    dest.RecomputeUsed();
    return;
  }
  SetUsed(used + RefreshRuns(from, std::min<int>(from, entryCount)));
  // The first moved entry meets a new predecessor in `dest`, so the whole block is measured again
  // along with its successor.
  dest.SetUsed(destUsed + dest.RefreshRuns(after + 1, std::min<int>(after + n + 1, dest.entryCount)));
}

// Goes through the owner because an insert can split this page and change others on the path;
// PutEntry is the step confined to one page.
void TPage::InsertEntry(TIndexPath& path, const uint8_t* key, int32_t count, int32_t value) {
  owner->InsertEntry(*this, path, key, count, value);
}

void TPage::DeleteEntry(TIndexPath& path) { owner->DeleteEntry(*this, path); }

// Entries that fit uncompressed. With the 68-byte text key an uncompressed leaf entry takes 72
// bytes. A compressed leaf is not bound by this number.
int TPage::Capacity() const {
  if (IsLeaf()) return kPagePayloadSize / (keyLength + 4);
  return kPagePayloadSize / InteriorEntrySize();
}

// Compressed entries vary in size, so there the bytes decide and not the number of entries.
bool TPage::IsOverfull() const {
  if (IsCompressedLeaf()) return usedBytes > kPagePayloadSize;
  return entryCount > Capacity();
}

namespace {

// Bytes a and b have in common from their start, at most `most`; eight at a time.
int CommonPrefix(const uint8_t* a, const uint8_t* b, int most) {
  int n = 0;
  for (; n + 8 <= most; n += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) {
      // On a little-endian machine the first differing byte holds the lowest set bit of the XOR: a
      // first difference in byte 3 gives 24 to 31 trailing zero bits, and division by 8 gives 3.
      // Other machines leave the loop and finish byte by byte.
      if constexpr (std::endian::native == std::endian::little) return n + std::countr_zero(x ^ y) / 8;
      break;
    }
  }
  while (n < most && a[n] == b[n]) ++n;
  return n;
}

// Zero bytes at the end of [p, p + length), at most `most`; eight at a time.
int ZeroSuffix(const uint8_t* p, int length, int most) {
  const int limit = std::min(length, most);
  int n = 0;
  for (; n + 8 <= limit; n += 8) {
    uint64_t x;
    std::memcpy(&x, p + length - n - 8, 8);
    if (x != 0) {
      // The key's last byte is the top byte of x here. Ending in 07 00 00, x has 16 + 5 = 21
      // leading zero bits, and 21 / 8 gives 2 zero bytes.
      if constexpr (std::endian::native == std::endian::little) return n + std::countl_zero(x) / 8;
      break;
    }
  }
  while (n < limit && p[length - 1 - n] == 0) ++n;
  return n;
}

}  // namespace

void TPage::CompressionRuns(int n, int& lead, int& trail) const {
  RunsOf(Slot(n), n > 1 ? Slot(n - 1) : nullptr, lead, trail);
}

// Works out how many bytes are shared with the previous key and how many zeros can be dropped.
// Without a previous key the leading run is 0. Each run is stored in one byte, so kMaxCompressRun
// must fit there.
void TPage::RunsOf(const uint8_t* key, const uint8_t* previous, int& lead, int& trail) const {
  lead = 0;
  trail = 0;
  if ((compression & kCompressLeading) && previous)
    lead = CommonPrefix(key, previous, std::min(keyLength, kMaxCompressRun));
  if (compression & kCompressTrailing) {
    // A non-unique key keeps its last 4 bytes whole, and zeros are counted before them. Key 01 41
    // 42 43 00 00 00 00 80 00 00 07 after one sharing 3 bytes: lead 3, end 8, trail 4, leaving the
    // single byte 43 plus the suffix. With fewer than 5 bytes left after the lead, the rest is
    // treated as one piece. Encode and Decode repeat this test and must agree with it.
    const bool suffix = !unique && keyLength - lead >= 5;
    const int end = suffix ? keyLength - kRecordSuffixSize : keyLength;
    // Zero bytes before `end`, not reaching into the leading run.
    if (end > lead) trail = ZeroSuffix(key + lead, end - lead, kMaxCompressRun);
  }
}

// One byte per run kind in use, the remaining key bytes and the 4-byte value. The 12-byte key with
// lead 3 and trail 4 under both kinds takes 2 + 5 + 4 = 11 bytes instead of 16.
int TPage::EncodedEntrySize(int lead, int trail) const {
  return ((compression & kCompressLeading) ? 1 : 0) + ((compression & kCompressTrailing) ? 1 : 0) +
         keyLength - lead - trail + 4;
}

int TPage::EncodedSize(const uint8_t* key, const uint8_t* previous) const {
  int lead, trail;
  RunsOf(key, previous, lead, trail);
  return EncodedEntrySize(lead, trail);
}

// Adds m entries in one pass. `adds` must be in key order with `after` never descending, counted
// in the page's old numbering. The caller supplies the runs and the final byte total `used`; both
// are ignored and worked out here when the page is not updated incrementally.
void TPage::InsertEntries(const TNewEntry* adds, int m, int used) {
  if (m <= 0) return;
  const bool incremental = Incremental();
  Reserve(entryCount + m);
  const int s = SlotSize();
  // Backwards, so that every entry moves once: the page's entries after adds[k].after shift up
  // by the k + 1 new entries before them.
  int source = entryCount;  // entries 1 .. source are still in their old places
  int target = entryCount + m;
  // With 5 entries and adds after 2, 2 and 4: entry 5 moves to slot 8 and the third add takes 7;
  // entries 3 and 4 move to 5 and 6, and the other adds take 4 and 3.
  for (int k = m - 1; k >= 0; --k) {
    const int after = std::clamp(adds[k].after, 0, source);
    const int n = source - after;
    if (n > 0) {
      std::memmove(Slot(target - n + 1), Slot(after + 1), size_t(n) * s);
      target -= n;
      source = after;
    }
    uint8_t* at = Slot(target);
    std::memcpy(at, adds[k].key, size_t(keyLength));
    std::memcpy(at + keyLength, &adds[k].value, 4);
    const int32_t count = IsLeaf() ? 1 : 0;
    std::memcpy(at + keyLength + 4, &count, 4);
    // Each new entry and its successor have a new predecessor; the others keep their runs.
    // The runs come worked out with the run: the successor of the last new entry before a page
    // entry is that page entry, just moved into place behind it.
    at[keyLength + 8] = incremental ? adds[k].lead : 0;
    at[keyLength + 9] = incremental ? adds[k].trail : 0;
    // Only the last of several adds at the same place has a page entry behind it; an add at the
    // very end has none.
    if (incremental && target < entryCount + m && (k + 1 == m || adds[k + 1].after != adds[k].after)) {
      uint8_t* next = Slot(target + 1);
      next[keyLength + 8] = adds[k].nextLead;
      next[keyLength + 9] = adds[k].nextTrail;
    }
    --target;
  }
  entryCount = uint16_t(entryCount + m);
  dirty = 1;
  if (!incremental) return RecomputeUsed();
  SetUsed(used);
}

// Removes the entries at `positions`, which must be ascending and distinct. Removing 2, 3 and 5 of
// 6 leaves old entries 1, 4 and 6; the followers 4 and 6 become 4 - 2 = 2 and 6 - 3 = 3.
void TPage::RemoveEntries(const int* positions, int m) {
  if (m <= 0) return;
  const bool incremental = Incremental();
  const int s = SlotSize();
  int used = usedBytes;
  // Survivors that follow a removed entry get a new predecessor: their old sizes go first.
  std::vector<int> followers;
  for (int k = 0; k < m; ++k) {
    if (incremental) used -= StoredBytes(positions[k], positions[k]);
    const int next = positions[k] + 1;
    // A follower that is itself removed is counted by its own turn; taking it off here as well
    // would subtract it twice.
    if ((k + 1 < m && positions[k + 1] == next) || next > entryCount) continue;
    if (incremental) used -= StoredBytes(next, next);
    followers.push_back(next - (k + 1));  // its place once the k + 1 entries before it are gone
  }
  // Each block of survivors between two removed entries slides down once to the next free slot.
  int write = positions[0];
  for (int k = 0; k < m; ++k) {
    const int from = positions[k] + 1;
    const int to = k + 1 < m ? positions[k + 1] : entryCount + 1;
    if (to > from) {
      std::memmove(Slot(write), Slot(from), size_t(to - from) * s);
      write += to - from;
    }
  }
  entryCount = uint16_t(entryCount - m);
  dirty = 1;
  if (!incremental) return RecomputeUsed();
  for (int n : followers) used += RefreshRuns(n, n);
  SetUsed(used);
}

// Measures the whole page and stores every entry's runs. Pages other than compressed leaves keep
// usedBytes at 0.
void TPage::RecomputeUsed() {
  if (!IsCompressedLeaf()) {
    usedBytes = 0;
    return;
  }
  int used = 0;
  for (int n = 1; n <= entryCount; ++n) {
    int lead, trail;
    CompressionRuns(n, lead, trail);
    uint8_t* s = Slot(n);
    s[keyLength + 8] = uint8_t(lead);
    s[keyLength + 9] = uint8_t(trail);
    used += EncodedEntrySize(lead, trail);
  }
  // Larger than any page can hold; stays in range of the 16-bit field and still reads overfull.
  usedBytes = uint16_t(std::min(used, 65535));
}

// A total of 65535 may have been cut off, so differences applied to it would be wrong; such a page
// is measured in full after each change.
bool TPage::Incremental() const { return IsCompressedLeaf() && usedBytes < 65535; }

// Sums sizes from the runs as stored, not from the keys, so it must run before those runs are
// refreshed. An empty range (from > to) gives 0.
int TPage::StoredBytes(int from, int to) const {
  int used = 0;
  for (int n = from; n <= to; ++n) {
    const uint8_t* s = Slot(n);
    used += EncodedEntrySize(s[keyLength + 8], s[keyLength + 9]);
  }
  return used;
}

// The keys and predecessors must be in their final places. The result is what the caller adds back
// after subtracting StoredBytes.
int TPage::RefreshRuns(int from, int to) {
  int used = 0;
  for (int n = from; n <= to; ++n) {
    int lead, trail;
    CompressionRuns(n, lead, trail);
    uint8_t* s = Slot(n);
    s[keyLength + 8] = uint8_t(lead);
    s[keyLength + 9] = uint8_t(trail);
    used += EncodedEntrySize(lead, trail);
  }
  return used;
}

void TPage::SetUsed(int used) { usedBytes = uint16_t(std::clamp(used, 0, 65535)); }

// The size entries from .. to would take on a page of their own. It works from the keys and leaves
// the stored runs alone, so a division can be weighed before anything moves.
int TPage::CompressedBytes(int from, int to) const {
  int used = 0;
  for (int n = from; n <= to; ++n) {
    int lead, trail;
    if (n == from) {
      // The first entry of a page shares nothing with a predecessor.
      lead = 0;
      trail = 0;
      if (compression & kCompressTrailing) {
        const uint8_t* key = Slot(n);
        const bool suffix = !unique && keyLength >= 5;
        int end = suffix ? keyLength - kRecordSuffixSize : keyLength;
        while (trail < kMaxCompressRun && end - 1 - trail >= 0 && key[end - 1 - trail] == 0) ++trail;
      }
    } else {
      CompressionRuns(n, lead, trail);
    }
    used += EncodedEntrySize(lead, trail);
  }
  return used;
}

// Answers the first equal entry, else the entry before the place of the key. In 10, 20, 30 a
// search for 25 ends with lo = 3 and answers 2. An empty page is taken as corruption, so callers
// must not search one.
int TPage::SearchImpl(const TKeyComparer& cmp, const uint8_t* key, int length, int lowerBound,
                      bool& found) const {
  if (entryCount == 0) RaiseCorrupt(owner);
  // First entry not below the key.
  int lo = 1, hi = entryCount + 1;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (cmp.CompareKeys(Slot(mid), key, length) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  found = lo <= entryCount && cmp.CompareKeys(Slot(lo), key, length) == 0;
  if (found) return lo;
  // For a key below every entry lo is 1: a descent (bound 1) takes the first child, while an
  // insert (bound 0) gets 0, meaning before the first entry.
  return std::max(lo - 1, lowerBound);
}

TPageSearch TPage::SearchChild(const TKeyComparer& cmp, const uint8_t* key, int length) const {
  TPageSearch r;
  bool equal;
  r.position = SearchImpl(cmp, key, length, 1, equal);
  // A match in an interior page only guides the descent; the key counts as found only in a leaf.
  r.found = equal && IsLeaf();
  return r;
}

// The position fits PutEntry's `after`. When found is set, it is instead the entry that already
// has the key.
TPageSearch TPage::SearchInsert(const TKeyComparer& cmp, const uint8_t* key, int length) const {
  TPageSearch r;
  r.position = SearchImpl(cmp, key, length, 0, r.found);
  return r;
}

// Adds up the records left of the chosen entry, so that a descent can total them level by level
// into a key's rank. In a leaf, position 4 adds 3.
TPageSearch TPage::SearchChildCounting(const TKeyComparer& cmp, const uint8_t* key, int length) const {
  TPageSearch r = SearchChild(cmp, key, length);
  for (int n = 1; n < r.position; ++n) r.countLeft += EntryCount(n);
  return r;
}

int TPage::CountUpTo(int from, const TKeyComparer& cmp, const uint8_t* limit, int length,
                     bool& reachedLimit) const {
  return WalkUpTo(*this, from, cmp, limit, length, reachedLimit, [](int) {});
}

int TPage::VisitUpTo(int from, const TKeyComparer& cmp, const uint8_t* limit, int length,
                     const std::function<void(int32_t)>& visit, bool& reachedLimit) const {
  return WalkUpTo(*this, from, cmp, limit, length, reachedLimit, [&](int n) { visit(EntryValue(n)); });
}

int TPage::SetBitsUpTo(int from, const TKeyComparer& cmp, const uint8_t* limit, int length,
                       TRecordsBitmap& bitmap, bool& reachedLimit) const {
  return WalkUpTo(*this, from, cmp, limit, length, reachedLimit,
                  [&](int n) { bitmap.SetBit(EntryValue(n)); });
}

// Length of the run of values rising by one forwards (direction 1) or falling by one backwards
// (-1), starting entry included. Values 7, 8, 9, 12 from entry 1 give 3 if `limit` allows. An
// invalid start or limit gives 1.
int TPage::ConsecutiveSlots(int from, int direction, int limit) const {
  if (from < 1 || from > entryCount || limit < 1) return 1;
  int run = 1;
  int32_t slot = EntryValue(from);
  for (int n = from + direction; n >= 1 && n <= entryCount && run < limit; n += direction) {
    int32_t next = EntryValue(n);
    if (next != slot + direction) break;
    slot = next;
    ++run;
  }
  return run;
}

// Builds the page image. The page must not be overfull, and a compressed leaf's stored runs must
// be current, since they are written without being worked out again.
void TPage::Encode(uint8_t* image) const {
  std::memset(image, 0, kIndexPageSize);
  image[kPageTypeOffset] = pageType;
  le::PutI32(image + kPagePrevOffset, prevPage);
  le::PutI32(image + kPageNextOffset, nextPage);
  uint8_t* out = image + kPageHeaderSize;
  if (pageType == kPageRaw) {
    std::memcpy(out, entries.data(), std::min(entries.size(), size_t(kPagePayloadSize)));
    return;
  }
  // A free page keeps just its type and links; the count and entries stay zero in the image.
  if (isFree) return;
  le::PutU16(image + kPageCountOffset, entryCount);
  if (!IsLeaf()) {
    const bool counts = HasRecordCounts();
    for (int n = 1; n <= entryCount; ++n) {
      const uint8_t* s = Slot(n);
      std::memcpy(out, s, size_t(keyLength));
      out += keyLength;
      std::memcpy(out, s + keyLength, 4);  // in-memory ints are stored little-endian as well
      out += 4;
      if (counts) {
        std::memcpy(out, s + keyLength + 4, 4);
        out += 4;
      }
    }
    return;
  }
  if (compression == kCompressNone) {
    for (int n = 1; n <= entryCount; ++n) {
      std::memcpy(out, Slot(n), size_t(keyLength) + 4);
      out += keyLength + 4;
    }
    return;
  }
  le::PutU16(image + kPageUsedOffset, usedBytes);
  const int K = keyLength;
  for (int n = 1; n <= entryCount; ++n) {
    const uint8_t* s = Slot(n);
    const int lead = s[K + 8], trail = s[K + 9];
    if (compression & kCompressLeading) *out++ = uint8_t(lead);
    if (compression & kCompressTrailing) *out++ = uint8_t(trail);
    // The suffix is written after the shortened body, so the dropped zeros lie between the two and
    // Decode can put them back there.
    const bool suffix = (compression & kCompressTrailing) && !unique && K - lead >= 5;
    if (suffix) {
      int body = K - kRecordSuffixSize - trail - lead;
      std::memcpy(out, s + lead, size_t(body));
      out += body;
      std::memcpy(out, s + K - kRecordSuffixSize, kRecordSuffixSize);
      out += kRecordSuffixSize;
    } else {
      int body = K - trail - lead;
      std::memcpy(out, s + lead, size_t(body));
      out += body;
    }
    std::memcpy(out, s + K, 4);
    out += 4;
  }
}

// Fills the page from an image and leaves it unmodified. The page must be configured first, as key
// length and compression are not in the image. Sizes are checked against the payload, and a
// mismatch raises DORV_INDEXCORRUPT.
void TPage::Decode(const uint8_t* image, bool headerOnly) {
  std::memcpy(header, image, kPageHeaderSize);
  pageType = image[kPageTypeOffset];
  entryCount = le::U16(image + kPageCountOffset);
  prevPage = le::I32(image + kPagePrevOffset);
  nextPage = le::I32(image + kPageNextOffset);
  usedBytes = le::U16(image + kPageUsedOffset);
  // The image has no mark for a free page, so the flag always starts off here.
  isFree = false;
  dirty = 0;
  const uint8_t* in = image + kPageHeaderSize;
  const uint8_t* end = image + kIndexPageSize;
  // Comes before the header-only exit: a raw page gets its payload even when only the header was
  // asked for.
  if (pageType == kPageRaw) {
    EnsureRaw();
    std::memcpy(entries.data(), in, kPagePayloadSize);
    entryCount = 0;
    return;
  }
  if (headerOnly) {
    entryCount = 0;
    usedBytes = 0;
    return;
  }
  if (pageType > kPageRaw) RaiseCorrupt(owner);
  const int K = keyLength;
  Reserve(entryCount);
  if (!IsLeaf() || compression == kCompressNone) {
    const bool counts = !IsLeaf() && HasRecordCounts();
    const int size = K + 4 + (counts ? 4 : 0);
    // Fixed-size entries can be checked together; the loop then needs no test per entry.
    // Compressed entries are tested one by one below.
    if (int64_t(entryCount) * size > kPagePayloadSize) RaiseCorrupt(owner);
    for (int n = 1; n <= entryCount; ++n) {
      uint8_t* s = Slot(n);
      std::memcpy(s, in, size_t(K) + 4);
      int32_t c = IsLeaf() ? 1 : 0;
      if (counts) std::memcpy(&c, in + K + 4, 4);
      std::memcpy(s + K + 4, &c, 4);
      s[K + 8] = s[K + 9] = 0;
      in += size;
    }
    usedBytes = 0;
    return;
  }
  for (int n = 1; n <= entryCount; ++n) {
    uint8_t* s = Slot(n);
    int lead = 0, trail = 0;
    if (compression & kCompressLeading) {
      if (in >= end) RaiseCorrupt(owner);
      lead = *in++;
    }
    if (compression & kCompressTrailing) {
      if (in >= end) RaiseCorrupt(owner);
      trail = *in++;
    }
    // The first entry has no predecessor to copy from, and a longer run than the key would overrun
    // the slot.
    if (lead > K || (n == 1 && lead != 0)) RaiseCorrupt(owner);
    const bool suffix = (compression & kCompressTrailing) && !unique && K - lead >= 5;
    const int body = K - lead - trail - (suffix ? kRecordSuffixSize : 0);
    // The body is negative when the runs overlap: K = 12, lead 5, trail 5 and the suffix give -2.
    // The second test covers body, suffix and value before any of them is read.
    if (body < 0 || end - in < body + (suffix ? kRecordSuffixSize : 0) + 4) RaiseCorrupt(owner);
    // The previous slot is already fully rebuilt, which is why entries must be decoded in order.
    if (lead) std::memcpy(s, Slot(n - 1), size_t(lead));
    std::memcpy(s + lead, in, size_t(body));
    in += body;
    std::memset(s + lead + body, 0, size_t(trail));
    if (suffix) {
      std::memcpy(s + K - kRecordSuffixSize, in, kRecordSuffixSize);
      in += kRecordSuffixSize;
    }
    std::memcpy(s + K, in, 4);
    in += 4;
    int32_t one = 1;
    std::memcpy(s + K + 4, &one, 4);
    // The runs the page was written with describe the entries as they are: kept, they write the
    // same bytes again, and the used bytes are what the entries took.
    s[K + 8] = uint8_t(lead);
    s[K + 9] = uint8_t(trail);
  }
  // Replaces the count read from the header with the bytes consumed, so it matches the stored runs
  // that later edits subtract.
  SetUsed(int(in - (image + kPageHeaderSize)));
}

// Frees the idle pages only; a page handed out by Acquire belongs to its holder.
TPageStack::~TPageStack() {
  for (TPage* p : pool_) delete p;
}

// A reused page still has its old settings and contents, so it needs Configure before use.
TPage* TPageStack::Acquire() {
  if (pool_.empty()) return new TPage();
  TPage* p = pool_.back();
  pool_.pop_back();
  return p;
}

// Takes the page back for good. Clearing the dirty mark discards unwritten changes, so write-back
// has to come first.
void TPageStack::Release(TPage* page) {
  if (pool_.size() < kMaxPooled) {
    page->pinCount = 0;
    page->dirty = 0;
    page->ForgetLruLinks();
    pool_.push_back(page);
  } else {
    delete page;
  }
}

}  // namespace dorv
