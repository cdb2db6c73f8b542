// The book's text rules: PDF names, stored text, the filter text, and the rendering of one match
// (excerpt arithmetic and escaping), byte for byte.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "app/BookText.h"

namespace dorv {
namespace {

TEST(BookText, PdfNameReplacesTheFirstTxtInAnyCaseAndCutsTo100) {
  struct Case {
    const char* File;
    const char* Pdf;
  } cases[] = {
      {"a.txt", "a.pdf"},
      {"b.TXT", "b.pdf"},
      {"c.txt.txt", "c.pdf.txt"},
      {"Notes.TxT.Old", "Notes.pdf.Old"},
      {"plain", "plain"},
      // A name is the whole folder entry: neither a backslash nor a colon splits it.
      {"back\\slash.txt", "back\\slash.pdf"},
      {"ch:1.txt", "ch:1.pdf"},
      {"C:x.txt", "C:x.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(PdfNameForFile(c.File), c.Pdf) << c.File;
  const std::string longName = std::string(108, 'x') + ".txt";  // 112 characters
  EXPECT_EQ(PdfNameForFile(longName), std::string(100, 'x'));
}

TEST(BookText, LinesAreJoinedWithCrLfAfterEveryLine) {
  struct Case {
    const char* Raw;
    const char* Stored;
  } cases[] = {
      {"", ""},
      {"one", "one\r\n"},
      {"one\ntwo\n", "one\r\ntwo\r\n"},
      {"one\rtwo\r\nthree", "one\r\ntwo\r\nthree\r\n"},
      {"a\n\nb", "a\r\n\r\nb\r\n"},
      {"\r\n", "\r\n"},
      {"\n\r", "\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinLinesCrLf(c.Raw), c.Stored) << c.Raw;
}

TEST(BookText, FilterQuotesTheUntrimmedSearchAndKeyIsTrimmedCapitals) {
  EXPECT_EQ(BookFilterText(" red car "), "TEXTSEARCH(\" red car \" IN text)");
  EXPECT_EQ(BookFilterText("a\"b"), "TEXTSEARCH(\"a\"\"b\" IN text)");
  EXPECT_EQ(BookFilterText(""), "TEXTSEARCH(\"\" IN text)");
  EXPECT_EQ(ExcerptKey("\t house \n"), "HOUSE");
  EXPECT_EQ(ExcerptKey("caf\xE9"), "CAF\xE9");  // only a-z change
  EXPECT_EQ(ExcerptKey("   "), "");
}

std::string Rendered(const std::string& key, const std::string& name, const std::string& text) {
  std::string out;
  AppendBookMatch(out, key, TBookMatch{name, text});
  return out;
}

// The head and tail excerpts of a rendered match.
std::pair<std::string, std::string> Excerpts(const std::string& rendered) {
  const std::string headMark = "\"> ";
  std::size_t h = rendered.find(headMark) + headMark.size();
  std::size_t hEnd = rendered.find("</A>\r\n", h);
  const std::string tailMark = "<div class=\"searchtext\">";
  std::size_t t = rendered.find(tailMark) + tailMark.size();
  std::size_t tEnd = rendered.find("</div>\r\n</li>\r\n", t);
  return {rendered.substr(h, hEnd - h), rendered.substr(t, tEnd - t)};
}

// A text of `length` characters in which character i (1-based) is a letter from i, and the key
// "KEY" placed at `at` when it is not 0.
std::string NumberedText(std::size_t length, std::size_t at) {
  std::string text;
  for (std::size_t i = 1; i <= length; ++i) text.push_back(static_cast<char>('a' + i % 7));
  if (at != 0) text.replace(at - 1, 3, "key");
  return text;
}

TEST(BookText, ExcerptsFollowTheKeyPosition) {
  struct Case {
    std::size_t Length, KeyAt;
    std::size_t HeadFrom, HeadTo, TailFrom, TailTo;  // 1-based, 0 = empty
  } cases[] = {
      {1000, 400, 400, 449, 450, 699},
      {1000, 0, 1, 50, 51, 300},
      {420, 400, 400, 420, 0, 0},
      {30, 0, 1, 30, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string text = NumberedText(c.Length, c.KeyAt);
    auto [head, tail] = Excerpts(Rendered("KEY", "p.pdf", text));
    EXPECT_EQ(head, text.substr(c.HeadFrom - 1, c.HeadTo - c.HeadFrom + 1)) << c.Length;
    EXPECT_EQ(tail, c.TailFrom == 0 ? "" : text.substr(c.TailFrom - 1, c.TailTo - c.TailFrom + 1))
        << c.Length;
  }
  // An empty key counts as not found.
  auto [head, tail] = Excerpts(Rendered("", "p.pdf", "xyz"));
  EXPECT_EQ(head, "xyz");
  EXPECT_EQ(tail, "");
}

TEST(BookText, MatchLinesAreExactAndBookTextNeverBecomesMarkup) {
  EXPECT_EQ(Rendered("HOUSE", "a.pdf", "The House"),
            "<li><A style=\"cursor:hand\" href=\"#\" onClick=\"OpenPdfByFileName('a.pdf');\"> "
            "House</A>\r\n<div class=\"searchtext\"></div>\r\n</li>\r\n");
  // Quotes and backslashes of a name are a script literal's escapes, then the attribute's.
  EXPECT_EQ(Rendered("", "it's \\ \"x\" & <y>.pdf", "t"),
            "<li><A style=\"cursor:hand\" href=\"#\" onClick=\"OpenPdfByFileName("
            "'it\\'s \\\\ &quot;x&quot; &amp; &lt;y&gt;.pdf');\"> t</A>\r\n"
            "<div class=\"searchtext\"></div>\r\n</li>\r\n");
  // Line breaks and other control bytes of a name are escapes of the literal; the other bytes
  // (Windows-1252 letters among them) stay as they are.
  EXPECT_EQ(Rendered("", "a\r\nb\t\x01\x7F\xE9\x85.pdf", "t"),
            "<li><A style=\"cursor:hand\" href=\"#\" onClick=\"OpenPdfByFileName("
            "'a\\r\\nb\\x09\\x01\\x7F\xE9\x85.pdf');\"> t</A>\r\n"
            "<div class=\"searchtext\"></div>\r\n</li>\r\n");
  // Excerpts are cut first, then escaped: the 50 characters count the book's own characters.
  std::string text = std::string(49, 'a') + "<b>" + std::string(10, 'c');
  auto [head, tail] = Excerpts(Rendered("", "p.pdf", text));
  EXPECT_EQ(head, std::string(49, 'a') + "&lt;");
  EXPECT_EQ(tail, "b&gt;" + std::string(10, 'c'));
  // Line breaks stay in the excerpts.
  EXPECT_EQ(Excerpts(Rendered("", "p.pdf", "a\r\nb")).first, "a\r\nb");
}

// The excerpt starts where the key first occurs in the text upper-cased (a-z only): compared
// with that definition over many generated texts and keys, letters of both cases, 8-bit bytes
// and keys at the very ends among them.
TEST(BookText, ExcerptStartsAtTheFirstKeyInTheTextUpperCased) {
  std::mt19937 rng(7);
  const std::string alphabet = "aAbBxX \xE9\xC9_1";
  auto make = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(alphabet[rng() % alphabet.size()]);
    return out;
  };
  auto upper = [](std::string t) {
    for (char& c : t)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return t;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string text = make(rng() % 120);
    std::string key = upper(make(1 + rng() % 4));
    if (round % 5 == 0 && !text.empty()) {  // a key that occurs, often at an end
      const std::size_t at = round % 2 ? text.size() - 1 - rng() % std::min<std::size_t>(3, text.size()) : rng() % text.size();
      key = upper(text.substr(at, 1 + rng() % 3));
    }
    const std::size_t found = upper(text).find(key);
    const std::size_t start = found == std::string::npos ? 0 : found;
    const std::string expected = start < text.size() ? text.substr(start, 50) : "";
    EXPECT_EQ(Excerpts(Rendered(key, "p.pdf", text)).first, expected) << text << " / " << key;
  }
}

}  // namespace
}  // namespace dorv
