#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/locale/LocaleCollator.h"

namespace dorv {
namespace {

constexpr uint16_t kGerman = 0x0407;
constexpr uint16_t kFrench = 0x040C;
constexpr uint16_t kSwedish = 0x041D;
constexpr uint16_t kEnglish = 0x0409;
constexpr uint16_t kPhoneBook = 1;

int Compare(uint16_t language, uint16_t sort, bool ignoreCase, const char* a, const char* b) {
  return TLocaleCollator::Get(MakeLocaleId(language, sort), ignoreCase)
      .Compare(a, std::strlen(a), b, std::strlen(b));
}

TEST(LocaleNames, WindowsIdsMapToIcuLocales) {
  EXPECT_EQ(MakeLocaleId(kGerman, kPhoneBook), 0x10407u);
  EXPECT_EQ(LocaleNameForId(MakeLocaleId(kGerman, 0)), "de_DE");
  EXPECT_EQ(LocaleNameForId(MakeLocaleId(kGerman, kPhoneBook)), "de_DE@collation=phonebook");
  EXPECT_EQ(LocaleNameForId(MakeLocaleId(kSwedish, 0)), "sv_SE");
  // Every German language has the phone-book order (ICU's id table knows it for Germany only).
  EXPECT_EQ(LocaleNameForId(MakeLocaleId(0x0807, kPhoneBook)), "de_CH@collation=phonebook");
  EXPECT_EQ(LocaleNameForId(MakeLocaleId(0x0C07, kPhoneBook)), "de_AT@collation=phonebook");
  EXPECT_EQ(LocaleNameForId(MakeLocaleId(kGerman, 2)), "");
  // English has no phone-book order and 0x0999 is no language at all.
  EXPECT_EQ(LocaleNameForId(MakeLocaleId(kEnglish, kPhoneBook)), "");
  EXPECT_EQ(LocaleNameForId(0x0999), "");
}

TEST(LocaleNames, InstalledTest) {
  for (TLocaleId id : {0x0407u, 0x10407u, 0x10807u, 0x040Cu, 0x041Du, 0x0409u, 0x0419u}) {
    EXPECT_TRUE(IsLocaleInstalled(id)) << std::hex << id;
  }
  for (TLocaleId id : {0x0u, 0x0999u, 0x10409u, 0x5040Cu})
    EXPECT_FALSE(IsLocaleInstalled(id)) << std::hex << id;
}

TEST(LocaleCollator, MarksIgnoredCaseByOption) {
  struct Case {
    uint16_t Language;
    uint16_t Sort;
    const char* A;
    const char* B;
    int CaseSensitive;
    int CaseInsensitive;
  } cases[] = {
      {kGerman, 0, "a", "\xE4", 0, 0},                      // a and ä differ by a mark only
      {kGerman, 0, "abc", "ABC", -1, 0},                    // small letters first
      {kGerman, 0, "\xC4pfel", "Zebra", -1, -1},            // Äpfel sorts with A
      {kGerman, 0, "M\xFCller", "Mueller", 1, 1},           // ü is u: Mul... above Mue...
      {kGerman, kPhoneBook, "M\xFCller", "Mueller", 0, 0},  // phone book: ü is ue
      {0x0807, kPhoneBook, "M\xFCller", "Mueller", 0, 0},
      {kSwedish, 0, "\xE4pple", "zebra", 1, 1},  // ä is a letter after z in Swedish
      {kSwedish, 0, "a", "\xE4", -1, -1},
      {kFrench, 0, "c\xF4te", "cote", 0, 0},
      {kFrench, 0, "\xC9t\xE9", "ete", 1, 0},
      {kEnglish, 0, "co-op", "coop", -1, -1},  // symbols sort as characters
      {kEnglish, 0, "ab", "abc", -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.Language, c.Sort, false, c.A, c.B), c.CaseSensitive) << c.A << " " << c.B;
    EXPECT_EQ(Compare(c.Language, c.Sort, true, c.A, c.B), c.CaseInsensitive) << c.A << " " << c.B;
    EXPECT_EQ(Compare(c.Language, c.Sort, false, c.B, c.A), -c.CaseSensitive) << c.B << " " << c.A;
  }
}

TEST(LocaleCollator, SharedAcrossThreads) {
  const TLocaleCollator& first = TLocaleCollator::Get(MakeLocaleId(kGerman, 0), true);
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures, &first] {
      for (int i = 0; i < 2000; ++i) {
        const TLocaleCollator& c =
            TLocaleCollator::Get(MakeLocaleId(t % 2 ? kGerman : kSwedish, 0), true);
        if (t % 2 && &c != &first) ++failures[t];
        int r = c.Compare("\xE4pple", 5, "zebra", 5);
        if (r != (t % 2 ? -1 : 1)) ++failures[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace dorv
