#include "engine/expr/TextMatch.h"

#include <string>
#include <vector>

#include "engine/base/Collation.h"

namespace dorv {

namespace {

bool AllStars(const std::string& w) { return w.find_first_not_of('*') == std::string::npos; }

}  // namespace

TTextSearch::TTextSearch(const TextIndexSettings& settings, uint16_t languageId, uint16_t sortId,
                         const char* search, size_t searchLength)
    : settings_(settings), languageId_(languageId), sortId_(sortId) {
  TLanguageStringList searchWords = MakeWordList(languageId, sortId);
  SplitWords(search, searchLength, searchWords, true, true, settings.IncludeChars, settings.SpaceChars);
  for (const auto& entry : searchWords) {
    const std::string& w = entry.Text;
    TPendingWord p;
    if (w.size() > 1 && w.back() == '*' && !AllStars(w)) {
      p = {w.substr(0, w.size() - 1), true, {}};
    } else if (AllStars(w) || !settings.IsStopWord(w)) {
      p = {w, false, {}};
    } else {
      continue;  // a stop word passes
    }
    if (languageId_ == 0) {
      // Word comparisons end at a NUL (a word character only by a table's own settings): a word
      // counts up to it, and a prefix holding one must then be the whole word.
      p.Upper = p.Word;
      ToUpperByLanguage(0, 0, p.Upper);
      if (const size_t nul = p.Upper.find('\0'); nul != std::string::npos) {
        p.Upper.resize(nul);
        p.Prefix = false;
      }
    }
    words_.push_back(std::move(p));
  }
}

bool TTextSearch::WordMatches(const TPendingWord& p, const std::string& word, const std::string& upper) const {
  if (languageId_ == 0) {
    if (p.Prefix) return upper.size() >= p.Upper.size() && upper.compare(0, p.Upper.size(), p.Upper) == 0;
    return upper == p.Upper;
  }
  return CompareByLanguage(languageId_, sortId_, word.c_str(), true, p.Prefix ? p.Word.size() : 0,
                           p.Word.c_str()) == 0;
}

bool TTextSearch::Matches(const char* text, size_t textLength) const {
  if (words_.empty()) return true;
  // Indexes of the words not seen yet; at most a handful, so a small vector beats a set.
  thread_local std::vector<const TPendingWord*> pending;
  pending.clear();
  for (const TPendingWord& p : words_) pending.push_back(&p);
  thread_local std::string word, upper;
  ForEachWordUntil(text, textLength, false, settings_.IncludeChars, settings_.SpaceChars,
                   [&](std::string_view w, size_t) {
                     word.assign(w);
                     if (languageId_ == 0) {
                       upper = word;
                       ToUpperByLanguage(0, 0, upper);
                       if (const size_t nul = upper.find('\0'); nul != std::string::npos) upper.resize(nul);
                     }
                     for (size_t i = 0; i < pending.size();) {
                       if (WordMatches(*pending[i], word, upper)) {
                         pending[i] = pending.back();
                         pending.pop_back();
                       } else {
                         ++i;
                       }
                     }
                     return !pending.empty();
                   });
  return pending.empty();
}

bool MatchText(const TextIndexSettings& settings, uint16_t languageId, uint16_t sortId, const char* search,
               size_t searchLength, const char* text, size_t textLength) {
  return TTextSearch(settings, languageId, sortId, search, searchLength).Matches(text, textLength);
}

uint32_t CountTextMatches(const TextIndexSettings& settings, uint16_t languageId, uint16_t sortId,
                          const char* search, size_t searchLength, const char* text, size_t textLength) {
  TLanguageStringList searchWords = MakeWordList(languageId, sortId);
  SplitWords(search, searchLength, searchWords, true, true, settings.IncludeChars, settings.SpaceChars);
  if (searchWords.Empty()) return 0;
  TLanguageStringList textWords = MakeWordList(languageId, sortId);
  SplitWords(text, textLength, textWords, false, true, settings.IncludeChars, settings.SpaceChars);

  uint32_t total = 0;
  for (const auto& entry : searchWords) {
    const std::string& w = entry.Text;
    if (w.size() > 1 && w.back() == '*' && !AllStars(w)) {
      const std::string prefix = w.substr(0, w.size() - 1);
      // Entry by entry: a collation that ignores some characters (the code page's unassigned bytes)
      // does not keep the words that share a prefix together, so a binary search may pass them by.
      for (int index = 0; index < textWords.Count(); ++index)
        if (textWords.Compare(textWords[index], prefix, prefix.size()) == 0)
          total += static_cast<uint32_t>(textWords.Objects(index));
    } else if (AllStars(w) || !settings.IsStopWord(w)) {
      int index;
      if (textWords.Find(w, index)) total += static_cast<uint32_t>(textWords.Objects(index));
    }
  }
  return total;
}

}  // namespace dorv
