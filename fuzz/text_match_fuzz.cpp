// Search texts and page texts from outside: MatchText, the prepared TTextSearch and
// CountTextMatches take any bytes, and MatchText agrees with the plain rule of two sorted word
// lists under the input's language, stop words and word characters.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/base/Collation.h"
#include "engine/expr/TextMatch.h"

namespace {

using namespace dorv;

// The matching rule as written for the engine: both texts split into sorted word lists, then each
// search word looked up in the text's list. A prefix is looked for entry by entry with the list's
// own comparison: a collation that ignores some characters (the code page's unassigned bytes) does
// not keep the words sharing a prefix together, so a binary search may pass them by.
bool HasPrefix(const TLanguageStringList& words, const std::string& prefix) {
  for (int i = 0; i < words.Count(); ++i)
    if (words.Compare(words[i], prefix, prefix.size()) == 0) return true;
  return false;
}

bool ReferenceMatchText(const TextIndexSettings& s, uint16_t lang, uint16_t sort, const std::string& search,
                        const std::string& text) {
  TLanguageStringList searchWords = MakeWordList(lang, sort);
  SplitWords(search.data(), search.size(), searchWords, true, true, s.IncludeChars, s.SpaceChars);
  TLanguageStringList textWords = MakeWordList(lang, sort);
  SplitWords(text.data(), text.size(), textWords, false, true, s.IncludeChars, s.SpaceChars);
  // Prefixes are looked for among every word as the text spells it: the sorted list keeps one
  // spelling of words the collation finds equal ("\x90red" and "red" when it ignores \x90), and
  // a prefix compared character by character may begin only the spelling it dropped.
  TLanguageStringList spelledWords = MakeWordList(lang, sort);
  spelledWords.SetDuplicates(TDuplicates::Accept);
  SplitWords(text.data(), text.size(), spelledWords, false, false, s.IncludeChars, s.SpaceChars);
  for (const auto& e : searchWords) {
    const std::string& w = e.Text;
    const bool allStars = w.find_first_not_of('*') == std::string::npos;
    int index = 0;
    if (w.size() > 1 && w.back() == '*' && !allStars) {
      const std::string prefix = w.substr(0, w.size() - 1);
      if (!HasPrefix(spelledWords, prefix)) return false;
    } else if (allStars || !s.IsStopWord(w)) {
      if (!textWords.Find(w, index)) return false;
    }
  }
  return true;
}

// The bytes of a text with every byte outside printable ASCII as \xHH.
std::string Escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += c >= 32 && c < 127 && c != '\\' ? std::string(1, char(c)) : std::string(hex);
  }
  return out;
}

// True when the text holds a character the language's collation ignores (compares equal to
// nothing), such as the code page's unassigned bytes under a language.
bool HasIgnoredCharacter(uint16_t lang, const std::string& text) {
  if (lang == 0) return false;
  for (unsigned char c : text) {
    const char one[2] = {char(c), 0};
    if (c != 0 && CompareByLanguage(lang, 0, one, true, 0, "") == 0) return true;
  }
  return false;
}

std::string gChanges;  // the character-set changes of the current input, for the report

[[noreturn]] void Fail(const char* what, uint16_t lang, const std::string& search, const std::string& text) {
  std::fprintf(stderr, "text_match_fuzz: %s (language %u%s)\nsearch [%s]\ntext [%s]\n", what, unsigned(lang),
               gChanges.c_str(), Escaped(search).c_str(), Escaped(text).c_str());
  abort();
}

// Languages of the engine's code page with different comparison rules: bytes, English, German.
constexpr uint16_t kLanguages[] = {0, 0x0409, 0x0407};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint16_t lang = kLanguages[in.ConsumeIntegralInRange<size_t>(0, std::size(kLanguages) - 1)];
  TextIndexSettings settings(lang, 0);
  gChanges.clear();
  if (in.ConsumeBool()) {
    const std::string stopWord = in.ConsumeRandomLengthString(12);
    settings.StopWords.Add(stopWord);
    gChanges += ", stop word [" + Escaped(stopWord) + "]";
  }
  // A few characters change their part: word character, separator or dropped.
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    const unsigned char c = in.ConsumeIntegral<unsigned char>();
    settings.SpaceChars.Remove(c);
    settings.IncludeChars.Remove(c);
    const int part = in.ConsumeIntegralInRange(0, 2);
    if (part == 0) settings.SpaceChars.Add(c);
    if (part == 1) settings.IncludeChars.Add(c);
    gChanges += ", " + Escaped(std::string(1, char(c))) + (part == 0 ? " separates" : part == 1 ? " in words" : " dropped");
  }
  const std::string search = in.ConsumeRandomLengthString(80);
  const std::string text = in.ConsumeRemainingBytesAsString();

  const bool match = MatchText(settings, lang, 0, search.data(), search.size(), text.data(), text.size());
  if (match != ReferenceMatchText(settings, lang, 0, search, text)) Fail("MatchText differs from the word lists", lang, search, text);
  const TTextSearch prepared(settings, lang, 0, search.data(), search.size());
  if (prepared.Matches(text.data(), text.size()) != match) Fail("TTextSearch differs from MatchText", lang, search, text);
  TTextSearch byteByByte(settings, lang, 0, search.data(), search.size());
  byteByByte.SetWideSeek(false);
  if (byteByByte.Matches(text.data(), text.size()) != match) Fail("the byte-by-byte seek differs", lang, search, text);
  const uint32_t count = CountTextMatches(settings, lang, 0, search.data(), search.size(), text.data(), text.size());
  // A text that matches nothing of a search cannot match it, unless the search asks for nothing.
  // Counts follow the counted word list, which keeps one spelling of words the collation finds
  // equal; a prefix may begin only the spelling it dropped, so texts with a character the
  // collation ignores are left out of this check.
  if (count == 0 && match && !HasIgnoredCharacter(lang, text) &&
      !MatchText(settings, lang, 0, search.data(), search.size(), "", 0))
    Fail("a matching text counts no match", lang, search, text);
  return 0;
}
