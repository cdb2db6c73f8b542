// Reader-mode search over a small book: the words a reader types find the words the pages hold
// (quotes, apostrophes, accents, capitals), word* and "phrases", the ranking, the titles, the
// excerpts' cuts and the texts that hold no word to search for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ReaderSearch.h"

namespace dorv {
namespace {

// Windows-1252 bytes of the book's typographic marks.
const std::string kOpen = "\x93", kClose = "\x94", kApos = "\x92", kDash = "\x97";

struct TFixture {
  TReaderBook book;
  std::vector<std::string> names;

  TFixture() {
    Add("guide-p0001.pdf", "Set the charset to " + kOpen + "utf8" + kClose + " and start " + kOpen +
                               "fcitx5" + kClose + ".\r\n");
    Add("guide-p0002.pdf", "Don" + kApos + "t lose l" + kApos + "espoir" + kDash +
                               "never.\r\nRead kmail for mail.\r\n");
    Add("guide-p0010.pdf", "B\xE9zier curves, a local curve.\r\n");
    Add("notes.pdf", "Curve curve curve: localisation of a curve in the local net.\r\n");
    Add("guide-p0011.pdf", "red car. The car is red.\r\n");
    book.Finish();
  }
  void Add(const std::string& name, const std::string& text) {
    book.AddPage(name, text);
    names.push_back(name);
  }
  // The names of the pages `search` finds, best first.
  std::vector<std::string> Found(const std::string& search) const {
    bool hasWords = false;
    std::vector<std::string> found;
    for (uint32_t page : book.RankedPages(search, hasWords)) found.push_back(names[page]);
    return found;
  }
};

using Names = std::vector<std::string>;

TEST(ReaderSearch, WordsAsReadersTypeThem) {
  TFixture f;
  const struct {
    const char* Search;
    Names Found;
  } cases[] = {
      {"utf8", {"guide-p0001.pdf"}},    // beside typographic quotes
      {"FCITX5", {"guide-p0001.pdf"}},  // any case
      {"don't", {"guide-p0002.pdf"}},   // ' and ’ alike
      {"don\x92t", {"guide-p0002.pdf"}},
      {"espoir", {"guide-p0002.pdf"}},  // after an apostrophe
      {"never", {"guide-p0002.pdf"}},   // after a dash
      {"mail", {"guide-p0002.pdf"}},    // a word, not inside kmail
      {"Bezier", {"guide-p0010.pdf"}},  // accents ignored
      {"B\xC9ZIER", {"guide-p0010.pdf"}},
      {"b\xE9zier curves", {"guide-p0010.pdf"}},
      {"local*", {"notes.pdf", "guide-p0010.pdf"}},  // prefix, ranked
      {"\"red car\"", {"guide-p0011.pdf"}},          // words next to each other
      {"\"car red\"", {}},
      {"\"the car is red\"", {"guide-p0011.pdf"}},  // stop words keep their places
      {"\"car red\" red", {}},
      {"zebra", {}},
      {"curve zebra", {}},  // every word must be on the page
  };
  for (const auto& c : cases) EXPECT_EQ(f.Found(c.Search), c.Found) << c.Search;
}

TEST(ReaderSearch, KeysAreTheCollationsBaseLetters) {
  const struct {
    const char* Text;
    std::vector<std::string> Keys;
  } cases[] = {
      {"B\xC9ZIER b\xE9zier", {"bezier", "bezier"}},
      {"na\xEFve \xC0 la \xE7"
       "a",
       {"naive", "la", "ca"}},  // "à" alone is the stop word "a"
      {"Stra\xDF"
       "e",
       {"strasse"}},
      {"\x93utf8\x94, (fcitx5) don\x92t co-op", {"utf8", "fcitx5", "don", "t", "co", "op"}},
      {"snake_case x\xD7y", {"snake", "case", "x", "y"}},
      {"The IT of", {}},
  };
  for (const auto& c : cases) {
    std::vector<TTextWord> words;
    SplitReaderWords(c.Text, words);
    std::vector<std::string> keys;
    for (const TTextWord& w : words) keys.push_back(w.Key);
    EXPECT_EQ(keys, c.Keys) << c.Text;
  }
}

TEST(ReaderSearch, RanksByRelevanceWithTiesInPageOrder) {
  TFixture f;
  // notes.pdf holds "curve" five times, guide-p0010.pdf twice (curve, curves is another word).
  EXPECT_EQ(f.Found("curve"), (Names{"notes.pdf", "guide-p0010.pdf"}));
  EXPECT_EQ(f.Found("curve*"), (Names{"notes.pdf", "guide-p0010.pdf"}));

  TReaderBook same;
  for (int i = 0; i < 3; ++i) same.AddPage("p" + std::to_string(i) + ".pdf", "alike page\r\n");
  same.Finish();
  bool hasWords = false;
  EXPECT_EQ(same.RankedPages("alike", hasWords), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(ReaderSearch, TextsWithoutAWordToSearchAnswerSo) {
  TFixture f;
  for (const char* search : {"", "   ", "the and of", "???", "\"\"", "* -- *", "\x93\x94"}) {
    EXPECT_EQ(f.book.Search(search), kNoSearchWordsAnswer) << search;
  }
  EXPECT_EQ(f.book.Search("zebra"), "KO");
}

TEST(ReaderSearch, TitlesFromTheImportedNames) {
  const struct {
    const char* Name;
    const char* Title;
  } cases[] = {
      {"debian-reference-p0012.pdf", "debian-reference, page 12"},
      {"guide-p0100.PDF", "guide, page 100"},
      {"a-p0.pdf", "a, page 0"},
      {"notes.pdf", "notes.pdf"},
      {"-p0003.pdf", "-p0003.pdf"},
      {"guide-p.pdf", "guide-p.pdf"},
      {"guide-p12x.pdf", "guide-p12x.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReaderPageTitle(c.Name), c.Title) << c.Name;
}

// The one excerpt of an answer with a single result.
std::string ExcerptOf(const std::string& answer) {
  const std::string open = "<div class=\"searchtext\">";
  const std::size_t at = answer.find(open);
  if (at == std::string::npos) return "(no excerpt: " + answer + ")";
  return answer.substr(at + open.size(), answer.find("</div>", at) - at - open.size());
}

TEST(ReaderSearch, AnswerIsTheListWithTitlesAndExcerptsAtTheMatch) {
  TFixture f;
  EXPECT_EQ(f.book.Search("utf8"),
            "<ul >\r\n<li><A style=\"cursor:hand\" href=\"#\" "
            "onClick=\"OpenPdfByFileName('guide-p0001.pdf');\"> guide, page 1</A>\r\n"
            "<div class=\"searchtext\">Set the charset to \x93<mark>utf8</mark>\x94 and start "
            "\x93"
            "fcitx5\x94.</div>\r\n</li>\r\n</ul>\r\n");
  EXPECT_EQ(ExcerptOf(f.book.Search("espoir")),
            "Don\x92t lose l\x92<mark>espoir</mark>\x97never. Read kmail for mail.");
  EXPECT_EQ(ExcerptOf(f.book.Search("mail")),
            "Don\x92t lose l\x92"
            "espoir\x97never. Read "
            "kmail for <mark>mail</mark>.");

  // A long page: the excerpt is cut at blanks around the match, with "…" where cut.
  std::string text;
  for (int i = 0; i < 60; ++i) text += "filler" + std::to_string(i) + " ";
  text += "the <needle> here.\r\n";
  for (int i = 0; i < 60; ++i) text += "after" + std::to_string(i) + " ";
  TReaderBook longBook;
  longBook.AddPage("long.pdf", text);
  longBook.Finish();
  const std::string excerpt = ExcerptOf(longBook.Search("needle"));
  ASSERT_GE(excerpt.size(), 2u);
  EXPECT_EQ(excerpt.front(), '\x85');
  EXPECT_EQ(excerpt.back(), '\x85');
  EXPECT_NE(excerpt.find("the &lt;<mark>needle</mark>&gt; here. after0"), std::string::npos)
      << excerpt;
  EXPECT_LE(excerpt.size(), 250u + 40u);  // about 250 characters, with the marks' tags
  // Whole words on both sides of each "…".
  EXPECT_TRUE(excerpt.compare(1, 6, "filler") == 0) << excerpt;
  EXPECT_EQ(excerpt[excerpt.size() - 2] >= '0' && excerpt[excerpt.size() - 2] <= '9', true)
      << excerpt;
}

TEST(ReaderSearch, WordIndexTakesAnyTokenizer) {
  // The same index type over other word rules: blanks end words, capitals kept.
  TBookWordIndex index([](std::string_view text, std::vector<TTextWord>& words) {
    words.clear();
    uint32_t place = 0;
    for (std::size_t i = 0; i < text.size();) {
      while (i < text.size() && text[i] == ' ') ++i;
      std::size_t end = text.find(' ', i);
      if (end == std::string_view::npos) end = text.size();
      if (end > i) {
        words.push_back({std::string(text.substr(i, end - i)), place++, static_cast<uint32_t>(i),
                         static_cast<uint32_t>(end)});
      }
      i = end;
    }
  });
  index.AddPage("Red red Car");
  index.AddPage("red");
  index.Finish();
  ASSERT_NE(index.Find("red"), nullptr);
  EXPECT_EQ(index.Find("red")->Pages, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(index.Find("red")->PlaceCount(0), 1u);
  EXPECT_EQ(index.Find("Red")->Places, (std::vector<uint32_t>{0}));
  EXPECT_EQ(index.Find("car"), nullptr);
  EXPECT_EQ(index.FindPrefix("re").size(), 1u);
  EXPECT_EQ(index.FindPrefix("").size(), 3u);
  EXPECT_EQ(index.PageWords(0), 3u);
  EXPECT_DOUBLE_EQ(index.AveragePageWords(), 2.0);
}

}  // namespace
}  // namespace dorv
