#pragma once
// TEXTSEARCH and TEXTOCCURS on one record's text. The book search evaluates TEXTSEARCH over every
// page at every request, so a search is compiled once (TTextSearch) and each text is matched in
// one pass over its raw bytes (TTextScan), which may arrive in pieces straight from the BLOB
// blocks and stops as soon as every search word has been found.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/expr/TextIndexSettings.h"

namespace dorv {

// A search text prepared once and matched against many texts (the record-by-record filter path).
// With the table language 0 the words are compared as capitals byte by byte: the search is
// compiled into a character-class table and a capitals table, and text words are never built as
// strings. Other languages compare words by collation, one text word at a time.
class TTextSearch {
 public:
  TTextSearch(const TextIndexSettings& settings, uint16_t languageId, uint16_t sortId, const char* search,
              size_t searchLength);
  // MatchText of the prepared search against one text.
  bool Matches(const char* text, size_t textLength) const;
  // Off: the seek goes byte by byte from starter to starter instead of testing four bytes around
  // each position 32 at a time (the plain form the tests compare the wide one with).
  void SetWideSeek(bool on) { wideSeek_ = on && wideSeekBuilt_; }

 private:
  friend class TTextScan;
  struct TPendingWord {
    std::string Word;   // the word, or the prefix without its `*`
    bool Prefix;
    std::string Upper;  // language 0: the word in capitals, compared as bytes
  };
  enum : uint8_t { kDropped = 0, kSpace = 1, kWordChar = 2 };

  bool Compiled() const { return compiled_; }
  // The word-by-word matcher of the collating languages (and of searches with many words).
  bool MatchesByWords(const char* text, size_t textLength) const;
  bool WordMatches(const TPendingWord& p, const std::string& word, const std::string& upper) const;

  const TextIndexSettings& settings_;
  uint16_t languageId_;
  uint16_t sortId_;
  std::vector<TPendingWord> words_;  // the search words that are not stop words

  // Compiled form (language 0, at most 64 words).
  bool compiled_ = false;
  bool nulInWords_ = false;       // NUL is a word character: a word compares up to it
  uint8_t kind_[256] = {};        // text mode: dropped, space or word character
  uint8_t upper_[256] = {};       // capitals of language 0
  uint8_t startsWord_[256] = {};  // bytes a matching text word can begin with (word characters)
  uint8_t starters_[4] = {};      // the same bytes when there are at most four (a vector search)
  alignas(16) uint8_t starterLanes_[4][16] = {};  // each starter repeated over a vector
  uint8_t secondOk_[256] = {};    // bytes that may follow the first byte of a matching word
  int starterCount_ = 0;          // 0: more than four, look them up in startsWord_; -1: none
  uint64_t allWords_ = 0;         // one bit per search word

  // The wide seek: a position may begin a matching word only if the byte before it is not a word
  // character, it is a starter, and the next two bytes are what a search word allows there (or
  // dropped). Each test is a byte set, looked up 32 bytes at a time by the bytes' two halves.
  struct TByteSetLanes {
    // Bit h of low[n] (high[n]): byte h * 16 + n (128 + h * 16 + n) is in the set; both 16-byte
    // halves are the same (the vector look-up works per half).
    alignas(32) uint8_t low[32];
    alignas(32) uint8_t high[32];
    void Build(const uint8_t (&member)[256]);
  };
  TByteSetLanes wideSets_[4] = {};  // the byte before, the first byte, the second, the third
  bool wideSeekBuilt_ = false;
  bool wideSeek_ = false;
};

// One pass of a prepared search over one text, fed in pieces in text order; short pieces are
// copied together into a 4 KB buffer and scanned as one. Not thread-safe; one per evaluation
// thread.
class TTextScan {
 public:
  explicit TTextScan(const TTextSearch& search);
  // Starts a new text (also after a reader had to start its text over).
  void Restart();
  // The next bytes of the text; false once the answer is known and no more bytes are needed.
  bool Feed(const char* bytes, size_t n);
  // Ends the text: the answer of MatchText.
  bool Finish();
  // Pieces shorter than this are joined before they are scanned (0: none are).
  void SetJoinBelow(size_t bytes) { joinBelow_ = bytes; }

 private:
  // Scans the joined pieces (false once the answer is known), then the next piece.
  bool ScanJoined();
  bool Scan(const uint8_t* begin, size_t n);
  // The collected word ends: the search words it equals (or begins with) are found.
  void EndWord();
  // The first byte at or after p that may begin a matching word, or end.
  const uint8_t* NextStarter(const uint8_t* p, const uint8_t* end) const;
  // The same with the wide seek where it applies; `begin` is the start of the piece.
  const uint8_t* NextCandidate(const uint8_t* begin, const uint8_t* p, const uint8_t* end) const;

  const TTextSearch& search_;
  uint64_t pending_ = 0;
  bool decided_ = false;
  bool collecting_ = false;   // inside a text word that may be a search word
  bool wordEnded_ = false;    // the collected word's further characters no longer count
  bool afterWordChar_ = false;  // while seeking: the last byte that was not dropped is a word character
  size_t used_ = 0;           // characters of the collected word that count
  uint64_t alive_ = 0;        // pending words the collected word still agrees with
  std::string text_;  // the collected text when the search is not compiled
  size_t joinBelow_ = 1024;
  size_t joined_ = 0;  // bytes of join_ in use
  uint8_t join_[4096];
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
