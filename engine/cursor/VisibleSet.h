#pragma once
// TVisibleSet is the part of a cursor that decides which records navigation shows when the cursor
// walks the table in record-number order or has active filters: the live bitmap (records not
// deleted), the range bitmap (records whose key lies in the cursor's range) and the visible bitmap,
// their AND with the bitmap of every active filter. TCursorFilter is what a filter offers the set.
//
// A visible set belongs to one TDataCursor, which fills the live and range bitmaps from its
// indexes; it is used by the cursor's thread inside the cursor's read bracket. The bitmaps come
// from the process-wide bitmap pool and return to it on Release.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/RecordsBitmap.h"

namespace dorv {

class TDataCursor;

// One filter of a cursor as the visible set sees it: a bitmap of the records it accepts.
class TCursorFilter {
 public:
  virtual ~TCursorFilter() = default;
  // Only active filters take part in the visible bitmap.
  virtual bool Active() const = 0;
  virtual const TRecordsBitmap& Bitmap() const = 0;
  // Recomputes the filter's bitmap for the cursor's current index, range and table contents.
  virtual void Recompute(TDataCursor& cursor) = 0;
  // Keeps bit r current after record r was appended or changed (`record` is its image), or removed.
  virtual void RecordAdded(TDataCursor& cursor, int32_t r, const uint8_t* record) = 0;
  virtual void RecordRemoved(int32_t r) = 0;
  // The same filter for another cursor on the same table, added and activated there as it is here.
  virtual std::unique_ptr<TCursorFilter> CloneFor(TDataCursor& cursor) const = 0;
};

class TVisibleSet {
 public:
  TVisibleSet() = default;
  TVisibleSet(const TVisibleSet&) = delete;
  TVisibleSet& operator=(const TVisibleSet&) = delete;
  ~TVisibleSet() { Release(); }

  // Takes the three bitmaps from the pool (on open) and gives them back (on close).
  void Acquire();
  void Release();
  bool Acquired() const { return visible_ != nullptr; }

  bool filtered = false;       // bitmap mode: record-number order or an active filter
  bool filterBusy = false;     // filter bitmaps are being computed
  bool rangeBusy = false;      // range positions are being computed
  bool Busy() const { return filterBusy || rangeBusy; }

  TRecordsBitmap& Live() { return *live_; }
  // Set with an all-ones live bitmap (no deleted slots); any removal clears it.
  void SetAllLive(bool all) { allLive_ = all; }
  TRecordsBitmap& Range() { return *range_; }
  TRecordsBitmap& Visible() { return *visible_; }
  const TRecordsBitmap& Visible() const { return *visible_; }
  int32_t VisibleCount() const { return visibleCount_; }
  bool HasRangeBitmap() const { return range_ && range_->RecordCount() > 0; }
  // Changes with every change of the bitmaps, so that what a cursor derived from the visible
  // set (its visible records' keys) knows when it is stale.
  uint64_t Generation() const { return generation_; }

  // All three bitmaps to 0 records (bitmap mode off, or a table without slots).
  void Clear();
  // Every bitmap that is in use grows (or shrinks) to `slots` records.
  void Resize(int32_t slots, bool withRange);

  // visible = live AND range (when set) AND every active filter; `liveCount` is the table's live
  // record count, the visible count when neither a range nor a filter restricts the view.
  void Combine(const std::vector<std::unique_ptr<TCursorFilter>>& filters, bool rangeSet, int32_t liveCount);

  // Bit r of the live and range bitmaps after record maintenance.
  void RecordAdded(int32_t r, bool inRange, bool rangeSet, int32_t slots);
  void RecordRemoved(int32_t r);

 private:
  std::unique_ptr<TRecordsBitmap> live_;
  std::unique_ptr<TRecordsBitmap> range_;
  std::unique_ptr<TRecordsBitmap> visible_;
  int32_t visibleCount_ = 0;
  bool allLive_ = false;
  uint64_t generation_ = 0;
};

}  // namespace dorv
