/*
 * Decodes request fields on demand and renders a response as the text of its status line and
 * header block. The two field lists are cached in the request by const methods without a lock, so
 * one request must not be read from two threads at once. Response headers stay in the order they
 * were added, and the block adds the protective defaults that the response did not set.
 */
#include "platform/web/WebRequest.h"

namespace dorv {

namespace {

bool IsFormEncoded(const std::string& contentType) {
  // "application/x-www-form-urlencoded; charset=..." counts; a missing type is read as form data
  // too, as simple clients send bodies without one.
  if (contentType.empty()) return true;
  // Without a ';' find returns npos and substr keeps the whole type.
  std::string base = contentType.substr(0, contentType.find(';'));
  while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.pop_back();
  return SameText(base, "application/x-www-form-urlencoded");
}

}  // namespace

const TWebFieldList& TWebRequest::QueryFields() const {
  if (!query_) {
    TWebFieldList list;
    DecodeFormFields(QueryString, list);
    // Stored only after decoding succeeds: if it throws, `query_` stays unset and the next call
    // decodes and throws again.
    query_ = std::move(list);
  }
  return *query_;
}

const TWebFieldList& TWebRequest::ContentFields() const {
  if (!content_) {
    TWebFieldList list;
    // For another content type the empty list is cached, so the body is not examined again.
    if (IsFormEncoded(ContentType)) DecodeFormFields(Content, list);
    content_ = std::move(list);
  }
  return *content_;
}

std::string TWebRequest::Header(const std::string& lowerName) const {
  // The lookup is exact, so a name with capitals finds nothing among the lower-case keys.
  auto it = Headers.find(lowerName);
  return it == Headers.end() ? std::string() : it->second;
}

void TWebResponse::SendRedirect(const std::string& url) {
  StatusCode = 302;
  AddHeader("Location", url);
  content_.clear();
}

void TWebResponse::AddHeader(std::string name, std::string value) {
  // Header values never carry line breaks: a value from outside cannot add header lines.
  for (char& c : value) {
    // The value "a\r\nX: b" becomes "a  X: b" and stays on one line. Only the value is treated;
    // the name is stored as passed.
    if (c == '\r' || c == '\n') c = ' ';
  }
  Headers.emplace_back(std::move(name), std::move(value));
}

std::string TWebResponse::HeaderValue(const std::string& name) const {
  for (const auto& [n, v] : Headers) {
    // The first match wins when a name was added more than once. An absent header and one with an
    // empty value both give an empty string.
    if (SameText(n, name)) return v;
  }
  return std::string();
}

// The length is passed in because the bytes that follow may be a file's rather than Content().
std::string ResponseHeaderBlock(const TWebResponse& response, std::size_t contentLength) {
  std::string block = "Content-Type: " + response.ContentType +
                      "\r\nContent-Length: " + std::to_string(contentLength) + "\r\n";
  for (const auto& [name, value] : response.Headers) block += name + ": " + value + "\r\n";
  if (response.HeaderValue("X-Content-Type-Options").empty()) {
    block += "X-Content-Type-Options: nosniff\r\n";
  }
  if (response.HeaderValue("Content-Security-Policy").empty()) {
    block += std::string("Content-Security-Policy: ") + kAnswerPolicy + "\r\n";
  }
  return block + "\r\n";
}

std::string StatusLine(int code) {
  // An unlisted code keeps this text, so 418 gives "418 Unknown".
  const char* text = "Unknown";
  switch (code) {
    case 200: text = "OK"; break;
    case 302: text = "Found"; break;
    case 400: text = "Bad Request"; break;
    case 403: text = "Forbidden"; break;
    case 404: text = "Not Found"; break;
    case 405: text = "Method Not Allowed"; break;
    case 413: text = "Content Too Large"; break;
    case 429: text = "Too Many Requests"; break;
    case 500: text = "Internal Server Error"; break;
    case 503: text = "Service Unavailable"; break;
  }
  return std::to_string(code) + " " + text;
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input never sees its own output, so '<' becomes "&lt;" and that ampersand is
  // not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace dorv
