#include "host/HttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/ForwardedFor.h"
#include "host/HttpText.h"
#include "host/InstallationSettings.h"
#include "host/ReceiveHook.h"
#include "host/RequestFraming.h"
#include "host/RequestScanner.h"
#include "platform/os/ClientAddress.h"

namespace dorv::host {
namespace {

// A response that takes the body over instead of copying it; the daemon frees it with the
// response.
MHD_Response* ResponseOwning(std::string body) {
  auto* held = new std::string(std::move(body));
  MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
      held->size(), held->data(), [](void* cls) { delete static_cast<std::string*>(cls); }, held);
  if (r == nullptr) delete held;
  return r;
}

using TClock = std::chrono::steady_clock;
constexpr const char* kServerSoftware = "dorvbook-server/1.0";

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return static_cast<bool>(in) || in.eof();
}

// Numeric flags keep getnameinfo from asking a name server, which would block a daemon thread. An
// address that cannot be written becomes "-", the log's mark for a missing field, and *port is
// then left as it was.
std::string NumericAddress(const sockaddr* sa, std::string* port) {
  if (sa == nullptr) return "-";
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0)
    return "-";
  if (port) *port = serv;
  return host;
}

// Feeds the text bodies QueueText builds; the phrase in the status line itself comes from the
// daemon.
const char* ReasonPhrase(unsigned status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// A request target is one word of visible characters; the library takes "/a b" from
// "GET /a b HTTP/1.1" as the target, which no sender means.
bool PlainTarget(std::string_view target) {
  if (target.empty()) return false;
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and fall
  // under the 0x20 test, refusing targets with raw UTF-8.
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// Every X-Forwarded-For header of the request, joined in arrival order.
std::string ForwardedFor(MHD_Connection* c) {
  std::string joined;
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        if (key != nullptr && value != nullptr && EqualsIgnoreCase(key, "X-Forwarded-For")) {
          auto* out = static_cast<std::string*>(cls);
          // Headers "a, b" and "c" become "a, b,c", so the hop added last stays right-most, where
          // ClientAddress starts its walk.
          if (!out->empty()) *out += ',';
          *out += value;
        }
        return MHD_YES;
      },
      &joined);
  return joined;
}

// Whether the library keeps the connection after the answer, as the request asks: HTTP/1.1
// unless it says close, HTTP/1.0 only when it says keep-alive.
bool KeepsAlive(MHD_Connection* c, const std::string& protocol) {
  const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Connection");
  std::string lower = value != nullptr ? value : "";
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (protocol == "HTTP/1.1") return lower.find("close") == std::string::npos;
  return lower.find("keep-alive") != std::string::npos;
}

}  // namespace

// Per-connection state. For the watchdog (under the server's mutex): when the connection began
// waiting for its current request and whether that request is still being received. For the
// raw stream of a plain connection (on the connection's daemon thread): the scanner every byte
// the library reads passes through, and how far the library has got with the requests.
struct THttpServer::TConnectionRecord final : TReceiveFilter {
  THttpServer* server = nullptr;
  TConnectionGate::TAdmission admission;
  int fd = -1;
  std::string peer;  // numeric, for the log
  // Start of the wait the watchdog measures, reset by SetReceiving. It is read and changed under
  // mutex_, as are the two flags below.
  TClock::time_point since;
  bool receiving = true;
  // Set once the watchdog has shut the socket down, so that later rounds leave it alone until the
  // daemon reports the close.
  bool killed = false;

  TRequestScanner scanner;
  std::uint64_t completed = 0;   // requests the library has finished with
  std::uint64_t handled = 0;     // requests whose headers the handler has seen
  std::uint64_t queued = 0;      // answers queued with the library
  bool refusalDone = false;      // the refused request is answered, or needs no answer
  bool refusalAnswered = false;  // by the server itself, which has shut the socket down

  ssize_t Receive(int descriptor, void* buffer, std::size_t length, int flags) override {
    if ((flags & MSG_PEEK) != 0) return SystemReceive(descriptor, buffer, length, flags);
    if (scanner.Refusal() != 0) {
      bool more = false;
      const ssize_t n = Discard(descriptor, &more);
      // A client that goes on sending after its answer is not read without end: the library
      // closes on the end of the stream it is told of.
      return refusalAnswered && more ? 0 : n;
    }
    const ssize_t n = SystemReceive(descriptor, buffer, length, flags);
    if (n <= 0) return n;
    const std::size_t passed = scanner.Scan(
        std::string_view(static_cast<const char*>(buffer), static_cast<std::size_t>(n)));
    if (passed == static_cast<std::size_t>(n)) return n;
    server->Refuse(this);
    if (passed > 0) return static_cast<ssize_t>(passed);
    bool more = false;
    return Discard(descriptor, &more);
  }

  // Past a refused request the library gets nothing more: what has arrived is read and dropped,
  // up to 64K at a time (*more tells that more was there). Returns 0 at the end of the stream,
  // else -1 with errno EAGAIN (or the error).
  static ssize_t Discard(int descriptor, bool* more) {
    char scratch[4096];
    for (int k = 0; k < 16; ++k) {
      const ssize_t n = SystemReceive(descriptor, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      return n;
    }
    *more = true;
    errno = EAGAIN;
    return -1;
  }
};

// Per-request state, from the request line to the end of the response.
struct THttpServer::THttpRequest {
  TClock::time_point started = TClock::now();
  std::string rawTarget;
  std::string method, protocol, referer, userAgent, remote;
  bool headersSeen = false;
  bool closeAfter = false;  // the framing leaves the rest of the stream unreadable
  bool keepAlive = true;    // the client keeps the connection after the answer
  bool closing = false;     // the answer closes the connection
  bool tooLarge = false;
  std::uint64_t discarded = 0;
  std::string body;
  TExtensionRequest* ext = nullptr;  // one reference held while set
  bool awaitingModule = false;       // the connection is suspended for the module
  unsigned status = 0;
  std::uint64_t bytes = 0;
  TRequestKind kind = TRequestKind::kOther;  // for the metrics
};

struct TDaemonCallbacks {
  static void* OnUri(void* cls, const char* uri, MHD_Connection*) {
    auto* server = static_cast<THttpServer*>(cls);
    // Paired with the decrement in OnCompleted; Shutdown waits for this count to reach zero.
    server->active_.fetch_add(1);
    auto* req = new THttpServer::THttpRequest;
    req->rawTarget = uri ? uri : "";
    return req;
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                              const char* version, const char* upload, std::size_t* uploadSize,
                              void** context) {
    auto* server = static_cast<THttpServer*>(cls);
    auto* req = static_cast<THttpServer::THttpRequest*>(*context);
    if (req == nullptr) {  // the request line callback always runs first; be safe anyway
      req = static_cast<THttpServer::THttpRequest*>(OnUri(cls, url, c));
      *context = req;
    }
    int r = MHD_NO;
    try {
      r = server->Handle(c, req, url, method, version, upload, uploadSize);
    } catch (...) {
      r = MHD_NO;  // out of memory or similar: drop the connection
    }
    // A refusal in this request's body waits for the handler to have seen its headers.
    if (auto* rec = THttpServer::RecordOf(c); rec != nullptr && rec->scanner.Refusal() != 0)
      server->Refuse(rec);
    return r == MHD_YES ? MHD_YES : MHD_NO;
  }

  static void OnCompleted(void* cls, MHD_Connection* c, void** context,
                          MHD_RequestTerminationCode code) {
    auto* server = static_cast<THttpServer*>(cls);
    auto* req = static_cast<THttpServer::THttpRequest*>(*context);
    *context = nullptr;
    if (req != nullptr) {
      if (auto* rec = THttpServer::RecordOf(c)) {
        ++rec->completed;
        const bool closes =
            req->closing || !req->keepAlive || code != MHD_REQUEST_TERMINATED_COMPLETED_OK;
        if (rec->scanner.Refusal() != 0) {
          if (closes)
            rec->refusalDone = true;  // the library closes without reading on
          else
            server->Refuse(rec);
        }
      }
      if (server->log_ != nullptr && req->status != 0)
        server->log_->Write(req->remote, req->method, req->rawTarget, req->protocol, req->status,
                            req->bytes, req->referer, req->userAgent);
      if (req->ext != nullptr) {
        // A resumed request whose client has gone ends here without another handler call.
        if (req->awaitingModule) {
          os::TLockGuard lock(server->mutex_);
          server->suspended_.erase(req->ext);
        }
        req->ext->Release();
      }
      delete req;
      server->active_.fetch_sub(1);
    }
    server->SetReceiving(c, true);
  }

  static void OnConnection(void* cls, MHD_Connection* c, void** socketContext,
                           MHD_ConnectionNotificationCode event) {
    auto* server = static_cast<THttpServer*>(cls);
    if (event == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* rec = new THttpServer::TConnectionRecord;
      rec->server = server;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      rec->fd = info ? info->connect_fd : -1;
      rec->admission = server->gate_->Claim(rec->fd);
      rec->since = rec->admission.accepted;
      const MHD_ConnectionInfo* peer =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      rec->peer = NumericAddress(peer ? peer->client_addr : nullptr, nullptr);
      *socketContext = rec;
      if (server->metrics_ != nullptr) server->metrics_->ConnectionOpened();
      // Every byte the library reads from a plain connection passes the scanner first; a
      // connection that cannot be watched is not served.
      if (!server->Tls() && !AddReceiveFilter(rec->fd, rec) && rec->fd >= 0)
        ::shutdown(rec->fd, SHUT_RDWR);
      os::TLockGuard lock(server->mutex_);
      server->connections_.insert(rec);
    } else if (event == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* rec = static_cast<THttpServer::TConnectionRecord*>(*socketContext);
      *socketContext = nullptr;
      if (rec == nullptr) return;
      RemoveReceiveFilter(rec->fd, rec);
      {
        os::TLockGuard lock(server->mutex_);
        server->connections_.erase(rec);
      }
      server->gate_->Release(rec->admission);
      if (server->metrics_ != nullptr) server->metrics_->ConnectionClosed();
      delete rec;
    }
  }
};

THttpServer::THttpServer(const TServerOptions& options, TExtensionModule& module, TAccessLog* log)
    : options_(options),
      module_(module),
      log_(log),
      files_(module.Folder() + "/files",
             BookTextCharset(module.Folder() + "/DorvBook.ini")) {
  // A balancer routes a reader's later requests by this cookie to the server holding the
  // session; the page's scripts never need it.
  if (!options_.instance.empty())
    nodeCookie_ = "DorvNode=" + options_.instance + "; Path=" + options_.prefix +
                  "; HttpOnly; SameSite=Lax";
}

THttpServer::~THttpServer() {
  // Zero grace and an interrupted() that is true at once: running requests are not waited for, but
  // suspended ones are still answered and the threads joined.
  if (daemon_ != nullptr) Shutdown(std::chrono::milliseconds(0), [] { return true; });
}

namespace {

// Why the server could not listen, from the errno of its bind or listen.
std::string ListenFailure(const TServerOptions& options, const std::string& port, int reason) {
  if (reason == EADDRINUSE)
    return "port " + port + " is already in use on " + options.bind +
           " (another server listens there); choose another with --port";
  return "cannot listen on " + options.bind + " port " + port + ": " + std::strerror(reason);
}

}  // namespace

bool THttpServer::Start(std::string* error) {
  if (!Tls() && !StartReceiveFilters()) {
    *error = "cannot find the C library's recv";
    return false;
  }
  if (Tls()) {
    if (!ReadFile(options_.tlsCert, &tlsCert_) || !ReadFile(options_.tlsKey, &tlsKey_)) {
      *error = "cannot read the TLS certificate or key file";
      return false;
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(options_.port);
  if (int rc = getaddrinfo(options_.bind.c_str(), port.c_str(), &hints, &found); rc != 0) {
    *error = "--bind " + options_.bind + " is not a numeric address: " + gai_strerror(rc);
    return false;
  }
  sockaddr_storage address{};
  std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  const socklen_t addressLength = found->ai_addrlen;
  freeaddrinfo(found);

  TConnectionGate::TSettings gate;
  gate.maxConnections = options_.maxConnections;
  gate.perAddressLimit = options_.perAddressLimit;
  gate.inspectRequestLine = !Tls();
  gate.firstLineTimeout = std::chrono::seconds(options_.requestTimeout);
  gate.trusted = &options_.trustedProxies;
  gate.serverSoftware = kServerSoftware;
  if (log_ != nullptr || metrics_ != nullptr) {
    // No request was read: the log's request line is "- - -", as for any unreadable one.
    gate.answered = [log = log_, metrics = metrics_](const sockaddr* peer, unsigned status,
                                                     std::size_t bytes) {
      if (log != nullptr)
        log->Write(NumericAddress(peer, nullptr), "-", "-", "-", status, bytes, "", "");
      if (metrics != nullptr) metrics->CountRequest(TRequestKind::kOther, status);
    };
  }
  gate_ = std::make_unique<TConnectionGate>(gate);
  if (int reason = gate_->Listen(address, addressLength, &port_); reason != 0) {
    *error = ListenFailure(options_, port, reason);
    gate_.reset();
    return false;
  }

  // The gate accepts and keeps the limits; the daemon only serves what it is handed.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                   MHD_USE_ERROR_LOG | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
  if (Tls()) flags |= MHD_USE_TLS;

  std::vector<MHD_OptionItem> opts;
  auto add = [&](MHD_OPTION option, intptr_t value, void* ptr = nullptr) {
    opts.push_back(MHD_OptionItem{option, value, ptr});
  };
  if (options_.threads > 1) add(MHD_OPTION_THREAD_POOL_SIZE, options_.threads);
  // Above the gate's limit: the daemon shares it out among its threads and counts a closed
  // connection out a little after the gate does.
  add(MHD_OPTION_CONNECTION_LIMIT, options_.maxConnections + 16 * options_.threads + 64);
  add(MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options_.maxHeaderBytes));
  add(MHD_OPTION_CONNECTION_TIMEOUT, options_.idleTimeout);
  add(MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&TDaemonCallbacks::OnUri), this);
  add(MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&TDaemonCallbacks::OnCompleted),
      this);
  add(MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&TDaemonCallbacks::OnConnection),
      this);
  if (Tls()) {
    add(MHD_OPTION_HTTPS_MEM_CERT, 0, tlsCert_.data());
    add(MHD_OPTION_HTTPS_MEM_KEY, 0, tlsKey_.data());
  }
  add(MHD_OPTION_END, 0);

  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &TDaemonCallbacks::OnRequest, this,
                             MHD_OPTION_ARRAY, opts.data(), MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = Tls() ? "cannot start the server (a bad TLS certificate or key?)"
                   : "cannot start the server";
    gate_.reset();
    return false;
  }
  localAddress_ = options_.bind;
  gate_->Start([this](int fd, const sockaddr* peer, socklen_t length) {
    return MHD_add_connection(daemon_, fd, peer, length) == MHD_YES;
  });
  watchdog_ = std::thread([this] { Watch(); });
  return true;
}

void THttpServer::Watch() {
  const auto limit = std::chrono::seconds(options_.requestTimeout);
  os::TUniqueLock lock(mutex_);
  while (!watchStop_) {
    lock.WaitFor(wake_, std::chrono::milliseconds(250));
    const auto now = TClock::now();
    for (TConnectionRecord* rec : connections_) {
      if (rec->receiving && !rec->killed && rec->fd >= 0 && now - rec->since > limit) {
        // The daemon sees the end of the stream and closes the connection itself; the
        // descriptor stays open until then, so it cannot be reused under us.
        ::shutdown(rec->fd, SHUT_RDWR);
        rec->killed = true;
      }
    }
  }
}

// False when the connection has no record. The admission read here was stored by OnConnection when
// the connection started.
bool THttpServer::Refused(MHD_Connection* c) const {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info == nullptr || info->socket_context == nullptr) return false;
  return static_cast<TConnectionRecord*>(info->socket_context)->admission.refused;
}

void THttpServer::SetReceiving(MHD_Connection* c, bool receiving) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info == nullptr || info->socket_context == nullptr) return;
  auto* rec = static_cast<TConnectionRecord*>(info->socket_context);
  os::TLockGuard lock(mutex_);
  rec->receiving = receiving;
  rec->since = TClock::now();
}

int THttpServer::Handle(MHD_Connection* c, THttpRequest* req, const char* url, const char* method,
                        const char* version, const char* upload, std::size_t* uploadSize) {
  if (req->awaitingModule) {
    // Resumed: the module completed, or shutdown took the request over.
    req->awaitingModule = false;
    {
      os::TLockGuard lock(mutex_);
      suspended_.erase(req->ext);
    }
    bool abandoned;
    {
      os::TLockGuard lock(req->ext->Mutex());
      abandoned = req->ext->Abandoned();
    }
    if (abandoned) return QueueText(c, req, 503, true);
    return QueueModuleResponse(c, req, false);
  }
  if (!req->headersSeen) {
    req->headersSeen = true;
    if (auto* rec = RecordOf(c)) ++rec->handled;
    const bool refused = Refused(c);
    req->method = method;
    req->protocol = version;
    if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Referer"))
      req->referer = v;
    if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "User-Agent"))
      req->userAgent = v;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    req->remote = NumericAddress(info ? info->client_addr : nullptr, nullptr);
    if (!options_.trustedProxies.Empty()) req->remote = ClientAddressOf(c, req->remote);
    req->keepAlive = KeepsAlive(c, req->protocol);
    // Answered before the body is read: the answer closes the connection.
    if (refused) return QueueText(c, req, 503, true, {}, TConnectionGate::kRefusedBody);
    if (!PlainTarget(req->rawTarget)) return QueueText(c, req, 400, true);
    TRequestFraming framing;
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
          static_cast<TRequestFraming*>(cls)->Add(key ? key : "", value ? value : "");
          return MHD_YES;
        },
        &framing);
    const TRequestFraming::TVerdict verdict = framing.Judge(req->protocol);
    if (verdict.status != 0) return QueueText(c, req, verdict.status, true);
    req->closeAfter = verdict.closeAfter;
    if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length")) {
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(v, &end, 10);
      if (errno != 0 || n > options_.maxBodyBytes) {
        // Answering now closes the connection, which is what an oversized upload deserves.
        SetReceiving(c, false);
        return QueueText(c, req, 413, true);
      }
    }
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    if (TClock::now() - req->started > std::chrono::seconds(options_.requestTimeout)) return MHD_NO;
    if (req->tooLarge || req->body.size() + *uploadSize > options_.maxBodyBytes) {
      // A chunked body over the limit: read on to answer 413 at its end, but not without end.
      const std::uint64_t drainLimit = std::max<std::uint64_t>(4 * options_.maxBodyBytes, 1 << 20);
      req->tooLarge = true;
      req->body.clear();
      req->body.shrink_to_fit();
      req->discarded += *uploadSize;
      if (req->discarded > drainLimit) return MHD_NO;
    } else {
      req->body.append(upload, *uploadSize);
    }
    *uploadSize = 0;
    return MHD_YES;
  }
  SetReceiving(c, false);
  if (req->tooLarge) return QueueText(c, req, 413, true);
  return Route(c, req, url, method);
}

std::string THttpServer::ClientAddressOf(MHD_Connection* c, const std::string& peer) const {
  return ClientAddress(options_.trustedProxies, peer, ForwardedFor(c));
}

std::string THttpServer::ClientGroupOf(MHD_Connection* c, const sockaddr* peerAddress,
                                       const std::string& peer) const {
  if (!options_.trustedProxies.Empty() && options_.trustedProxies.Contains(peer)) {
    bool malformed = false;
    const std::string client =
        ClientAddress(options_.trustedProxies, peer, ForwardedFor(c), &malformed);
    if (!malformed) {
      if (std::string group = os::ClientGroup(client); !group.empty()) return group;
    }
  }
  os::TAddressBytes bytes;
  if (AddressBytes(peerAddress, &bytes)) return os::FormatAddressGroup(bytes);
  return peer;
}

THttpServer::TConnectionRecord* THttpServer::RecordOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<TConnectionRecord*>(info->socket_context) : nullptr;
}

void THttpServer::Refuse(TConnectionRecord* rec) {
  if (rec->refusalDone || rec->scanner.Refusal() == 0 || Tls()) return;
  const std::uint64_t before = rec->scanner.RequestsEnded();
  if (rec->queued > before) {
    // The refused request's headers reached the handler, which answered at once; the library
    // closes the connection after that answer.
    rec->refusalDone = true;
    return;
  }
  if (rec->completed < before) return;  // earlier answers first; the last one's end calls again
  // The handler may still answer the refused request from its headers; it is called first.
  if (rec->scanner.RefusedInBody() && rec->handled <= before) return;
  rec->refusalDone = true;
  // The library is reading the connection and has no answer of its own to send: the answer
  // goes out here, and the end of the stream makes the library close the connection.
  const unsigned status = rec->scanner.Refusal();
  const char* reason = status == 501 ? "Not Implemented" : "Bad Request";
  const std::string body = std::to_string(status) + " " + reason + "\n";
  const std::string answer =
      ClosingAnswer(status, reason, body, kServerSoftware, std::time(nullptr));
  if (metrics_ != nullptr) metrics_->CountRequest(TRequestKind::kOther, status);
  [[maybe_unused]] ssize_t sent =
      send(rec->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  bool more = false;
  TConnectionRecord::Discard(rec->fd, &more);  // unread bytes would turn the close into a reset
  ::shutdown(rec->fd, SHUT_RDWR);
  rec->refusalAnswered = true;
  if (log_ != nullptr) log_->Write(rec->peer, "-", "-", "-", status, body.size(), "", "");
}

int THttpServer::Route(MHD_Connection* c, THttpRequest* req, const char* url, const char* method) {
  // A NUL in the path would cut it short wherever it is used as a C string.
  std::string_view raw = req->rawTarget;
  if (raw.substr(0, raw.find('?')).find("%00") != std::string_view::npos)
    return QueueText(c, req, 400, false);
  if (url == nullptr || url[0] != '/') return QueueText(c, req, 400, false);
  std::string path;
  if (!NormaliseUrlPath(url, path)) return QueueText(c, req, 403, false);  // climbs above '/'

  std::string_view m = method;
  if (path == "/" && (m == "GET" || m == "HEAD")) {
    return QueueText(c, req, 302, false, {{"Location", options_.prefix + "/"}});
  }
  std::string_view rest;
  if (!MatchPrefix(path, options_.prefix, &rest)) return QueueText(c, req, 404, false);
  std::string_view filesPath;
  if (MatchPrefix(rest, "/files", &filesPath)) {
    req->kind = TRequestKind::kFile;
    return QueueStatic(c, req, m, filesPath);
  }
  return DispatchToModule(c, req, path, rest);
}

int THttpServer::DispatchToModule(MHD_Connection* c, THttpRequest* req, const std::string& path,
                                  std::string_view pathInfo) {
  if (refuseModule_.load()) return QueueText(c, req, 503, true);
  auto* ext = new TExtensionRequest;
  req->ext = ext;
  ext->connection = c;
  ext->method = req->method;
  ext->rawTarget = req->rawTarget;
  ext->url = path;
  ext->scriptName = path.substr(0, path.size() - pathInfo.size());
  ext->pathInfo = std::string(pathInfo);
  ext->pathTranslated = module_.Folder() + ext->pathInfo;
  std::size_t q = req->rawTarget.find('?');
  if (q != std::string::npos) ext->queryString = req->rawTarget.substr(q + 1);
  ext->protocol = req->protocol;
  if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Type"))
    ext->contentType = v;
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        static_cast<THeaderList*>(cls)->emplace_back(key, value ? value : "");
        return MHD_YES;
      },
      &ext->headers);
  req->kind = IsSearchRequest(ext->queryString, ext->contentType, req->body)
                  ? TRequestKind::kSearch
                  : TRequestKind::kPage;
  ext->body = std::move(req->body);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  ext->remoteAddress = NumericAddress(info ? info->client_addr : nullptr, &ext->remotePort);
  ext->clientGroup = ClientGroupOf(c, info ? info->client_addr : nullptr, ext->remoteAddress);
  ext->localAddress = localAddress_;
  ext->localPort = std::to_string(port_);
  ext->serverSoftware = kServerSoftware;
  ext->applicationFolder = module_.Folder() + "/";
  ext->https = Tls();

  isapi::ExtensionControlBlock* ecb = ext->PrepareBlock(this);
  isapi::DWORD status = isapi::HSE_STATUS_ERROR;
  try {
    status = module_.HttpExtensionProc(ecb);
  } catch (...) {
    status = isapi::HSE_STATUS_ERROR;
  }
  os::TUniqueLock lock(ext->Mutex());
  TExtensionRequest::TOutcome outcome = ext->Returned(status);
  if (outcome == TExtensionRequest::TOutcome::kSuspend) {
    {
      os::TLockGuard serverLock(mutex_);
      suspended_.insert(ext);
    }
    req->awaitingModule = true;
    ext->SetSuspended(true);
    MHD_suspend_connection(c);
    return MHD_YES;
  }
  lock.unlock();
  return QueueModuleResponse(c, req, outcome == TExtensionRequest::TOutcome::kFailed);
}

// Makes the daemon call Handle again, where awaitingModule leads to the answer. It must not lock
// the request's mutex, which the caller already holds.
void THttpServer::RequestCompleted(TExtensionRequest* request) {
  // Runs with the request's mutex held, on the module's thread or the stopping one.
  MHD_resume_connection(static_cast<MHD_Connection*>(request->connection));
}

int THttpServer::QueueModuleResponse(MHD_Connection* c, THttpRequest* req, bool failed) {
  TModuleResponse out;
  unsigned blockStatus;
  {
    os::TLockGuard lock(req->ext->Mutex());
    out = req->ext->TakeResponse();
    blockStatus = req->ext->BlockStatus();
  }
  if (failed && !out.headersSent && out.body.empty()) return QueueText(c, req, 500, true);
  unsigned status = out.status;
  if (!out.headersSent) {
    status = blockStatus >= 100 && blockStatus <= 599 ? blockStatus : 200;
    out.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  }
  const std::size_t bodyBytes = out.body.size();
  MHD_Response* r = nullptr;
  if (req->method == "HEAD" && out.body.empty() && out.declaredLength > 0) {
    // The module told the length of the body it leaves out; the daemon never reads a HEAD
    // answer's body, so the reader only has to exist.
    r = MHD_create_response_from_callback(
        static_cast<std::uint64_t>(out.declaredLength), 4096,
        [](void*, std::uint64_t, char*, std::size_t) -> ssize_t {
          return MHD_CONTENT_READER_END_WITH_ERROR;
        },
        nullptr, nullptr);
  } else {
    r = ResponseOwning(std::move(out.body));
  }
  if (r == nullptr) return MHD_NO;
  bool hasServer = false;
  for (const auto& [name, value] : out.headers) {
    MHD_add_response_header(r, name.c_str(), value.c_str());
    hasServer = hasServer || EqualsIgnoreCase(name, "Server");
  }
  if (!hasServer) MHD_add_response_header(r, "Server", kServerSoftware);
  if (!nodeCookie_.empty()) MHD_add_response_header(r, "Set-Cookie", nodeCookie_.c_str());
  req->bytes = bodyBytes;
  return Queue(c, req, status, r, failed || out.close);
}

int THttpServer::QueueStatic(MHD_Connection* c, THttpRequest* req, std::string_view method,
                             std::string_view path) {
  // The lookup gives the file code access to request headers without knowing the daemon. A missing
  // header looks the same as an empty one.
  TStaticReply reply = files_.Serve(method, path, [c](std::string_view name) -> std::string_view {
    std::string key(name);
    const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, key.c_str());
    return v ? std::string_view(v) : std::string_view();
  });
  if (reply.fd < 0) {
    // These answers consist of headers alone, so they bypass QueueText, which would add a text
    // body to 412 and 416.
    if (reply.status == 304 || reply.status == 412 || reply.status == 416) {
      MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
      if (r == nullptr) return MHD_NO;
      for (const auto& [name, value] : reply.headers)
        MHD_add_response_header(r, name.c_str(), value.c_str());
      MHD_add_response_header(r, "Server", kServerSoftware);
      return Queue(c, req, reply.status, r, false);
    }
    return QueueText(c, req, reply.status, false, reply.headers);
  }
  // The response owns the descriptor from here on and closes it when it is destroyed. If creating
  // it fails, ownership stays here, hence the close below.
  MHD_Response* r = MHD_create_response_from_fd_at_offset64(reply.length, reply.fd, reply.offset);
  if (r == nullptr) {
    close(reply.fd);
    return QueueText(c, req, 500, true);
  }
  for (const auto& [name, value] : reply.headers)
    MHD_add_response_header(r, name.c_str(), value.c_str());
  MHD_add_response_header(r, "Server", kServerSoftware);
  req->bytes = method == "HEAD" ? 0 : reply.length;
  return Queue(c, req, reply.status, r, false);
}

int THttpServer::QueueText(MHD_Connection* c, THttpRequest* req, unsigned status, bool close,
                           const THeaderList& headers, const char* text) {
  std::string body;
  if (text != nullptr) {
    // A caller's text wins; otherwise an error gets a line such as "404 Not Found", and a status
    // below 400, like the redirect's 302, an empty body.
    body = text;
  } else if (status >= 400) {
    body = std::to_string(status) + " " + ReasonPhrase(status) + "\n";
  }
  MHD_Response* r =
      MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  if (!body.empty()) MHD_add_response_header(r, "Content-Type", "text/plain; charset=utf-8");
  for (const auto& [name, value] : headers) MHD_add_response_header(r, name.c_str(), value.c_str());
  MHD_add_response_header(r, "Server", kServerSoftware);
  req->bytes = body.size();
  return Queue(c, req, status, r, close);
}

int THttpServer::Queue(MHD_Connection* c, THttpRequest* req, unsigned status, void* response,
                       bool close) {
  auto* r = static_cast<MHD_Response*>(response);
  if (close || req->closeAfter || stopping_.load()) {
    MHD_add_response_header(r, "Connection", "close");
    req->closing = true;
  }
  req->status = status;
  if (auto* rec = RecordOf(c)) ++rec->queued;
  // Counted before the answer can leave: whoever has read it finds it in the metrics.
  if (metrics_ != nullptr) {
    metrics_->CountRequest(req->kind, status);
    if (req->kind == TRequestKind::kSearch)
      metrics_->ObserveSearch(std::chrono::duration<double>(TClock::now() - req->started).count());
  }
  MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok == MHD_YES ? MHD_YES : MHD_NO;
}

void THttpServer::Shutdown(std::chrono::milliseconds grace,
                           const std::function<bool()>& interrupted) {
  if (daemon_ == nullptr) return;
  stopping_ = true;
  gate_->Stop();

  const auto deadline = TClock::now() + grace;
  while (active_.load() > 0 && TClock::now() < deadline && !interrupted())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // What the module has not completed by now gets 503; a stopped daemon must not hold
  // suspended connections.
  refuseModule_ = true;
  // A request dispatched just before the refusal may still get suspended: repeat until none is.
  const auto drainDeadline = TClock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<TExtensionRequest*> pending;
    {
      os::TLockGuard lock(mutex_);
      for (TExtensionRequest* ext : suspended_) {
        ext->Retain();
        pending.push_back(ext);
      }
    }
    if (pending.empty() || TClock::now() > drainDeadline) {
      for (TExtensionRequest* ext : pending) ext->Release();
      break;
    }
    for (TExtensionRequest* ext : pending) {
      ext->Abandon();  // false for one already resumed: the daemon forgets it soon
      ext->Release();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the 503 answers go out before the daemon closes their connections.
  const auto flushDeadline = TClock::now() + std::chrono::milliseconds(500);
  while (active_.load() > 0 && TClock::now() < flushDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  {
    os::TLockGuard lock(mutex_);
    watchStop_ = true;
  }
  wake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace dorv::host
