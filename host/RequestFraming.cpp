#include "host/RequestFraming.h"

#include "host/HttpText.h"

namespace dorv::host {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "007" and "7" are the same length.
std::string_view WithoutLeadingZeros(std::string_view s) {
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  return s;
}

}  // namespace

void TRequestFraming::Add(std::string_view name, std::string_view value) {
  for (char c : name)
    if (c == ' ' || c == '\t') badName_ = true;
  if (EqualsIgnoreCase(name, "Host")) {
    ++hosts_;
  } else if (EqualsIgnoreCase(name, "Content-Length")) {
    std::string_view v = Trim(value);
    if (++lengths_ == 1) {
      firstLength_ = v;
    } else if (!AllDigits(v) || !AllDigits(firstLength_) ||
               WithoutLeadingZeros(v) != WithoutLeadingZeros(firstLength_)) {
      lengthsDiffer_ = true;
    }
  } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
    if (codingLines_++ > 0) codings_ += ',';
    codings_ += value;
  }
}

unsigned TransferCodingStatus(std::string_view codings) {
  // Only chunked is understood, and a request body must end with it, once.
  int chunked = 0;
  std::string_view list = codings;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view element = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (element.empty()) continue;  // "a,,b": an empty list element
    std::size_t semicolon = element.find(';');
    std::string_view coding = Trim(element.substr(0, semicolon));
    if (!EqualsIgnoreCase(coding, "chunked")) return 501;
    if (semicolon != std::string_view::npos) return 400;  // chunked takes no parameters
    ++chunked;
  }
  return chunked == 1 ? 0 : 400;
}

TRequestFraming::TVerdict TRequestFraming::Judge(std::string_view protocol) const {
  TVerdict v;
  const bool http11 = protocol == "HTTP/1.1";
  if (badName_ || hosts_ > 1 || (http11 && hosts_ == 0)) {
    v.status = 400;
    return v;
  }
  if (codingLines_ > 0) {
    // A length beside the coding: a proxy that frames the body by the length would read the
    // rest of the stream as another request.
    if (lengths_ > 0) {
      v.status = 400;
      return v;
    }
    v.status = TransferCodingStatus(codings_);
    // A peer that does not know transfer codings (HTTP/1.0) may read the rest of the stream
    // differently, so nothing more is read from it.
    if (!http11) v.closeAfter = true;
    return v;
  }
  if (lengthsDiffer_) v.status = 400;
  return v;
}

}  // namespace dorv::host

namespace dorv::host {
namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t'; }

}  // namespace

TRequestLineState CheckRequestLine(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Empty lines before the request line are allowed.
  while (i < n && (at(i) == '\r' || at(i) == '\n')) {
    if (at(i) == '\r' && i + 1 < n && at(i + 1) != '\n') return TRequestLineState::kInvalid;
    ++i;
  }
  if (i == n) return TRequestLineState::kPartial;
  // Method.
  std::size_t start = i;
  while (i < n && IsTokenChar(at(i))) ++i;
  if (i == n) return TRequestLineState::kPartial;
  if (i == start || !IsBlank(at(i))) return TRequestLineState::kInvalid;
  while (i < n && IsBlank(at(i))) ++i;
  if (i == n) return TRequestLineState::kPartial;
  // Target: visible characters (bytes above 0x7f too; the library reads them).
  start = i;
  while (i < n && at(i) > 0x20 && at(i) != 0x7f) ++i;
  if (i == n) return TRequestLineState::kPartial;
  if (i == start || !IsBlank(at(i))) return TRequestLineState::kInvalid;
  while (i < n && IsBlank(at(i))) ++i;
  // Version: "HTTP/" DIGIT "." DIGIT.
  static constexpr std::string_view kForm = "HTTP/0.0";
  for (std::size_t k = 0; k < kForm.size(); ++k, ++i) {
    if (i == n) return TRequestLineState::kPartial;
    const bool digit = kForm[k] == '0';
    if (digit ? !(at(i) >= '0' && at(i) <= '9') : at(i) != static_cast<unsigned char>(kForm[k]))
      return TRequestLineState::kInvalid;
  }
  while (i < n && IsBlank(at(i))) ++i;
  if (i == n) return TRequestLineState::kPartial;
  if (at(i) == '\r') {
    if (++i == n) return TRequestLineState::kPartial;
  }
  return at(i) == '\n' ? TRequestLineState::kComplete : TRequestLineState::kInvalid;
}

}  // namespace dorv::host
