#include "engine/expr/Language.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "components/EngineError.h"
#include "platform/locale/AnsiCodePage.h"
#include "platform/locale/LocaleCollator.h"

namespace dorv {
namespace {

// Case mapping without a language: the US-English rules of code page 1252. Letters a-z, the
// accented small letters 0xE0-0xFE (except the division sign 0xF7), and š œ ž ÿ have capitals;
// ß and the micro sign have none in the code page and stay.
// clang-format off
constexpr unsigned char kUsEnglishUpper[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,  // 0x00
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,  // 0x10
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,  // 0x20
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,  // 0x30
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,  // 0x40
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,  // 0x50
    0x60, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,  // 0x60
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,  // 0x70
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,  // 0x80
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x8A, 0x9B, 0x8C, 0x9D, 0x8E, 0x9F,  // 0x90
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,  // 0xA0
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,  // 0xB0
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,  // 0xC0
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,  // 0xD0
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,  // 0xE0
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xF7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0x9F,  // 0xF0
};

constexpr unsigned char kUsEnglishLower[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,  // 0x00
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,  // 0x10
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,  // 0x20
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,  // 0x30
    0x40, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,  // 0x40
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,  // 0x50
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,  // 0x60
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,  // 0x70
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x9A, 0x8B, 0x9C, 0x8D, 0x9E, 0x8F,  // 0x80
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0xFF,  // 0x90
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,  // 0xA0
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,  // 0xB0
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,  // 0xC0
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xD7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xDF,  // 0xD0
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,  // 0xE0
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,  // 0xF0
};
// clang-format on

constexpr size_t kWholeText = std::numeric_limits<size_t>::max();

// Byte comparison of two NUL-terminated texts over at most `limit` characters, each byte first
// passed through `map`. Stops at a NUL both texts share, so nothing past the end of either text is
// read.
int CompareTextBytes(const unsigned char* a, const unsigned char* b, size_t limit,
                     const unsigned char* map) {
  for (size_t i = 0; i < limit; ++i) {
    unsigned char ca = map[a[i]];
    unsigned char cb = map[b[i]];
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

size_t TextLength(const char* text, size_t n) {
  return n == 0 ? std::strlen(text) : strnlen(text, n);
}

// Every locale's length-keeping mapping of a code-page-1252 character is the simple Unicode
// mapping: the locale-specific rules (Turkish dotted i, Lithuanian accents) need characters the
// code page does not have.
const unsigned char* CaseTable(uint16_t languageId, bool upper) {
  if (languageId == 0) return upper ? kUsEnglishUpper : kUsEnglishLower;
  return upper ? TAnsiCodePage::UpperTable() : TAnsiCodePage::LowerTable();
}

unsigned char MapChar(uint16_t languageId, bool upper, unsigned char c) {
  return CaseTable(languageId, upper)[c];
}

void MapText(uint16_t languageId, bool upper, char* text, size_t length) {
  const unsigned char* table = CaseTable(languageId, upper);
  for (size_t i = 0; i < length; ++i)
    text[i] = static_cast<char>(table[static_cast<unsigned char>(text[i])]);
}

}  // namespace

int CompareBytes(const void* a, const void* b, size_t n, bool reversed) {
  if (a == nullptr) return 1;
  if (n == 0) return 0;
  int r = std::memcmp(a, b, n);  // memcmp compares as unsigned char
  int sign = r < 0 ? -1 : (r > 0 ? 1 : 0);
  return reversed ? -sign : sign;
}

int CompareByLanguage(uint16_t languageId, uint16_t sortId, const char* a, bool caseInsensitive,
                      size_t n, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  if (languageId == 0) {
    if (!caseInsensitive) {
      // strcmp and strncmp compare as unsigned bytes and stop at the shared NUL.
      int r = n == 0 ? std::strcmp(a, b) : std::strncmp(a, b, n);
      return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    return CompareTextBytes(reinterpret_cast<const unsigned char*>(a),
                            reinterpret_cast<const unsigned char*>(b), n == 0 ? kWholeText : n,
                            kUsEnglishUpper);
  }
  const TLocaleCollator& collator =
      TLocaleCollator::Get(MakeLocaleId(languageId, sortId), caseInsensitive);
  return collator.Compare(a, TextLength(a, n), b, TextLength(b, n));
}

int CompareCharsByLanguage(uint16_t languageId, uint16_t sortId, unsigned char a, unsigned char b) {
  if (languageId == 0 || a == b) return a < b ? -1 : (a > b ? 1 : 0);
  const TLocaleCollator& collator = TLocaleCollator::Get(MakeLocaleId(languageId, sortId), false);
  char ca = static_cast<char>(a);
  char cb = static_cast<char>(b);
  return collator.Compare(&ca, 1, &cb, 1);
}

void ToUpperByLanguage(uint16_t languageId, uint16_t, char* text) {
  if (text != nullptr) MapText(languageId, true, text, std::strlen(text));
}
void ToUpperByLanguage(uint16_t languageId, uint16_t, char* text, size_t length) {
  MapText(languageId, true, text, length);
}
void ToUpperByLanguage(uint16_t languageId, uint16_t, std::string& text) {
  MapText(languageId, true, text.data(), text.size());
}
void ToLowerByLanguage(uint16_t languageId, uint16_t, char* text) {
  if (text != nullptr) MapText(languageId, false, text, std::strlen(text));
}
void ToLowerByLanguage(uint16_t languageId, uint16_t, char* text, size_t length) {
  MapText(languageId, false, text, length);
}
void ToLowerByLanguage(uint16_t languageId, uint16_t, std::string& text) {
  MapText(languageId, false, text.data(), text.size());
}

unsigned char UpperCharByLanguage(uint16_t languageId, uint16_t, unsigned char c) {
  return MapChar(languageId, true, c);
}
unsigned char LowerCharByLanguage(uint16_t languageId, uint16_t, unsigned char c) {
  return MapChar(languageId, false, c);
}

bool IsLanguageInstalled(uint16_t languageId, uint16_t sortId) {
  return languageId == 0 || IsLocaleInstalled(MakeLocaleId(languageId, sortId));
}

void CheckTableLanguage(uint16_t languageId, uint16_t sortId, std::string_view tableName) {
  if (!IsLanguageInstalled(languageId, sortId))
    RaiseEngineError(DORV_CANNOTLOADLDDRV, {}, {}, {}, tableName);
}

// ---- Collation maps --------------------------------------------------------------------------

TLanguageCharMapsList& TLanguageCharMapsList::Instance() {
  static TLanguageCharMapsList instance;
  return instance;
}

TLanguageCharMapsList::TLanguageCharMapsList() {
  entries_.reserve(kInitialCapacity);
}

TCharMap TLanguageCharMapsList::Get(uint16_t languageId, uint16_t sortId) {
  std::lock_guard lock(mutex_);
  for (const TEntry& e : entries_) {
    if (e.LanguageId == languageId && e.SortId == sortId) return e.Map;
  }
  entries_.push_back({languageId, sortId, BuildCharMap(languageId, sortId)});
  return entries_.back().Map;
}

size_t TLanguageCharMapsList::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void TLanguageCharMapsList::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

TCharMap GetCharMap(uint16_t languageId, uint16_t sortId) {
  return TLanguageCharMapsList::Instance().Get(languageId, sortId);
}

TCharMap BuildCharMap(uint16_t languageId, uint16_t sortId) {
  TCharMap map;
  for (int k = 0; k < 256; ++k) map[k] = static_cast<unsigned char>(k);
  if (languageId != 0) {
    // Stable, so characters that compare equal stay in byte order and the map is reproducible.
    std::stable_sort(map.begin(), map.end(), [&](unsigned char x, unsigned char y) {
      return CompareCharsByLanguage(languageId, sortId, x, y) < 0;
    });
  }
  return map;
}

unsigned char LowestChar(const TCharMap& map) {
  return map[0];
}
unsigned char HighestChar(const TCharMap& map) {
  return map[255];
}

unsigned char PreviousChar(uint16_t languageId, uint16_t sortId, const TCharMap& map,
                           unsigned char c) {
  int place = static_cast<int>(std::find(map.begin(), map.end(), c) - map.begin());
  for (int k = place - 1; k >= 0; --k) {
    if (CompareCharsByLanguage(languageId, sortId, map[k], c) != 0) return map[k];
  }
  return map[0];
}

unsigned char NextChar(uint16_t languageId, uint16_t sortId, const TCharMap& map, unsigned char c) {
  int place = static_cast<int>(std::find(map.begin(), map.end(), c) - map.begin());
  for (int k = place + 1; k < 256; ++k) {
    if (CompareCharsByLanguage(languageId, sortId, map[k], c) != 0) return map[k];
  }
  return map[255];
}

// ---- Order-preserving encodings --------------------------------------------------------------

namespace {

void PutBigEndian(uint64_t v, size_t size, unsigned char* out) {
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(v >> (8 * (size - 1 - i)));
}

uint64_t GetBigEndian(const unsigned char* in, size_t size) {
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v = (v << 8) | in[i];
  return v;
}

constexpr unsigned char kTopBit = 0x80;

}  // namespace

void EncodeInt16Key(int16_t value, unsigned char* out) {
  PutBigEndian(static_cast<uint16_t>(value), kInt16KeySize, out);
  out[0] ^= kTopBit;
}

void EncodeInt32Key(int32_t value, unsigned char* out) {
  PutBigEndian(static_cast<uint32_t>(value), kInt32KeySize, out);
  out[0] ^= kTopBit;
}

void EncodeInt64Key(int64_t value, unsigned char* out) {
  PutBigEndian(static_cast<uint64_t>(value), kInt64KeySize, out);
  out[0] ^= kTopBit;
}

void EncodeWordKey(uint16_t value, unsigned char* out) {
  PutBigEndian(value, kWordKeySize, out);
}

void EncodeFloatKey(double value, unsigned char* out) {
  PutBigEndian(std::bit_cast<uint64_t>(value), kFloatKeySize, out);
  if (value < 0) {
    for (size_t i = 0; i < kFloatKeySize; ++i) out[i] = static_cast<unsigned char>(~out[i]);
  } else {
    out[0] |= kTopBit;  // -0 already has it and so encodes like 0
  }
}

void EncodeBcdKey(int64_t tenThousandths, unsigned char* out) {
  EncodeInt64Key(tenThousandths, out);
}

int16_t DecodeInt16Key(const unsigned char* in) {
  return static_cast<int16_t>(GetBigEndian(in, kInt16KeySize) ^ (uint64_t{kTopBit} << 8));
}

int32_t DecodeInt32Key(const unsigned char* in) {
  return static_cast<int32_t>(GetBigEndian(in, kInt32KeySize) ^ (uint64_t{kTopBit} << 24));
}

int64_t DecodeInt64Key(const unsigned char* in) {
  return static_cast<int64_t>(GetBigEndian(in, kInt64KeySize) ^ (uint64_t{kTopBit} << 56));
}

uint16_t DecodeWordKey(const unsigned char* in) {
  return static_cast<uint16_t>(GetBigEndian(in, kWordKeySize));
}

double DecodeFloatKey(const unsigned char* in) {
  uint64_t v = GetBigEndian(in, kFloatKeySize);
  v = (in[0] & kTopBit) ? (v & ~(uint64_t{kTopBit} << 56)) : ~v;
  return std::bit_cast<double>(v);
}

int64_t TenThousandthsOf(double value) {
  return static_cast<int64_t>(std::llround(value * 10000.0));
}

// ---- Small helpers ---------------------------------------------------------------------------

std::string PadLeft(std::string_view text, size_t minLength, char fill) {
  std::string out;
  if (text.size() < minLength) out.assign(minLength - text.size(), fill);
  out.append(text);
  return out;
}

std::vector<std::string> SplitAtBlanks(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

size_t CommonPrefixLength(const unsigned char* a, const unsigned char* b, size_t n) {
  constexpr size_t kMaxPrefix = 254;
  size_t limit = std::min(n, kMaxPrefix);
  size_t i = 0;
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

size_t TrailingNulCount(const unsigned char* key, size_t length) {
  size_t count = 0;
  while (count < length && key[length - 1 - count] == 0) ++count;
  return count;
}

}  // namespace dorv
