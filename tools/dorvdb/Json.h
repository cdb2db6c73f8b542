#pragma once
// A small streaming JSON writer for the shell's reports: objects, arrays, strings, numbers and
// booleans, written with two-space indentation. Engine strings are 8-bit Windows-1252 text;
// they are written as the Unicode characters they stand for, so the output is always valid UTF-8. Not thread-safe; one writer per output.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::tools {

// The JSON string literal for 8-bit text, quotes included.
std::string JsonQuote(std::string_view text);

class TJsonWriter {
 public:
  explicit TJsonWriter(std::ostream& out) : out_(out) {}

  TJsonWriter(const TJsonWriter&) = delete;
  TJsonWriter& operator=(const TJsonWriter&) = delete;

  // Inside an object every value is preceded by Key.
  TJsonWriter& Key(std::string_view name);
  TJsonWriter& BeginObject();
  TJsonWriter& EndObject();
  TJsonWriter& BeginArray();
  TJsonWriter& EndArray();
  TJsonWriter& String(std::string_view text);
  TJsonWriter& Int(int64_t value);
  TJsonWriter& Bool(bool value);
  // A fixed-point number with `decimals` implied decimals, written as a decimal number.
  TJsonWriter& Fixed(int64_t value, int decimals);
  // Arrays of numbers are written on one line.
  TJsonWriter& IntArray(const std::vector<int64_t>& values);

  // Key and value in one call.
  template <typename T>
  TJsonWriter& Field(std::string_view name, const T& value) {
    Key(name);
    return Value(value);
  }

 private:
  TJsonWriter& Value(std::string_view v) { return String(v); }
  TJsonWriter& Value(const std::string& v) { return String(v); }
  TJsonWriter& Value(const char* v) { return String(v); }
  TJsonWriter& Value(bool v) { return Bool(v); }
  TJsonWriter& Value(const std::vector<int64_t>& v) { return IntArray(v); }
  template <typename T>
  TJsonWriter& Value(T v) {
    return Int(static_cast<int64_t>(v));
  }

  // Separator and indentation before a value; none after a key.
  void BeforeValue();
  void Indent();

  struct TLevel {
    bool array;
    bool empty;
  };
  std::ostream& out_;
  std::vector<TLevel> levels_;
  bool afterKey_ = false;
};

}  // namespace dorv::tools
