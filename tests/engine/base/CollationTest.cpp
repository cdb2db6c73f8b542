/*
 * Pins down how texts in a single-byte code page are compared and mapped to upper or lower case,
 * and how numbers become index keys that sort as plain bytes. Language 0 stands for no language
 * and goes by byte values, while the other languages go by their collation, so many inputs run
 * through both and give different results. The character map tests build on the comparison, which
 * serves as the measure for the order of a map and for the neighbours found in it. The key tests
 * rely on CompareBytes in the same way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/Collation.h"
#include "engine/base/EngineError.h"
#include "engine/base/KeyEncoding.h"
#include "engine/base/TextFormats.h"
#include "platform/locale/AnsiCodePage.h"

namespace dorv {
namespace {

// Windows language identifiers. The sort is a separate argument: with kPhoneBook German treats ü
// as ue, so "Müller" equals "Mueller", which sort 0 does not.
constexpr uint16_t kGerman = 0x0407;
constexpr uint16_t kFrench = 0x040C;
constexpr uint16_t kSwedish = 0x041D;
constexpr uint16_t kPhoneBook = 1;

TEST(CompareBytes, UnsignedSignedAndReversed) {
  EXPECT_EQ(CompareBytes("abc", "abd", 3), -1);
  EXPECT_EQ(CompareBytes("abc", "abd", 2), 0);
  EXPECT_EQ(CompareBytes("\xFF", "\x01", 1), 1);  // unsigned
  EXPECT_EQ(CompareBytes("\xFF", "\x01", 1, true), -1);
  EXPECT_EQ(CompareBytes("abc", "abc", 0), 0);
  // A null first buffer does not raise here but counts as the greater one.
  EXPECT_EQ(CompareBytes(nullptr, "abc", 3), 1);
}

TEST(CompareByLanguage, NoLanguageComparesBytes) {
  // N limits how many characters are compared, and 0 means no limit: "abx" and "aby" are equal
  // with 2 but give -1 with 3 or 0. Literals are split after some hex escapes because an escape
  // takes in all hex digits that follow, so an "e" directly after \xDF would become part of it.
  struct Case {
    const char* A;
    const char* B;
    bool CaseInsensitive;
    size_t N;
    int Expected;
  } cases[] = {
      {"abc", "ABC", true, 0, 0},
      {"abc", "ABC", false, 0, 1},
      {"ab", "abc", false, 0, -1},
      {"abc", "ab", false, 0, 1},
      {"abx", "aby", false, 2, 0},
      {"abx", "aby", false, 3, -1},
      {"abx", "aby", false, 0, -1},
      {"", "", false, 0, 0},
      {"ab", "ab", false, 10, 0},
      {"\xE9t\xE9", "\xC9T\xC9", true, 0, 0},  // é é against É É
      {"\xE9", "f", false, 0, 1},              // bytes, not letters
      {"Stra\xDF"
       "e",
       "STRASSE", true, 0, 1},  // ß has no capital of its own
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareByLanguage(0, 0, c.A, c.CaseInsensitive, c.N, c.B), c.Expected)
        << c.A << " " << c.B << " n=" << c.N;
  }
}

TEST(CompareByLanguage, StopsAtTheTextsEnd) {
  // Bytes past a shared terminating NUL are not text.
  const char a[] = {'a', 'b', 0, 'x'};
  // The limit of 4 used below takes in the differing last bytes, so only stopping at the NUL gives
  // 0. Neither array has a NUL after its last byte, so a larger limit could read past the end if
  // that stop failed.
  const char b[] = {'a', 'b', 0, 'y'};
  EXPECT_EQ(CompareByLanguage(0, 0, a, false, 4, b), 0);
  EXPECT_EQ(CompareByLanguage(kGerman, 0, a, false, 4, b), 0);
}

// In these collations a lower-case letter sorts before its capital, the reverse of byte order:
// "abc" against "ABC" is -1 here but 1 without a language. Accents make no difference even when
// case does, unless the language has the accented character as a letter of its own, as Swedish has
// ö.
TEST(CompareByLanguage, Languages) {
  struct Case {
    uint16_t Language;
    uint16_t Sort;
    const char* A;
    const char* B;
    size_t N;
    int CaseSensitive;
    int CaseInsensitive;
  } cases[] = {
      {kGerman, 0, "abc", "ABC", 0, -1, 0},
      {kGerman, 0,
       "Br\xFC"
       "cke",
       "Brucke", 0, 0, 0},
      {kGerman, 0, "M\xFCller", "Mueller", 0, 1, 1},
      {kGerman, kPhoneBook, "M\xFCller", "Mueller", 0, 0, 0},
      {kGerman, 0, "abx", "aby", 2, 0, 0},
      {kGerman, 0, "abx", "aby", 3, -1, -1},
      {kGerman, 0, "ab", "abc", 0, -1, -1},
      {kSwedish, 0, "\xF6l", "zoo", 0, 1, 1},  // ö after z
      {kSwedish, 0, "\xF6l", "ol", 0, 1, 1},
      {kFrench, 0, "p\xE8re", "pere", 0, 0, 0},
      {kFrench, 0, "P\xC8RE", "p\xE8re", 0, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareByLanguage(c.Language, c.Sort, c.A, false, c.N, c.B), c.CaseSensitive)
        << c.A << " " << c.B;
    EXPECT_EQ(CompareByLanguage(c.Language, c.Sort, c.A, true, c.N, c.B), c.CaseInsensitive)
        << c.A << " " << c.B;
  }
}

TEST(CompareCharsByLanguage, BytesOrCollation) {
  // As bytes é is 0xE9 and f is 0x66, so é is greater; in German it sorts with e and so comes
  // before f.
  EXPECT_EQ(CompareCharsByLanguage(0, 0, 0xE9, 'f'), 1);
  EXPECT_EQ(CompareCharsByLanguage(0, 0, 'a', 'a'), 0);
  EXPECT_EQ(CompareCharsByLanguage(kGerman, 0, 0xE9, 'f'), -1);
  EXPECT_EQ(CompareCharsByLanguage(kGerman, 0, 0xE9, 'e'), 0);  // the mark is ignored
  EXPECT_EQ(CompareCharsByLanguage(kGerman, 0, 'e', 'E'), -1);  // case is not
  EXPECT_EQ(CompareCharsByLanguage(kSwedish, 0, 0xE4, 'z'), 1);
}

TEST(CaseMapping, NoLanguageTableMatchesUnicodeSimpleMapping) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int c = 0; c < 256; ++c) {
    auto b = static_cast<unsigned char>(c);
    EXPECT_EQ(UpperCharByLanguage(0, 0, b), TAnsiCodePage::ToUpper(b)) << c;
    EXPECT_EQ(LowerCharByLanguage(0, 0, b), TAnsiCodePage::ToLower(b)) << c;
  }
}

TEST(CaseMapping, TextsKeepTheirLength) {
  // Characters without a capital in the code page, such as ß and µ, must stay as they are. The
  // signs × (0xD7) and ÷ (0xF7) lie 0x20 apart like a pair of letters, so mapping by that distance
  // alone would wrongly turn one into the other.
  struct Case {
    uint16_t Language;
    const char* Text;
    const char* Upper;
    const char* Lower;
  } cases[] = {
      {0,
       "caf\xE9 Stra\xDF"
       "e",
       "CAF\xC9 STRA\xDF"
       "E",
       "caf\xE9 stra\xDF"
       "e"},
      {0, "\xFF\x9A\x9C\x9E", "\x9F\x8A\x8C\x8E", "\xFF\x9A\x9C\x9E"},
      {0, "1\xB5m \xF7 \xD7", "1\xB5M \xF7 \xD7", "1\xB5m \xF7 \xD7"},
      {kGerman,
       "Gr\xF6\xDF"
       "e",
       "GR\xD6\xDF"
       "E",
       "gr\xF6\xDF"
       "e"},
      {kFrench, "\xE9t\xE9 \xE0 No\xEBl", "\xC9T\xC9 \xC0 NO\xCBL", "\xE9t\xE9 \xE0 no\xEBl"},
      {kSwedish, "\xC5sa \xE4r h\xE4r", "\xC5SA \xC4R H\xC4R", "\xE5sa \xE4r h\xE4r"},
  };
  for (const Case& c : cases) {
    std::string upper = c.Text;
    ToUpperByLanguage(c.Language, 0, upper);
    EXPECT_EQ(upper, c.Upper);
    std::string lower = c.Text;
    ToLowerByLanguage(c.Language, 0, lower);
    EXPECT_EQ(lower, c.Lower);
    // The overload for a plain buffer gets no size and works in place, which is possible only
    // because mapping never lengthens a text. A new case must fit these 64 bytes with its NUL.
    char buffer[64];
    std::strcpy(buffer, c.Text);
    ToUpperByLanguage(c.Language, 0, buffer);
    EXPECT_STREQ(buffer, c.Upper);
  }
}

TEST(LanguageValidity, InstalledOrRaises15878) {
  EXPECT_TRUE(IsLanguageInstalled(0, 0));
  EXPECT_TRUE(IsLanguageInstalled(kGerman, 0));
  EXPECT_TRUE(IsLanguageInstalled(kGerman, kPhoneBook));
  EXPECT_FALSE(IsLanguageInstalled(kFrench, kPhoneBook));  // phone book is German only
  EXPECT_FALSE(IsLanguageInstalled(0x0999, 0));
  EXPECT_NO_THROW(CheckTableLanguage(kSwedish, 0, "books"));
  try {
    CheckTableLanguage(0x0999, 0, "books");
    // Reached only when nothing was thrown; without it a missing error would let the test pass.
    FAIL() << "no error";
  } catch (const EDorvEngineError& e) {
    EXPECT_EQ(e.ErrorCode, DORV_CANNOTLOADLDDRV);
    EXPECT_EQ(e.ErrorTableName, "books");
    EXPECT_STREQ(e.what(),
                 "Dorv Engine Error # 15878 The language driver for the table 'books' is not "
                 "available or installed");
  }
}

TEST(CharMap, NoLanguageIsIdentityAndCachedOnce) {
  // A list of its own starts empty, so the counts below do not depend on what other tests put into
  // the shared instance.
  TLanguageCharMapsList maps;
  TCharMap identity = maps.Get(0, 0);
  for (int k = 0; k < 256; ++k) EXPECT_EQ(identity[k], k);
  maps.Get(kGerman, 0);
  maps.Get(0, 0);
  maps.Get(kGerman, 0);
  // Four requests but two different languages, so two entries.
  EXPECT_EQ(maps.Count(), 2u);
  maps.Clear();
  EXPECT_EQ(maps.Count(), 0u);
}

TEST(CharMap, LanguageMapIsSortedPermutation) {
  for (uint16_t language : {kGerman, kSwedish, kFrench}) {
    TCharMap map = GetCharMap(language, 0);
    // Sorting the map by byte value must give 0 to 255, which shows that no character is missing
    // or there twice.
    TCharMap sorted = map;
    std::sort(sorted.begin(), sorted.end());
    for (int k = 0; k < 256; ++k) ASSERT_EQ(sorted[k], k);
    // Neighbours in the map may compare equal, as e and é do in German, so the order is checked
    // with "not greater" rather than "less".
    for (int k = 1; k < 256; ++k)
      EXPECT_LE(CompareCharsByLanguage(language, 0, map[k - 1], map[k]), 0) << k;
  }
  TCharMap german = GetCharMap(kGerman, 0);
  TCharMap swedish = GetCharMap(kSwedish, 0);
  // The index of a character in the map is its place in the sort order.
  auto place = [](const TCharMap& m, unsigned char c) {
    return std::find(m.begin(), m.end(), c) - m.begin();
  };
  EXPECT_LT(place(german, 0xE4), place(german, 'b'));    // ä with a
  EXPECT_GT(place(swedish, 0xE4), place(swedish, 'z'));  // ä after z
  size_t cached = TLanguageCharMapsList::Instance().Count();
  // Other tests in the same process may have added maps to the shared list, so only a lower bound
  // is certain: the three languages asked for above.
  EXPECT_GE(cached, 3u);
  EXPECT_EQ(GetCharMap(kSwedish, 0), swedish);
  EXPECT_EQ(TLanguageCharMapsList::Instance().Count(), cached);  // asked again, not built again
}

TEST(CharMap, Neighbours) {
  TCharMap identity = GetCharMap(0, 0);
  EXPECT_EQ(LowestChar(identity), 0);
  EXPECT_EQ(HighestChar(identity), 255);
  EXPECT_EQ(NextChar(0, 0, identity, 'a'), 'b');
  EXPECT_EQ(PreviousChar(0, 0, identity, 'a'), '`');
  EXPECT_EQ(PreviousChar(0, 0, identity, 0), 0);  // no wrap at the ends
  EXPECT_EQ(NextChar(0, 0, identity, 255), 255);

  for (uint16_t language : {kGerman, kSwedish}) {
    TCharMap map = GetCharMap(language, 0);
    for (int c = 0; c < 256; ++c) {
      auto ch = static_cast<unsigned char>(c);
      unsigned char next = NextChar(language, 0, map, ch);
      unsigned char prior = PreviousChar(language, 0, map, ch);
      // At the end of the order there is nothing greater to return, so a result equal to the
      // highest character need not be greater than ch. The lowest character is left out below for
      // the same reason.
      if (next != HighestChar(map)) {
        EXPECT_GT(CompareCharsByLanguage(language, 0, next, ch), 0) << c;
      }
      if (prior != LowestChar(map)) {
        EXPECT_LT(CompareCharsByLanguage(language, 0, prior, ch), 0) << c;
      }
      // Nothing lies strictly between c and its neighbours.
      for (int k = 0; k < 256; ++k) {
        auto x = static_cast<unsigned char>(k);
        bool above = CompareCharsByLanguage(language, 0, x, ch) > 0;
        bool belowNext = CompareCharsByLanguage(language, 0, x, next) < 0;
        EXPECT_FALSE(above && belowNext) << c << " " << k;
      }
    }
  }
  TCharMap german = GetCharMap(kGerman, 0);
  // Characters that compare equal stand next to each other in the map, so NextChar must step over
  // the whole group and not just one place.
  unsigned char afterA = NextChar(kGerman, 0, german, 'a');
  EXPECT_NE(CompareCharsByLanguage(kGerman, 0, afterA, 0xE4), 0);  // ä is skipped with a
}

TEST(CharMap, ConcurrentRequestsBuildOnce) {
  TLanguageCharMapsList maps;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed; the results are read after all joins. The thread number is captured by value because
  // the loop changes it.
  std::vector<TCharMap> results(6);
  for (int t = 0; t < 6; ++t) threads.emplace_back([&, t] { results[t] = maps.Get(kFrench, 0); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(maps.Count(), 1u);
  for (const TCharMap& m : results) EXPECT_EQ(m, results[0]);
}

TEST(KeyEncoding, BytesAreBigEndianWithSignHandled) {
  unsigned char b[8];
  // Signed integers have their sign bit flipped, so that negative keys sort first as unsigned
  // bytes: 0 becomes 80 00, and -1 as 32 bits goes from FF FF FF FF to 7F FF FF FF.
  EncodeInt16Key(0, b);
  EXPECT_EQ(std::vector<unsigned char>(b, b + 2), (std::vector<unsigned char>{0x80, 0x00}));
  EncodeInt32Key(1, b);
  EXPECT_EQ(std::vector<unsigned char>(b, b + 4), (std::vector<unsigned char>{0x80, 0, 0, 1}));
  EncodeInt32Key(-1, b);
  EXPECT_EQ(std::vector<unsigned char>(b, b + 4),
            (std::vector<unsigned char>{0x7F, 0xFF, 0xFF, 0xFF}));
  EncodeWordKey(0x1234, b);
  EXPECT_EQ(std::vector<unsigned char>(b, b + 2), (std::vector<unsigned char>{0x12, 0x34}));
  EncodeFloatKey(0.5, b);  // 0x3FE0000000000000
  EXPECT_EQ(std::vector<unsigned char>(b, b + 8),
            (std::vector<unsigned char>{0xBF, 0xE0, 0, 0, 0, 0, 0, 0}));
  // A positive float only gets its sign bit set, but a negative one has all bits inverted, since a
  // larger magnitude must then sort lower.
  EncodeFloatKey(-0.5, b);  // 0xBFE0000000000000 inverted
  EXPECT_EQ(std::vector<unsigned char>(b, b + 8),
            (std::vector<unsigned char>{0x40, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  unsigned char zero[8], minusZero[8];
  EncodeFloatKey(0.0, zero);
  // Inverting the bits of -0.0 would give 7F FF and so on against 80 00 for 0.0, so equal values
  // would get different keys unless the encoder treats both zeros alike.
  EncodeFloatKey(-0.0, minusZero);
  EXPECT_EQ(CompareBytes(zero, minusZero, 8), 0);
  // 12.34566 is 123456.6 ten-thousandths and rounds to 123457; the key has the layout of a 64-bit
  // integer key. The half below zero rounds away from zero, to -1.
  EncodeBcdKey(TenThousandthsOf(12.34566), b);
  EXPECT_EQ(DecodeInt64Key(b), 123457);
  EXPECT_EQ(TenThousandthsOf(-0.00005), -1);
}

// The values must be strictly ascending, as two equal ones would compare as 0 and fail. The size
// must be the number of bytes the encoder writes, because the key buffer is exactly that long.
template <typename T, typename Encode, typename Decode>
void ExpectOrderKept(const std::vector<T>& ascending, size_t size, Encode encode, Decode decode) {
  std::vector<std::vector<unsigned char>> keys;
  for (T v : ascending) {
    std::vector<unsigned char> key(size);
    encode(v, key.data());
    EXPECT_EQ(decode(key.data()), v);
    keys.push_back(key);
  }
  for (size_t i = 1; i < keys.size(); ++i) {
    EXPECT_EQ(CompareBytes(keys[i - 1].data(), keys[i].data(), size), -1)
        << ascending[i - 1] << " " << ascending[i];
  }
}

TEST(KeyEncoding, SortsAcrossTheSign) {
  // The type is named because it cannot be deduced from a braced list. The pair 255 and 256 shows
  // the byte order: with the low byte first, 256 would sort before 255.
  ExpectOrderKept<int16_t>({INT16_MIN, -300, -1, 0, 1, 255, 256, INT16_MAX}, kInt16KeySize,
                           EncodeInt16Key, DecodeInt16Key);
  ExpectOrderKept<int32_t>({INT32_MIN, -70000, -1, 0, 1, 70000, INT32_MAX}, kInt32KeySize,
                           EncodeInt32Key, DecodeInt32Key);
  ExpectOrderKept<int64_t>({INT64_MIN, -(int64_t{1} << 40), -1, 0, 1, int64_t{1} << 40, INT64_MAX},
                           kInt64KeySize, EncodeInt64Key, DecodeInt64Key);
  ExpectOrderKept<uint16_t>({0, 1, 255, 256, 0xFFFF}, kWordKeySize, EncodeWordKey, DecodeWordKey);
  ExpectOrderKept<double>({-1e300, -2.5, -0.5, -1e-300, 0.0, 1e-300, 0.5, 2.5, 1e300},
                          kFloatKeySize, EncodeFloatKey, DecodeFloatKey);
}

TEST(TextHelpers, PadSplitPrefixAndTrailingNuls) {
  EXPECT_EQ(PadLeft("7", 2, '0'), "07");
  EXPECT_EQ(PadLeft("2024", 2, '0'), "2024");
  EXPECT_EQ(SplitAtBlanks("  one two   three "), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(SplitAtBlanks("   ").empty());

  std::vector<unsigned char> a(300, 'x'), b(300, 'x');
  b[5] = 'y';
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 300), 5u);
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 3), 3u);
  // The count stops at 254 even when more bytes agree.
  EXPECT_EQ(CommonPrefixLength(a.data(), a.data(), 300), 254u);

  const unsigned char key[] = {'a', 0, 'b', 0, 0, 0};
  // Counting runs back from the end and stops at the first other byte, so the NUL between a and b
  // is not counted.
  EXPECT_EQ(TrailingNulCount(key, 6), 3u);
  EXPECT_EQ(TrailingNulCount(key, 3), 0u);
  const unsigned char nuls[] = {0, 0};
  EXPECT_EQ(TrailingNulCount(nuls, 2), 2u);
}

}  // namespace
}  // namespace dorv
