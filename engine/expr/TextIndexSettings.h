#pragma once
// The full-text word rules of a table: which characters end a word, which make one up, and which
// words are never indexed; the splitter that applies them; and the stream these settings are
// stored as in the index file's parameter pages. The index maintenance, TEXTSEARCH and
// TEXTOCCURS all split with these rules, so a table finds its words the same way on both sides.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/CharSet.h"
#include "engine/expr/LanguageStringList.h"

namespace dorv {

// Longest word kept by the splitter; longer words keep their first characters.
inline constexpr size_t kMaxWordLength = 61;
// Highest occurrence count a split list records for a word.
inline constexpr intptr_t kMaxWordCount = 65535;
// Usable bytes of a parameter page.
inline constexpr size_t kParameterPageDataSize = 4084;
// Longest stop word stored.
inline constexpr size_t kMaxStoredStopWordLength = 4083;

TCharSet DefaultSpaceChars();
TCharSet DefaultIncludeChars();
const std::vector<std::string>& DefaultStopWords();

struct TextIndexSettings {
  TLanguageStringList StopWords;  // sorted, duplicates ignored, by the table's language
  TCharSet SpaceChars;
  TCharSet IncludeChars;

  TextIndexSettings(uint16_t languageId = 0, uint16_t sortId = 0);
  // Puts the defaults in place, keeping the list's language.
  void SetDefaults();
  bool IsStopWord(const std::string& word) const;
};

// A sorted, duplicate-ignoring word list comparing by the language, ignoring case.
TLanguageStringList MakeWordList(uint16_t languageId, uint16_t sortId);

// Splits `length` bytes of `text` into `words` (cleared first). In count mode each distinct word
// carries its number of occurrences (at most 65535); otherwise each word is appended with the
// byte offset of its first kept character. With `keepStar`, `*` belongs to the word it stands in.
void SplitWords(const char* text, size_t length, TLanguageStringList& words, bool keepStar, bool countMode,
                const TCharSet& includeChars, const TCharSet& spaceChars);

// Calls `emit(word, offset)` for each word of the text in order, with the same rules; the word
// view is valid during the call only. The single-pass core of SplitWords.
void ForEachWord(const char* text, size_t length, bool keepStar, const TCharSet& includeChars,
                 const TCharSet& spaceChars, const std::function<void(std::string_view, size_t)>& emit);
// The same, stopping as soon as `emit` answers false.
template <typename Emit>
void ForEachWordUntil(const char* text, size_t length, bool keepStar, const TCharSet& includeChars,
                      const TCharSet& spaceChars, Emit&& emit) {
  char buffer[kMaxWordLength];
  size_t used = 0;
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool star = keepStar && c == '*';
    if (spaceChars.Contains(c) && !star) {
      if (used && !emit(std::string_view(buffer, used), start)) return;
      used = 0;
    } else if (includeChars.Contains(c) || star) {
      if (used == 0) start = i;
      if (used < kMaxWordLength) buffer[used++] = static_cast<char>(c);
    }
    // Any other character is dropped and the word goes on.
  }
  if (used) emit(std::string_view(buffer, used), start);
}

// The parameter-page stream: the stop-word count, each stop word as (length, bytes), then
// (32, space set) and (32, include set), all lengths little-endian 32-bit. Each item after the
// count lies whole on one page: an item of S bytes at offset P stays on the page only when
// P + S < 4084, else it starts the next page. Returns the data areas of the pages, each 4084 bytes.
std::vector<std::vector<uint8_t>> EncodeTextIndexSettings(const TextIndexSettings& settings);

// Reads the stream back. `nextPage` gives the data area (4084 bytes) of the next page of the
// chain, or nullptr when the chain ends; it is first called for the first page. Answers false for
// a damaged stream (negative count, an item of 4084 bytes or more, an item that does not fit and
// has no next page); the caller raises its error.
bool DecodeTextIndexSettings(const std::function<const uint8_t*()>& nextPage, TextIndexSettings& settings);

}  // namespace dorv
