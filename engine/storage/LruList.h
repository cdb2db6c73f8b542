#pragma once
// TLruList is the recency list and the one eviction rule behind every cache of the engine: the
// index file's page caches, the BLOB file's block cache and the data file's record cache. It is
// intrusive: an entry carries its own links (it derives from TLruLinks<T>) and says whether it
// may leave the cache (Evictable(): neither dirty nor pinned). Each cache keeps its own look-up
// by number and owns its entries; the list owns nothing. Used by the thread that uses the owning
// file; no lock of its own.
//
// The eviction rule (Victim): the least recent evictable entry among the kEvictionLook least
// recent ones. When those are all dirty or pinned and the cache may write, it writes its dirty
// entries back (in runs of consecutive numbers) and the whole list is looked at again; a cache
// that may not write (a transaction holds its changes) looks at the whole list at once. Without
// a victim the cache grows. The bounded look keeps a cache full of unwritten entries (a table
// loaded in one go) from walking all of them on every miss.

#include <cstddef>

namespace dorv {

template <typename T>
class TLruList;

// The links an entry of a TLruList carries; only the list changes them.
template <typename T>
class TLruLinks {
 public:
  T* LruNewer() const { return lruNewer_; }
  T* LruOlder() const { return lruOlder_; }
  bool InLruList() const { return inList_; }
  // Forgets the links of an entry that goes back to its pool with its list cleared.
  void ForgetLruLinks() {
    lruNewer_ = lruOlder_ = nullptr;
    inList_ = false;
  }

 private:
  friend class TLruList<T>;
  T* lruNewer_ = nullptr;
  T* lruOlder_ = nullptr;
  bool inList_ = false;
};

template <typename T>
class TLruList {
 public:
  // Least recent entries looked at for a clean victim before dirty entries are written back.
  static constexpr size_t kEvictionLook = 64;

  TLruList() = default;
  TLruList(const TLruList&) = delete;
  TLruList& operator=(const TLruList&) = delete;

  T* MostRecent() const { return newest_; }
  T* LeastRecent() const { return oldest_; }
  size_t Size() const { return size_; }

  // Adds an entry that is not in the list as the most recent one.
  void PushFront(T* entry) {
    Links(entry).lruOlder_ = newest_;
    Links(entry).lruNewer_ = nullptr;
    Links(entry).inList_ = true;
    if (newest_) Links(newest_).lruNewer_ = entry;
    newest_ = entry;
    if (!oldest_) oldest_ = entry;
    ++size_;
  }
  // Takes an entry out; an entry that is not in the list is left alone.
  void Remove(T* entry) {
    TLruLinks<T>& l = Links(entry);
    if (!l.inList_) return;
    if (l.lruNewer_) Links(l.lruNewer_).lruOlder_ = l.lruOlder_;
    else newest_ = l.lruOlder_;
    if (l.lruOlder_) Links(l.lruOlder_).lruNewer_ = l.lruNewer_;
    else oldest_ = l.lruNewer_;
    l.lruNewer_ = l.lruOlder_ = nullptr;
    l.inList_ = false;
    --size_;
  }
  // The entry becomes the most recent one.
  void Touch(T* entry) {
    if (newest_ == entry) return;
    Remove(entry);
    PushFront(entry);
  }
  // Forgets every entry (their links are cleared as they go back to their pools).
  void Clear() {
    newest_ = oldest_ = nullptr;
    size_ = 0;
  }

  // The first of the `count` most recent entries that `match` accepts, or null; no touch.
  template <typename Match>
  T* FindRecent(size_t count, Match&& match) const {
    T* e = newest_;
    for (size_t i = 0; e && i < count; ++i, e = Links(e).lruOlder_)
      if (match(*e)) return e;
    return nullptr;
  }

  // The least recent evictable entry among the `look` least recent ones (0: all), or null.
  T* LeastRecentEvictable(size_t look = 0) const {
    size_t looked = 0;
    for (T* e = oldest_; e; e = Links(e).lruNewer_) {
      if (e->Evictable()) return e;
      if (look != 0 && ++looked >= look) break;
    }
    return nullptr;
  }

  // The eviction rule of the head comment. `writeBack()` writes the cache's dirty entries; it
  // is called only when `mayWrite` is set and the bounded look found nothing.
  template <typename WriteBack>
  T* Victim(bool mayWrite, WriteBack&& writeBack) const {
    if (!mayWrite) return LeastRecentEvictable();
    if (T* victim = LeastRecentEvictable(kEvictionLook)) return victim;
    writeBack();
    return LeastRecentEvictable();
  }

 private:
  static TLruLinks<T>& Links(T* entry) { return *entry; }

  T* newest_ = nullptr;
  T* oldest_ = nullptr;
  size_t size_ = 0;
};

}  // namespace dorv
