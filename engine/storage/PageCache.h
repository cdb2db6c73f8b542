#pragma once
// TPageCache holds the cached pages of one index of an index file: a list sorted by page number
// for look-up and a recency list (most recent first) for eviction. It does not own the pages'
// lifetime policy: TIndexFile takes pages from its pool, adds them here and releases them. Used by
// the thread that holds the table object; no lock of its own.

#include <cstdint>
#include <vector>

#include "engine/storage/IndexPage.h"

namespace dorv {

class TPageCache {
 public:
  TPageCache() = default;
  TPageCache(const TPageCache&) = delete;
  TPageCache& operator=(const TPageCache&) = delete;

  // The cached page p: the two most recently used pages first, then a binary search. A hit
  // becomes the most recent page.
  TPage* Find(int32_t p);
  void Add(TPage* page);     // as the most recent page
  void Remove(TPage* page);  // from both lists
  void Touch(TPage* page);   // becomes the most recent page
  // The least recently used page that is neither dirty nor pinned, or null.
  TPage* LeastRecentIdle() const;
  TPage* LeastRecent() const { return lruTail_; }

  size_t Size() const { return pages_.size(); }
  const std::vector<TPage*>& Pages() const { return pages_; }  // by page number

  size_t capacity = 2;

 private:
  void Unlink(TPage* page);
  void PushFront(TPage* page);

  std::vector<TPage*> pages_;  // sorted by page number; pages are owned by the index file
  TPage* lruHead_ = nullptr;
  TPage* lruTail_ = nullptr;
};

}  // namespace dorv
