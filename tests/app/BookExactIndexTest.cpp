// The book's word index only narrows a search to candidate pages: over a generated book and a
// few thousand generated searches (words in any case, prefixes, stop words, 8-bit letters,
// quotes and dropped characters inside words, words past the engine's word length, stars alone
// or inside words, blanks and empty searches), the answer with the index is byte for byte the
// answer of the whole table's filter, on a book per session and on the sealed shared book.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/BookExactIndex.h"
#include "app/UserSessionUnit.h"
#include "components/Components.h"

namespace dorv {
namespace {

namespace fs = std::filesystem;

const char* const kVocabulary[] = {
    "harbour", "Harbour", "HOUSE", "house", "houses", "red", "car", "caf\xE9", "CAF\xC9",
    "\xE9t\xE9", "na\xEFve", "\xFF" "y", "don't", "o\"k", "x_y", "_", "42", "4th", "the",
    "The", "of", "and", "a", "an", "which", "whichever", "boat", "boats", "b", "ab", "abc",
    "abcd", "light", "lighthouse", "light-house", "config", "configuration", "configured",
    "\x85\x86", "zz"};

std::string Pick(std::mt19937& rng) {
  return kVocabulary[rng() % (sizeof kVocabulary / sizeof kVocabulary[0])];
}

// A text with words from the vocabulary, separated by the book's space characters.
std::string MakeText(std::mt19937& rng, int words) {
  static const char* const kSeparators[] = {" ", "  ", "\r\n", ", ", ". ", "-", "/", "\t", "*",
                                            "(", ") "};
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (rng() % 40 == 0) text += std::string(70 + rng() % 20, 'l');  // past the word length
    text += Pick(rng);
    text += kSeparators[rng() % (sizeof kSeparators / sizeof kSeparators[0])];
  }
  return text;
}

// A search as a reader might type it.
std::string MakeSearch(std::mt19937& rng) {
  switch (rng() % 14) {
    case 0: return "";
    case 1: return "   ";
    case 2: return "*";
    case 3: return "**";
    case 4: return "the of";
    case 5: return "a" + std::string(62 + rng() % 4, 'l') + (rng() % 2 ? "*" : "");
    default: break;
  }
  std::string search;
  const int words = 1 + int(rng() % 3);
  for (int i = 0; i < words; ++i) {
    std::string w = Pick(rng);
    switch (rng() % 9) {
      case 0: w = w.substr(0, 1 + rng() % w.size()) + "*"; break;  // a prefix
      case 1: w.insert(rng() % (w.size() + 1), "\""); break;        // a quote inside
      case 2: w.insert(rng() % (w.size() + 1), "*"); break;         // a star inside
      case 3: for (char& c : w) if (c >= 'a' && c <= 'z') c = char(c - 32); break;
      case 4: w.insert(rng() % (w.size() + 1), "'"); break;         // dropped inside
      default: break;
    }
    if (i) search += rng() % 2 ? " " : "+";
    search += w;
  }
  return rng() % 5 == 0 ? " " + search + " " : search;
}

TEST(BookExactIndex, AnswersEqualTheWholeTableFilterOverGeneratedSearches) {
  StartComponents();
  char tmpl[] = "/tmp/dorv-book-index-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::mt19937 rng(20270105);
  fs::create_directories(root + "/files/book/txt/sub");
  for (int p = 0; p < 120; ++p) {
    const std::string name = (p % 7 == 0 ? "sub/" : "") + std::string("p") + std::to_string(p) + ".txt";
    std::ofstream(root + "/files/book/txt/" + name, std::ios::binary)
        << (p % 31 == 0 ? std::string() : MakeText(rng, 5 + int(rng() % 60)));
  }

  TWebUserSession plain, indexed, loader;
  for (TWebUserSession* s : {&plain, &indexed, &loader}) s->AppPath = root + "/";
  plain.LoadBook("SINDEXPLAIN");
  indexed.BuildsExactIndex = true;
  indexed.LoadBook("SINDEXOWN");
  ASSERT_NE(indexed.ExactIndex, nullptr);
  EXPECT_GT(indexed.ExactIndex->Words(), 20u);
  loader.BuildsExactIndex = true;
  loader.LoadBook("SINDEXSHARED");
  loader.SealBookTable();
  TWebUserSession shared;
  shared.OpenSharedBook("SINDEXSHARED");
  shared.ExactIndex = loader.ExactIndex;

  int narrowed = 0;
  std::vector<int32_t> ids;
  for (int q = 0; q < 3000; ++q) {
    const std::string search = MakeSearch(rng);
    const std::string expected = plain.SearchBook(search);
    ASSERT_EQ(indexed.SearchBook(search), expected) << "search '" << search << "'";
    ASSERT_EQ(shared.SearchBook(search), expected) << "search '" << search << "'";
    if (indexed.ExactIndex->Candidates(search, ids)) ++narrowed;
  }
  // Most searches take the index's path; the rest (no restricting word) read the whole table.
  EXPECT_GT(narrowed, 1500);
  EXPECT_LT(narrowed, 3000);

  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace dorv
