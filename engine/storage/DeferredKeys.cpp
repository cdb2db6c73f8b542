#include "engine/storage/DeferredKeys.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace dorv {

void TDeferredKeys::Configure(int index, int keyLength, int suffixLength, std::shared_ptr<const TKeyComparer> order) {
  index_ = index;
  keyLength_ = keyLength;
  suffixLength_ = std::clamp(suffixLength, 0, keyLength);
  order_ = std::move(order);
}

void TDeferredKeys::Add(const uint8_t* key, int32_t value, bool insert) {
  keys_.insert(keys_.end(), key, key + keyLength_);
  changes_.push_back({value, insert});
}

void TDeferredKeys::Clear() {
  keys_.clear();
  changes_.clear();
  index_ = -1;
  order_.reset();
}

namespace {

// Hash of a key's head: 8 bytes at a time, mixed by multiplication.
uint64_t HashHead(const uint8_t* p, size_t length) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = length * kMul;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  if (i < length) {
    uint64_t w = 0;
    std::memcpy(&w, p + i, length - i);
    h = (h ^ w) * kMul;
  }
  h ^= h >> 32;
  return h;
}

}  // namespace

const std::vector<TKeyChange>& TDeferredKeys::Sorted(std::vector<uint8_t>& keys) {
  const size_t n = changes_.size();
  const size_t head = size_t(keyLength_ - suffixLength_);
  auto keyOf = [&](size_t j) { return keys_.data() + j * size_t(keyLength_); };

  // Groups of equal heads (byte for byte), numbered as first met. The table holds at least
  // twice as many slots as changes, so probes stay short however few heads repeat.
  size_t capacity = 64;
  while (capacity < 2 * n) capacity *= 2;
  if (slots_.size() < capacity) slots_.resize(capacity);
  std::fill_n(slots_.begin(), capacity, 0u);
  const size_t mask = capacity - 1;
  groupOf_.resize(n);
  firstOf_.clear();
  for (size_t j = 0; j < n; ++j) {
    const uint8_t* h = keyOf(j);
    size_t s = size_t(HashHead(h, head)) & mask;
    uint32_t group;
    for (;;) {
      const uint32_t slot = slots_[s];
      if (slot == 0) {
        group = uint32_t(firstOf_.size());
        firstOf_.push_back(uint32_t(j));
        slots_[s] = group + 1;
        break;
      }
      if (std::memcmp(keyOf(firstOf_[slot - 1]), h, head) == 0) {
        group = slot - 1;
        break;
      }
      s = (s + 1) & mask;
    }
    groupOf_[j] = group;
  }

  // Groups in key order; heads the comparison finds equal share a rank (their changes then
  // sort by suffix together).
  const size_t groups = firstOf_.size();
  byOrder_.resize(groups);
  std::iota(byOrder_.begin(), byOrder_.end(), 0u);
  std::sort(byOrder_.begin(), byOrder_.end(), [&](uint32_t a, uint32_t b) {
    return order_->CompareKeys(keyOf(firstOf_[a]), keyOf(firstOf_[b]), int(head)) < 0;
  });
  rank_.resize(groups);
  uint32_t ranks = 0;
  for (size_t g = 0; g < groups; ++g) {
    if (g > 0 &&
        order_->CompareKeys(keyOf(firstOf_[byOrder_[g - 1]]), keyOf(firstOf_[byOrder_[g]]), int(head)) != 0)
      ++ranks;
    rank_[byOrder_[g]] = ranks;
  }
  if (groups > 0) ++ranks;
  for (size_t j = 0; j < n; ++j) groupOf_[j] = rank_[groupOf_[j]];  // from here the rank

  // Changes bucketed by rank, each bucket in the order made, then by suffix.
  start_.assign(size_t(ranks) + 1, 0u);
  for (size_t j = 0; j < n; ++j) ++start_[groupOf_[j] + 1];
  for (size_t r = 1; r < start_.size(); ++r) start_[r] += start_[r - 1];
  sequence_.resize(n);
  fill_.assign(start_.begin(), start_.end() - 1);
  for (size_t j = 0; j < n; ++j) sequence_[fill_[groupOf_[j]]++] = uint32_t(j);
  auto bySuffix = [&](uint32_t a, uint32_t b) {
    return std::memcmp(keyOf(a) + head, keyOf(b) + head, size_t(suffixLength_)) < 0;
  };
  for (size_t r = 0; r + 1 < start_.size(); ++r) {
    auto first = sequence_.begin() + ptrdiff_t(start_[r]);
    auto last = sequence_.begin() + ptrdiff_t(start_[r + 1]);
    if (!std::is_sorted(first, last, bySuffix)) std::stable_sort(first, last, bySuffix);
  }

  // The gather reads the keys out of order: a few are asked for ahead to overlap the misses.
  constexpr size_t kAhead = 8;
  keys.resize(n * size_t(keyLength_));
  sorted_.resize(n);
  for (size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) __builtin_prefetch(keyOf(sequence_[k + kAhead]));
    const size_t j = sequence_[k];
    uint8_t* to = keys.data() + k * size_t(keyLength_);
    std::memcpy(to, keyOf(j), size_t(keyLength_));
    sorted_[k] = {to, changes_[j].value, changes_[j].insert};
  }
  return sorted_;
}

}  // namespace dorv
