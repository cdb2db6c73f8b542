// TWebRequest and TWebResponse are one HTTP exchange as the framework sees it, independent of the
// server interface that carried it. A request and its response belong to the thread serving them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/web/FieldList.h"

namespace dorv {

class TWebRequest {
 public:
  std::string Method = "GET";
  std::string PathInfo;     // decoded path below the application's URL prefix, starts with '/'
  std::string ScriptName;   // the application's URL prefix, without a trailing '/'
  std::string QueryString;  // raw, without '?'
  std::string ContentType;
  std::string Content;      // raw request body
  std::string RemoteAddr;
  // The client the request counts for when it starts a session (platform/os/ClientAddress.h):
  // what the host says (through a trusted proxy, the forwarded client), else RemoteAddr grouped.
  std::string ClientGroup;
  std::map<std::string, std::string> Headers;  // lower-case names

  // Fields of the query string, decoded on first use (raises EWebDecodeError).
  const TWebFieldList& QueryFields() const;
  // Fields of a form-encoded body, decoded on first use (raises EWebDecodeError). A body of
  // another content type has no fields.
  const TWebFieldList& ContentFields() const;

  // The full path as requested: ScriptName + PathInfo.
  std::string Url() const { return ScriptName + PathInfo; }
  std::string Header(const std::string& lowerName) const;

 private:
  mutable std::optional<TWebFieldList> query_;
  mutable std::optional<TWebFieldList> content_;
};

class TWebResponse {
 public:
  int StatusCode = 200;
  std::string ContentType = "text/html; charset=windows-1252";
  std::vector<std::pair<std::string, std::string>> Headers;  // extra header lines

  // Replaces the body; the content length follows the body.
  void SetContent(std::string body) { content_ = std::move(body); }
  const std::string& Content() const { return content_; }
  std::size_t ContentLength() const { return content_.size(); }

  // Answers with a redirect to `url` (302) and an empty body.
  void SendRedirect(const std::string& url);
  void AddHeader(std::string name, std::string value);
  std::string HeaderValue(const std::string& name) const;

  // A file to stream after the headers instead of Content (static files).
  std::string FilePath;
  std::size_t FileSize = 0;

 private:
  std::string content_;
};

// The content type of an answer that is text, not markup, in the code page pages are written in.
inline constexpr const char* kPlainTextType = "text/plain; charset=windows-1252";
// The policy of every answer that sets no Content-Security-Policy of its own: it runs no script,
// loads nothing and has an origin of its own, whatever its bytes are.
inline constexpr const char* kAnswerPolicy = "default-src 'none'; sandbox";

// The header block of `response` as it is sent, with `contentLength` bytes to follow:
// Content-Type, Content-Length, the response's own headers, X-Content-Type-Options: nosniff (a
// browser never reads an answer as another type) and, unless the response carries its own
// Content-Security-Policy, kAnswerPolicy; the empty line that ends the block included.
std::string ResponseHeaderBlock(const TWebResponse& response, std::size_t contentLength);

// Status line text for a code ("404 Not Found").
std::string StatusLine(int code);
// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string HtmlEscape(const std::string& text);

}  // namespace dorv
