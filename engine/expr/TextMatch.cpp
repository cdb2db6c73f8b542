#include "engine/expr/TextMatch.h"

#include <bit>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/Collation.h"

namespace dorv {

namespace {

bool AllStars(const std::string& w) { return w.find_first_not_of('*') == std::string::npos; }

// Words a compiled search tracks in one 64-bit mask.
constexpr size_t kMaxCompiledWords = 64;

#if defined(__x86_64__)
// 32 bytes at a time where the processor has AVX2 (chosen at run time): the first of `p`'s bytes
// equal to one of four starters, or null with `p` advanced to where fewer than 32 bytes remain.
__attribute__((target("avx2"))) const uint8_t* FindStarter32(const uint8_t*& p, const uint8_t* end,
                                                            const uint8_t (*lanes)[16]) {
  const __m256i a = _mm256_set1_epi8(char(lanes[0][0]));
  const __m256i b = _mm256_set1_epi8(char(lanes[1][0]));
  const __m256i c = _mm256_set1_epi8(char(lanes[2][0]));
  const __m256i d = _mm256_set1_epi8(char(lanes[3][0]));
  for (; end - p >= 32; p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, a), _mm256_cmpeq_epi8(v, b)),
                                        _mm256_or_si256(_mm256_cmpeq_epi8(v, c), _mm256_cmpeq_epi8(v, d)));
    if (const uint32_t mask = uint32_t(_mm256_movemask_epi8(hit))) return p + std::countr_zero(mask);
  }
  return nullptr;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

// Bit k of each byte: 1 << (k % 8), for the bytes' upper halves.
alignas(32) const uint8_t kHalfBits[32] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128,
                                           1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};

// Byte-set tests on 32 bytes at a time: a byte's lower half picks a row of each table, its upper
// half one bit of the row (rows of the upper 128 bytes in the second table).
struct TWideSets {
  __m256i nibble, halfBits, low[4], high[4];
};

__attribute__((target("avx2"), always_inline)) inline __m256i Load32(const uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The bytes of v that are in set k, one bit per byte.
__attribute__((target("avx2"), always_inline)) inline uint32_t InSet(const TWideSets& t, int k, __m256i v) {
  const __m256i lower = _mm256_and_si256(v, t.nibble);
  const __m256i upper = _mm256_and_si256(_mm256_srli_epi16(v, 4), t.nibble);
  const __m256i bit = _mm256_shuffle_epi8(t.halfBits, upper);
  const __m256i rows =
      _mm256_blendv_epi8(_mm256_shuffle_epi8(t.low[k], lower), _mm256_shuffle_epi8(t.high[k], lower), v);
  const __m256i out = _mm256_cmpeq_epi8(_mm256_and_si256(rows, bit), _mm256_setzero_si256());
  return ~uint32_t(_mm256_movemask_epi8(out));
}

// The first position i of [p, end - 34) where byte i - 1 is in set 0, byte i in set 1, i + 1 in
// set 2 and i + 2 in set 3; null with p advanced to where fewer bytes remain. p - 1 must be
// readable. No branch per set: which set rules a block out is not predictable.
template <typename TLanes>
__attribute__((target("avx2"))) const uint8_t* FindCandidate32(const uint8_t*& p, const uint8_t* end,
                                                               const TLanes& lanes) {
  TWideSets t;
  t.nibble = _mm256_set1_epi8(0x0F);
  t.halfBits = _mm256_load_si256(reinterpret_cast<const __m256i*>(kHalfBits));
  for (int k = 0; k < 4; ++k) {
    t.low[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes[k].low));
    t.high[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes[k].high));
  }
  for (; end - p >= 34; p += 32) {
    const uint32_t mask = InSet(t, 0, Load32(p - 1)) & InSet(t, 1, Load32(p)) & InSet(t, 2, Load32(p + 1)) &
                          InSet(t, 3, Load32(p + 2));
    if (mask) return p + std::countr_zero(mask);
  }
  return nullptr;
}
#endif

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
  if (languageId_ != 0 || words_.size() > kMaxCompiledWords) return;

  compiled_ = true;
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    upper_[c] = UpperCharByLanguage(0, 0, b);
    kind_[c] = settings.SpaceChars.Contains(b) ? kSpace : settings.IncludeChars.Contains(b) ? kWordChar : kDropped;
    if (kind_[c] == kWordChar && upper_[c] == 0) nulInWords_ = true;
  }
  // Only a text word whose first capital some search word begins with is collected and compared;
  // the scan jumps from one such byte to the next. That test is void when a word may end at a
  // NUL or a search word is empty: then every word is collected.
  bool everyStart = nulInWords_;
  uint8_t capitals[256] = {};
  for (size_t i = 0; i < words_.size(); ++i) {
    allWords_ |= uint64_t(1) << i;
    if (words_[i].Upper.empty()) everyStart = true;
    else capitals[static_cast<unsigned char>(words_[i].Upper[0])] = 1;
  }
  int count = 0;
  for (int c = 0; c < 256; ++c) {
    if (kind_[c] != kWordChar || !(everyStart || capitals[upper_[c]])) continue;
    startsWord_[c] = 1;
    if (count < 4) starters_[count] = uint8_t(c);
    ++count;
  }
  // The byte after a word's first byte rules out most candidates at once: a matching word goes
  // on with a dropped byte or with its second capital, or (a one-letter word) ends there.
  for (const TPendingWord& w : words_) {
    for (int c = 0; c < 256; ++c) {
      const bool ok = everyStart || (w.Upper.size() == 1 && (w.Prefix || kind_[c] != kWordChar)) ||
                      (w.Upper.size() >= 2 && (kind_[c] == kDropped ||
                                               (kind_[c] == kWordChar && upper_[c] == uint8_t(w.Upper[1]))));
      if (ok) secondOk_[c] = 1;
    }
  }
  // -1: no text word can match, the scan never collects.
  starterCount_ = count == 0 ? -1 : count <= 4 ? count : 0;
  for (int i = 0; i < 4; ++i) std::memset(starterLanes_[i], starters_[i < count ? i : 0], 16);

#if defined(__x86_64__)
  // The wide seek's sets. After the first byte a matching word goes on with its second capital
  // and then its third, or ends there (a separator or dropped byte), or is a prefix that asks
  // nothing more. A dropped byte may stand anywhere in a word and shifts the capitals after it
  // by one, so the third byte also takes the second capital, and dropped bytes pass everywhere.
  if (!kHasAvx2 || everyStart || count == 0) return;
  uint8_t before[256] = {}, second[256] = {}, third[256] = {};
  const auto allows = [&](const TPendingWord& w, size_t at, int c) {
    if (at < w.Upper.size()) return kind_[c] == kWordChar && upper_[c] == uint8_t(w.Upper[at]);
    if (w.Prefix || at > w.Upper.size()) return true;
    return kind_[c] != kWordChar;  // the exact word ends here
  };
  for (int c = 0; c < 256; ++c) {
    before[c] = kind_[c] != kWordChar;
    const bool dropped = kind_[c] == kDropped;
    for (const TPendingWord& w : words_) {
      if (dropped || allows(w, 1, c)) second[c] = 1;
      if (dropped || allows(w, 1, c) || allows(w, 2, c)) third[c] = 1;
    }
  }
  wideSets_[0].Build(before);
  wideSets_[1].Build(startsWord_);
  wideSets_[2].Build(second);
  wideSets_[3].Build(third);
  wideSeekBuilt_ = wideSeek_ = true;
#endif
}

void TTextSearch::TByteSetLanes::Build(const uint8_t (&member)[256]) {
  std::memset(low, 0, sizeof low);
  std::memset(high, 0, sizeof high);
  for (int c = 0; c < 256; ++c) {
    if (!member[c]) continue;
    const int n = c & 15, h = (c >> 4) & 7;
    uint8_t* row = c < 128 ? low : high;
    row[n] |= uint8_t(1 << h);
    row[n + 16] |= uint8_t(1 << h);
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
  if (!compiled_) return MatchesByWords(text, textLength);
  TTextScan scan(*this);
  scan.Feed(text, textLength);
  return scan.Finish();
}

bool TTextSearch::MatchesByWords(const char* text, size_t textLength) const {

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

TTextScan::TTextScan(const TTextSearch& search) : search_(search) { Restart(); }

void TTextScan::Restart() {
  pending_ = search_.allWords_;
  decided_ = search_.compiled_ && pending_ == 0;
  collecting_ = false;
  afterWordChar_ = false;
  used_ = 0;
  joined_ = 0;
  text_.clear();
}

const uint8_t* TTextScan::NextStarter(const uint8_t* p, const uint8_t* end) const {
  const int count = search_.starterCount_;
  if (count < 0) return end;
  if (count == 0) {
    const uint8_t* starts = search_.startsWord_;
    while (p < end && !starts[*p]) ++p;
    return p;
  }
  const uint8_t* s = search_.starters_;
#if defined(__x86_64__)
  if (kHasAvx2 && end - p >= 32) {
    if (const uint8_t* hit = FindStarter32(p, end, search_.starterLanes_)) return hit;
  }
#endif
#if defined(__SSE2__)
  const auto lane = [&](int i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(search_.starterLanes_[i])); };
  const __m128i a = lane(0), b = lane(1), c = lane(2), d = lane(3);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, c), _mm_cmpeq_epi8(v, d)));
    if (const int mask = _mm_movemask_epi8(hit)) return p + std::countr_zero(unsigned(mask));
  }
#endif
  for (; p < end; ++p) {
    const uint8_t x = *p;
    if (x == s[0] || (count > 1 && x == s[1]) || (count > 2 && x == s[2]) || (count > 3 && x == s[3])) return p;
  }
  return p;
}

const uint8_t* TTextScan::NextCandidate(const uint8_t* begin, const uint8_t* p, const uint8_t* end) const {
#if defined(__x86_64__)
  if (search_.wideSeek_ && end - p >= 34) {
    if (p == begin) {
      if (search_.startsWord_[*p]) return p;
      ++p;
    }
    if (const uint8_t* hit = FindCandidate32(p, end, search_.wideSets_)) return hit;
  }
#else
  (void)begin;
#endif
  return NextStarter(p, end);
}

bool TTextScan::Feed(const char* bytes, size_t n) {
  if (decided_) return false;
  if (!search_.compiled_) {
    text_.append(bytes, n);
    return true;
  }
  // Short pieces (the blocks of a BLOB chain) are joined first: the wide seek needs room, and
  // each piece's start and end cost a few bytes of the byte-by-byte seek.
  if (n < joinBelow_) {
    if (joined_ + n > sizeof join_ && !ScanJoined()) return false;
    std::memcpy(join_ + joined_, bytes, n);
    joined_ += n;
    return true;
  }
  if (!ScanJoined()) return false;
  return Scan(reinterpret_cast<const uint8_t*>(bytes), n);
}

bool TTextScan::ScanJoined() {
  const size_t n = joined_;
  joined_ = 0;
  return n == 0 || Scan(join_, n);
}

bool TTextScan::Scan(const uint8_t* begin, size_t n) {
  const uint8_t* kind = search_.kind_;
  const uint8_t* upper = search_.upper_;
  const auto& words = search_.words_;
  const uint8_t* const end = begin + n;
  const uint8_t* p = begin;
  for (;;) {
    if (collecting_) {
      // The word is compared as it is read, character by character against the search words it
      // still agrees with; once it agrees with none, the rest of it is passed over by seeking.
      for (; p < end; ++p) {
        const uint8_t k = kind[*p];
        if (k == TTextSearch::kSpace) break;
        if (k != TTextSearch::kWordChar || wordEnded_) continue;
        const uint8_t u = upper[*p];
        if (u == 0) {  // a word compares up to a NUL
          wordEnded_ = true;
          continue;
        }
        for (uint64_t bits = alive_; bits != 0; bits &= bits - 1) {
          const int i = std::countr_zero(bits);
          const auto& w = words[size_t(i)];
          const uint64_t bit = uint64_t(1) << i;
          if (used_ < w.Upper.size()) {
            if (uint8_t(w.Upper[used_]) != u) {
              alive_ &= ~bit;
            } else if (w.Prefix && used_ + 1 == w.Upper.size()) {
              alive_ &= ~bit;  // the prefix is complete: found whatever follows
              pending_ &= ~bit;
            }
          } else {
            alive_ &= ~bit;  // longer than an exact word (a prefix word was found above)
          }
        }
        if (pending_ == 0) {
          decided_ = true;
          return false;
        }
        if (++used_ == kMaxWordLength) wordEnded_ = true;
        if (alive_ == 0) break;
      }
      if (p == end) return true;  // the word goes on in the next piece
      collecting_ = false;
      if (kind[*p] == TTextSearch::kSpace) {
        EndWord();
        if (pending_ == 0) {
          decided_ = true;
          return false;
        }
        afterWordChar_ = false;
      } else {
        afterWordChar_ = true;  // passed over inside a word character
      }
      ++p;
    }
    // Seeking: the next byte that may begin a matching word, and whether a word begins there
    // (the last byte before it that is not dropped is a space, or there is none).
    const uint8_t* q = NextCandidate(begin, p, end);
    if (end - q >= 2 && !search_.secondOk_[q[1]]) {
      afterWordChar_ = true;  // q is a word character that begins no matching word
      p = q + 1;
      continue;
    }
    const uint8_t* back = q;
    while (back > p && kind[back[-1]] == TTextSearch::kDropped) --back;
    const bool afterWord = back > p ? kind[back[-1]] == TTextSearch::kWordChar : afterWordChar_;
    if (q == end) {
      afterWordChar_ = afterWord;
      return true;
    }
    if (afterWord) {
      afterWordChar_ = true;  // q is a word character
      p = q + 1;
      continue;
    }
    collecting_ = true;
    wordEnded_ = false;
    used_ = 0;
    alive_ = pending_;
    p = q;
  }
}

void TTextScan::EndWord() {
  // A word that begins with a NUL counts as empty (and equals an empty search word).
  for (uint64_t bits = alive_; bits != 0; bits &= bits - 1) {
    const int i = std::countr_zero(bits);
    const auto& w = search_.words_[size_t(i)];
    if (w.Prefix ? used_ >= w.Upper.size() : used_ == w.Upper.size()) pending_ &= ~(uint64_t(1) << i);
  }
}

bool TTextScan::Finish() {
  if (!search_.compiled_) return search_.MatchesByWords(text_.data(), text_.size());
  if (!decided_) ScanJoined();
  if (!decided_ && collecting_) EndWord();
  used_ = 0;
  collecting_ = false;
  return pending_ == 0;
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
