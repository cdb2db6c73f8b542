/*
 * Converts between form-encoded text and an ordered list of fields. Parsing cuts the text at each
 * '&', cuts a segment at its first '=', and only then decodes the two halves. Look-ups scan the
 * list from the front, ignoring ASCII case, which is how the first of several equal names wins.
 */
#include "platform/web/FieldList.h"

#include "platform/web/WebError.h"

namespace dorv {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The -1 for a character that is no hexadecimal digit is what lets the decoder reject it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

void TWebFieldList::Add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

int TWebFieldList::IndexOfName(std::string_view name) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (SameText(items_[i].first, name)) return static_cast<int>(i);
  }
  return -1;
}

// A missing name and an empty value look the same here; IndexOfName tells them apart.
std::string TWebFieldList::Values(std::string_view name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::string() : items_[static_cast<std::size_t>(i)].second;
}

std::string DecodeFormComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must exist before they are read: "%4" fails here, while "%41" goes on and
      // gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size()) {
        throw EWebDecodeError("Incomplete escape sequence in request field: \"" +
                             std::string(text.substr(i)) + "\"");
      }
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) {
        throw EWebDecodeError("Invalid escape sequence in request field: \"" +
                             std::string(text.substr(i, 3)) + "\"");
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void DecodeFormFields(std::string_view text, TWebFieldList& out) {
  std::size_t pos = 0;
  // When pos equals the size there is one more, empty segment, which is skipped. Since pos moves
  // to end + 1, the last segment takes it past the size and ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find('&', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view segment = text.substr(pos, end - pos);
    if (!segment.empty()) {
      // Splitting before decoding keeps an escaped separator inside its value: "a=b%3Dc" gives a
      // with "b=c".
      std::size_t eq = segment.find('=');
      if (eq == std::string_view::npos) {
        out.Add(DecodeFormComponent(segment), std::string());
      } else {
        out.Add(DecodeFormComponent(segment.substr(0, eq)),
                DecodeFormComponent(segment.substr(eq + 1)));
      }
    }
    pos = end + 1;
  }
}

std::string EncodeFormComponent(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 ... 15 as an index into kHex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace dorv
