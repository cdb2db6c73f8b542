#include "host/ConnectionGate.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "host/HttpText.h"
#include "host/RequestFraming.h"
#include "platform/os/ClientAddress.h"

namespace dorv::host {
namespace {

// Bytes of a first request line looked at; a longer line that is well formed so far is the
// library's to judge (it answers 414 or 431 past its own limit).
constexpr std::size_t kLineWindow = 2048;
// How long an answered connection is read on so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

}  // namespace

TConnectionGate::TConnectionGate(TSettings settings) : settings_(std::move(settings)) {}

TConnectionGate::~TConnectionGate() {
  Stop();
  // Only now: the daemon's threads may still release connections after Stop.
  if (wake_ >= 0) close(wake_);
}

int TConnectionGate::Listen(const sockaddr_storage& address, socklen_t length, int* port) {
  listener_ = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return errno;
  // A port that only lingers from closed connections is free.
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address.ss_family == AF_INET6)
    setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // The kernel hands a connection over once its first bytes are there (or after a few
  // seconds), so the request line is usually read without waiting on the connection.
  const int deferSeconds = 5;
  setsockopt(listener_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      listen(listener_, SOMAXCONN) != 0) {
    const int reason = errno;
    close(listener_);
    listener_ = -1;
    return reason;
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  *port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return 0;
}

void TConnectionGate::Start(THandOver handOver) {
  handOver_ = std::move(handOver);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  SetListening(true);
  thread_ = std::thread([this] { Run(); });
}

void TConnectionGate::Stop() {
  if (thread_.joinable()) {
    {
      os::TLockGuard lock(mutex_);
      stop_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    thread_.join();
  }
  for (auto& [fd, held] : held_) close(fd);
  held_.clear();
  if (listener_ >= 0) close(listener_);
  if (epoll_ >= 0) close(epoll_);
  listener_ = epoll_ = -1;
}

void TConnectionGate::SetListening(bool on) {
  if (on == listening_ || listener_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener_;
  epoll_ctl(epoll_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_, &ev);
  listening_ = on;
}

void TConnectionGate::Run() {
  epoll_event events[64];
  for (;;) {
    const int n = epoll_wait(epoll_, events, 64, 250);
    {
      os::TLockGuard lock(mutex_);
      if (stop_) return;
    }
    for (int k = 0; k < n; ++k) {
      const int fd = events[k].data.fd;
      if (fd == wake_) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = read(wake_, &count, sizeof count);
      } else if (fd == listener_) {
        AcceptAll();
      } else if (auto it = held_.find(fd); it != held_.end()) {
        if (it->second.lingering)
          Linger(fd);
        else
          Inspect(fd, events[k].events);
      }
    }
    ExpireDeadlines();
    bool room;
    {
      os::TLockGuard lock(mutex_);
      room = open_ < settings_.maxConnections;
    }
    SetListening(room && TClock::now() >= acceptPausedUntil_);
  }
}

void TConnectionGate::AcceptAll() {
  for (;;) {
    {
      os::TLockGuard lock(mutex_);
      if (open_ >= settings_.maxConnections) return;  // the rest wait in the kernel's queue
    }
    THeld held;
    held.peerLength = sizeof held.peer;
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&held.peer), &held.peerLength,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: the listener stays readable, so wait a little rather
      // than spin on it.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        acceptPausedUntil_ = TClock::now() + std::chrono::milliseconds(100);
      return;
    }
    const auto* peer = reinterpret_cast<const sockaddr*>(&held.peer);
    TAdmission& a = held.admission;
    a.accepted = TClock::now();
    AddressBytes(peer, &a.address);
    const bool limited = settings_.perAddressLimit > 0 && !IsLoopback(a.address) &&
                         !(settings_.trusted != nullptr && settings_.trusted->Contains(peer));
    // One client holds a whole IPv6 /64; counting its addresses apart would give it many places.
    a.address = os::AddressGroup(a.address);
    {
      os::TLockGuard lock(mutex_);
      ++open_;
      if (limited) {
        unsigned& count = perAddress_[a.address];
        if (count >= settings_.perAddressLimit) {
          a.refused = true;
        } else {
          ++count;
          a.counted = true;
        }
      }
    }
    if (!settings_.inspectRequestLine) {
      HandOver(fd, held);
      continue;
    }
    held.deadline = a.accepted + settings_.firstLineTimeout;
    auto [it, inserted] = held_.emplace(fd, held);
    if (a.refused) {
      Answer(fd, it->second, 503, "Service Unavailable", kRefusedBody);
    } else {
      Inspect(fd, 0);  // the request has mostly come with the connection
    }
  }
}

void TConnectionGate::Inspect(int fd, std::uint32_t events) {
  char bytes[kLineWindow];
  const ssize_t n = recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
  THeld& held = held_.at(fd);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    Watch(fd, held);
    return;
  }
  if (n <= 0) {  // gone before a request
    Drop(fd);
    return;
  }
  switch (CheckRequestLine(std::string_view(bytes, static_cast<std::size_t>(n)))) {
    case TRequestLineState::kComplete:
      break;
    case TRequestLineState::kPartial:
      if (static_cast<std::size_t>(n) == sizeof bytes) break;
      if ((events & EPOLLRDHUP) == 0) {  // the rest of the line may follow
        Watch(fd, held);
        return;
      }
      // The client stopped sending part-way through the line.
      Answer(fd, held, 400, "Bad Request", "400 Bad Request\n");
      return;
    case TRequestLineState::kInvalid:
      Answer(fd, held, 400, "Bad Request", "400 Bad Request\n");
      return;
  }
  THeld moved = held;
  held_.erase(fd);
  if (moved.watched) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  HandOver(fd, moved);
}

void TConnectionGate::Watch(int fd, THeld& held) {
  if (held.watched) return;
  // Edge-triggered: peeking leaves the bytes in place, so only new ones may wake the gate.
  // Bytes that came before the registration wake it at once.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.fd = fd;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  held.watched = true;
}

void TConnectionGate::Answer(int fd, THeld& held, unsigned status, const char* reason,
                             const char* body) {
  const std::string text = body;
  const std::string answer =
      ClosingAnswer(status, reason, text, settings_.serverSoftware, std::time(nullptr));
  // A fresh socket's send buffer takes this at once; a client that does not read loses it.
  [[maybe_unused]] ssize_t n = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  if (settings_.answered)
    settings_.answered(reinterpret_cast<const sockaddr*>(&held.peer), status, text.size());
  held.lingering = true;
  held.deadline = TClock::now() + kLingerTime;
  Watch(fd, held);
  Linger(fd);
}

void TConnectionGate::Linger(int fd) {
  char discard[4096];
  for (;;) {
    const ssize_t n = recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    Drop(fd);  // the client has closed its side too
    return;
  }
}

void TConnectionGate::Drop(int fd) {
  auto it = held_.find(fd);
  if (it == held_.end()) return;
  if (it->second.watched) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  {
    os::TLockGuard lock(mutex_);
    Unlock(it->second.admission);
  }
  held_.erase(it);
}

void TConnectionGate::HandOver(int fd, THeld held) {
  {
    os::TLockGuard lock(mutex_);
    unclaimed_[fd] = held.admission;
  }
  const bool ok = handOver_(fd, reinterpret_cast<const sockaddr*>(&held.peer), held.peerLength);
  if (!ok) {
    // The library closed the socket without starting it; a start that did claim it has left
    // nothing behind here.
    os::TLockGuard lock(mutex_);
    if (unclaimed_.erase(fd) > 0) Unlock(held.admission);
  }
}

void TConnectionGate::ExpireDeadlines() {
  const auto now = TClock::now();
  for (auto it = held_.begin(); it != held_.end();) {
    const int fd = it->first;
    const bool expired = now > it->second.deadline;
    ++it;
    if (expired) Drop(fd);  // a first line that never came; the watchdog closes the same way
  }
}

TConnectionGate::TAdmission TConnectionGate::Claim(int fd) {
  os::TLockGuard lock(mutex_);
  auto it = unclaimed_.find(fd);
  if (it == unclaimed_.end()) {
    // Not from the gate (cannot happen); let it count as admitted now.
    TAdmission a;
    a.accepted = TClock::now();
    ++open_;
    return a;
  }
  TAdmission a = it->second;
  unclaimed_.erase(it);
  return a;
}

void TConnectionGate::Release(const TAdmission& admission) {
  bool wasFull;
  {
    os::TLockGuard lock(mutex_);
    wasFull = open_ >= settings_.maxConnections;
    Unlock(admission);
  }
  if (wasFull) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }
}

void TConnectionGate::Unlock(const TAdmission& admission) {
  if (open_ > 0) --open_;
  if (!admission.counted) return;
  auto it = perAddress_.find(admission.address);
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

}  // namespace dorv::host
