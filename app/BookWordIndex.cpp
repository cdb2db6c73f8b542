#include "app/BookWordIndex.h"

#include <algorithm>
#include <iterator>

#include "engine/base/Collation.h"

namespace dorv {

namespace {

// A search word in capitals of language 0, as the matcher prepares it.
void ToCapitals(std::string_view word, std::string& out) {
  out.assign(word);
  ToUpperByLanguage(0, 0, out);
}

// A text word in capitals, byte by byte as the matcher reads the text.
void TextToCapitals(std::string_view word, std::string& out) {
  out.resize(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) {
    out[i] = static_cast<char>(UpperCharByLanguage(0, 0, static_cast<unsigned char>(word[i])));
  }
}

bool AllStars(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c == '*'; });
}

// Keeps in `ids` the ids that are also in `other` (both ascending).
void Intersect(std::vector<int32_t>& ids, const std::vector<int32_t>& other) {
  std::vector<int32_t> kept;
  std::set_intersection(ids.begin(), ids.end(), other.begin(), other.end(),
                        std::back_inserter(kept));
  ids.swap(kept);
}

}  // namespace

TBookWordIndex::TBookWordIndex() : settings_(0, 0) {}

void TBookWordIndex::AddPage(int32_t id, std::string_view text) {
  std::string capitals;
  ForEachWordUntil(text.data(), text.size(), false, settings_.IncludeChars, settings_.SpaceChars,
                   [&](std::string_view word, size_t) {
                     TextToCapitals(word, capitals);
                     std::vector<int32_t>& ids = building_[capitals];
                     if (ids.empty() || ids.back() != id) ids.push_back(id);
                     return true;
                   });
}

void TBookWordIndex::Finish() {
  words_.clear();
  words_.reserve(building_.size());
  for (auto& [word, ids] : building_) words_.push_back({word, std::move(ids)});
  building_.clear();
  std::sort(words_.begin(), words_.end(),
            [](const TEntry& a, const TEntry& b) { return a.Word < b.Word; });
}

template <typename More>
void TBookWordIndex::Collect(std::vector<TEntry>::const_iterator first, More&& more,
                             std::vector<int32_t>& ids) const {
  std::vector<int32_t> merged;
  for (auto it = first; it != words_.end() && more(it->Word); ++it) {
    std::vector<int32_t> next;
    std::set_union(merged.begin(), merged.end(), it->Ids.begin(), it->Ids.end(),
                   std::back_inserter(next));
    merged.swap(next);
  }
  ids.swap(merged);
}

bool TBookWordIndex::Candidates(std::string_view search, std::vector<int32_t>& ids) const {
  ids.clear();
  bool restricted = false;
  std::string capitals;
  // The search words as the matcher splits them: a `*` stays in its word.
  ForEachWordUntil(search.data(), search.size(), true, settings_.IncludeChars,
                   settings_.SpaceChars, [&](std::string_view w, size_t) {
    std::vector<int32_t> found;
    const bool prefix = w.size() > 1 && w.back() == '*' && !AllStars(w);
    std::string_view word = prefix ? w.substr(0, w.size() - 1) : w;
    // A stop word passes, and a word still holding a `*` is left to the matcher.
    if (word.find('*') != std::string_view::npos) return true;
    if (!prefix && settings_.IsStopWord(std::string(w))) return true;
    ToCapitals(word, capitals);
    const auto first = std::lower_bound(
        words_.begin(), words_.end(), capitals,
        [](const TEntry& e, const std::string& key) { return e.Word < key; });
    if (prefix) {
      Collect(first, [&](const std::string& each) { return each.compare(0, capitals.size(), capitals) == 0; },
              found);
    } else if (first != words_.end() && first->Word == capitals) {
      found = first->Ids;
    }
    if (!restricted) {
      ids.swap(found);
      restricted = true;
    } else {
      Intersect(ids, found);
    }
    return !ids.empty();  // else nothing can match any more
  });
  return restricted;
}

}  // namespace dorv
