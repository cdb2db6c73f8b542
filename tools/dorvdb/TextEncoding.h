#pragma once
// The shell's text at the edges: tables hold 8-bit Windows-1252 text, while files, command lines
// and terminals on Linux are UTF-8. TTextEncoding converts a file's or command line's text into
// the table's character set on the way in and back on the way out. UTF-8 input that is not valid
// UTF-8, or that holds a character Windows-1252 lacks, is an error (ETextEncodingError) unless
// the replace option turns such characters into '?'. Stateless apart from its two settings;
// any thread may use it.

#include <stdexcept>
#include <string>
#include <string_view>

namespace dorv::tools {

class ETextEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// UTF-8 of 8-bit Windows-1252 text (every byte has a character).
std::string Utf8FromTableText(std::string_view text);
// Windows-1252 of UTF-8 text; characters the code page lacks become '?' with `replace`, else
// raise ETextEncodingError naming the first one (as does invalid UTF-8).
std::string TableTextFromUtf8(std::string_view text, bool replace);

// Text for a UTF-8 terminal from a message that may hold table text: valid UTF-8 stays, other
// text is read as Windows-1252 (names from a table's descriptors).
std::string ShownUtf8(std::string_view text);

class TTextEncoding {
 public:
  // "utf-8" (also "utf8") or "windows-1252" (also "cp1252"), in any case; EUsageError otherwise.
  static TTextEncoding Named(const std::string& name, bool replace);
  TTextEncoding() = default;

  bool IsUtf8() const { return utf8_; }
  // Outside text -> table text.
  std::string In(std::string_view text) const { return utf8_ ? TableTextFromUtf8(text, replace_) : std::string(text); }
  // Table text -> outside text.
  std::string Out(std::string_view text) const { return utf8_ ? Utf8FromTableText(text) : std::string(text); }

 private:
  bool utf8_ = true;
  bool replace_ = false;
};

}  // namespace dorv::tools
