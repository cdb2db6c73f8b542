/*
 * Writes JSON straight to a stream while tracking only the open objects and arrays. Each value
 * passes through BeforeValue, which uses the innermost level and the after-key flag to choose
 * comma, line break and indentation. Begin and End calls must pair up, because the End methods
 * read the last level without checking that one exists.
 */
#include "tools/dorvdb/Json.h"

#include <cstdio>

#include "tools/dorvdb/TextEncoding.h"

namespace dorv::tools {

std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Unsigned, so that bytes from 0x80 up compare as 128 to 255 and not as negative control
  // characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (c >= 0x80) {
          out += Utf8FromTableText(std::string_view(reinterpret_cast<const char*>(&c), 1));
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

void TJsonWriter::Indent() {
  out_ << '\n';
  for (size_t i = 0; i < levels_.size(); ++i) out_ << "  ";
}

// A value after a key continues that line, so the flag is cleared and nothing is written.
// Elsewhere the first entry of a level gets no comma, and a top-level value gets no separator at
// all.
void TJsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  if (!levels_.back().empty) out_ << ',';
  levels_.back().empty = false;
  Indent();
}

TJsonWriter& TJsonWriter::Key(std::string_view name) {
  BeforeValue();
  out_ << JsonQuote(name) << ": ";
  afterKey_ = true;
  return *this;
}

TJsonWriter& TJsonWriter::BeginObject() {
  BeforeValue();
  out_ << '{';
  levels_.push_back({false, true});
  return *this;
}

// The level is popped before indenting so that the brace lines up with the parent; an empty object
// stays {} on one line.
TJsonWriter& TJsonWriter::EndObject() {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) Indent();
  out_ << '}';
  if (levels_.empty()) out_ << '\n';
  return *this;
}

TJsonWriter& TJsonWriter::BeginArray() {
  BeforeValue();
  out_ << '[';
  levels_.push_back({true, true});
  return *this;
}

TJsonWriter& TJsonWriter::EndArray() {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) Indent();
  out_ << ']';
  if (levels_.empty()) out_ << '\n';
  return *this;
}

TJsonWriter& TJsonWriter::String(std::string_view text) {
  BeforeValue();
  out_ << JsonQuote(text);
  return *this;
}

TJsonWriter& TJsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ << value;
  return *this;
}

TJsonWriter& TJsonWriter::Bool(bool value) {
  BeforeValue();
  out_ << (value ? "true" : "false");
  return *this;
}

// Negating in unsigned arithmetic also covers the smallest int64_t. With four decimals, -10005
// splits into 1 and 5, and padding the 5 to four digits gives -1.0005. Decimals may be at most 19,
// or scale overflows.
TJsonWriter& TJsonWriter::Fixed(int64_t value, int decimals) {
  BeforeValue();
  uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  if (value < 0) out_ << '-';
  out_ << magnitude / scale;
  if (decimals > 0) {
    std::string fraction = std::to_string(magnitude % scale);
    out_ << '.' << std::string(size_t(decimals) - fraction.size(), '0') << fraction;
  }
  return *this;
}

// Pushes no level, as the brackets and separators are written here directly.
TJsonWriter& TJsonWriter::IntArray(const std::vector<int64_t>& values) {
  BeforeValue();
  out_ << '[';
  for (size_t i = 0; i < values.size(); ++i) out_ << (i ? ", " : "") << values[i];
  out_ << ']';
  return *this;
}

}  // namespace dorv::tools
