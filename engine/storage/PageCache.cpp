/*
 * Keeps each cached page in two structures that must change together: a vector sorted by page
 * number and a recency list.
 */
#include "engine/storage/PageCache.h"

#include <algorithm>

namespace dorv {

namespace {
bool ByNumber(const TPage* a, int32_t p) { return a->pageNumber < p; }
}  // namespace

TPage* TPageCache::Find(int32_t p) {
  TPage* hit = lru_.FindRecent(2, [p](const TPage& page) { return page.pageNumber == p; });
  if (!hit) {
    auto it = std::lower_bound(pages_.begin(), pages_.end(), p, ByNumber);
    if (it == pages_.end() || (*it)->pageNumber != p) return nullptr;
    hit = *it;
  }
  lru_.Touch(hit);
  return hit;
}

void TPageCache::Add(TPage* page) {
  // Finds the insertion point that keeps the order: page 7 goes before 9 in 3, 5, 9.
  auto it = std::lower_bound(pages_.begin(), pages_.end(), page->pageNumber, ByNumber);
  pages_.insert(it, page);
  lru_.PushFront(page);
}

void TPageCache::Remove(TPage* page) {
  auto it = std::lower_bound(pages_.begin(), pages_.end(), page->pageNumber, ByNumber);
  // Compares the pointer too, so another page object with the same number is not erased.
  if (it != pages_.end() && *it == page) pages_.erase(it);
  lru_.Remove(page);
}

}  // namespace dorv
