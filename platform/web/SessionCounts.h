// TWebSessionCounts counts what became of web sessions since the module started: why live ones
// ended and why new ones were refused. The framework's server module owns one and its metrics
// text reports it; every member is safe to change from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace dorv {

struct TWebSessionCounts {
  // Ended: idle for SessionTimeout; ended to make room for another client's new session (the
  // session or memory cap); ended by the application (the back button); ended to make room for
  // a new session of the same client (its per-client quota).
  std::atomic<std::uint64_t> EndedTimeout{0};
  std::atomic<std::uint64_t> EndedEvicted{0};
  std::atomic<std::uint64_t> EndedBack{0};
  std::atomic<std::uint64_t> EndedQuota{0};
  // Refused: the session cap (or the client's own sessions, all in use); the client started
  // new sessions too fast; the sessions' memory cap.
  std::atomic<std::uint64_t> RefusedCap{0};
  std::atomic<std::uint64_t> RefusedRate{0};
  std::atomic<std::uint64_t> RefusedMemory{0};

  static void Add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
};

}  // namespace dorv
