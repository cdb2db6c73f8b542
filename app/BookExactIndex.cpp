/*
 * Turns a search string into candidate record ids by combining the page lists of a word index.
 * Pages go in one at a time and ids_ grows in step, so a page number of words_ is also the
 * subscript of its record id. Finish must come before Candidates, because the look-ups need the
 * sorted words. Indexed and searched words are both cut by ForEachWordUntil and capitalised for
 * language 0, so that equal words give equal keys.
 */
#include "app/BookExactIndex.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "engine/base/Collation.h"

namespace dorv {

namespace {

// The empty check matters: all_of alone answers true for an empty word.
bool AllStars(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c == '*'; });
}

// The text's words as the matcher reads them: capitals byte by byte, language 0.
TWordTokenizer ExactTokenizer(std::shared_ptr<const TextIndexSettings> settings) {
  return [settings](std::string_view text, std::vector<TTextWord>& words) {
    words.clear();
    uint32_t position = 0;
    ForEachWordUntil(text.data(), text.size(), false, settings->IncludeChars,
                     settings->SpaceChars, [&](std::string_view word, size_t start) {
                       TTextWord w;
                       w.Key.resize(word.size());
                       for (std::size_t i = 0; i < word.size(); ++i) {
                         w.Key[i] = static_cast<char>(
                             UpperCharByLanguage(0, 0, static_cast<unsigned char>(word[i])));
                       }
                       w.Position = position++;
                       w.Start = static_cast<uint32_t>(start);
                       w.End = static_cast<uint32_t>(start + word.size());
                       words.push_back(std::move(w));
                       return true;
                     });
  };
}

}  // namespace

TBookExactIndex::TBookExactIndex()
    : settings_(std::make_shared<const TextIndexSettings>(0, 0)),
      words_(ExactTokenizer(settings_)) {}

void TBookExactIndex::AddPage(int32_t id, std::string_view text) {
  words_.AddPage(text);
  ids_.push_back(id);
}

void TBookExactIndex::Finish() { words_.Finish(); }

bool TBookExactIndex::Candidates(std::string_view search, std::vector<int32_t>& ids) const {
  ids.clear();
  bool restricted = false;
  std::vector<uint32_t> pages, found, merged;
  std::string capitals;
  // The search words as the matcher splits them: a `*` stays in its word.
  ForEachWordUntil(search.data(), search.size(), true, settings_->IncludeChars,
                   settings_->SpaceChars, [&](std::string_view w, size_t) {
    // `ab*` looks up the prefix AB. In `a*b*` a star remains after the cut, so the word is passed
    // over below, as is a word of stars alone.
    const bool prefix = w.size() > 1 && w.back() == '*' && !AllStars(w);
    const std::string_view word = prefix ? w.substr(0, w.size() - 1) : w;
    // A stop word passes, and a word still holding a `*` is left to the matcher.
    if (word.find('*') != std::string_view::npos) return true;
    // A prefix skips the stop word test, since longer words that are no stop words may begin with
    // it.
    if (!prefix && settings_->IsStopWord(std::string(w))) return true;
    capitals.assign(word);
    ToUpperByLanguage(0, 0, capitals);
    found.clear();
    if (prefix) {
      for (const TBookWordIndex::TWordPages* each : words_.FindPrefix(capitals)) {
        merged.clear();
        // The union keeps pages ascending and free of duplicates, as the intersection below
        // requires: {1,4} and {2,4} give {1,2,4}.
        std::set_union(found.begin(), found.end(), each->Pages.begin(), each->Pages.end(),
                       std::back_inserter(merged));
        found.swap(merged);
      }
    } else if (const TBookWordIndex::TWordPages* each = words_.Find(capitals)) {
      found = each->Pages;
    }
    // The first restricting word supplies the starting set and later ones narrow it. The flag
    // tells "no restriction yet" from "no page left": an unknown word gives true with no ids.
    if (!restricted) {
      pages.swap(found);
      restricted = true;
    } else {
      merged.clear();
      std::set_intersection(pages.begin(), pages.end(), found.begin(), found.end(),
                            std::back_inserter(merged));
      pages.swap(merged);
    }
    return !pages.empty();  // else nothing can match any more
  });
  ids.reserve(pages.size());
  for (uint32_t page : pages) ids.push_back(ids_[page]);
  return restricted;
}

}  // namespace dorv
