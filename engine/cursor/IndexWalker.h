#pragma once
// TIndexWalker moves through the leaves of one index of a table in key order: positioning on the
// first key not below or the last key not above a search key, stepping along the leaf links,
// ordinal positions from the record counts of interior entries, and scans that visit the entries
// between two keys. It holds at most two pages pinned, and only while one call runs.
//
// A walker is a short-lived helper of a TDataCursor and is used by the cursor's thread. When a page
// has to be read from the file and the table changed underneath (the page layer answers null),
// the call throws TPageChanged: the table's caches are fresh again and the caller restarts its
// operation from the root.

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/base/RecordsBitmap.h"
#include "engine/cursor/Keys.h"
#include "engine/storage/IndexFile.h"

namespace dorv {

// The table changed while a descent or a step was reading pages.
struct TPageChanged {};

// An entry of a leaf page: page number and 1-based entry position; page 0 is no entry.
struct TLeafPos {
  int32_t page = 0;
  int entry = 0;
  bool Valid() const { return page != 0; }
};

class TIndexWalker {
 public:
  TIndexWalker(TIndexFile& file, const TKeyOrder& order) : file_(file), order_(order) {}

  TLeafPos Leftmost();
  TLeafPos Rightmost();
  TLeafPos FirstNotBelow(const uint8_t* key);
  TLeafPos LastNotAbove(const uint8_t* key);
  TLeafPos FirstAbove(const uint8_t* key);
  TLeafPos LastBelow(const uint8_t* key);
  // One entry to the right / left; false (position unchanged) at the end of the index.
  bool Next(TLeafPos& pos);
  bool Prior(TLeafPos& pos);

  // The common step of a scan, on one pinned page: when `pos` still holds `expected` and has a
  // successor on the same page, moves there and copies its key and value (answer 1); 0 when the
  // page ends there, -1 when the entry no longer holds the key.
  int StepOnPage(TLeafPos& pos, const uint8_t* expected, uint8_t* key, int32_t& value);

  // Key (key length bytes) and entry value (record slot) of an entry.
  void Read(const TLeafPos& pos, uint8_t* key, int32_t& value);
  // Whether the entry still holds this key (pages move under splits and merges).
  bool Holds(const TLeafPos& pos, const uint8_t* key);
  // The entry values (record slots) of the leaf holding `pos`, in entry order; empty when the
  // page is not a leaf.
  void LeafValues(const TLeafPos& pos, std::vector<int32_t>& values);

  // Entries in the whole index, and entries whose key sorts below `key`.
  int64_t Total();
  int64_t CountBelow(const uint8_t* key);
  // Entries whose key is not above `key`.
  int64_t CountNotAbove(const uint8_t* key);
  // The n-th entry (1-based) in key order; invalid when there are fewer.
  TLeafPos AtOrdinal(int64_t n);

  // Visits the entries from `from` on in key order while `visit(key, value)` answers true.
  void Scan(TLeafPos from, const std::function<bool(const uint8_t* key, int32_t value)>& visit);
  // Sets the bit of every entry's slot from `from` on while its key is not above `limit` (below it
  // when not `inclusive`). A leaf whose last key is within the limit has all its bits set without
  // comparing the other keys.
  void SetBitsUpTo(TLeafPos from, const uint8_t* limit, bool inclusive, TRecordsBitmap& bitmap);

 private:
  TPage* Page(int32_t p);
  [[noreturn]] void RaiseCorrupt() const;
  // Raises DORV_INDEXCORRUPT unless `to`, reached from the leaf `from` by its next (forward) or
  // previous link, is another leaf whose keys continue the order.
  void CheckStep(const TPage& from, const TPage& to, bool forward) const;
  // The leaf after `page` by its next link, checked; 0 at the end of the level.
  int32_t NextLeaf(const TPage& page);
  TLeafPos DescendTo(const uint8_t* key, TPageSearch& leafSearch, int& entryCount);
  bool KeepsCounts();

  TIndexFile& file_;
  const TKeyOrder& order_;
};

}  // namespace dorv
