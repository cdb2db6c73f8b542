/*
 * Builds an inverted index from page texts and answers word and prefix look-ups by binary search.
 * While pages are added, building_ maps each key to its slot in words_. Finish sorts words_, which
 * makes those slots stale, so the map is dropped and no page can follow. The look-ups return
 * pointers into words_, which last no longer than the index.
 */
#include "app/BookWordIndex.h"

#include <algorithm>
#include <utility>

#include "platform/os/Check.h"

namespace dorv {

TBookWordIndex::TBookWordIndex(TWordTokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

void TBookWordIndex::AddPage(std::string_view text) {
  DORV_DCHECK(!finished_);
  const auto page = static_cast<uint32_t>(pageWords_.size());
  tokenizer_(text, scratch_);
  for (const TTextWord& word : scratch_) {
    auto [it, added] = building_.try_emplace(word.Key, static_cast<uint32_t>(words_.size()));
    if (added) {
      words_.emplace_back();
      words_.back().Key = word.Key;
    }
    TWordPages& entry = words_[it->second];
    // Pages arrive in ascending order, so checking the last entry is enough. A word at positions 3
    // and 7 of page 0 and 2 of page 1 gives Pages {0,1}, PlaceStart {0,2}, Places {3,7,2}.
    if (entry.Pages.empty() || entry.Pages.back() != page) {
      entry.Pages.push_back(page);
      entry.PlaceStart.push_back(static_cast<uint32_t>(entry.Places.size()));
    }
    entry.Places.push_back(word.Position);
  }
  // A page without words is counted too, which keeps page numbers in step with the caller's own
  // list.
  pageWords_.push_back(static_cast<uint32_t>(scratch_.size()));
  totalWords_ += scratch_.size();
}

void TBookWordIndex::Finish() {
  if (finished_) return;
  building_ = {};
  scratch_ = {};
  std::sort(words_.begin(), words_.end(),
            [](const TWordPages& a, const TWordPages& b) { return a.Key < b.Key; });
  for (TWordPages& w : words_) {
    w.Pages.shrink_to_fit();
    w.PlaceStart.shrink_to_fit();
    w.Places.shrink_to_fit();
  }
  finished_ = true;
}

const TBookWordIndex::TWordPages* TBookWordIndex::Find(std::string_view key) const {
  DORV_DCHECK(finished_);
  auto it = std::lower_bound(words_.begin(), words_.end(), key,
                             [](const TWordPages& w, std::string_view k) { return w.Key < k; });
  return it != words_.end() && it->Key == key ? &*it : nullptr;
}

std::vector<const TBookWordIndex::TWordPages*> TBookWordIndex::FindPrefix(
    std::string_view prefix) const {
  DORV_DCHECK(finished_);
  std::vector<const TWordPages*> found;
  auto it = std::lower_bound(words_.begin(), words_.end(), prefix,
                             [](const TWordPages& w, std::string_view k) { return w.Key < k; });
  // Keys sharing a prefix stand together in sorted order, so the walk stops at the first mismatch.
  // An empty prefix yields every word.
  for (; it != words_.end() && it->Key.compare(0, prefix.size(), prefix) == 0; ++it) {
    found.push_back(&*it);
  }
  return found;
}

double TBookWordIndex::AveragePageWords() const {
  return pageWords_.empty() ? 0.0 : static_cast<double>(totalWords_) / pageWords_.size();
}

}  // namespace dorv
