#include "app/BookText.h"

#include <array>
#include <cstring>

namespace dorv {

namespace {

char UpperAZ(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperAZ(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperAZ(c);
  return out;
}

// The first position of `key` (already upper-cased a-z) in `text` compared with a-z as A-Z, as
// UpperAZ(text).find(key) answers it, without an upper-cased copy of the text.
std::size_t FindUpperAZ(std::string_view text, std::string_view key) {
  if (key.empty()) return 0;
  if (key.size() > text.size()) return std::string_view::npos;
  const char first = key[0];
  const char firstSmall = first >= 'A' && first <= 'Z' ? static_cast<char>(first - 'A' + 'a') : first;
  const char* const begin = text.data();
  const char* const last = begin + (text.size() - key.size());  // the last possible start
  const std::size_t span = static_cast<std::size_t>(last - begin) + 1;
  // The next occurrence of the first byte in either case, each found by memchr.
  auto next = [&](const char* from, char c) {
    const void* at = std::memchr(from, c, span - static_cast<std::size_t>(from - begin));
    return at ? static_cast<const char*>(at) : last + 1;
  };
  const char* big = next(begin, first);
  const char* small = firstSmall == first ? last + 1 : next(begin, firstSmall);
  while (big <= last || small <= last) {
    const char* at = big < small ? big : small;
    std::size_t j = 1;
    while (j < key.size() && UpperAZ(at[j]) == key[j]) ++j;
    if (j == key.size()) return static_cast<std::size_t>(at - begin);
    if (at == big) {
      big = at + 1 <= last ? next(at + 1, first) : last + 1;
    } else {
      small = at + 1 <= last ? next(at + 1, firstSmall) : last + 1;
    }
  }
  return std::string_view::npos;
}

// Copy(text, start, count) with 1-based positions: cut at the end, empty beyond it.
std::string_view Copy(std::string_view text, std::size_t start, std::size_t count) {
  // Position 0 is refused first, because start - 1 would wrap to a huge offset and make substr
  // throw.
  if (start < 1 || start > text.size()) return {};
  return text.substr(start - 1, count);
}

// Text content: & < > never start markup.
void AppendEscapedText(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
}

// A double-quoted attribute value.
void AppendEscapedAttribute(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"') {
      out += "&quot;";
    } else {
      AppendEscapedText(out, std::string_view(&c, 1));
    }
  }
}

// A single-quoted script string literal. A raw line break would end the literal, and the
// page's parser would drop a NUL or fold a CR: these are written as escapes.
std::string ScriptString(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "'";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace

std::string PdfNameForFile(std::string_view fileName) {
  std::string name(fileName);
  // Making capitals changes no length, so the offset found in the copy fits the name itself:
  // Page.Txt matches at 4 and becomes Page.pdf.
  std::size_t at = UpperAZ(name).find(".TXT");
  if (at != std::string::npos) name.replace(at, 4, ".pdf");
  if (name.size() > kPdfNameSize) name.resize(kPdfNameSize);
  return name;
}

std::string JoinLinesCrLf(std::string_view raw) {
  std::string out;
  if (raw.empty()) return out;
  out.resize(raw.size() * 2 + 2);  // every byte a lone break at worst, and the last line's end
  char* o = out.data();
  const char* p = raw.data();
  const char* const end = p + raw.size();
  // The text between breaks is copied a run at a time; the next CR and the next LF are each
  // looked up again only once passed.
  auto next = [end](const char* from, char c) {
    const void* at = std::memchr(from, c, static_cast<size_t>(end - from));
    return at ? static_cast<const char*>(at) : end;
  };
  const char* lf = next(p, '\n');
  const char* cr = next(p, '\r');
  while (p < end) {
    if (lf < p) lf = next(p, '\n');
    if (cr < p) cr = next(p, '\r');
    const char* stop = lf < cr ? lf : cr;
    const size_t run = static_cast<size_t>(stop - p);
    std::memcpy(o, p, run);
    o += run;
    p = stop;
    if (p == end) break;
    if (*p++ == '\r' && p < end && *p == '\n') ++p;
    *o++ = '\r';
    *o++ = '\n';
  }
  // The last line gets its break unless the text ended in one.
  const char last = raw.back();
  if (last != '\r' && last != '\n') {
    *o++ = '\r';
    *o++ = '\n';
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::string BookFilterText(std::string_view search) {
  std::string quoted = "\"";
  for (char c : search) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return "TEXTSEARCH(" + quoted + " IN text)";
}

std::string BookSpaceChars() {
  std::string chars;
  for (int c = 1; c <= 32; ++c) chars.push_back(static_cast<char>(c));
  chars += "*+,-./:;<=>\\`";
  return chars;
}

std::string BookIncludeChars() {
  std::string chars;
  for (char c = '0'; c <= '9'; ++c) chars.push_back(c);
  for (char c = 'A'; c <= 'Z'; ++c) chars.push_back(c);
  chars.push_back('_');
  for (char c = 'a'; c <= 'z'; ++c) chars.push_back(c);
  for (int c = 128; c <= 254; ++c) chars.push_back(static_cast<char>(c));
  return chars;
}

std::size_t CountSearchWords(std::string_view search, std::size_t limit) {
  enum TKind : unsigned char { kDropped, kEnds, kMakes };
  static const std::array<TKind, 256> kinds = [] {
    std::array<TKind, 256> table{};
    for (char c : BookSpaceChars()) table[static_cast<unsigned char>(c)] = kEnds;
    for (char c : BookIncludeChars()) table[static_cast<unsigned char>(c)] = kMakes;
    table[static_cast<unsigned char>('*')] = kMakes;  // a search keeps "*" in its word
    return table;
  }();
  std::size_t words = 0;
  bool inWord = false;
  for (char c : search) {
    const TKind kind = kinds[static_cast<unsigned char>(c)];
    if (kind == kEnds) {
      inWord = false;
    } else if (kind == kMakes && !inWord) {
      inWord = true;
      if (++words > limit) break;
    }
  }
  return words;
}

std::string ExcerptKey(std::string_view search) {
  std::size_t begin = 0;
  std::size_t end = search.size();
  while (begin < end && static_cast<unsigned char>(search[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(search[end - 1]) <= 32) --end;
  return UpperAZ(search.substr(begin, end - begin));
}

void AppendBookMatch(std::string& out, const std::string& key, const TBookMatch& match) {
  std::size_t position = 0;
  if (!key.empty()) {
    std::size_t at = FindUpperAZ(match.Text, key);
    if (at != std::string::npos) position = at + 1;
  }
  const std::size_t start = position > 1 ? position : 1;
  std::string head;
  std::string tail;
  AppendEscapedText(head, Copy(match.Text, start, kHeadExcerpt));
  AppendEscapedText(tail, Copy(match.Text, start + kHeadExcerpt, kTailExcerpt));
  AppendBookItem(out, match.PdfName, head, tail);
}

void AppendBookItem(std::string& out, std::string_view pdfName, std::string_view linkHtml,
                    std::string_view excerptHtml) {
  out += "<li><A style=\"cursor:hand\" href=\"#\" onClick=\"";
  AppendEscapedAttribute(out, "OpenPdfByFileName(" + ScriptString(pdfName) + ");");
  out += "\"> ";
  out += linkHtml;
  out += "</A>\r\n<div class=\"searchtext\">";
  out += excerptHtml;
  out += "</div>\r\n</li>\r\n";
}

void AppendHtmlText(std::string& out, std::string_view text) { AppendEscapedText(out, text); }

}  // namespace dorv
