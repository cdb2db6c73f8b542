/*
 * Turns a request into the control block a module reads and collects the module's answer through
 * the block's callbacks. PrepareBlock fills the block and takes a reference for the module; once
 * the module's entry function returns, Returned decides whether the answer is ready or the
 * connection must wait. A waiting request is passed to the sink by Complete, on the module's
 * signal, or by Abandon, on the server's, whichever finds it still suspended. Callbacks that
 * change the response take the mutex, while variable lookups read the fixed request data without
 * it.
 */
#include "host/ExtensionRequest.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "host/HttpText.h"

namespace dorv::host {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// "HTTP_USER_AGENT" from "User-Agent".
std::string CgiName(std::string_view header) {
  std::string name = "HTTP_";
  for (char c : header)
    name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Whether `cgiName` ("HTTP_USER_AGENT", any case) names `header`, without building the name.
bool NamesHeader(std::string_view cgiName, std::string_view header) {
  // "HTTP_USER_AGENT" has 15 characters, 5 for the prefix and 10 for "User-Agent". The check also
  // keeps the substr below in range. The prefix itself is not compared here, because the caller
  // has done so.
  if (cgiName.size() != 5 + header.size()) return false;
  for (std::size_t i = 0; i < header.size(); ++i) {
    const char c = header[i] == '-' ? '_' : header[i];
    if (!EqualsIgnoreCase(std::string_view(&c, 1), cgiName.substr(5 + i, 1))) return false;
  }
  return true;
}

// A CR or LF inside a value would end its header line and begin another, so such text is refused.
// Tab is let through because header values may contain it.
bool HasControl(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return true;
  return false;
}

// Headers whose framing the server decides; the module's values would contradict it.
bool ServerManaged(std::string_view name) {
  return EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
         EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Keep-Alive") ||
         EqualsIgnoreCase(name, "Date");
}

// PrepareBlock stores the request's own address as ConnID, so the handle a callback receives
// converts straight back.
TExtensionRequest* FromConn(isapi::HCONN conn) {
  return static_cast<TExtensionRequest*>(conn);
}

}  // namespace

// Walks the block line by line, accepting "\r\n" and bare "\n". "A: 1\r\n\r\nhi" gives one header,
// A with value 1, and "hi" in *rest; without an empty line *rest stays empty. The views in *rest
// point into the caller's block.
THeaderList ParseHeaderBlock(std::string_view block, std::string_view* rest) {
  THeaderList headers;
  std::size_t pos = 0;
  if (rest) *rest = {};
  while (pos < block.size()) {
    std::size_t end = block.find('\n', pos);
    std::string_view line =
        block.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? block.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (rest) *rest = block.substr(pos);
      break;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    // Malformed lines are skipped and do not fail the block: "Bad Name: x" is dropped for the
    // blank inside its name, and the lines after it are still read.
    if (name.empty() || HasControl(name) || HasControl(value) ||
        name.find_first_of(" \t") != std::string_view::npos)
      continue;
    headers.emplace_back(std::string(name), std::string(value));
  }
  return headers;
}

// The block holds raw pointers into this object's strings, so changing one of them afterwards
// could leave the module with a dangling pointer. The caller must report the module's result
// through Returned, which settles the reference taken here.
isapi::ExtensionControlBlock* TExtensionRequest::PrepareBlock(TCompletionSink* sink) {
  sink_ = sink;
  ecb_ = {};
  ecb_.cbSize = sizeof ecb_;
  ecb_.dwVersion = isapi::kExtensionVersion;
  ecb_.ConnID = this;
  ecb_.dwHttpStatusCode = 200;
  ecb_.lpszMethod = method.data();
  ecb_.lpszQueryString = queryString.data();
  ecb_.lpszPathInfo = pathInfo.data();
  ecb_.lpszPathTranslated = pathTranslated.data();
  ecb_.cbTotalBytes = static_cast<isapi::DWORD>(body.size());
  // Available equals total: the module gets the whole body at once, which is why ReadClientCb
  // reports zero bytes.
  ecb_.cbAvailable = static_cast<isapi::DWORD>(body.size());
  ecb_.lpbData = reinterpret_cast<unsigned char*>(body.data());
  ecb_.lpszContentType = contentType.data();
  ecb_.GetServerVariable = &GetServerVariableCb;
  ecb_.WriteClient = &WriteClientCb;
  ecb_.ReadClient = &ReadClientCb;
  ecb_.ServerSupportFunction = &ServerSupportCb;
  os::TLockGuard lock(mutex_);
  inModule_ = true;
  Retain();  // the module's reference, dropped when it is done with the block
  return &ecb_;
}

// Settles who drops the module's reference. On kSuspend it stays with the module until Complete;
// in the other outcomes it is dropped here.
TExtensionRequest::TOutcome TExtensionRequest::Returned(isapi::DWORD status) {
  // Called with mutex_ held.
  inModule_ = false;
  if (status == isapi::HSE_STATUS_PENDING) {
    pending_ = true;
    // The mutex stays held from this test until the caller has marked the request suspended.
    // Otherwise a completion in between would find suspended_ false and never notify the sink.
    if (!completed_) return TOutcome::kSuspend;
    // The module completed on another thread before returning; its reference is ours to drop.
    refs_.fetch_sub(1, std::memory_order_acq_rel);
    return TOutcome::kAnswered;
  }
  // A synchronous answer: the module is done with the block now.
  completed_ = true;
  // A bare decrement is enough, since the server's own reference keeps the count above zero;
  // Release could delete the object while its mutex is held.
  refs_.fetch_sub(1, std::memory_order_acq_rel);
  if (status == isapi::HSE_STATUS_SUCCESS || status == isapi::HSE_STATUS_SUCCESS_AND_KEEP_CONN)
    return TOutcome::kAnswered;
  return TOutcome::kFailed;
}

// The module's reference is left alone, because its thread may still use the block. A later
// Complete drops it, and finds suspended_ already false, so the sink is not called twice.
bool TExtensionRequest::Abandon() {
  os::TLockGuard lock(mutex_);
  if (completed_ || !suspended_) return false;
  abandoned_ = true;
  suspended_ = false;
  sink_->RequestCompleted(this);
  return true;
}

void TExtensionRequest::Complete() {
  bool dropRef = false;
  {
    os::TLockGuard lock(mutex_);
    // A repeated completion stops here, so the module's reference cannot be dropped twice.
    if (completed_) return;
    completed_ = true;
    if (inModule_) return;  // Returned() sees completed_ and answers at once
    dropRef = true;
    if (suspended_ && !abandoned_) {
      suspended_ = false;
      sink_->RequestCompleted(this);
    }
  }
  // Release may delete the request together with its mutex, so it runs only after the guard's
  // scope has ended.
  if (dropRef) Release();
}

// Checks everything about the status before it changes the response, so a refused call leaves the
// module free to try again. "404 Not Found" yields 404, an empty status yields 200, and "20" is
// refused for having fewer than three digits.
bool TExtensionRequest::SendHeaders(std::string_view status, std::string_view headerBlock) {
  if (response_.headersSent) return false;
  status = Trim(status);
  unsigned code = 0;
  std::size_t i = 0;
  while (i < status.size() && i < 3 && std::isdigit(static_cast<unsigned char>(status[i])))
    code = code * 10 + static_cast<unsigned>(status[i++] - '0');
  if (status.empty()) code = 200;
  if (i != 3 && !status.empty()) return false;
  if (code < 100 || code > 599) return false;
  std::string_view rest;
  THeaderList parsed = ParseHeaderBlock(headerBlock, &rest);
  response_.headersSent = true;
  response_.status = code;
  ecb_.dwHttpStatusCode = code;
  for (auto& [name, value] : parsed) {
    // The server writes the Connection header itself, so only the wish to close is kept. The
    // search ignores case and also finds "close" within a list such as "Close, TE".
    if (EqualsIgnoreCase(name, "Connection")) {
      std::string lower;
      for (char c : value) lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower.find("close") != std::string::npos) response_.close = true;
    }
    // Fewer than 18 digits always fit in a long long, so stoll cannot throw for overflow. The
    // length is noted here because ServerManaged keeps the header itself out of the list.
    if (EqualsIgnoreCase(name, "Content-Length") && !value.empty() && value.size() < 18 &&
        value.find_first_not_of("0123456789") == std::string::npos)
      response_.declaredLength = std::stoll(value);
    if (!ServerManaged(name)) response_.headers.emplace_back(std::move(name), std::move(value));
  }
  // Text after the empty line is already body, so it joins what WriteClientCb appends.
  response_.body.append(rest);
  return true;
}

// Names match in any case. Fixed names are tried before the header prefixes, so HTTP_URL returns
// the request target and not a header called "Url".
bool TExtensionRequest::ServerVariable(std::string_view name, std::string* value) const {
  struct TFixed {
    std::string_view name;
    const std::string TExtensionRequest::*field;
  };
  static const TFixed kFixed[] = {
      {"REQUEST_METHOD", &TExtensionRequest::method},
      {"QUERY_STRING", &TExtensionRequest::queryString},
      {"PATH_INFO", &TExtensionRequest::pathInfo},
      {"PATH_TRANSLATED", &TExtensionRequest::pathTranslated},
      {"SCRIPT_NAME", &TExtensionRequest::scriptName},
      {"URL", &TExtensionRequest::url},
      {"HTTP_URL", &TExtensionRequest::rawTarget},
      {"UNENCODED_URL", &TExtensionRequest::rawTarget},
      {"CONTENT_TYPE", &TExtensionRequest::contentType},
      {"SERVER_PROTOCOL", &TExtensionRequest::protocol},
      {"SERVER_SOFTWARE", &TExtensionRequest::serverSoftware},
      {"SERVER_PORT", &TExtensionRequest::localPort},
      {"LOCAL_ADDR", &TExtensionRequest::localAddress},
      {"REMOTE_ADDR", &TExtensionRequest::remoteAddress},
      {"REMOTE_HOST", &TExtensionRequest::remoteAddress},
      {"REMOTE_PORT", &TExtensionRequest::remotePort},
      {"CLIENT_GROUP", &TExtensionRequest::clientGroup},
      {"APPL_PHYSICAL_PATH", &TExtensionRequest::applicationFolder},
  };
  for (const TFixed& f : kFixed) {
    if (EqualsIgnoreCase(name, f.name)) {
      *value = this->*f.field;
      return true;
    }
  }
  if (EqualsIgnoreCase(name, "CONTENT_LENGTH")) {
    *value = std::to_string(body.size());
    return true;
  }
  if (EqualsIgnoreCase(name, "HTTPS")) {
    *value = https ? "on" : "off";
    return true;
  }
  if (EqualsIgnoreCase(name, "SERVER_PORT_SECURE")) {
    *value = https ? "1" : "0";
    return true;
  }
  if (EqualsIgnoreCase(name, "GATEWAY_INTERFACE")) {
    *value = "CGI/1.1";
    return true;
  }
  if (EqualsIgnoreCase(name, "AUTH_TYPE") || EqualsIgnoreCase(name, "REMOTE_USER") ||
      EqualsIgnoreCase(name, "LOGON_USER")) {
    value->clear();  // the server does no authentication
    return true;
  }
  if (EqualsIgnoreCase(name, "SERVER_NAME")) {
    *value = localAddress;
    for (const auto& [h, v] : headers) {
      if (!EqualsIgnoreCase(h, "Host")) continue;
      std::string_view host = v;
      // Cuts the port off: "example.com:8080" gives "example.com" and "[::1]:8080" gives "[::1]".
      // The bracket case is separate because an IPv6 address has colons of its own. With no port,
      // or no closing bracket (npos + 1 is 0), the whole value is used.
      std::size_t end = host.front() == '[' ? host.find(']') + 1 : host.rfind(':');
      *value = std::string(end == std::string_view::npos || end == 0 ? host : host.substr(0, end));
      break;
    }
    return true;
  }
  if (EqualsIgnoreCase(name, "ALL_HTTP") || EqualsIgnoreCase(name, "ALL_RAW")) {
    bool raw = EqualsIgnoreCase(name, "ALL_RAW");
    value->clear();
    // ALL_RAW writes "User-Agent: x" with CRLF, ALL_HTTP writes "HTTP_USER_AGENT:x" with a bare
    // newline.
    for (const auto& [h, v] : headers) {
      *value += raw ? h : CgiName(h);
      *value += raw ? ": " : ":";
      *value += v;
      *value += raw ? "\r\n" : "\n";
    }
    return true;
  }
  // HTTP_NAME (CGI form) or HEADER_Name (as sent); repeated headers are joined.
  bool cgi = name.size() > 5 && EqualsIgnoreCase(name.substr(0, 5), "HTTP_");
  bool plain = name.size() > 7 && EqualsIgnoreCase(name.substr(0, 7), "HEADER_");
  if (!cgi && !plain) return false;
  // Tells a header that was sent empty, which succeeds with an empty value, from one that was not
  // sent.
  bool found = false;
  value->clear();
  for (const auto& [h, v] : headers) {
    bool match = cgi ? NamesHeader(name, h) : EqualsIgnoreCase(h, name.substr(7));
    if (!match) continue;
    // Cookie pairs are separated by semicolons, whereas other repeated headers combine with
    // commas: two Accept lines "a" and "b" give "a, b".
    if (found) *value += EqualsIgnoreCase(h, "Cookie") ? "; " : ", ";
    *value += v;
    found = true;
  }
  return found;
}

// A too small buffer gets the needed size (terminating zero included) in *size and ENOBUFS;
// an unknown variable gets *size 0 and ENOENT.
isapi::BOOL TExtensionRequest::GetServerVariableCb(isapi::HCONN conn, const char* name,
                                                   void* buffer, isapi::DWORD* size) {
  if (conn == nullptr || name == nullptr || size == nullptr) {
    errno = EINVAL;
    return 0;
  }
  std::string value;
  if (!FromConn(conn)->ServerVariable(name, &value)) {
    *size = 0;
    errno = ENOENT;
    return 0;
  }
  // "GET" needs 4 bytes with its terminating zero, and *size reports 4 on success as well.
  isapi::DWORD needed = static_cast<isapi::DWORD>(value.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    errno = ENOBUFS;
    return 0;
  }
  std::memcpy(buffer, value.c_str(), needed);
  *size = needed;
  return 1;
}

isapi::BOOL TExtensionRequest::WriteClientCb(isapi::HCONN conn, const void* buffer,
                                             isapi::DWORD* bytes, isapi::DWORD) {
  if (conn == nullptr || bytes == nullptr || (buffer == nullptr && *bytes > 0)) {
    errno = EINVAL;
    return 0;
  }
  TExtensionRequest* r = FromConn(conn);
  os::TLockGuard lock(r->mutex_);
  // A module that signals completion inside its entry function may keep writing until that
  // function returns. After that, or once the server has abandoned the request, the response may
  // already have been taken.
  if (r->abandoned_ || (r->completed_ && !r->inModule_)) {
    *bytes = 0;
    errno = ECONNRESET;
    return 0;
  }
  r->response_.body.append(static_cast<const char*>(buffer), *bytes);
  return 1;
}

isapi::BOOL TExtensionRequest::ReadClientCb(isapi::HCONN conn, void*, isapi::DWORD* size) {
  // The whole body is in lpbData before the module is called: nothing more to read.
  if (conn == nullptr || size == nullptr) {
    errno = EINVAL;
    return 0;
  }
  *size = 0;
  return 1;
}

isapi::BOOL TExtensionRequest::ServerSupportCb(isapi::HCONN conn, isapi::DWORD request,
                                               void* buffer, isapi::DWORD* size,
                                               isapi::DWORD* dataType) {
  if (conn == nullptr) {
    errno = EINVAL;
    return 0;
  }
  TExtensionRequest* r = FromConn(conn);
  // Handled before the lock below because Complete takes the mutex itself and may delete the
  // request, which must not be touched afterwards.
  if (request == isapi::HSE_REQ_DONE_WITH_SESSION) {
    r->Complete();
    return 1;
  }
  os::TLockGuard lock(r->mutex_);
  if (r->abandoned_ || (r->completed_ && !r->inModule_)) {
    errno = ECONNRESET;
    return 0;
  }
  switch (request) {
    case isapi::HSE_REQ_SEND_RESPONSE_HEADER: {
      const char* status = static_cast<const char*>(buffer);
      // For this request the header text arrives in the dataType argument, hence the cast from a
      // DWORD pointer.
      const char* block = reinterpret_cast<const char*>(dataType);
      if (r->SendHeaders(status ? status : "", block ? block : "")) return 1;
      break;
    }
    case isapi::HSE_REQ_SEND_RESPONSE_HEADER_EX: {
      auto* info = static_cast<isapi::HseSendHeaderExInfo*>(buffer);
      if (info == nullptr) break;
      // A count of zero means the text is zero-terminated and is measured here; the header block
      // follows the same rule.
      std::string_view status =
          info->pszStatus
              ? std::string_view(info->pszStatus,
                                 info->cchStatus ? info->cchStatus : std::strlen(info->pszStatus))
              : std::string_view();
      std::string_view block =
          info->pszHeader
              ? std::string_view(info->pszHeader,
                                 info->cchHeader ? info->cchHeader : std::strlen(info->pszHeader))
              : std::string_view();
      if (r->SendHeaders(status, block)) {
        // Set only after the headers are accepted, and only ever towards closing, so a
        // "Connection: close" in the block still holds when fKeepConn is set.
        if (!info->fKeepConn) r->response_.close = true;
        return 1;
      }
      break;
    }
    case isapi::HSE_REQ_SEND_URL_REDIRECT_RESP: {
      const char* target = static_cast<const char*>(buffer);
      if (target == nullptr || r->response_.headersSent) break;
      // strnlen stops at the first zero, so a size that counts the terminator, or a larger buffer,
      // still gives just the address.
      std::string_view location(target,
                                size && *size ? strnlen(target, *size) : std::strlen(target));
      if (location.empty() || HasControl(location)) break;
      r->response_.headersSent = true;
      r->response_.status = 302;
      r->ecb_.dwHttpStatusCode = 302;
      r->response_.headers.emplace_back("Location", std::string(location));
      // Body text written before the redirect is discarded, since it belonged to a different
      // answer.
      r->response_.body.clear();
      return 1;
    }
    default:
      break;
  }
  // Reached by unknown requests and by each case that left the switch with break.
  errno = EINVAL;
  return 0;
}

}  // namespace dorv::host
