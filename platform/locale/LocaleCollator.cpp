#include "platform/locale/LocaleCollator.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "platform/locale/AnsiCodePage.h"

namespace dorv {
namespace {

constexpr char kRootLocale[] = "root";
constexpr char kCollationKeyword[] = "collation";

// Texts up to this many characters convert on the stack.
constexpr size_t kStackChars = 256;

// Process-wide collator cache. The map only grows; collators are never closed while the process
// runs, so references handed out (and the per-thread hints below) stay valid.
class TCollatorCache {
 public:
  const TLocaleCollator* Find(uint64_t key) {
    std::shared_lock lock(mutex_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second.get();
  }
  const TLocaleCollator* Add(uint64_t key, std::unique_ptr<TLocaleCollator> collator) {
    std::unique_lock lock(mutex_);
    auto [it, added] = map_.emplace(key, std::move(collator));
    return it->second.get();  // a racing thread may have added one first: use that one
  }

 private:
  std::shared_mutex mutex_;
  std::unordered_map<uint64_t, std::unique_ptr<TLocaleCollator>> map_;
};

TCollatorCache& Cache() {
  // Left to the end of the process on purpose: objects destroyed at exit may still compare.
  static TCollatorCache* cache = new TCollatorCache;
  return *cache;
}

int Sign(UCollationResult r) { return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0); }

// A converted 8-bit text, on the stack when short.
class TWideText {
 public:
  TWideText(const char* text, size_t length) : length_(length) {
    data_ = length <= kStackChars ? stack_ : (heap_ = std::make_unique<char16_t[]>(length)).get();
    for (size_t i = 0; i < length; ++i) data_[i] = TAnsiCodePage::ToUtf16(static_cast<unsigned char>(text[i]));
  }
  const UChar* data() const { return data_; }
  int32_t length() const { return static_cast<int32_t>(length_); }

 private:
  size_t length_;
  char16_t stack_[kStackChars];
  std::unique_ptr<char16_t[]> heap_;
  char16_t* data_;
};

}  // namespace

std::string LocaleNameForId(TLocaleId locale) {
  char name[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uloc_getLocaleForLCID(locale, name, sizeof name, &status);
  if (U_FAILURE(status) || n <= 0 || n >= static_cast<int32_t>(sizeof name)) return {};
  std::string result(name, static_cast<size_t>(n));
  if ((locale >> 16) != 0) {
    char value[ULOC_KEYWORDS_CAPACITY];
    status = U_ZERO_ERROR;
    int32_t k = uloc_getKeywordValue(result.c_str(), kCollationKeyword, value, sizeof value, &status);
    if (U_FAILURE(status) || k <= 0) return {};
  }
  return result;
}

bool IsLocaleInstalled(TLocaleId locale) {
  std::string name = LocaleNameForId(locale);
  if (name.empty()) return false;
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open(name.c_str(), &status);
  // The open succeeds for any name (falling back to root); only the valid locale tells.
  bool installed = false;
  if (U_SUCCESS(status)) {
    const char* valid = ucol_getLocaleByType(collator, ULOC_VALID_LOCALE, &status);
    installed = U_SUCCESS(status) && valid != nullptr && *valid != '\0' && std::strcmp(valid, kRootLocale) != 0;
  }
  ucol_close(collator);
  return installed;
}

TLocaleCollator::TLocaleCollator(TLocaleId locale, bool ignoreCase)
    : locale_(locale), ignoreCase_(ignoreCase), collator_(nullptr) {
  std::string name = LocaleNameForId(locale);
  UErrorCode status = U_ZERO_ERROR;
  collator_ = ucol_open(name.empty() ? kRootLocale : name.c_str(), &status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    collator_ = ucol_open(kRootLocale, &status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU cannot open the root collator");
  }
  // Marks that take up no space differ only at the secondary level: comparing at the primary
  // level ignores them; the case level brings case back when it must count.
  ucol_setStrength(collator_, UCOL_PRIMARY);
  status = U_ZERO_ERROR;
  ucol_setAttribute(collator_, UCOL_CASE_LEVEL, ignoreCase ? UCOL_OFF : UCOL_ON, &status);
  ucol_setAttribute(collator_, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
  if (U_FAILURE(status)) {
    ucol_close(collator_);
    throw std::runtime_error("ICU rejects the collator options");
  }
}

TLocaleCollator::~TLocaleCollator() { ucol_close(collator_); }

const TLocaleCollator& TLocaleCollator::Get(TLocaleId locale, bool ignoreCase) {
  const uint64_t key = (static_cast<uint64_t>(locale) << 1) | (ignoreCase ? 1u : 0u);
  // Comparisons come in long runs on the same locale: a per-thread hint spares the shared lock.
  struct THint {
    uint64_t Key;
    const TLocaleCollator* Collator;
  };
  thread_local THint hints[2] = {{~0ull, nullptr}, {~0ull, nullptr}};
  THint& hint = hints[ignoreCase ? 1 : 0];
  if (hint.Key == key) return *hint.Collator;

  TCollatorCache& cache = Cache();
  const TLocaleCollator* collator = cache.Find(key);
  if (collator == nullptr) {
    collator = cache.Add(key, std::unique_ptr<TLocaleCollator>(new TLocaleCollator(locale, ignoreCase)));
  }
  hint = {key, collator};
  return *collator;
}

int TLocaleCollator::Compare(const char* a, size_t lengthA, const char* b, size_t lengthB) const {
  // Identical texts are equal in every order; this spares the conversion for the common case.
  if (lengthA == lengthB && (lengthA == 0 || std::memcmp(a, b, lengthA) == 0)) return 0;
  TWideText wa(a, lengthA);
  TWideText wb(b, lengthB);
  return Sign(ucol_strcoll(collator_, wa.data(), wa.length(), wb.data(), wb.length()));
}

int TLocaleCollator::Compare(std::u16string_view a, std::u16string_view b) const {
  return Sign(ucol_strcoll(collator_, a.data(), static_cast<int32_t>(a.size()), b.data(),
                           static_cast<int32_t>(b.size())));
}

}  // namespace dorv
