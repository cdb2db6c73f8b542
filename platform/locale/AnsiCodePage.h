#pragma once
// The 8-bit character set of the engine's texts: the Windows ANSI code page 1252. Conversion to and
// from UTF-16 and the simple (length-keeping) case mapping of single characters, all answered from
// tables that are built once from ICU's windows-1252 converter. The functions are safe to call from
// any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace dorv {

class TAnsiCodePage {
 public:
  // The UTF-16 unit of an 8-bit character. Every byte value has one (the five bytes the code page
  // leaves undefined map to the C1 controls of the same value).
  static char16_t ToUtf16(unsigned char c);
  // The same as a 256-entry table, for converting whole texts.
  static const char16_t* Utf16Table();

  // The 8-bit character of a UTF-16 unit; false when the code page has no character for it.
  static bool FromUtf16(char16_t u, unsigned char& c);

  static std::u16string ToUtf16(std::string_view text);
  // Units without an 8-bit form become `substitute`.
  static std::string FromUtf16(std::u16string_view text, char substitute = '?');

  // UTF-8 text of an 8-bit text (always valid UTF-8).
  static std::string ToUtf8(std::string_view text);
  // 8-bit text of a UTF-8 text: characters without an 8-bit form, and bytes that are not valid
  // UTF-8, become `substitute`.
  static std::string FromUtf8(std::string_view text, char substitute = '?');

  // Capital and small letter of an 8-bit character by the Unicode simple case mapping. A character
  // whose mapping has no 8-bit form (the micro sign, whose capital is Greek) is kept, so a mapped
  // text keeps its length; ß has no single-character capital and stays ß.
  static unsigned char ToUpper(unsigned char c);
  static unsigned char ToLower(unsigned char c);
  // The same mappings as 256-entry tables, for mapping whole texts.
  static const unsigned char* UpperTable();
  static const unsigned char* LowerTable();
};

}  // namespace dorv
