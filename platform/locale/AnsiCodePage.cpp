/*
 * Converts between Windows-1252, UTF-16 and UTF-8 and maps case by table lookup. The first call to
 * any method builds one shared TTables through ICU; later calls only read it, so they need no
 * lock. The byte-to-unit table is filled along with its inverse, and the case tables are then
 * derived from both. UTF-8 is coded and decoded by hand here, with the same tables supplying the
 * characters.
 */
#include "platform/locale/AnsiCodePage.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "platform/locale/IcuLibrary.h"

namespace dorv {
namespace {

constexpr char kCodePageName[] = "windows-1252";
// Lies outside the byte range 0 to 0xFF, so it cannot be mistaken for a mapped byte.
constexpr uint16_t kNoChar = 0xFFFF;

struct TTables {
  std::array<char16_t, 256> ToUnicode{};
  std::array<uint16_t, 65536> FromUnicode{};  // byte value, or kNoChar
  std::array<unsigned char, 256> Upper{};
  std::array<unsigned char, 256> Lower{};

  TTables() {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = icu::Functions().converterOpen(kCodePageName, &status);
    // The name is an ambiguous alias in ICU: the open answers with a warning, which is fine.
    if (U_FAILURE(status)) throw std::runtime_error("ICU has no windows-1252 converter");
    FromUnicode.fill(kNoChar);
    for (int b = 0; b < 256; ++b) {
      char in = static_cast<char>(b);
      UChar out[4];
      // ICU calls return at once when status already holds a failure, so without this reset one
      // bad byte would make all later ones count as unmapped.
      status = U_ZERO_ERROR;
      int32_t n = icu::Functions().converterToUChars(converter, out, 4, &in, 1, &status);
      // A byte without a character would come back as the substitute; keep such a byte as the
      // control of the same value so that every text converts both ways without loss.
      bool mapped = U_SUCCESS(status) && n == 1 && out[0] != 0xFFFD;
      char16_t u = mapped ? static_cast<char16_t>(out[0]) : static_cast<char16_t>(b);
      ToUnicode[b] = u;
      FromUnicode[u] = static_cast<uint16_t>(b);
    }
    icu::Functions().converterClose(converter);
    // Needs the finished inverse table, since a case partner can be a later byte: 0x41 lowers to
    // 0x61.
    for (int b = 0; b < 256; ++b) {
      Upper[b] = MapThrough(b, static_cast<char16_t>(icu::Functions().toUpper(ToUnicode[b])));
      Lower[b] = MapThrough(b, static_cast<char16_t>(icu::Functions().toLower(ToUnicode[b])));
    }
  }

  // Brings a case-mapped unit back to a byte, or keeps the original. For example 0xFF is U+00FF,
  // its capital is U+0178, and that is byte 0x9F.
  unsigned char MapThrough(int original, char16_t mapped) const {
    uint16_t b = FromUnicode[mapped];
    return static_cast<unsigned char>(b == kNoChar ? original : b);
  }
};

const TTables& Tables() {
  // Initialisation of a local static is thread-safe. If the constructor throws, the static stays
  // unbuilt and the next call tries again.
  static const TTables tables;
  return tables;
}

}  // namespace

char16_t TAnsiCodePage::ToUtf16(unsigned char c) {
  return Tables().ToUnicode[c];
}

const char16_t* TAnsiCodePage::Utf16Table() { return Tables().ToUnicode.data(); }

// Leaves c untouched when it returns false.
bool TAnsiCodePage::FromUtf16(char16_t u, unsigned char& c) {
  uint16_t b = Tables().FromUnicode[u];
  if (b == kNoChar) return false;
  c = static_cast<unsigned char>(b);
  return true;
}

std::u16string TAnsiCodePage::ToUtf16(std::string_view text) {
  const TTables& t = Tables();
  std::u16string out(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    out[i] = t.ToUnicode[static_cast<unsigned char>(text[i])];
  return out;
}

// Works unit by unit, so the result is as long as the input and a surrogate pair becomes two
// substitutes.
std::string TAnsiCodePage::FromUtf16(std::u16string_view text, char substitute) {
  const TTables& t = Tables();
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    uint16_t b = t.FromUnicode[text[i]];
    out[i] = b == kNoChar ? substitute : static_cast<char>(b);
  }
  return out;
}

unsigned char TAnsiCodePage::ToUpper(unsigned char c) {
  return Tables().Upper[c];
}
unsigned char TAnsiCodePage::ToLower(unsigned char c) {
  return Tables().Lower[c];
}
const unsigned char* TAnsiCodePage::UpperTable() {
  return Tables().Upper.data();
}
const unsigned char* TAnsiCodePage::LowerTable() {
  return Tables().Lower.data();
}

std::string TAnsiCodePage::ToUtf8(std::string_view text) {
  const TTables& t = Tables();
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII pass whole, found eight bytes at a time.
    size_t run = i;
    while (run + 8 <= text.size()) {
      // The copy avoids an unaligned read. The mask tests the top bit of all eight bytes, so byte
      // order does not matter; the byte loop below then finds the exact end of the run.
      uint64_t word;
      std::memcpy(&word, text.data() + run, 8);
      if (word & 0x8080808080808080ULL) break;
      run += 8;
    }
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    out.append(text.data() + i, run - i);
    // The text ended in ASCII, so there is no byte at run to convert.
    if (run == text.size()) break;
    auto b = static_cast<unsigned char>(text[run]);
    i = run + 1;
    char16_t u = t.ToUnicode[b];  // never a surrogate: at most three UTF-8 bytes
    // Byte 0xE9 (U+00E9) takes this branch and becomes C3 A9; byte 0x80 (U+20AC) takes the other
    // and becomes E2 82 AC.
    if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
  return out;
}

std::string TAnsiCodePage::FromUtf8(std::string_view text, char substitute) {
  const TTables& t = Tables();
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length and smallest value of the sequence; anything else is one invalid byte.
    size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. E2 82 AC
    // gives 0x2, 0x82, then 0x20AC, which maps to byte 0x80.
    uint32_t cp = len == 4 ? b & 0x07 : len == 3 ? b & 0x0F : b & 0x1F;
    size_t n = 1;
    while (len != 0 && n < len && i + n < text.size() &&
           (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + n]) & 0x3F);
      ++n;
    }
    // Indexed by sequence length; rejects overlong forms such as E0 80 80, which decodes to 0.
    constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    bool valid = len != 0 && n == len && cp >= kMinimum[len] && cp <= 0x10FFFF &&
                 (cp < 0xD800 || cp > 0xDFFF);
    // The table ends at 0xFFFF, so larger code points must not index it.
    uint16_t mapped = valid && cp < 0x10000 ? t.FromUnicode[cp] : kNoChar;
    out.push_back(mapped == kNoChar ? substitute : static_cast<char>(mapped));
    // A broken sequence is skipped with the continuation bytes read so far and yields one
    // substitute: E2 82 before an A skips two bytes and keeps the A. The step is at least 1, so
    // the loop ends.
    i += valid ? len : (n > 1 ? n : 1);
  }
  return out;
}

}  // namespace dorv
