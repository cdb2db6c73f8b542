#include "engine/storage/DeferredKeys.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>
#include <unordered_map>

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

std::vector<TKeyChange> TDeferredKeys::Sorted() const {
  const size_t n = changes_.size();
  const int head = keyLength_ - suffixLength_;
  auto keyOf = [&](size_t j) { return keys_.data() + j * size_t(keyLength_); };

  // Groups of equal heads (byte for byte), numbered as first met.
  std::unordered_map<std::string_view, uint32_t> groups;
  groups.reserve(n / 4 + 16);
  std::vector<uint32_t> groupOf(n);
  std::vector<size_t> firstOf;  // a change of each group, for its head
  for (size_t j = 0; j < n; ++j) {
    const std::string_view h(reinterpret_cast<const char*>(keyOf(j)), size_t(head));
    auto [it, added] = groups.try_emplace(h, uint32_t(firstOf.size()));
    if (added) firstOf.push_back(j);
    groupOf[j] = it->second;
  }

  // Groups in key order; heads the comparison finds equal share a rank (their changes then
  // sort by suffix together).
  std::vector<uint32_t> byOrder(firstOf.size());
  std::iota(byOrder.begin(), byOrder.end(), 0u);
  std::sort(byOrder.begin(), byOrder.end(), [&](uint32_t a, uint32_t b) {
    return order_->CompareKeys(keyOf(firstOf[a]), keyOf(firstOf[b]), head) < 0;
  });
  std::vector<uint32_t> rank(firstOf.size());
  uint32_t ranks = 0;
  for (size_t g = 0; g < byOrder.size(); ++g) {
    if (g > 0 && order_->CompareKeys(keyOf(firstOf[byOrder[g - 1]]), keyOf(firstOf[byOrder[g]]), head) != 0)
      ++ranks;
    rank[byOrder[g]] = ranks;
  }
  if (!byOrder.empty()) ++ranks;

  // Changes bucketed by rank, each bucket in the order made, then by suffix.
  std::vector<size_t> start(size_t(ranks) + 1, 0);
  for (size_t j = 0; j < n; ++j) ++start[rank[groupOf[j]] + 1];
  for (size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  std::vector<size_t> order(n);
  {
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (size_t j = 0; j < n; ++j) order[fill[rank[groupOf[j]]]++] = j;
  }
  auto bySuffix = [&](size_t a, size_t b) {
    return std::memcmp(keyOf(a) + head, keyOf(b) + head, size_t(suffixLength_)) < 0;
  };
  for (size_t r = 0; r + 1 < start.size(); ++r) {
    auto first = order.begin() + ptrdiff_t(start[r]);
    auto last = order.begin() + ptrdiff_t(start[r + 1]);
    if (!std::is_sorted(first, last, bySuffix)) std::stable_sort(first, last, bySuffix);
  }

  std::vector<TKeyChange> sorted(n);
  for (size_t k = 0; k < n; ++k) {
    const size_t j = order[k];
    sorted[k] = {keyOf(j), changes_[j].value, changes_[j].insert};
  }
  return sorted;
}

}  // namespace dorv
