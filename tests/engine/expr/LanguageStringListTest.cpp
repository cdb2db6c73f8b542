/*
 * Checks a list of strings, each with an attached number, whose order and equality depend on a
 * language. Most tests build their list through SortedList, which fixes the duplicate rule and
 * sorting before words go in, and then compare the texts in list order or the indexes that
 * searches give. The searches rely on the sorted order, so a miss can still tell where a text
 * belongs. Language 0 ignores case but keeps accented letters apart, while German treats them as
 * one, and the last tests depend on that difference.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/expr/LanguageStringList.h"

namespace dorv {
namespace {

constexpr uint16_t kGerman = 0x0407;
constexpr uint16_t kSwedish = 0x041D;

// Copies the texts in list order, so one comparison checks content, order and count.
std::vector<std::string> Texts(const TLanguageStringList& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.Text);
  return out;
}

// Sorting and the duplicate rule are set before the first Add, so every word is placed, merged or
// refused as it comes in. With Error, a repeated word in the list given would throw from here.
TLanguageStringList SortedList(std::initializer_list<const char*> words, TDuplicates duplicates,
                               uint16_t language = 0) {
  TLanguageStringList list(language, 0);
  list.SetDuplicates(duplicates);
  list.SetSorted(true);
  for (const char* w : words) list.Add(w);
  return list;
}

TEST(LanguageStringList, IgnoredDuplicateKeepsTheFirstForm) {
  TLanguageStringList list =
      SortedList({"house", "tree", "House", "HOUSE", "apple"}, TDuplicates::Ignore);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"apple", "house", "tree"}));
  // The 7 is dropped with the refused form: the kept entry still has the object 0 it was added
  // with.
  EXPECT_EQ(list.Add("TREE", 7), 2);  // index of the entry that was kept
  EXPECT_EQ(list.Objects(2), 0);
}

TEST(LanguageStringList, DuplicatesAcceptedOrRefused) {
  TLanguageStringList accepted = SortedList({"house", "House", "apple"}, TDuplicates::Accept);
  EXPECT_EQ(accepted.Count(), 3);
  int index = -1;
  EXPECT_TRUE(accepted.Find("HOUSE", index));
  // The order is apple, house, House.
  EXPECT_EQ(index, 1);  // the first of the equal entries

  TLanguageStringList refused = SortedList({"house"}, TDuplicates::Error);
  EXPECT_THROW(refused.Add("HOUSE"), EStringListError);
  // The refused word leaves the list as it was.
  EXPECT_EQ(refused.Count(), 1);
}

TEST(LanguageStringList, FindGivesPlaceOrInsertionPoint) {
  TLanguageStringList list = SortedList({"bear", "deer", "fox", "wolf"}, TDuplicates::Ignore);
  struct Case {
    const char* Text;
    bool Found;
    int Index;
  } cases[] = {{"Bear", true, 0}, {"FOX", true, 2},    {"wolf", true, 3}, {"ant", false, 0},
               {"cat", false, 1}, {"zebra", false, 4}, {"fo", false, 2}};
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a miss that left index unset would show.
    int index = -1;
    EXPECT_EQ(list.Find(c.Text, index), c.Found) << c.Text;
    // On a miss index is where the text would go: cat belongs between bear at 0 and deer at 1,
    // hence 1, and zebra comes after all four, hence 4. The text fo gives 2, in front of fox,
    // because Find compares whole texts.
    EXPECT_EQ(index, c.Index) << c.Text;
  }
  EXPECT_EQ(list.IndexOf("DEER"), 1);
  // Unlike Find, IndexOf gives no insertion point on a miss.
  EXPECT_EQ(list.IndexOf("elk"), -1);
}

TEST(LanguageStringList, FindPrefix) {
  TLanguageStringList list =
      SortedList({"hot", "house", "household", "houses", "hover", "apple"}, TDuplicates::Ignore);
  int index = 0;
  // Only the first 4 characters count, so house, household and houses are all equal to HOUS.
  EXPECT_TRUE(list.FindPrefix("HOUS", index, 4));
  // Any of the three may be the one found here, so only the beginning is checked.
  EXPECT_TRUE(list[index].rfind("hous", 0) == 0);
  // Length 0 compares whole texts.
  index = 0;
  EXPECT_FALSE(list.FindPrefix("hous", index, 0));
  EXPECT_EQ(index, 2);  // between hot and house
  // The search reads index as its lower bound and writes its result there, so it is reset before
  // the next call.
  index = 0;
  EXPECT_TRUE(list.FindPrefix("house", index, 0));
  EXPECT_EQ(list[index], "house");
  // The lower bound is where the search starts.
  index = 5;
  EXPECT_FALSE(list.FindPrefix("apple", index, 3));
  // The order is apple, hot, house, household, houses, hover. Starting at 5 leaves apple at 0 out
  // of reach, and the insertion point cannot fall below the bound.
  EXPECT_EQ(index, 5);

  // Collecting every entry with a prefix: with duplicates accepted the search lands on the lowest.
  TLanguageStringList all =
      SortedList({"hot", "house", "household", "houses", "hover", "apple"}, TDuplicates::Accept);
  index = 0;
  ASSERT_TRUE(all.FindPrefix("hous", index, 4));
  std::vector<std::string> found;
  // Entries sharing the prefix lie together, so the walk from the lowest one can stop at the first
  // mismatch: it takes 2, 3 and 4 and ends at hover. The bound is tested before all[i] is read.
  for (int i = index; i < all.Count() && all.Compare(all[i], "hous", 4) == 0; ++i)
    found.push_back(all[i]);
  EXPECT_EQ(found, (std::vector<std::string>{"house", "household", "houses"}));
}

TEST(LanguageStringList, OrderFollowsTheLanguage) {
  TLanguageStringList german =
      SortedList({"zebra", "\xC4pfel", "apfel", "B\xE4r"}, TDuplicates::Ignore, kGerman);
  // Äpfel and apfel differ only by a mark and case: one word in German, the first form kept.
  EXPECT_EQ(Texts(german), (std::vector<std::string>{"\xC4pfel", "B\xE4r", "zebra"}));
  TLanguageStringList swedish =
      SortedList({"zebra", "\xC4pfel", "apfel"}, TDuplicates::Ignore, kSwedish);
  // Swedish has Ä as a letter of its own after z, so it is no duplicate of apfel.
  EXPECT_EQ(Texts(swedish), (std::vector<std::string>{"apfel", "zebra", "\xC4pfel"}));
  // Switching the language sorts again.
  swedish.SetLanguage(0, 0);
  EXPECT_EQ(Texts(swedish), (std::vector<std::string>{"apfel", "zebra", "\xC4pfel"}));
  swedish.SetLanguage(kGerman, 0);
  // German counts apfel and Äpfel as equal, yet both stay: sorting again only moves entries, and
  // the duplicate rule acts when words are added.
  EXPECT_EQ(Texts(swedish), (std::vector<std::string>{"apfel", "\xC4pfel", "zebra"}));
}

TEST(LanguageStringList, SortKeepsObjects) {
  TLanguageStringList list;
  list.Add("pear", 1);
  list.Add("Apple", 2);
  list.Add("fig", 3);
  // An unsorted list takes an entry at any place, and the others move up by one.
  list.Insert(0, "kiwi", 4);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"kiwi", "pear", "Apple", "fig"}));
  list.SetSorted(true);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"Apple", "fig", "kiwi", "pear"}));
  // The numbers move with their texts: Apple was added with 2 and pear with 1.
  EXPECT_EQ(list.Objects(0), 2);
  EXPECT_EQ(list.Objects(3), 1);
  // A sorted list refuses a chosen position, which could break the order its searches need.
  EXPECT_THROW(list.Insert(0, "plum"), EStringListError);
  // With four entries the last valid index is 3.
  EXPECT_THROW(list.Objects(4), EStringListError);
  list.Delete(1);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"Apple", "kiwi", "pear"}));
}

TEST(LanguageStringList, ListsEqual) {
  TLanguageStringList a = SortedList({"the", "of", "and"}, TDuplicates::Ignore);
  TLanguageStringList b = SortedList({"THE", "Of", "and"}, TDuplicates::Ignore);
  TLanguageStringList shorter = SortedList({"the", "of"}, TDuplicates::Ignore);
  TLanguageStringList other = SortedList({"the", "of", "an"}, TDuplicates::Ignore);
  EXPECT_TRUE(LanguageStringListsEqual(0, 0, nullptr, nullptr));
  EXPECT_FALSE(LanguageStringListsEqual(0, 0, &a, nullptr));
  EXPECT_FALSE(LanguageStringListsEqual(0, 0, nullptr, &a));
  EXPECT_TRUE(LanguageStringListsEqual(0, 0, &a, &b));
  EXPECT_FALSE(LanguageStringListsEqual(0, 0, &a, &shorter));
  // Both lists have three entries, so the difference between and and an decides, not the count.
  EXPECT_FALSE(LanguageStringListsEqual(0, 0, &a, &other));

  TLanguageStringList marked = SortedList({"\xE9t\xE9"}, TDuplicates::Ignore);
  TLanguageStringList plain = SortedList({"ete"}, TDuplicates::Ignore);
  EXPECT_FALSE(LanguageStringListsEqual(0, 0, &marked, &plain));
  // The language passed to the comparison decides, not the one the lists were built with: both
  // were made with language 0.
  EXPECT_TRUE(LanguageStringListsEqual(kGerman, 0, &marked, &plain));
}

}  // namespace
}  // namespace dorv
