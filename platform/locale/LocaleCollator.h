#pragma once
// Locale services over ICU: the comparison of 8-bit texts by a Windows locale, and the test
// whether the platform has a locale installed. A Windows locale is the 32-bit value
// sort id * 65536 + language id.
//
// TLocaleCollator is one ICU collator set up for one locale and one option set: symbols sort as
// characters (string sort), marks that take up no space are ignored, and case is either kept or
// ignored. Collators are costly to open, so they are cached for the life of the process; a cached
// collator is only read after it is set up, which ICU allows from any number of threads at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct UCollator;

namespace dorv {

using TLocaleId = std::uint32_t;

constexpr TLocaleId MakeLocaleId(std::uint16_t languageId, std::uint16_t sortId) {
  return (static_cast<TLocaleId>(sortId) << 16) | languageId;
}

// The ICU locale name of a Windows locale ("de_DE@collation=phonebook" for 0x10407); empty when ICU
// knows no locale for it. A sort id other than 0 must name a real alternative order of the
// language (ICU would silently drop an unknown one); sort id 1 is the phone-book order of every
// German language.
std::string LocaleNameForId(TLocaleId locale);

// True when the locale maps to an ICU locale whose collation data is present (ICU would otherwise
// fall back to the root order).
bool IsLocaleInstalled(TLocaleId locale);

class TLocaleCollator {
 public:
  // The shared collator for the locale; never fails: a locale without ICU data compares in the
  // root order. Thread-safe.
  static const TLocaleCollator& Get(TLocaleId locale, bool ignoreCase);

  TLocaleCollator(const TLocaleCollator&) = delete;
  TLocaleCollator& operator=(const TLocaleCollator&) = delete;
  ~TLocaleCollator();

  // -1, 0 or 1 as a is below, equal to or above b. The 8-bit texts are Windows-1252; their
  // lengths are given, NUL bytes inside them count as characters.
  int Compare(const char* a, size_t lengthA, const char* b, size_t lengthB) const;
  int Compare(std::u16string_view a, std::u16string_view b) const;

  TLocaleId Locale() const { return locale_; }
  bool IgnoresCase() const { return ignoreCase_; }

 private:
  TLocaleCollator(TLocaleId locale, bool ignoreCase);

  TLocaleId locale_;
  bool ignoreCase_;
  UCollator* collator_;  // owned
};

}  // namespace dorv
