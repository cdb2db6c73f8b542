/*
 * Stores texts with their object values in one vector and orders and matches them through Compare,
 * so sorting and binary search follow the same rule. Search is the core: Find and FindPrefix wrap
 * it, and Add and IndexOf reach it through Find while the list is sorted. They rely on the sorted
 * flag, so switching it on or changing the language of a sorted list sorts the vector again. An
 * unsorted list is appended to and scanned from the front.
 */
#include "engine/expr/LanguageStringList.h"

#include <algorithm>

#include "engine/base/Collation.h"

namespace dorv {

TLanguageStringList::TLanguageStringList(uint16_t languageId, uint16_t sortId)
    : languageId_(languageId), sortId_(sortId) {}

void TLanguageStringList::SetLanguage(uint16_t languageId, uint16_t sortId) {
  languageId_ = languageId;
  sortId_ = sortId;
  // Binary search needs the entries in the order Compare now gives. Entries that become equal
  // under the new language all stay.
  if (sorted_) Sort();
}

void TLanguageStringList::SetSorted(bool sorted) {
  if (sorted && !sorted_) {
    sorted_ = true;
    Sort();
  }
  sorted_ = sorted;
}

const TLanguageStringList::TEntry& TLanguageStringList::At(int index) const {
  if (index < 0 || index >= Count())
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
  return entries_[static_cast<size_t>(index)];
}

TLanguageStringList::TEntry& TLanguageStringList::At(int index) {
  return const_cast<TEntry&>(static_cast<const TLanguageStringList*>(this)->At(index));
}

int TLanguageStringList::Compare(const std::string& a, const std::string& b, size_t n) const {
  return CompareByLanguage(languageId_, sortId_, a.c_str(), true, n, b.c_str());
}

bool TLanguageStringList::Search(const std::string& text, int& index, int low, size_t n) const {
  int l = std::max(low, 0);
  int h = Count() - 1;
  bool found = false;
  while (l <= h) {
    int middle = l + (h - l) / 2;
    int c = Compare(entries_[static_cast<size_t>(middle)].Text, text, n);
    if (c < 0) {
      l = middle + 1;
    } else {
      h = middle - 1;
      if (c == 0) {
        found = true;
        // Setting l to middle, with h just below it, ends the loop at this match. With duplicates
        // accepted the search goes on to the left: in a, b, b, c, looking for b meets index 1,
        // then 0, and ends with l = 1, the first b.
        if (duplicates_ != TDuplicates::Accept) l = middle;
      }
    }
  }
  index = l;
  return found;
}

bool TLanguageStringList::Find(const std::string& text, int& index) const {
  return Search(text, index, 0, 0);
}

bool TLanguageStringList::FindPrefix(const std::string& text, int& index, size_t n) const {
  return Search(text, index, index, n);
}

int TLanguageStringList::IndexOf(const std::string& text) const {
  if (sorted_) {
    int index;
    return Find(text, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i) {
    if (Compare(entries_[static_cast<size_t>(i)].Text, text) == 0) return i;
  }
  return -1;
}

int TLanguageStringList::Add(const std::string& text, intptr_t object) {
  if (!sorted_) {
    entries_.push_back({text, object});
    return Count() - 1;
  }
  int index;
  if (Find(text, index)) {
    // The existing entry keeps its object value; the new one is dropped.
    if (duplicates_ == TDuplicates::Ignore) return index;
    if (duplicates_ == TDuplicates::Error)
      throw EStringListError("String list does not allow duplicates");
  }
  // With duplicates accepted, index is the first equal entry, so the new one goes in front of it.
  entries_.insert(entries_.begin() + index, TEntry{text, object});
  return index;
}

void TLanguageStringList::Insert(int index, const std::string& text, intptr_t object) {
  if (sorted_) throw EStringListError("Operation not allowed on sorted list");
  if (index < 0 || index > Count())
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
  entries_.insert(entries_.begin() + index, TEntry{text, object});
}

void TLanguageStringList::Delete(int index) {
  At(index);  // range check
  entries_.erase(entries_.begin() + index);
}

void TLanguageStringList::Sort() {
  // Equal entries keep their relative order. sorted_ is left alone, so on an unsorted list this
  // orders once and later adds still append.
  std::stable_sort(entries_.begin(), entries_.end(), [this](const TEntry& a, const TEntry& b) {
    return Compare(a.Text, b.Text) < 0;
  });
}

bool LanguageStringListsEqual(uint16_t languageId, uint16_t sortId, const TLanguageStringList* a,
                              const TLanguageStringList* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->Count() != b->Count()) return false;
  for (int i = 0; i < a->Count(); ++i) {
    if (CompareByLanguage(languageId, sortId, (*a)[i].c_str(), true, 0, (*b)[i].c_str()) != 0)
      return false;
  }
  return true;
}

}  // namespace dorv
