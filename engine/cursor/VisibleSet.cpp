/*
 * Keeps the three bitmaps in step: Combine rebuilds the visible one, while record maintenance
 * patches single bits. RecordRemoved also corrects the visible bit and count, but RecordAdded
 * leaves both to Combine. Each change raises generation_, and Acquire must come before Resize.
 */
#include "engine/cursor/VisibleSet.h"

namespace dorv {

void TVisibleSet::Acquire() {
  if (!live_) live_ = AcquireBitmap();
  if (!range_) range_ = AcquireBitmap();
  if (!visible_) visible_ = AcquireBitmap();
  Clear();
}

void TVisibleSet::Release() {
  ++generation_;
  // Emptied first, so the pool gets back bitmaps without records.
  if (live_) live_->SetSize(0);
  if (range_) range_->SetSize(0);
  if (visible_) visible_->SetSize(0);
  if (live_) ReleaseBitmap(std::move(live_));
  if (range_) ReleaseBitmap(std::move(range_));
  if (visible_) ReleaseBitmap(std::move(visible_));
  visibleCount_ = 0;
  filtered = filterBusy = rangeBusy = false;
}

void TVisibleSet::Clear() {
  ++generation_;
  // Acquire takes visible_ last, so its presence implies the other two.
  if (!visible_) return;
  live_->SetSize(0);
  range_->SetSize(0);
  visible_->SetSize(0);
  visibleCount_ = 0;
}

void TVisibleSet::Resize(int32_t slots, bool withRange) {
  ++generation_;
  visible_->SetSize(slots);
  live_->SetSize(slots);
  range_->SetSize(withRange ? slots : 0);
}

void TVisibleSet::Combine(const std::vector<std::unique_ptr<TCursorFilter>>& filters, bool rangeSet,
                          int32_t liveCount) {
  ++generation_;
  if (!visible_ || Busy() || !filtered) return;
  // Without deletions the live bitmap is all ones: the visible set starts from the first
  // filter's bitmap and is not ANDed with it.
  bool anyFilter = false;
  for (const auto& f : filters) {
    if (!f->Active()) continue;
    if (anyFilter) {
      visible_->AndWith(f->Bitmap());
    } else if (allLive_ && f->Bitmap().RecordCount() == live_->RecordCount()) {
      // Equal sizes are required, as the filter's bitmap also sets the size here.
      visible_->Assign(f->Bitmap());
    } else {
      visible_->Assign(*live_);
      visible_->AndWith(f->Bitmap());
    }
    anyFilter = true;
  }
  if (!anyFilter) visible_->Assign(*live_);
  if (rangeSet) visible_->AndWith(*range_);
  // Counting bits is skipped when nothing restricts the view.
  visibleCount_ = (!anyFilter && !rangeSet) ? liveCount : visible_->CountSet();
}

void TVisibleSet::RecordAdded(int32_t r, bool inRange, bool rangeSet, int32_t slots) {
  ++generation_;
  if (!visible_ || !filtered) return;
  // Only an appended last slot keeps a live bitmap of all ones.
  if (r != slots || live_->RecordCount() != slots - 1) allLive_ = false;
  // Appending record 8 to 7 live slots keeps allLive_; reusing slot 5 of 8 clears it.
  Resize(slots, rangeSet);
  if (rangeSet) {
    if (inRange)
      range_->SetBit(r);
    else
      range_->ClearBit(r);
  }
  live_->SetBit(r);
}

void TVisibleSet::RecordRemoved(int32_t r) {
  ++generation_;
  if (!visible_ || !filtered) return;
  range_->ClearBit(r);
  live_->ClearBit(r);
  allLive_ = false;
  // Tested first, so a hidden record does not lower the count.
  if (visible_->GetBit(r)) {
    visible_->ClearBit(r);
    if (visibleCount_ > 0) --visibleCount_;
  }
}

}  // namespace dorv
