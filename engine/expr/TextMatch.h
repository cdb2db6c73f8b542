#pragma once
// TEXTSEARCH and TEXTOCCURS on one record's text. The book search evaluates TEXTSEARCH over every
// page at every request, so MatchText makes one pass over the text, looks each text word up among
// the few search words and stops once every search word is found.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/expr/TextIndexSettings.h"

namespace dorv {

// A search text prepared once and matched against many texts (the record-by-record filter path).
class TTextSearch {
 public:
  TTextSearch(const TextIndexSettings& settings, uint16_t languageId, uint16_t sortId, const char* search,
              size_t searchLength);
  // MatchText of the prepared search against one text.
  bool Matches(const char* text, size_t textLength) const;

 private:
  struct TPendingWord {
    std::string Word;   // the word, or the prefix without its `*`
    bool Prefix;
    std::string Upper;  // language 0: the word in capitals, compared as bytes
  };
  bool WordMatches(const TPendingWord& p, const std::string& word, const std::string& upper) const;

  const TextIndexSettings& settings_;
  uint16_t languageId_;
  uint16_t sortId_;
  std::vector<TPendingWord> words_;  // the search words that are not stop words
};

// True when every search word that is not a stop word occurs in the text as a whole word or, for a
// word ending in `*`, as the beginning of a word (case-insensitive by the language). A search text
// with no word, or with stop words only, matches every text.
bool MatchText(const TextIndexSettings& settings, uint16_t languageId, uint16_t sortId, const char* search,
               size_t searchLength, const char* text, size_t textLength);

// The sum over the search words of their occurrences in the text (every word beginning with the
// prefix for a `*` word; nothing for stop words). Each distinct text word counts at most 65535.
uint32_t CountTextMatches(const TextIndexSettings& settings, uint16_t languageId, uint16_t sortId,
                          const char* search, size_t searchLength, const char* text, size_t textLength);

}  // namespace dorv
