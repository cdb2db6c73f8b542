#include "engine/storage/PageCache.h"

#include <algorithm>

namespace dorv {

namespace {
bool ByNumber(const TPage* a, int32_t p) { return a->pageNumber < p; }
}  // namespace

TPage* TPageCache::Find(int32_t p) {
  TPage* hit = nullptr;
  if (lruHead_ && lruHead_->pageNumber == p) return lruHead_;
  if (lruHead_ && lruHead_->lruNext && lruHead_->lruNext->pageNumber == p) {
    hit = lruHead_->lruNext;
  } else {
    auto it = std::lower_bound(pages_.begin(), pages_.end(), p, ByNumber);
    if (it == pages_.end() || (*it)->pageNumber != p) return nullptr;
    hit = *it;
  }
  Touch(hit);
  return hit;
}

void TPageCache::Add(TPage* page) {
  auto it = std::lower_bound(pages_.begin(), pages_.end(), page->pageNumber, ByNumber);
  pages_.insert(it, page);
  PushFront(page);
}

void TPageCache::Remove(TPage* page) {
  auto it = std::lower_bound(pages_.begin(), pages_.end(), page->pageNumber, ByNumber);
  if (it != pages_.end() && *it == page) pages_.erase(it);
  Unlink(page);
}

void TPageCache::Touch(TPage* page) {
  if (lruHead_ == page) return;
  Unlink(page);
  PushFront(page);
}

TPage* TPageCache::LeastRecentIdle() const {
  for (TPage* p = lruTail_; p; p = p->lruPrev)
    if (!p->dirty && p->pinCount == 0) return p;
  return nullptr;
}

void TPageCache::Unlink(TPage* page) {
  if (page->lruPrev) page->lruPrev->lruNext = page->lruNext;
  else if (lruHead_ == page) lruHead_ = page->lruNext;
  if (page->lruNext) page->lruNext->lruPrev = page->lruPrev;
  else if (lruTail_ == page) lruTail_ = page->lruPrev;
  page->lruPrev = page->lruNext = nullptr;
}

void TPageCache::PushFront(TPage* page) {
  page->lruPrev = nullptr;
  page->lruNext = lruHead_;
  if (lruHead_) lruHead_->lruPrev = page;
  lruHead_ = page;
  if (!lruTail_) lruTail_ = page;
}

}  // namespace dorv
