/*
 * Checks how text is cut into words and how the settings behind that are stored. Two character
 * sets steer the splitter: characters of the space set end a word, those of the include set belong
 * to it, and those in neither are dropped without ending it. The splitter fills a word list either
 * with the position of each word or with a count for each distinct one. The later tests encode
 * stop words and both sets into pages, compare fixed offsets, and decode them again through a feed
 * that hands out one page per call.
 */
#include "engine/expr/TextIndexSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorv {
namespace {

// Splits in position mode with the default sets and returns the words in text order.
std::vector<std::string> Words(const std::string& text, bool keepStar = false) {
  TextIndexSettings s;
  TLanguageStringList list(0, 0);  // unsorted: position mode keeps text order
  SplitWords(text.data(), text.size(), list, keepStar, false, s.IncludeChars, s.SpaceChars);
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.Text);
  return out;
}

TEST(TextIndexSettingsTest, DefaultSets) {
  TCharSet space = DefaultSpaceChars(), include = DefaultIncludeChars();
  EXPECT_FALSE(space.Contains(0));
  for (int c : std::initializer_list<int>{1, 32, '*', '+', ',', '-', '.', '/', ':', ';', '<', '=', '>', '\\', '`'})
    EXPECT_TRUE(space.Contains(c)) << int(c);
  for (int c : std::initializer_list<int>{'!', '"', '#', '(', ')', '?', '@', '[', '~', 127, 255}) {
    // Being in neither set means the character vanishes and its neighbours join, as the apostrophe
    // does in It's, which becomes Its.
    EXPECT_FALSE(space.Contains(c)) << int(c);
    EXPECT_FALSE(include.Contains(c)) << int(c);
  }
  EXPECT_TRUE(include.Contains('_'));
  EXPECT_TRUE(include.Contains(128));
  EXPECT_TRUE(include.Contains(254));
  // Bit c of byte c / 8, least significant first: byte 5 holds 40-47, of which 42-47 are spaces.
  EXPECT_EQ(space.Bits[5], 0xFC);
  // Codes 1 to 7 are set and bit 0, the code 0, is not.
  EXPECT_EQ(space.Bits[0], 0xFE);
  TextIndexSettings s;
  EXPECT_EQ(s.StopWords.Count(), 22);
  EXPECT_TRUE(s.IsStopWord("the"));
  EXPECT_FALSE(s.IsStopWord("its"));
}

TEST(TextIndexSettingsTest, SplitterRules) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Words("The Sea-Shore (1880)!"), (V{"The", "Sea", "Shore", "1880"}));
  EXPECT_EQ(Words("It's don't"), (V{"Its", "dont"}));
  EXPECT_EQ(Words("1.5 a*b"), (V{"1", "5", "a", "b"}));
  // With keepStar a star stays at the end of its word, and a run of stars is a word too; without
  // it a star only separates, as in a*b above.
  EXPECT_EQ(Words("red car* **", true), (V{"red", "car*", "**"}));
  const std::string longWord(70, 'x');
  // A word keeps its first 61 characters. The other 9 are skipped and do not start a second word.
  EXPECT_EQ(Words(longWord + " next"), (V{std::string(61, 'x'), "next"}));
  EXPECT_EQ(Words(""), V{});

  TextIndexSettings s;
  TLanguageStringList counted = MakeWordList(0, 0);
  std::string text = "Word word WORD other";
  // The fifth argument selects counting: equal words share one entry, and its object is the number
  // of times they occurred.
  SplitWords(text.data(), text.size(), counted, false, true, s.IncludeChars, s.SpaceChars);
  ASSERT_EQ(counted.Count(), 2);
  EXPECT_EQ(counted[counted.IndexOf("word")], "Word");  // the first form met is kept
  EXPECT_EQ(counted.Objects(counted.IndexOf("WORD")), 3);

  std::string many;
  for (int i = 0; i < 100000; ++i) many += "sea ";
  SplitWords(many.data(), many.size(), counted, false, true, s.IncludeChars, s.SpaceChars);
  // The entries of the first text are gone, so the splitter empties the list before filling it.
  ASSERT_EQ(counted.Count(), 1);
  // The count stops at 65535 instead of going on to 100000 or wrapping round.
  EXPECT_EQ(counted.Objects(0), 65535);

  TLanguageStringList positions(0, 0);
  text = "  ab (cd";
  SplitWords(text.data(), text.size(), positions, false, false, s.IncludeChars, s.SpaceChars);
  ASSERT_EQ(positions.Count(), 2);
  EXPECT_EQ(positions.Objects(0), 2);
  // In "  ab (cd" the bracket stands at 5 and is dropped, so the second word starts at 6.
  EXPECT_EQ(positions.Objects(1), 6);  // the offset of the first kept character
}

// Feeds pages one by one, as the parameter chain does.
struct PageFeed {
  // Only a reference, so the pages must outlive the feed.
  const std::vector<std::vector<uint8_t>>& pages;
  size_t next = 0;
  // Moves on by one page per call and gives null once the pages run out, which marks the end of
  // the chain.
  const uint8_t* operator()() { return next < pages.size() ? pages[next++].data() : nullptr; }
};

TEST(TextIndexSettingsTest, StreamImageAndRoundTrip) {
  TextIndexSettings s;
  s.StopWords.Clear();
  s.StopWords.Add("AB");
  auto pages = EncodeTextIndexSettings(s);
  ASSERT_EQ(pages.size(), 1u);
  const std::vector<uint8_t>& p = pages[0];
  ASSERT_EQ(p.size(), 4084u);
  // Numbers take 4 bytes, lowest first: the count of words 1, the length 2, the letters, then 32
  // as the byte size of the first set, which therefore starts at 14.
  const uint8_t head[] = {1, 0, 0, 0, 2, 0, 0, 0, 'A', 'B', 32, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), p.begin()));
  EXPECT_TRUE(std::equal(s.SpaceChars.Bits.begin(), s.SpaceChars.Bits.end(), p.begin() + 14));
  EXPECT_EQ(p[46], 32);
  // The first set ends at 46, its successor's size takes 4 bytes, and so the second set runs from
  // 50 to 81.
  EXPECT_TRUE(std::equal(s.IncludeChars.Bits.begin(), s.IncludeChars.Bits.end(), p.begin() + 50));
  EXPECT_TRUE(std::all_of(p.begin() + 82, p.end(), [](uint8_t b) { return b == 0; }));

  TextIndexSettings back;
  PageFeed feed{pages};
  // Passed by reference so that the decoder advances this feed and not a copy.
  ASSERT_TRUE(DecodeTextIndexSettings(std::ref(feed), back));
  EXPECT_EQ(back.StopWords.Count(), 1);
  EXPECT_EQ(back.StopWords[0], "AB");
  EXPECT_EQ(back.SpaceChars, s.SpaceChars);

  // Empty stop-word list: nothing but the sets.
  s.StopWords.Clear();
  pages = EncodeTextIndexSettings(s);
  PageFeed feed2{pages};
  ASSERT_TRUE(DecodeTextIndexSettings(std::ref(feed2), back));
  // AB from the first decoding is gone: decoding replaces the words and does not add to them.
  EXPECT_EQ(back.StopWords.Count(), 0);
}

TEST(TextIndexSettingsTest, StreamSpansPagesByThePlacementRule) {
  TextIndexSettings s;
  s.StopWords.Clear();
  // 4 + 4 + 4072 = 4080: the next length word (4 bytes at 4080) would end at 4084 and moves on.
  s.StopWords.Add(std::string(4072, 'A'));
  for (int i = 0; i < 3000; ++i) s.StopWords.Add("W" + std::to_string(i));
  auto pages = EncodeTextIndexSettings(s);
  ASSERT_GE(pages.size(), 3u);
  EXPECT_EQ(pages[0][8], 'A');
  // The word starts at 8, after the count and its length, and its 4072 letters end at 4079.
  EXPECT_EQ(pages[0][4079], 'A');
  // The next word is W0, two letters long.
  EXPECT_EQ(pages[1][0], 2);  // length of the next word, at offset 0 of page 2
  TextIndexSettings back;
  PageFeed feed{pages};
  ASSERT_TRUE(DecodeTextIndexSettings(std::ref(feed), back));
  // Stops the test on a difference, so the loop below does not index past the shorter list.
  ASSERT_EQ(back.StopWords.Count(), s.StopWords.Count());
  for (int i = 0; i < s.StopWords.Count(); ++i) EXPECT_EQ(back.StopWords[i], s.StopWords[i]);
  EXPECT_EQ(back.IncludeChars, s.IncludeChars);

  // A chain cut short, or a negative count, is damage.
  std::vector<std::vector<uint8_t>> cut(pages.begin(), pages.begin() + 1);
  PageFeed feed2{cut};
  // The feed gives null while words are still due, and decoding reports that as failure.
  EXPECT_FALSE(DecodeTextIndexSettings(std::ref(feed2), back));
  // Four bytes of 0xFF read as the count -1.
  std::vector<std::vector<uint8_t>> negative{std::vector<uint8_t>(4084, 0xFF)};
  PageFeed feed3{negative};
  EXPECT_FALSE(DecodeTextIndexSettings(std::ref(feed3), back));
  PageFeed none{std::vector<std::vector<uint8_t>>{}};
  // Having no first page at all is a failure too, not an empty set of settings.
  EXPECT_FALSE(DecodeTextIndexSettings(std::ref(none), back));
}

}  // namespace
}  // namespace dorv
