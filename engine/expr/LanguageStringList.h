#pragma once
// TLanguageStringList: a string list that compares its entries by a table's language, ignoring
// case, with one object value per entry. Sorted, it keeps its entries in that order and finds them
// by binary search (whole texts, or prefixes); duplicates are ignored, accepted or refused. Word
// lists of the full-text index and the stop words of a table are such lists. A list belongs to one
// owner and is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/EngineError.h"

namespace dorv {

// What adding a text equal to an entry of a sorted list does.
enum class TDuplicates { Ignore, Accept, Error };

// Misuse of a string list (an index out of range, a refused duplicate).
class EStringListError : public Exception {
 public:
  using Exception::Exception;
};

class TLanguageStringList {
 public:
  struct TEntry {
    std::string Text;
    intptr_t Object = 0;
  };

  explicit TLanguageStringList(uint16_t languageId = 0, uint16_t sortId = 0);

  uint16_t LanguageId() const { return languageId_; }
  uint16_t SortId() const { return sortId_; }
  // A sorted list is sorted again in the new order.
  void SetLanguage(uint16_t languageId, uint16_t sortId);

  bool Sorted() const { return sorted_; }
  void SetSorted(bool sorted);  // sorts when switched on
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates duplicates) { duplicates_ = duplicates; }

  int Count() const { return static_cast<int>(entries_.size()); }
  bool Empty() const { return entries_.empty(); }
  const std::string& operator[](int index) const { return At(index).Text; }
  const std::string& Strings(int index) const { return At(index).Text; }
  intptr_t Objects(int index) const { return At(index).Object; }
  void SetObject(int index, intptr_t object) { At(index).Object = object; }

  // Sorted: inserts at the place Find gives; a text equal to an entry is then not added with
  // duplicates ignored (the entry's index is returned) and refused with EStringListError when
  // duplicates are an error. Unsorted: appends. Returns the index of the entry.
  int Add(const std::string& text, intptr_t object = 0);
  // Unsorted lists only.
  void Insert(int index, const std::string& text, intptr_t object = 0);
  void Delete(int index);
  void Clear() { entries_.clear(); }

  // Binary search of a sorted list. Answers whether an equal entry exists; `index` is its place
  // (the first of equal entries when duplicates are accepted) or the place the text would go.
  bool Find(const std::string& text, int& index) const;
  // The same over the first n characters (n = 0: whole texts), with the search's lower bound at
  // `index` on entry. Without accepted duplicates it stops at the first matching entry it meets,
  // which need not be the lowest one.
  bool FindPrefix(const std::string& text, int& index, size_t n) const;
  // Index of an entry equal to the text, or -1.
  int IndexOf(const std::string& text) const;

  void Sort();

  // The list's comparison: by its language, case-insensitive, over n characters (0 = whole).
  int Compare(const std::string& a, const std::string& b, size_t n = 0) const;

  std::vector<TEntry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<TEntry>::const_iterator end() const { return entries_.end(); }

 private:
  const TEntry& At(int index) const;
  TEntry& At(int index);
  bool Search(const std::string& text, int& index, int low, size_t n) const;

  uint16_t languageId_;
  uint16_t sortId_;
  bool sorted_ = false;
  TDuplicates duplicates_ = TDuplicates::Ignore;
  std::vector<TEntry> entries_;
};

// True when both lists are absent, or both are present with the same count and entries that are
// equal place by place (by the language, ignoring case); false when only one is absent.
bool LanguageStringListsEqual(uint16_t languageId, uint16_t sortId, const TLanguageStringList* a,
                              const TLanguageStringList* b);

}  // namespace dorv
