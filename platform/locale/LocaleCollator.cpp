#include "platform/locale/LocaleCollator.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "platform/locale/AnsiCodePage.h"
#include "platform/locale/IcuLibrary.h"
#include "platform/os/Mutex.h"

namespace dorv {
namespace {

constexpr char kRootLocale[] = "root";
constexpr char kCollationKeyword[] = "collation";
constexpr char kPhoneBookKeyword[] = "@collation=phonebook";

// Windows language ids: the primary language is the low 10 bits.
constexpr uint16_t kPrimaryLanguageMask = 0x03FF;
constexpr uint16_t kPrimaryGerman = 0x07;
constexpr uint16_t kGermanPhoneBookSort = 1;

// Texts up to this many characters convert on the stack.
constexpr size_t kStackChars = 256;

// Process-wide collator cache. The map only grows; collators are never closed while the process
// runs, so references handed out (and the per-thread hints below) stay valid.
class TCollatorCache {
 public:
  const TLocaleCollator* Find(uint64_t key) {
    os::TSharedLockGuard lock(mutex_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second.get();
  }
  const TLocaleCollator* Add(uint64_t key, std::unique_ptr<TLocaleCollator> collator) {
    os::TLockGuard lock(mutex_);
    // A racing thread may have added one first: that one is kept and used.
    return map_.emplace(key, std::move(collator)).first->second.get();
  }

 private:
  os::TSharedMutex mutex_;
  std::unordered_map<uint64_t, std::unique_ptr<TLocaleCollator>> map_ DORV_GUARDED_BY(mutex_);
};

TCollatorCache& Cache() {
  // Left to the end of the process on purpose: objects destroyed at exit may still compare.
  static TCollatorCache* cache = new TCollatorCache;
  return *cache;
}

int Sign(UCollationResult r) {
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

// A converted 8-bit text, on the stack when short.
class TWideText {
 public:
  TWideText(const char* text, size_t length) : length_(length) {
    data_ = length <= kStackChars ? stack_ : (heap_ = std::make_unique<char16_t[]>(length)).get();
    const char16_t* table = TAnsiCodePage::Utf16Table();
    for (size_t i = 0; i < length; ++i) data_[i] = table[static_cast<unsigned char>(text[i])];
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

namespace {

std::string IcuNameForLcid(TLocaleId locale) {
  char name[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = icu::Functions().localeForLcid(locale, name, sizeof name, &status);
  if (U_FAILURE(status) || n <= 0 || n >= static_cast<int32_t>(sizeof name)) return {};
  return std::string(name, static_cast<size_t>(n));
}

bool HasCollationKeyword(const std::string& name) {
  char value[ULOC_KEYWORDS_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  int32_t k = icu::Functions().keywordValue(name.c_str(), kCollationKeyword, value, sizeof value, &status);
  return U_SUCCESS(status) && k > 0;
}

}  // namespace

std::string LocaleNameForId(TLocaleId locale) {
  std::string name = IcuNameForLcid(locale);
  const uint16_t sortId = static_cast<uint16_t>(locale >> 16);
  if (name.empty() || sortId == 0 || HasCollationKeyword(name)) return name;
  // ICU knows the phone-book id of German (Germany) only; the order exists for every German
  // language.
  const uint16_t languageId = static_cast<uint16_t>(locale & 0xFFFF);
  if (sortId == kGermanPhoneBookSort && (languageId & kPrimaryLanguageMask) == kPrimaryGerman) {
    std::string base = IcuNameForLcid(languageId);
    if (!base.empty() && !HasCollationKeyword(base)) return base + kPhoneBookKeyword;
  }
  return {};
}

namespace {

bool ProbeInstalled(TLocaleId locale) {
  std::string name = LocaleNameForId(locale);
  if (name.empty()) return false;
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = icu::Functions().collatorOpen(name.c_str(), &status);
  // The open succeeds for any name (falling back to root); only the valid locale tells.
  bool installed = false;
  if (U_SUCCESS(status)) {
    const char* valid = icu::Functions().collatorLocale(collator, ULOC_VALID_LOCALE, &status);
    installed = U_SUCCESS(status) && valid != nullptr && *valid != '\0' &&
                std::strcmp(valid, kRootLocale) != 0;
  }
  icu::Functions().collatorClose(collator);
  return installed;
}

}  // namespace

bool IsLocaleInstalled(TLocaleId locale) {
  // Tables test their language on every open; the answer never changes while the process runs.
  static std::mutex mutex;
  static std::unordered_map<TLocaleId, bool>* answers = new std::unordered_map<TLocaleId, bool>;
  {
    std::lock_guard lock(mutex);
    auto it = answers->find(locale);
    if (it != answers->end()) return it->second;
  }
  bool installed = ProbeInstalled(locale);
  std::lock_guard lock(mutex);
  answers->emplace(locale, installed);
  return installed;
}

TLocaleCollator::TLocaleCollator(TLocaleId locale, bool ignoreCase)
    : locale_(locale), ignoreCase_(ignoreCase), collator_(nullptr) {
  std::string name = LocaleNameForId(locale);
  UErrorCode status = U_ZERO_ERROR;
  collator_ = icu::Functions().collatorOpen(name.empty() ? kRootLocale : name.c_str(), &status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    collator_ = icu::Functions().collatorOpen(kRootLocale, &status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU cannot open the root collator");
  }
  // Marks that take up no space differ only at the secondary level: comparing at the primary
  // level ignores them; the case level brings case back when it must count.
  icu::Functions().collatorSetStrength(collator_, UCOL_PRIMARY);
  status = U_ZERO_ERROR;
  icu::Functions().collatorSetAttribute(collator_, UCOL_CASE_LEVEL, ignoreCase ? UCOL_OFF : UCOL_ON, &status);
  icu::Functions().collatorSetAttribute(collator_, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
  if (U_FAILURE(status)) {
    icu::Functions().collatorClose(collator_);
    throw std::runtime_error("ICU rejects the collator options");
  }
}

TLocaleCollator::~TLocaleCollator() {
  icu::Functions().collatorClose(collator_);
}

const TLocaleCollator& TLocaleCollator::Get(TLocaleId locale, bool ignoreCase) {
  const uint64_t key = (static_cast<uint64_t>(locale) << 1) | (ignoreCase ? 1u : 0u);
  // Comparisons come in long runs on a few locales: per-thread hints spare the shared lock.
  struct THint {
    uint64_t Key = ~uint64_t{0};
    const TLocaleCollator* Collator = nullptr;
  };
  constexpr unsigned kHints = 4;
  thread_local THint hints[kHints];
  thread_local unsigned nextHint = 0;
  for (const THint& h : hints) {
    if (h.Key == key) return *h.Collator;
  }

  TCollatorCache& cache = Cache();
  const TLocaleCollator* collator = cache.Find(key);
  if (collator == nullptr) {
    collator =
        cache.Add(key, std::unique_ptr<TLocaleCollator>(new TLocaleCollator(locale, ignoreCase)));
  }
  THint& hint = hints[nextHint++ % kHints];
  hint = {key, collator};
  return *collator;
}

int TLocaleCollator::Compare(const char* a, size_t lengthA, const char* b, size_t lengthB) const {
  // Identical texts are equal in every order; this spares the conversion for the common case.
  if (lengthA == lengthB && (lengthA == 0 || std::memcmp(a, b, lengthA) == 0)) return 0;
  TWideText wa(a, lengthA);
  TWideText wb(b, lengthB);
  return Sign(icu::Functions().collatorCompare(collator_, wa.data(), wa.length(), wb.data(), wb.length()));
}

int TLocaleCollator::Compare(std::u16string_view a, std::u16string_view b) const {
  return Sign(icu::Functions().collatorCompare(collator_, a.data(), static_cast<int32_t>(a.size()), b.data(),
                           static_cast<int32_t>(b.size())));
}

}  // namespace dorv
