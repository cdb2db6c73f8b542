#pragma once
// TPage is one 4,096-byte B+-tree page of an index file in memory: the page header fields and the
// entries expanded to fixed-size slots (key, value, record count, L, T), whatever the key
// compression on disk. A page belongs to one index of one TIndexFile, lives in that index's page
// cache and is used by one thread at a time (the thread that holds the table object). While a
// caller holds a pointer it keeps the page pinned; a changed page is marked dirty.
//
// Page image (all integers little-endian):
//   +0  byte    page type (kPageRootInterior .. kPageRaw)
//   +1  uint16  entry count (0 on a free page)
//   +3  int32   previous page on the level (0 = none)
//   +7  int32   next page on the level / next free page / next raw page (0 = none)
//   +11 uint16  bytes used by the entries of a compressed leaf (0 otherwise)
//   +13 4,083 bytes of entries (docs/index-format.md describes each entry layout).

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/base/ByteOrder.h"
#include "engine/storage/IndexFormat.h"
#include "engine/storage/LruList.h"

namespace dorv {

class TIndexFile;
class TKeyComparer;
class TRecordsBitmap;

// Entry values and counts are kept in memory in the on-disk (little-endian) byte order.
static_assert(std::endian::native == std::endian::little);

inline constexpr int kIndexPageSize = 4096;
inline constexpr int kPageTypeOffset = 0;       // byte
inline constexpr int kPageCountOffset = 1;      // uint16
inline constexpr int kPagePrevOffset = 3;       // int32
inline constexpr int kPageNextOffset = 7;       // int32
inline constexpr int kPageUsedOffset = 11;      // uint16
inline constexpr int kPageHeaderSize = 13;
inline constexpr int kPagePayloadSize = kIndexPageSize - kPageHeaderSize;  // 4,083

inline constexpr uint8_t kPageRootInterior = 0;
inline constexpr uint8_t kPageInterior = 1;
inline constexpr uint8_t kPageLeaf = 2;
inline constexpr uint8_t kPageRootLeaf = 3;
inline constexpr uint8_t kPageRaw = 4;

inline constexpr uint8_t kCompressNone = 0;
inline constexpr uint8_t kCompressLeading = 1;   // leading bytes shared with the previous key
inline constexpr uint8_t kCompressTrailing = 2;  // trailing zero bytes dropped
inline constexpr uint8_t kCompressBoth = 3;

inline constexpr int kMaxIndexDepth = 64;
inline constexpr int kMaxCompressRun = 254;  // largest L or T

// The order of the keys of one index; the cursor's active-index state implements it.
class TKeyComparer {
 public:
  virtual ~TKeyComparer() = default;
  // -1, 0 or 1 as key a sorts below, equal to or above key b over `length` bytes.
  virtual int CompareKeys(const uint8_t* a, const uint8_t* b, int length) const = 0;
};

// The cursor's path from the root: per level (1 = root) the page number and the 1-based entry
// position. `level` is the level the current page operation works on; tree operations move it up
// and down and keep the path pointing at the entry they inserted.
struct TIndexPath {
  const TKeyComparer* comparer = nullptr;  // re-finds the path after a split or merge
  int depth = 0;
  int level = 0;
  int32_t page[kMaxIndexDepth + 2]{};
  int position[kMaxIndexDepth + 2]{};

  void Reset() { depth = 0; level = 0; }
};

// One entry of a run that InsertEntries puts on a page at once.
struct TNewEntry {
  int after = 0;                  // goes right after this entry of the page as it was (0: first)
  const uint8_t* key = nullptr;   // key length bytes
  int32_t value = 0;
  // On a compressed leaf: the entry's compression runs behind its predecessor in the new order,
  // and, for the last entry before a page entry, that entry's runs behind this one.
  uint8_t lead = 0;
  uint8_t trail = 0;
  uint8_t nextLead = 0;
  uint8_t nextTrail = 0;
};

// Result of a page search: the found position and whether an equal key is there.
struct TPageSearch {
  int position = 0;
  bool found = false;
  int64_t countLeft = 0;  // record counts of the entries left of `position` (counting searches)
};

// The entry storage of a page. It grows without clearing (slots beyond the entry count are never
// read) and hands its memory to a process-wide pool when it goes, so that pages read one after
// the other reuse memory that is already mapped instead of asking the system for fresh memory.
class TEntryBuffer {
 public:
  TEntryBuffer() = default;
  TEntryBuffer(const TEntryBuffer&) = delete;
  TEntryBuffer& operator=(const TEntryBuffer&) = delete;
  ~TEntryBuffer();
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // At least n bytes, the first size() kept.
  void resize(size_t n);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class TPage : public TLruLinks<TPage> {
 public:
  TPage() = default;
  TPage(const TPage&) = delete;
  TPage& operator=(const TPage&) = delete;

  // The settings of the index a page belongs to, from its descriptor.
  struct TSettings {
    int KeyLength = 0;
    bool Descending = false;
    bool Unique = false;
    bool NoRecordCounts = false;
    uint8_t Compression = 0;  // kCompressNone
  };
  // Takes the index's settings; clears header, entries and state.
  void Configure(TIndexFile* owner, int indexNumber, const TSettings& settings);
  // Empties the page: type, counts, links and entries zero.
  void Clear();

  // Neither dirty nor pinned: the page may leave its cache.
  bool Evictable() const { return !dirty && pinCount == 0; }
  bool IsLeaf() const { return pageType >= kPageLeaf && pageType != kPageRaw; }
  bool IsRoot() const { return pageType == kPageRootInterior || pageType == kPageRootLeaf; }
  bool IsCompressedLeaf() const { return IsLeaf() && compression != kCompressNone; }
  bool HasRecordCounts() const { return !noRecordCounts && indexNumber != 32; }

  // Entries, 1-based.
  const uint8_t* EntryKey(int n) const { return Slot(n); }
  uint8_t* EntryKey(int n) { return Slot(n); }
  int32_t EntryValue(int n) const { int32_t v; std::memcpy(&v, Slot(n) + keyLength, 4); return v; }
  void SetEntryValue(int n, int32_t v) { std::memcpy(Slot(n) + keyLength, &v, 4); dirty = 1; }
  int32_t EntryCount(int n) const;
  void SetEntryCount(int n, int32_t c);
  int64_t TotalCount() const;
  void SetEntryKey(int n, const uint8_t* key);

  // Inserts an entry so that it becomes entry `after` + 1; no splitting (see TIndexFile).
  void PutEntry(int after, const uint8_t* key, int32_t count, int32_t value);
  // Removes entry n; no rebalancing (see TIndexFile).
  void RemoveEntry(int n);
  // Moves entries [from, from + n) of this page to `dest` after its entry `after`.
  void MoveEntries(int from, int n, TPage& dest, int after);
  // A sorted run of inserts in one pass: the page ends as PutEntry one entry after the other
  // leaves it (`adds` ascending by `after`, keys in key order). `used` is the compressed size of
  // the page after the run, as EncodedSize adds it up, and each entry carries its runs (both on
  // compressed leaves only).
  void InsertEntries(const TNewEntry* adds, int m, int used);
  // Removes the entries at the ascending positions in one pass, as RemoveEntry one after the
  // other would.
  void RemoveEntries(const int* positions, int m);
  // Bytes `key` takes on this compressed leaf right after `previous` (null: first on the page).
  int EncodedSize(const uint8_t* key, const uint8_t* previous) const;
  // The same in parts: the leading and trailing runs `key` gets behind `previous`, and the bytes
  // an entry with those runs takes.
  void RunsOf(const uint8_t* key, const uint8_t* previous, int& lead, int& trail) const;
  int EncodedEntrySize(int lead, int trail) const;
  // Bytes entry n takes as its stored L and T give them (compressed leaves).
  int StoredSize(int n) const { return StoredBytes(n, n); }

  // Entry-level tree operations at the cursor's position (level path.level of the path).
  void InsertEntry(TIndexPath& path, const uint8_t* key, int32_t count, int32_t value);
  void DeleteEntry(TIndexPath& path);

  // Entries per page for interior pages and uncompressed leaves.
  int Capacity() const;
  bool IsOverfull() const;
  // Compressed size of the entries, recomputed into usedBytes (0 for other pages).
  void RecomputeUsed();
  // Bytes that entries [from, to] would use on a compressed leaf of their own.
  int CompressedBytes(int from, int to) const;

  // Searches (raise 8965 on a page without entries). Both return an equal entry's position when
  // there is one, else the last entry below the key. Lower bound 1 gives the child to descend
  // into (1 when every entry is above the key); lower bound 0 gives the insertion point.
  TPageSearch SearchChild(const TKeyComparer& cmp, const uint8_t* key, int length) const;
  TPageSearch SearchInsert(const TKeyComparer& cmp, const uint8_t* key, int length) const;
  // The same, adding up the record counts of the entries left of the found position.
  TPageSearch SearchChildCounting(const TKeyComparer& cmp, const uint8_t* key, int length) const;
  // Entries from `from` on whose keys are not above `limit` (over `length` bytes): counted, or
  // their slot numbers passed to `visit`. `reachedLimit` tells whether the scan stopped at an
  // entry above the limit (false: the page ended first and the scan goes on in the next leaf).
  int CountUpTo(int from, const TKeyComparer& cmp, const uint8_t* limit, int length, bool& reachedLimit) const;
  int VisitUpTo(int from, const TKeyComparer& cmp, const uint8_t* limit, int length,
                const std::function<void(int32_t)>& visit, bool& reachedLimit) const;
  // VisitUpTo setting each slot's bit in `bitmap`.
  int SetBitsUpTo(int from, const TKeyComparer& cmp, const uint8_t* limit, int length, TRecordsBitmap& bitmap,
                  bool& reachedLimit) const;
  // Number of entries from `from` on (direction 1 forward, -1 backward) whose slot numbers run on
  // consecutively (ascending forward, descending backward), at most `limit`, at least 1.
  int ConsecutiveSlots(int from, int direction, int limit) const;

  // Page image to and from this in-memory form. With headerOnly the entries are not expanded.
  void Encode(uint8_t* image) const;
  void Decode(const uint8_t* image, bool headerOnly);

  // Raw pages (parameter chain): the 4,083-byte payload.
  uint8_t* RawPayload() { EnsureRaw(); return entries.data(); }

  TIndexFile* owner = nullptr;
  uint8_t dirty = 0;
  uint16_t pinCount = 0;
  int32_t pageNumber = 0;
  uint16_t usedBytes = 0;
  uint16_t entryCount = 0;
  int keyLength = 0;
  int indexNumber = 0;
  uint8_t descending = 0;
  uint8_t unique = 0;
  uint8_t noRecordCounts = 0;
  uint8_t compression = 0;
  uint8_t header[kPageHeaderSize]{};
  TEntryBuffer entries;  // entryCount slots of SlotSize() bytes, grown in 4,096-byte steps
  uint8_t pageType = 0;
  bool isFree = false;
  int32_t prevPage = 0;
  int32_t nextPage = 0;

 private:
  // In-memory entry: key (K), value int32, record count int32, L byte, T byte.
  int SlotSize() const { return keyLength + 10; }
  uint8_t* Slot(int n) { return entries.data() + size_t(n - 1) * SlotSize(); }
  const uint8_t* Slot(int n) const { return entries.data() + size_t(n - 1) * SlotSize(); }
  void Reserve(int count);
  void EnsureRaw();
  int InteriorEntrySize() const { return keyLength + (HasRecordCounts() ? 8 : 4); }
  // L and T of entry n against entry n - 1 (first entry: L = 0).
  void CompressionRuns(int n, int& lead, int& trail) const;
  // usedBytes follows changes entry by entry: each entry's L and T stay stored in its slot, and a
  // change recomputes only the entries it touches and their successor. Not once usedBytes is
  // capped at 65535 (then every change recomputes the whole page).
  bool Incremental() const;
  int StoredBytes(int from, int to) const;  // encoded sizes from the stored L and T
  int RefreshRuns(int from, int to);        // L and T recomputed and stored; the encoded sizes
  void SetUsed(int used);
  int SearchImpl(const TKeyComparer& cmp, const uint8_t* key, int length, int lowerBound, bool& found) const;
};

// Pool of idle page objects of one index file.
class TPageStack {
 public:
  static constexpr size_t kMaxPooled = 4;
  TPageStack() = default;
  TPageStack(const TPageStack&) = delete;
  TPageStack& operator=(const TPageStack&) = delete;
  ~TPageStack();

  TPage* Acquire();
  void Release(TPage* page);
  size_t Size() const { return pool_.size(); }

 private:
  std::vector<TPage*> pool_;  // owned
};

}  // namespace dorv
