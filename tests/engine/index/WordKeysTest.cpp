// The word index's keys of a text: the hashed distinct words of tables without a language against
// the counted word list (SplitWords, then the stop-word list), over random texts and settings
// with mixed case, NUL bytes in words, words longer than 61 characters and long stop words; and
// the German table, which keeps the list.

#include <random>

#include "engine/cursor/TextWords.h"
#include "tests/engine/index/IndexTestSupport.h"

namespace dorv::testing {
namespace {

class WordKeysTest : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    file = NewMemoryIndexFile(&host);
    uint8_t d[index_desc::kSize]{};
    std::memcpy(d, file->Descriptor(kTextIndex), index_desc::kSize);
    d[index_desc::kKeyFieldCount] = 1;
    le::PutU16(d + index_desc::kKeyFields, 3);
    file->SetDescriptor(kTextIndex, d);
    order.indexNumber = kTextIndex;
    order.keyLength = kTextKeyLength;
    order.language.languageId = GetParam();
  }
  void TearDown() override {
    file->Close();
    file->DeleteFile();
  }

  // The keys the list algorithm gives for the text.
  std::set<Bytes> Expected(const std::string& text, const TextIndexSettings& s, int32_t identity) {
    TLanguageStringList words = MakeWordList(GetParam(), 0);
    SplitWords(text.data(), text.size(), words, false, true, s.IncludeChars, s.SpaceChars);
    std::set<Bytes> keys;
    for (const auto& entry : words) {
      if (s.IsStopWord(entry.Text)) continue;
      Bytes key(kTextKeyLength);
      order.BuildTextKey(3, entry.Text.data(), int(entry.Text.size()), identity, key.data());
      keys.insert(key);
    }
    return keys;
  }

  TTestHost host;
  std::unique_ptr<TIndexFile> file;
  TKeyOrder order;
};

TEST_P(WordKeysTest, DistinctWordsMatchTheCountedList) {
  std::mt19937 rng(GetParam() + 5);
  const std::string alphabet = std::string("aAbBcCeE\xE4\xC4\xDF\xE9\xC9xX09_ ,.-!'") + std::string(1, '\0');
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    TextIndexSettings s(GetParam(), 0);
    s.SetDefaults();
    // Now and then NUL is a word character, stop words change case or run long.
    if (round % 3 == 1) s.IncludeChars.Add(0);
    std::vector<std::string> stops = {"THE", "and", "Ab", "b\xC4", std::string(70, 'x'), std::string(61, 'y'),
                                      std::string("a\0z", 3)};
    if (round % 2) stops.push_back("e\xC9");
    TLanguageStringList list = MakeWordList(GetParam(), 0);
    for (const std::string& w : stops) list.Add(w);
    TTextWordIndex words(*file, order);
    words.SetTextIndexSettings(&list, s.SpaceChars, s.IncludeChars);
    const TextIndexSettings& kept = words.Settings();

    std::string text;
    const int length = 50 + int(rng() % 400);
    for (int n = 0; n < length; ++n) {
      if (rng() % 60 == 0) text += std::string(60 + rng() % 20, "xyY"[rng() % 3]);
      text += alphabet[rng() % alphabet.size()];
      if (rng() % 25 == 0) text += stops[rng() % stops.size()];
    }
    const int32_t identity = round + 1;
    words.InsertFieldWords(3, text.data(), text.size(), identity, 7);
    std::set<Bytes> got;
    for (const auto& [key, slot] : CheckTree(*file, kTextIndex, order)) {
      if (le::U32BE(key.data() + 64) != (uint32_t(identity) ^ 0x80000000u)) continue;
      EXPECT_EQ(slot, 7);
      got.insert(key);
    }
    EXPECT_EQ(got, Expected(text, kept, identity));
    // Removing the same text takes every key of this record out again.
    words.RemoveFieldWords(3, text.data(), text.size(), identity);
    size_t left = 0;
    for (const auto& entry : CheckTree(*file, kTextIndex, order))
      if (le::U32BE(entry.first.data() + 64) == (uint32_t(identity) ^ 0x80000000u)) ++left;
    EXPECT_EQ(left, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, WordKeysTest, ::testing::Values(uint16_t(0), uint16_t(1031)),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return info.param == 0 ? std::string("none") : std::string("german");
                         });

}  // namespace
}  // namespace dorv::testing
