// TExtensionRequest is one HTTP request handed to the extension module: the request data,
// the extension control block that points into it, and the response the module builds through
// the block's callbacks. It is reference counted: the server holds one reference for the HTTP
// request and a pending module holds another until it reports completion, so a block stays
// valid for a module thread even after the client has gone. Its own mutex guards the
// response and the completion state; the request data is fixed before the module sees it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/isapi/Isapi.h"
#include "platform/os/Mutex.h"

namespace dorv::host {

class TExtensionRequest;

// Told, under the request's mutex, when a suspended request is ready to answer: on the module's
// thread when it completes, or on the stopping thread when the server abandons it.
class TCompletionSink {
 public:
  virtual void RequestCompleted(TExtensionRequest* request) = 0;

 protected:
  ~TCompletionSink() = default;
};

using THeaderList = std::vector<std::pair<std::string, std::string>>;

// What the module answered.
struct TModuleResponse {
  unsigned status = 200;
  bool headersSent = false;
  bool close = false;   // the module asked to close the connection
  THeaderList headers;  // as sent, minus the ones the server manages itself
  long long declaredLength = -1;  // the module's Content-Length, for answers to HEAD
  std::string body;
};

class TExtensionRequest {
 public:
  // Request data, filled by the server before Dispatch.
  std::string method;
  std::string rawTarget;   // as received, query included
  std::string url;         // decoded, normalised path
  std::string scriptName;  // the module's URL prefix
  std::string pathInfo;    // url below scriptName
  std::string pathTranslated;
  std::string queryString;  // raw, without '?'
  std::string protocol;     // "HTTP/1.1"
  std::string contentType;
  THeaderList headers;  // in arrival order, names as sent
  std::string body;
  std::string remoteAddress, remotePort;
  std::string clientGroup;  // CLIENT_GROUP: the client's IPv4 address or IPv6 /64
  std::string localAddress, localPort;
  std::string serverSoftware;
  std::string applicationFolder;  // installation folder with a trailing '/'
  bool https = false;
  void* connection = nullptr;  // the server's handle of the HTTP connection

  TExtensionRequest() = default;
  TExtensionRequest(const TExtensionRequest&) = delete;
  TExtensionRequest& operator=(const TExtensionRequest&) = delete;

  void Retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Points the control block at the request data; call once, after the data is complete.
  isapi::ExtensionControlBlock* PrepareBlock(TCompletionSink* sink);

  // Outcome of the module's HttpExtensionProc, seen from the server.
  enum class TOutcome { kAnswered, kSuspend, kFailed };
  // Records the result of HttpExtensionProc. kSuspend means the module has not completed yet
  // and the caller must suspend the connection while still holding Lock(): the completion
  // sink is called (under the same mutex) when the module completes.
  TOutcome Returned(isapi::DWORD status) DORV_REQUIRES(mutex_);

  // The server takes over a suspended request the module has not completed (shutdown): it is
  // marked abandoned and handed to the completion sink. False when the module completed it
  // meanwhile or it is not suspended.
  bool Abandon();

  os::TMutex& Mutex() DORV_RETURN_CAPABILITY(mutex_) { return mutex_; }
  bool Suspended() const DORV_REQUIRES(mutex_) { return suspended_; }
  void SetSuspended(bool s) DORV_REQUIRES(mutex_) { suspended_ = s; }
  bool Abandoned() const DORV_REQUIRES(mutex_) { return abandoned_; }
  // Moves the response out; valid once the request is answered.
  TModuleResponse TakeResponse() DORV_REQUIRES(mutex_) { return std::move(response_); }
  // The status the module set in the block (dwHttpStatusCode).
  unsigned BlockStatus() const { return ecb_.dwHttpStatusCode; }

  // The value of a server variable, or false when it is unknown.
  bool ServerVariable(std::string_view name, std::string* value) const;

 private:
  ~TExtensionRequest() = default;

  static isapi::BOOL GetServerVariableCb(isapi::HCONN, const char*, void*, isapi::DWORD*);
  static isapi::BOOL WriteClientCb(isapi::HCONN, const void*, isapi::DWORD*, isapi::DWORD);
  static isapi::BOOL ReadClientCb(isapi::HCONN, void*, isapi::DWORD*);
  static isapi::BOOL ServerSupportCb(isapi::HCONN, isapi::DWORD, void*, isapi::DWORD*,
                                     isapi::DWORD*);

  bool SendHeaders(std::string_view status, std::string_view headerBlock) DORV_REQUIRES(mutex_);
  void Complete();

  std::atomic<int> refs_{1};
  isapi::ExtensionControlBlock ecb_{};
  TCompletionSink* sink_ = nullptr;

  os::TMutex mutex_;  // guards everything below
  TModuleResponse response_ DORV_GUARDED_BY(mutex_);
  bool inModule_ DORV_GUARDED_BY(mutex_) = false;   // HttpExtensionProc has not returned yet
  bool pending_ DORV_GUARDED_BY(mutex_) = false;    // it returned HSE_STATUS_PENDING
  bool completed_ DORV_GUARDED_BY(mutex_) = false;  // HSE_REQ_DONE_WITH_SESSION arrived
  bool suspended_ DORV_GUARDED_BY(mutex_) = false;  // the server suspended the connection for it
  bool abandoned_ DORV_GUARDED_BY(mutex_) = false;  // the server answered it without the module
};

// Parses "Name: value\r\n" lines up to an empty line; whatever follows the empty line is
// returned in *rest. Lines without a colon are skipped.
THeaderList ParseHeaderBlock(std::string_view block, std::string_view* rest);

}  // namespace dorv::host
