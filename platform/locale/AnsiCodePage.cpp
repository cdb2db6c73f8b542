#include "platform/locale/AnsiCodePage.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>

#include <array>
#include <stdexcept>

namespace dorv {
namespace {

constexpr char kCodePageName[] = "windows-1252";
constexpr uint16_t kNoChar = 0xFFFF;

struct TTables {
  std::array<char16_t, 256> ToUnicode{};
  std::array<uint16_t, 65536> FromUnicode{};  // byte value, or kNoChar
  std::array<unsigned char, 256> Upper{};
  std::array<unsigned char, 256> Lower{};

  TTables() {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(kCodePageName, &status);
    // The name is an ambiguous alias in ICU: the open answers with a warning, which is fine.
    if (U_FAILURE(status)) throw std::runtime_error("ICU has no windows-1252 converter");
    FromUnicode.fill(kNoChar);
    for (int b = 0; b < 256; ++b) {
      char in = static_cast<char>(b);
      UChar out[4];
      status = U_ZERO_ERROR;
      int32_t n = ucnv_toUChars(converter, out, 4, &in, 1, &status);
      // A byte without a character would come back as the substitute; keep such a byte as the
      // control of the same value so that every text converts both ways without loss.
      bool mapped = U_SUCCESS(status) && n == 1 && out[0] != 0xFFFD;
      char16_t u = mapped ? static_cast<char16_t>(out[0]) : static_cast<char16_t>(b);
      ToUnicode[b] = u;
      FromUnicode[u] = static_cast<uint16_t>(b);
    }
    ucnv_close(converter);
    for (int b = 0; b < 256; ++b) {
      Upper[b] = MapThrough(b, static_cast<char16_t>(u_toupper(ToUnicode[b])));
      Lower[b] = MapThrough(b, static_cast<char16_t>(u_tolower(ToUnicode[b])));
    }
  }

  unsigned char MapThrough(int original, char16_t mapped) const {
    uint16_t b = FromUnicode[mapped];
    return static_cast<unsigned char>(b == kNoChar ? original : b);
  }
};

const TTables& Tables() {
  static const TTables tables;
  return tables;
}

}  // namespace

char16_t TAnsiCodePage::ToUtf16(unsigned char c) {
  return Tables().ToUnicode[c];
}

const char16_t* TAnsiCodePage::Utf16Table() { return Tables().ToUnicode.data(); }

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

}  // namespace dorv
