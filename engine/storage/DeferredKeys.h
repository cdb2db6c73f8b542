#pragma once
// TDeferredKeys holds the key changes of one index that wait to go into its tree as one batch:
// inserts and deletes in the order they were made, and the order of the index's keys. Sorted()
// hands them back in key order, equal keys in the order they were made, for
// TIndexFile::ApplyKeyChanges. The index file owns it and uses it on the thread that holds the
// table; no lock of its own.
//
// The keys must end in a suffix that the index compares byte by byte after everything before it
// (the record identity of the word index, 4 bytes): Sorted() groups the keys by the part before
// the suffix, orders the groups with the index's comparison and sorts each group by suffix, so
// the index's comparison runs once per distinct head instead of n log n times.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/IndexPage.h"

namespace dorv {

// One key change of a batch.
struct TKeyChange {
  const uint8_t* key = nullptr;
  int32_t value = 0;  // the entry's value of an insert
  bool insert = true;
};

class TDeferredKeys {
 public:
  TDeferredKeys() = default;
  TDeferredKeys(const TDeferredKeys&) = delete;
  TDeferredKeys& operator=(const TDeferredKeys&) = delete;
  TDeferredKeys(TDeferredKeys&&) = default;
  TDeferredKeys& operator=(TDeferredKeys&&) = default;

  // The index, its key length, the length of the byte-compared suffix and the key order.
  void Configure(int index, int keyLength, int suffixLength, std::shared_ptr<const TKeyComparer> order);
  int Index() const { return index_; }
  const TKeyComparer* Order() const { return order_.get(); }

  void Add(const uint8_t* key, int32_t value, bool insert);
  size_t Size() const { return changes_.size(); }
  bool Empty() const { return changes_.empty(); }
  // Forgets the changes and the index.
  void Clear();

  // The changes in key order; equal keys keep the order they were made in. The keys are copied
  // into `keys` in that order (a batch then reads them front to back) and the changes point
  // there. The result lives in this object until the next call; its working buffers are kept
  // from batch to batch, so a batch allocates nothing once they have grown.
  const std::vector<TKeyChange>& Sorted(std::vector<uint8_t>& keys);

 private:
  struct TChange {
    int32_t value;
    bool insert;
  };
  int index_ = -1;
  int keyLength_ = 0;
  int suffixLength_ = 0;
  std::shared_ptr<const TKeyComparer> order_;
  std::vector<uint8_t> keys_;  // keyLength_ bytes per change, in the order made
  std::vector<TChange> changes_;

  // Sorted()'s working buffers.
  std::vector<uint32_t> slots_;    // open-addressed table of group numbers + 1, 0 when free
  std::vector<uint32_t> groupOf_;  // per change
  std::vector<uint32_t> firstOf_;  // per group: a change with its head
  std::vector<uint32_t> byOrder_;  // groups in key order
  std::vector<uint32_t> rank_;     // per group
  std::vector<uint32_t> start_;    // per rank: first place in sequence_
  std::vector<uint32_t> fill_;
  std::vector<uint32_t> sequence_; // changes in key order
  std::vector<TKeyChange> sorted_;
};

}  // namespace dorv
