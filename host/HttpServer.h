// THttpServer is the HTTP side of dorvbook-server: a libmicrohttpd daemon with a pool of I/O
// threads that serves the installation's static files and hands every other request below
// the module's URL prefix to the extension module. A module that answers later (pending)
// gets its connection suspended, so I/O threads never wait for module threads. A watchdog
// thread closes connections that take too long to deliver a request. Connections are accepted
// by a TConnectionGate, which keeps the connection limits and looks at first request lines.
// Start and Shutdown are called from one thread; everything else runs on the daemon's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "host/AccessLog.h"
#include "host/ConnectionGate.h"
#include "host/ExtensionModule.h"
#include "host/ExtensionRequest.h"
#include "host/ServerMetrics.h"
#include "host/ServerOptions.h"
#include "host/StaticFiles.h"
#include "platform/os/Mutex.h"

struct MHD_Daemon;
struct MHD_Connection;
struct sockaddr;

namespace dorv::host {

class THttpServer final : public TCompletionSink {
 public:
  // The module and the log must outlive the server; log may be null.
  THttpServer(const TServerOptions& options, TExtensionModule& module, TAccessLog* log);
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;
  ~THttpServer();

  // Counts every answer in `metrics` (which must outlive the server); set before Start.
  void SetMetrics(TServerMetrics* metrics) { metrics_ = metrics; }
  bool Start(std::string* error);
  int Port() const { return port_; }
  bool Stopping() const { return stopping_.load(); }
  bool Tls() const { return !options_.tlsCert.empty(); }

  // Stops accepting connections, gives requests in flight up to `grace` to finish (ended
  // early when `interrupted` returns true), answers module requests still pending with 503
  // and stops the daemon. The module is not terminated here.
  void Shutdown(std::chrono::milliseconds grace, const std::function<bool()>& interrupted);

  void RequestCompleted(TExtensionRequest* request) override;

 private:
  struct TConnectionRecord;
  struct THttpRequest;

  friend struct TDaemonCallbacks;  // the C callbacks of the daemon

  int Handle(MHD_Connection* c, THttpRequest* req, const char* url, const char* method,
             const char* version, const char* upload, std::size_t* uploadSize);
  int Route(MHD_Connection* c, THttpRequest* req, const char* url, const char* method);
  int DispatchToModule(MHD_Connection* c, THttpRequest* req, const std::string& path,
                       std::string_view pathInfo);
  int QueueModuleResponse(MHD_Connection* c, THttpRequest* req, bool failed);
  int QueueStatic(MHD_Connection* c, THttpRequest* req, std::string_view method,
                  std::string_view path);
  // The body is the status and its reason unless `body` is given.
  int QueueText(MHD_Connection* c, THttpRequest* req, unsigned status, bool close,
                const THeaderList& headers = {}, const char* body = nullptr);
  int Queue(MHD_Connection* c, THttpRequest* req, unsigned status, void* response, bool close);
  void SetReceiving(MHD_Connection* c, bool receiving);
  bool Refused(MHD_Connection* c) const;  // over the per-address limit (TLS only)
  std::string ClientAddressOf(MHD_Connection* c, const std::string& peer) const;
  // The request's client group (CLIENT_GROUP): the peer's, or the forwarded client's when the
  // peer is a trusted proxy.
  std::string ClientGroupOf(MHD_Connection* c, const sockaddr* peerAddress,
                            const std::string& peer) const;
  static TConnectionRecord* RecordOf(MHD_Connection* c);
  // Answers a request the scanner refused once the library has finished the ones before it.
  void Refuse(TConnectionRecord* rec);
  void Watch();

  TServerOptions options_;
  TExtensionModule& module_;
  TAccessLog* log_;
  TServerMetrics* metrics_ = nullptr;
  TStaticFiles files_;
  std::string tlsKey_, tlsCert_;  // PEM text, kept while the daemon runs
  std::unique_ptr<TConnectionGate> gate_;  // accepts; hands connections to the daemon
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  std::string localAddress_;
  std::string nodeCookie_;  // Set-Cookie value of the instance tag; empty without one

  std::atomic<bool> stopping_{false};      // answers carry Connection: close
  std::atomic<bool> refuseModule_{false};  // module requests get 503
  std::atomic<int> active_{0};             // requests between request line and completion

  os::TMutex mutex_;  // guards the sets below and the watchdog state
  std::unordered_set<TConnectionRecord*> connections_ DORV_GUARDED_BY(mutex_);
  std::unordered_set<TExtensionRequest*> suspended_ DORV_GUARDED_BY(mutex_);
  std::condition_variable wake_;
  bool watchStop_ DORV_GUARDED_BY(mutex_) = false;
  std::thread watchdog_;
};

}  // namespace dorv::host
