#include "engine/expr/TextMatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace dorv {
namespace {

// The matching rule as written for the engine: both texts split into sorted word lists, then each
// search word looked up in the text's list. The fast matcher must agree with it.
bool ReferenceMatchText(const TextIndexSettings& s, uint16_t lang, uint16_t sort, const std::string& search,
                        const std::string& text) {
  TLanguageStringList searchWords = MakeWordList(lang, sort);
  SplitWords(search.data(), search.size(), searchWords, true, true, s.IncludeChars, s.SpaceChars);
  TLanguageStringList textWords = MakeWordList(lang, sort);
  SplitWords(text.data(), text.size(), textWords, false, true, s.IncludeChars, s.SpaceChars);
  for (const auto& e : searchWords) {
    const std::string& w = e.Text;
    const bool allStars = w.find_first_not_of('*') == std::string::npos;
    int index = 0;
    if (w.size() > 1 && w.back() == '*' && !allStars) {
      const std::string prefix = w.substr(0, w.size() - 1);
      if (!textWords.FindPrefix(prefix, index, prefix.size())) return false;
    } else if (allStars || !s.IsStopWord(w)) {
      if (!textWords.Find(w, index)) return false;
    }
  }
  return true;
}

TEST(TextMatchTest, WholeWordsPrefixesAndStopWords) {
  TextIndexSettings s;
  struct {
    const char* search;
    const char* text;
    bool match;
  } cases[] = {
      {"red car", "A Red house and cars", false},
      {"red car", "the red car, and cars", true},
      {"red car*", "A Red house and cars", true},
      {"red red", "red", true},
      {"the", "nothing alike", true},
      {"", "anything", true},
      {"don't", "Don't panic", true},
      {"1.5", "version 1 build 5", true},
      {"1.5", "version 15", false},
      {"SHORE", "The Sea-Shore (1880)!", true},
      {"sea*", "seashells", true},
      {"seas*", "sea", false},
      {"**", "a ** b", false},  // `*` ends words in texts, so no text word is made of stars
  };
  for (auto& c : cases) {
    EXPECT_EQ(MatchText(s, 0, 0, c.search, strlen(c.search), c.text, strlen(c.text)), c.match)
        << c.search << " / " << c.text;
    EXPECT_EQ(ReferenceMatchText(s, 0, 0, c.search, c.text), c.match) << c.search << " / " << c.text;
  }
  const std::string longSearch = std::string(61, 'q') + "zzzzzzzzz";
  const std::string longText = std::string(61, 'q') + "yyyy";
  EXPECT_TRUE(MatchText(s, 0, 0, longSearch.data(), longSearch.size(), longText.data(), longText.size()));
}

TEST(TextMatchTest, WordsWithNulCompareUpToIt) {
  // With NUL made a word character, words compare as far as the NUL, as the word lists do.
  TextIndexSettings s;
  s.IncludeChars.Add('\0');
  using namespace std::string_literals;
  struct {
    std::string search, text;
    bool match;
  } cases[] = {
      {"ab\0x"s, "AB\0y"s, true},  {"ab\0x"s, "ab"s, true},       {"ab"s, "ab\0zz"s, true},
      {"ab\0x*"s, "abc"s, false},   {"ab\0x*"s, "ab\0q"s, true},  {"ab*"s, "ab\0q"s, true},
      {"abc"s, "ab\0c"s, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(MatchText(s, 0, 0, c.search.data(), c.search.size(), c.text.data(), c.text.size()), c.match)
        << c.search << " / " << c.text;
    EXPECT_EQ(ReferenceMatchText(s, 0, 0, c.search, c.text), c.match) << c.search << " / " << c.text;
  }
}

TEST(TextMatchTest, LanguageComparisonIgnoresCaseAndMarks) {
  TextIndexSettings s(0x0407, 0);  // German
  const std::string text = "Die Stra\xDF" "e am \xC4rmelkanal";
  for (const char* search : {"stra\xDF" "e", "\xE4rmelkanal", "armelkanal", "str*"}) {
    EXPECT_TRUE(MatchText(s, 0x0407, 0, search, strlen(search), text.data(), text.size())) << search;
    EXPECT_TRUE(ReferenceMatchText(s, 0x0407, 0, search, text)) << search;
  }
  const char* missing = "kanal";
  EXPECT_FALSE(MatchText(s, 0x0407, 0, missing, 5, text.data(), text.size()));
}

TEST(TextMatchTest, PrefixCountsFindWordsAnIgnoredCharacterSortsApart) {
  // German collation ignores the unassigned byte 0x81, so "\x81rx" sorts among the r words while
  // its first character is no r: the words beginning with r do not lie together in the list.
  TextIndexSettings s(0x0407, 0);
  const std::string text = "r \x81rx \x81rz";
  EXPECT_TRUE(MatchText(s, 0x0407, 0, "r*", 2, text.data(), text.size()));
  EXPECT_EQ(CountTextMatches(s, 0x0407, 0, "r*", 2, text.data(), text.size()), 1u);
  const std::string more = "rb \x81rx ra \x81ra \x81rz";  // "\x81ra" counts as a second "ra"
  EXPECT_EQ(CountTextMatches(s, 0x0407, 0, "r*", 2, more.data(), more.size()), 3u);
}

TEST(TextMatchTest, CountTextMatches) {
  TextIndexSettings s;
  const std::string text = "red cars, red carts";
  struct {
    const char* search;
    uint32_t count;
  } cases[] = {{"red car*", 4}, {"red", 2}, {"the red", 2}, {"", 0}, {"blue", 0}, {"car", 0}};
  for (auto& c : cases)
    EXPECT_EQ(CountTextMatches(s, 0, 0, c.search, strlen(c.search), text.data(), text.size()), c.count)
        << c.search;
}

TEST(TextMatchTest, AgreesWithTheListAlgorithmOnRandomTexts) {
  std::mt19937 rng(20261222);
  // A small alphabet with case, marks of the code page, separators, dropped characters and a
  // NUL, so that words collide, repeat, run long and share prefixes.
  using namespace std::string_literals;
  const std::string alphabet = "abAB\xE9\xC9 ,.-'*!_1\0"s;
  auto randomText = [&](size_t maxLength) {
    std::string t;
    const size_t n = rng() % maxLength;
    for (size_t i = 0; i < n; ++i) t += alphabet[rng() % alphabet.size()];
    return t;
  };
  struct {
    uint16_t lang;
    bool nulInWords;
  } configs[] = {{0, false}, {0, true}, {0x0409, false}};
  for (const auto& config : configs) {
    TextIndexSettings s(config.lang, 0);
    if (config.nulInWords) s.IncludeChars.Add('\0');
    if (rng() % 2) s.StopWords.Add("ab");
    int matches = 0;
    for (int round = 0; round < 4000; ++round) {
      const std::string search = randomText(10);
      const std::string text = randomText(80);
      const bool expected = ReferenceMatchText(s, config.lang, 0, search, text);
      ASSERT_EQ(MatchText(s, config.lang, 0, search.data(), search.size(), text.data(), text.size()), expected)
          << "language " << config.lang << " search [" << search << "] text [" << text << "]";
      // The same text fed in random pieces, after a false start that is thrown away; every
      // other round the pieces are scanned one by one instead of joined.
      const TTextSearch prepared(s, config.lang, 0, search.data(), search.size());
      TTextScan scan(prepared);
      if (round % 2) scan.SetJoinBelow(0);
      const std::string junk = randomText(20);
      scan.Feed(junk.data(), junk.size());
      scan.Restart();
      for (size_t at = 0; at < text.size();) {
        const size_t n = std::min<size_t>(text.size() - at, 1 + rng() % 12);
        if (!scan.Feed(text.data() + at, n)) break;
        at += n;
      }
      ASSERT_EQ(scan.Finish(), expected) << "in pieces: language " << config.lang << " search [" << search
                                         << "] text [" << text << "]";
      matches += expected;
    }
    EXPECT_GT(matches, 400);  // the cases are not all one-sided
    EXPECT_LT(matches, 3600);
  }
}

TEST(TextMatchTest, CompiledSearchFindsWordsAcrossVectorWidths) {
  // Words at every offset of long texts, beside the 16-byte steps of the starter search, with
  // more than four starting bytes and with a long run of non-matching starters.
  TextIndexSettings s;
  std::string text;
  for (int i = 0; i < 40; ++i) text += std::string(size_t(i % 17), 'x') + " bark ";
  text += std::string(100, 'b') + " tide'way Buildings";
  struct {
    const char* search;
    bool match;
  } cases[] = {{"tideway", true}, {"buildings", true}, {"building", false}, {"build*", true},
               {"bark tideway", true}, {"bark tide", false}, {"x* bark", true}, {"\xE9t\xE9 bark", false},
               {"bbbb*", true}, {"a e i o u bark", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(MatchText(s, 0, 0, c.search, strlen(c.search), text.data(), text.size()), c.match) << c.search;
    EXPECT_EQ(ReferenceMatchText(s, 0, 0, c.search, text), c.match) << c.search;
  }
}

TEST(TextMatchTest, WideSeekAgreesWithTheByteByByteSeek) {
  // The wide seek rules positions out by the byte before them and the three bytes from them; it
  // must never drop a word the byte-by-byte seek finds: dropped bytes inside and before words,
  // words of one to four letters and prefixes, more than four starting bytes, texts long enough
  // for several 32-byte steps, fed whole and in pieces.
  std::mt19937 rng(20261226);
  using namespace std::string_literals;
  const std::string letters = "abtxAB\xE9\xC9";
  const std::string alphabet = letters + letters + letters + " ,.'!(\0_1*"s;
  auto word = [&](size_t most) {
    std::string w;
    for (size_t n = 1 + rng() % most; n > 0; --n) w += letters[rng() % letters.size()];
    return w;
  };
  for (const bool changed : {false, true}) {
    TextIndexSettings s;
    if (changed) {  // 'x' is dropped, '!' separates
      s.IncludeChars.Remove('x');
      s.SpaceChars.Add('!');
    }
    for (int round = 0; round < 3000; ++round) {
      std::string search;
      for (int n = 1 + int(rng() % 5); n > 0; --n) search += word(4) + (rng() % 4 == 0 ? "* " : " ");
      std::string text;
      // Now and then longer than the scan's joining buffer.
      for (size_t n = 34 + rng() % (round % 40 ? 260 : 9000); n > 0; --n) text += alphabet[rng() % alphabet.size()];
      const bool expected = ReferenceMatchText(s, 0, 0, search, text);
      TTextSearch wide(s, 0, 0, search.data(), search.size());
      TTextSearch plain(s, 0, 0, search.data(), search.size());
      plain.SetWideSeek(false);
      ASSERT_EQ(plain.Matches(text.data(), text.size()), expected) << "search [" << search << "] text [" << text << "]";
      ASSERT_EQ(wide.Matches(text.data(), text.size()), expected) << "search [" << search << "] text [" << text << "]";
      TTextScan scan(wide);
      if (round % 2) scan.SetJoinBelow(0);
      for (size_t at = 0; at < text.size();) {
        const size_t n = std::min<size_t>(text.size() - at, 1 + rng() % (round % 3 ? 80 : 2000));
        if (!scan.Feed(text.data() + at, n)) break;
        at += n;
      }
      ASSERT_EQ(scan.Finish(), expected) << "in pieces: search [" << search << "] text [" << text << "]";
    }
  }
}

}  // namespace
}  // namespace dorv
