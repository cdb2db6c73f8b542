/*
 * Converts text between UTF-8 and the tables' 8-bit Windows-1252: TAnsiCodePage maps the
 * characters, while UTF-8 input is decoded by hand here. TTextEncoding::Named picks the settings,
 * and In and Out then either call the two conversions or copy the bytes as they are. ShownUtf8
 * stands apart, judging from the bytes alone which set a message is in.
 */
#include "tools/dorvdb/TextEncoding.h"

#include <cctype>
#include <cstdio>

#include "platform/locale/AnsiCodePage.h"
#include "tools/dorvdb/TablePath.h"

namespace dorv::tools {

namespace {

void AppendUtf8(std::string& out, char32_t u) {
  if (u < 0x80) {
    out += char(u);
  } else if (u < 0x800) {
    out += char(0xC0 | (u >> 6));
    out += char(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += char(0xE0 | (u >> 12));
    out += char(0x80 | ((u >> 6) & 0x3F));
    out += char(0x80 | (u & 0x3F));
  } else {
    out += char(0xF0 | (u >> 18));
    out += char(0x80 | ((u >> 12) & 0x3F));
    out += char(0x80 | ((u >> 6) & 0x3F));
    out += char(0x80 | (u & 0x3F));
  }
}

// Pads to at least four hex digits, so é gives U+00E9 and a character past the 16-bit range gives
// five or six.
std::string CodePoint(char32_t u) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", unsigned(u));
  return buf;
}

}  // namespace

std::string Utf8FromTableText(std::string_view text) { return TAnsiCodePage::ToUtf8(text); }

std::string TableTextFromUtf8(std::string_view text, bool replace) {
  // ASCII, the common case, is the same in both sets.
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  std::string out(text.substr(0, i));
  if (i == text.size()) return out;
  out.reserve(text.size());
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    // One multi-byte sequence; overlong forms, surrogates and stray bytes are invalid.
    const int length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // The lead byte's payload bits start the value and each following byte adds six: E2 82 AC goes
    // 0x2, 0x82, 0x20AC, the euro sign.
    char32_t u = length == 4 ? c & 0x07 : length == 3 ? c & 0x0F : c & 0x1F;
    // Checked before the loop, which would otherwise read past the end of a cut-off sequence.
    bool valid = length > 0 && i + size_t(length) <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto d = static_cast<unsigned char>(text[i + size_t(k)]);
      if ((d & 0xC0) != 0x80) valid = false;
      u = (u << 6) | (d & 0x3F);
    }
    if (valid && ((length == 3 && (u < 0x800 || (u >= 0xD800 && u <= 0xDFFF))) ||
                  (length == 4 && (u < 0x10000 || u > 0x10FFFF))))
      valid = false;
    if (!valid) {
      if (!replace) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02X", c);
        throw ETextEncodingError("'" + std::string(text) + "' is not valid UTF-8 (byte " + buf + " at position " +
                                 std::to_string(i + 1) + "); give --encoding windows-1252 for 8-bit files");
      }
      out += '?';
      ++i;
      continue;
    }
    unsigned char b = 0;
    // FromUtf16 takes a single 16-bit unit, so a larger code point must not reach it: the cast
    // would cut it down to another character.
    if (u < 0x10000 && TAnsiCodePage::FromUtf16(char16_t(u), b)) {
      out += char(b);
    } else if (replace) {
      out += '?';
    } else {
      std::string ch;
      AppendUtf8(ch, u);
      throw ETextEncodingError("'" + ch + "' (" + CodePoint(u) +
                               ") has no Windows-1252 form, the tables' character set; --replace stores '?'");
    }
    i += size_t(length);
  }
  return out;
}

TTextEncoding TTextEncoding::Named(const std::string& name, bool replace) {
  std::string l;
  for (char c : name) l += char(std::tolower(static_cast<unsigned char>(c)));
  TTextEncoding e;
  // Has an effect only with UTF-8, since In copies Windows-1252 text without looking at it.
  e.replace_ = replace;
  if (l == "utf-8" || l == "utf8") {
    e.utf8_ = true;
  } else if (l == "windows-1252" || l == "cp1252") {
    e.utf8_ = false;
  } else {
    throw EUsageError("Unknown encoding '" + name + "': utf-8 or windows-1252");
  }
  return e;
}

// One malformed sequence makes the whole text count as Windows-1252, not just the bad part: "Caf"
// plus byte E9 announces three bytes, runs past the end and is converted from the start.
std::string ShownUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return Utf8FromTableText(text);
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return Utf8FromTableText(text);
    i += length;
  }
  return std::string(text);
}

}  // namespace dorv::tools
