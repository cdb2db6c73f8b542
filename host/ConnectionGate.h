// TConnectionGate owns the server's listening socket and admits each connection before the
// HTTP library sees it. It keeps two limits: connections at once (over it, new ones wait in the
// kernel's queue) and connections per client address (over it, a connection gets a 503 answer;
// an IPv6 client counts by its /64; loopback peers and trusted proxies carry many clients each
// and are not limited). On a plain
// connection it also waits for the first request line, answering 400 at once to bytes that
// cannot begin one, because the library closes on some such lines without an answer and waits
// on others until the time-out. Its own thread runs the gate; Claim and Release are called from
// the daemon's threads and are guarded by the gate's mutex.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "host/ForwardedFor.h"
#include "platform/os/Mutex.h"

namespace dorv::host {

class TConnectionGate {
 public:
  using TClock = std::chrono::steady_clock;
  // The body of the 503 answer to a connection over the per-address limit.
  static constexpr const char* kRefusedBody =
      "503 Service Unavailable: too many connections from this address\n";

  struct TSettings {
    unsigned maxConnections = 512;
    unsigned perAddressLimit = 64;  // 0: none
    bool inspectRequestLine = true;  // false on TLS, whose bytes only the library reads
    std::chrono::seconds firstLineTimeout{30};
    const TTrustedProxies* trusted = nullptr;  // outlives the gate
    std::string serverSoftware;
    // Told of every answer the gate gives itself (on the gate's thread); may be empty.
    std::function<void(const sockaddr* peer, unsigned status, std::size_t bodyBytes)> answered;
  };

  // What the gate decided about a connection it handed over, kept until the daemon claims it.
  struct TAdmission {
    TClock::time_point accepted;
    bool refused = false;  // over the per-address limit; only on TLS, which the gate cannot answer
    bool counted = false;  // holds a place in its address's count
    std::array<std::uint8_t, 16> address{};  // the peer's group: IPv4 address or IPv6 /64
  };

  // Hands an admitted socket to the HTTP library, which owns it from then on (also when this
  // returns false).
  using THandOver = std::function<bool(int fd, const sockaddr* peer, socklen_t length)>;

  explicit TConnectionGate(TSettings settings);
  TConnectionGate(const TConnectionGate&) = delete;
  TConnectionGate& operator=(const TConnectionGate&) = delete;
  ~TConnectionGate();

  // Binds and listens; *port receives the port bound. Returns 0, or the errno of the failure.
  int Listen(const sockaddr_storage& address, socklen_t length, int* port);
  void Start(THandOver handOver);
  // Closes the listening socket and every connection the gate still holds; those handed over
  // stay with the library.
  void Stop();

  // The daemon's view of a connection handed over: call once, when the library starts it.
  TAdmission Claim(int fd);
  // A connection handed over has closed.
  void Release(const TAdmission& admission);

 private:
  struct THeld {
    TAdmission admission;
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    bool lingering = false;  // answered; reading what the client still sends until it closes
    bool watched = false;    // in the gate's epoll set
    TClock::time_point deadline;
  };

  void Run();
  void AcceptAll();
  void Inspect(int fd, std::uint32_t events);
  void Linger(int fd);
  void Watch(int fd, THeld& held);
  void Answer(int fd, THeld& held, unsigned status, const char* reason, const char* body);
  void Drop(int fd);                   // closes a held connection
  void HandOver(int fd, THeld held);   // passes a held connection on
  void ExpireDeadlines();
  void Unlock(const TAdmission& admission) DORV_REQUIRES(mutex_);
  void SetListening(bool on);

  TSettings settings_;
  THandOver handOver_;
  int listener_ = -1;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: a place is free again, or stop
  std::thread thread_;
  bool listening_ = false;  // the listener is in the epoll set (gate thread only)
  TClock::time_point acceptPausedUntil_;  // gate thread only
  std::map<int, THeld> held_;  // gate thread only

  os::TMutex mutex_;  // guards the members below
  bool stop_ DORV_GUARDED_BY(mutex_) = false;
  unsigned open_ DORV_GUARDED_BY(mutex_) = 0;  // connections held or handed over and not yet released
  std::map<std::array<std::uint8_t, 16>, unsigned> perAddress_ DORV_GUARDED_BY(mutex_);
  // Handed over, not yet started.
  std::unordered_map<int, TAdmission> unclaimed_ DORV_GUARDED_BY(mutex_);
};

}  // namespace dorv::host
