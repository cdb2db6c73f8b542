#pragma once
// TPageCache holds the cached pages of one index of an index file: a list sorted by page number
// for look-up and the shared recency list (TLruList) for eviction. It does not own the pages'
// lifetime policy: TIndexFile takes pages from its pool, adds them here and releases them. Used by
// the thread that holds the table object; no lock of its own.

#include <cstdint>
#include <vector>

#include "engine/storage/IndexPage.h"
#include "engine/storage/LruList.h"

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
  void Touch(TPage* page) { lru_.Touch(page); }
  // The page to evict by the shared eviction rule (TLruList::Victim), or null.
  template <typename WriteBack>
  TPage* Victim(bool mayWrite, WriteBack&& writeBack) const {
    return lru_.Victim(mayWrite, writeBack);
  }
  TPage* LeastRecent() const { return lru_.LeastRecent(); }

  size_t Size() const { return pages_.size(); }
  const std::vector<TPage*>& Pages() const { return pages_; }  // by page number

  size_t capacity = 2;

 private:
  std::vector<TPage*> pages_;  // sorted by page number; pages are owned by the index file
  TLruList<TPage> lru_;
};

}  // namespace dorv
