// The search-word count that guards the search limits must count what the engine's word
// splitter makes of a search text with the book table's rules, without building anything.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "app/BookText.h"
#include "engine/expr/TextIndexSettings.h"

namespace dorv {
namespace {

TCharSet SetOf(const std::string& chars) {
  TCharSet set;
  for (char c : chars) set.Add(static_cast<unsigned char>(c));
  return set;
}

// The number of words the engine splits a search text into (a search keeps "*" in its words).
std::size_t EngineWords(const std::string& text) {
  std::size_t words = 0;
  ForEachWordUntil(text.data(), text.size(), /*keepStar=*/true, SetOf(BookIncludeChars()),
                   SetOf(BookSpaceChars()), [&](std::string_view, size_t) {
                     ++words;
                     return true;
                   });
  return words;
}

TEST(SearchWords, CountsAsTheEngineSplitsWithTheBookRules) {
  using namespace std::string_literals;  // "..."s keeps the NULs of a literal
  const struct {
    std::string Text;
    std::size_t Words;
  } cases[] = {
      {""s, 0},
      {"   +-."s, 0},
      {"house"s, 1},
      {"red car"s, 2},
      {"hous* *"s, 2},  // a star belongs to a word, alone too
      {"ab*cd"s, 1},
      {"a\"b c\0d"s, 2},  // dropped characters join the letters around them
      {"\"\"\" !#\0"s, 0},  // only dropped characters: no word
      {"caf\xE9,bar;baz"s, 3},
      {"\xFF\xFF"s, 0},  // byte 255 is not a word character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountSearchWords(c.Text, 100), c.Words) << c.Text;
    EXPECT_EQ(EngineWords(c.Text), c.Words) << c.Text;
  }

  // Random texts over every kind of character agree with the splitter.
  std::mt19937 random(7);
  const std::string alphabet = std::string("aZ9_\xE9\x80 \t+-*\\`") + '\0' + "\"!#\xFF";
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 40, ' ');
    for (char& ch : text) ch = alphabet[random() % alphabet.size()];
    const std::size_t words = EngineWords(text);
    ASSERT_EQ(CountSearchWords(text, 1000), words) << text;
    // Counting stops one past the limit.
    ASSERT_EQ(CountSearchWords(text, 3), std::min<std::size_t>(words, 4)) << text;
  }
}

}  // namespace
}  // namespace dorv
