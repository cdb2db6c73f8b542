/*
 * Opens a listening socket, hands it to a libmicrohttpd daemon and answers each request with short
 * text, mostly from two stored callbacks. A non-null daemon_ marks the listener as running: Start
 * sets it last, and Stop, which the destructor also calls, does nothing without it. The daemon
 * holds a plain pointer to the listener, so the object must outlive it.
 */
#include "host/MetricsListener.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace dorv::host {

struct TMetricsCallbacks {
  static MHD_Result Answer(MHD_Connection* c, unsigned status, const std::string& body,
                           const char* type) {
    // The library copies the body, so the caller's string may go away as soon as Answer returns.
    MHD_Response* r =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                        MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Cache-Control", "no-store");
    if (status == 405) MHD_add_response_header(r, "Allow", "GET, HEAD");
    MHD_Result ok = MHD_queue_response(c, status, r);
    // Gives up only this function's reference; a queued response lives on until the library has
    // sent it.
    MHD_destroy_response(r);
    return ok;
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                              const char*, const char*, std::size_t* uploadSize, void** context) {
    auto* self = static_cast<TMetricsListener*>(cls);
    // The context starts null for each request, so any non-null pointer can mark the first call as
    // done. Using self means nothing is allocated and nothing has to be freed when the request
    // ends.
    if (*context == nullptr) {  // the headers: answer once the (ignored) body is in
      *context = self;
      return MHD_YES;
    }
    // A size set to zero tells the library that the bytes were consumed; the answer waits for the
    // call that brings none.
    if (*uploadSize > 0) {
      *uploadSize = 0;
      return MHD_YES;
    }
    constexpr const char* kText = "text/plain; charset=utf-8";
    std::string_view m = method, path = url;
    path = path.substr(0, path.find('?'));
    if (path != "/metrics" && path != "/healthz") return Answer(c, 404, "not found\n", kText);
    // The path is judged first: POST /other gets 404, POST /metrics gets 405.
    if (m != "GET" && m != "HEAD") return Answer(c, 405, "method not allowed\n", kText);
    if (path == "/healthz") {
      bool healthy = false;
      // An exception must not unwind into the C library that made this call; a health check that
      // throws counts as unhealthy.
      try {
        healthy = self->healthy_();
      } catch (...) {
      }
      return healthy ? Answer(c, 200, "ok", kText) : Answer(c, 503, "unavailable", kText);
    }
    std::string text;
    try {
      text = self->metrics_();
    } catch (...) {
      return Answer(c, 500, "metrics failed\n", kText);
    }
    return Answer(c, 200, text, "text/plain; version=0.0.4; charset=utf-8");
  }
};

TMetricsListener::TMetricsListener(TTextFunction metrics, THealthFunction healthy)
    : metrics_(std::move(metrics)), healthy_(std::move(healthy)) {}

TMetricsListener::~TMetricsListener() { Stop(); }

bool TMetricsListener::Start(const std::string& bind, int port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The numeric flags rule out name lookups, so Start cannot hang on a resolver.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(bind.c_str(), service.c_str(), &hints, &found); rc != 0) {
    *error = "--metrics-bind " + bind + " is not a numeric address: " + gai_strerror(rc);
    return false;
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 64) != 0) {
    // Saved first, because freeaddrinfo and close may overwrite errno.
    int reason = errno;
    freeaddrinfo(found);
    if (fd >= 0) close(fd);
    *error = "cannot listen for metrics on " + bind + " port " + service + ": " +
             std::strerror(reason);
    return false;
  }
  freeaddrinfo(found);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // With port 0 the system picks the port, so the real number is read back from the bound socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&local), length, host, sizeof host, serv,
                  sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0)
    port_ = std::atoi(serv);
  // A monitor asks now and then: a few connections, short time-outs, small requests.
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
      &TMetricsCallbacks::OnRequest, this, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_CONNECTION_LIMIT, 16u, MHD_OPTION_CONNECTION_TIMEOUT, 10u,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(16 * 1024), MHD_OPTION_END);
  if (daemon_ == nullptr) {
    close(fd);
    *error = "cannot start the metrics listener";
    return false;
  }
  return true;
}

void TMetricsListener::Stop() {
  if (daemon_ == nullptr) return;
  // Returns after the daemon's thread has ended, so no callback runs past this point.
  MHD_stop_daemon(daemon_);  // closes the listening socket it was given
  daemon_ = nullptr;
}

}  // namespace dorv::host
