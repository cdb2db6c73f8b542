// TRecordCache: the cached record images of one data file.
//
// Records are kept in a hash table by slot number (sorted on demand for writing runs of
// consecutive slots) and in the shared recency list (TLruList), most recently used first. Idle records return to
// the data file's TRecordStack. The cache owns its records; the owning TDataFile decides when
// to grow, evict and write. Used by the thread that uses the owning table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/Record.h"

namespace dorv {

class TRecordCache {
 public:
  // Look-ups first try this many most recently used records.
  static constexpr int kRecentLookups = 4;

  explicit TRecordCache(TDataFile* owner) : pool_(owner) {}
  ~TRecordCache();
  TRecordCache(const TRecordCache&) = delete;
  TRecordCache& operator=(const TRecordCache&) = delete;

  size_t Count() const { return bySlot_.size(); }
  size_t OrphanCount() const { return orphans_.size(); }
  size_t Capacity() const { return capacity_; }
  void SetCapacity(size_t capacity) { capacity_ = capacity; }

  // The cached record of a slot, or null. A hit moves the record to the front of the
  // recency list.
  TRecord* Find(int32_t slot);
  // The record among the sorted list only, without touching the recency list.
  TRecord* Lookup(int32_t slot) const;
  // Adds a record (its slot number set) to the sorted list and the front of the recency list.
  TRecord* Insert(std::unique_ptr<TRecord> record);
  // Takes a record out of both lists.
  std::unique_ptr<TRecord> Remove(TRecord* record);
  void Touch(TRecord* record);
  // The record to evict by the shared eviction rule (TLruList::Victim), or null.
  template <typename WriteBack>
  TRecord* Victim(bool mayWrite, WriteBack&& writeBack) const {
    return lru_.Victim(mayWrite, writeBack);
  }
  // Every record goes back to the pool.
  void Clear();

  // Records in slot order (built on demand: write-back and tests use it).
  std::vector<TRecord*> Sorted() const;
  // Most recently used first.
  TRecord* MostRecent() const { return lru_.MostRecent(); }
  TRecordStack& Pool() { return pool_; }

 private:
  void ResetSlotRange() {
    lowestSlot_ = 0;
    highestSlot_ = -1;
  }
  // The cached records by slot: open addressing with linear probing over at most half-full
  // entries that hold the slot beside the record, so a miss reads no record. Removing an entry
  // shifts the entries after it back, so a look-up never meets a gap it must step over.
  class TSlotTable {
   public:
    TRecord* Find(int32_t slot) const {
      if (count_ == 0) return nullptr;
      for (size_t i = Home(slot);; i = (i + 1) & mask_) {
        const TEntry& e = entries_[i];
        if (e.record == nullptr || e.slot == slot) return e.record;
      }
    }
    // False (nothing added) when the slot is there already.
    bool Add(int32_t slot, TRecord* record);
    void Erase(int32_t slot);
    void Clear();
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    template <typename F>
    void ForEach(F&& visit) const {
      for (const TEntry& e : entries_)
        if (e.record != nullptr) visit(e.record);
    }

   private:
    struct TEntry {
      int32_t slot = 0;
      TRecord* record = nullptr;
    };
    size_t Home(int32_t slot) const { return (uint32_t(slot) * 2654435761u) & mask_; }
    void Grow();

    std::vector<TEntry> entries_;  // a power of two in size, or empty
    size_t mask_ = 0;
    size_t count_ = 0;
  };

  // The cached records (owned: each came from a unique_ptr given to Insert and leaves through
  // Remove or Clear). Hashed rather than sorted: a scan in key order visits slots at random;
  // slot order is only needed when dirty records are written back in runs, and is sorted then.
  TSlotTable bySlot_;
  // Every cached slot lies in lowestSlot_ .. highestSlot_ (while any is cached), so a look-up of
  // a slot outside is a miss without touching the table: a scan that reads in place meets a
  // cache of a few recently written records.
  int32_t lowestSlot_ = 0;
  int32_t highestSlot_ = -1;
  // Records dropped while a cursor still had them pinned: kept alive until a later drop finds
  // them unpinned, so the cursor's pointer never reaches a pooled record.
  std::vector<std::unique_ptr<TRecord>> orphans_;
  TLruList<TRecord> lru_;
  size_t capacity_ = 0;
  TRecordStack pool_;
};

}  // namespace dorv
