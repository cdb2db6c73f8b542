// TWebSessionRate limits how fast each client may start new web sessions: a token bucket per
// client that holds at most `burst` tokens and gains `perSecond` tokens a second; a new session
// takes one. A client that has been quiet long enough to fill its bucket again is forgotten, so
// the table holds only the clients of the last few seconds. Thread-safe: one mutex guards the
// table. Times come from the caller, so tests need no clock of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/os/Mutex.h"

namespace dorv {

class TWebSessionRate {
 public:
  using Clock = std::chrono::steady_clock;

  // `perSecond` 0 (or less) means no limit; `burst` below 1 counts as 1.
  void Configure(double perSecond, double burst);
  bool Limited() const;

  // Takes a token of `client` at `now`: true when it had one. Otherwise false, and
  // *retryAfterSeconds (when given) is the whole seconds until it has one again (at least 1).
  bool Take(const std::string& client, Clock::time_point now, int* retryAfterSeconds = nullptr);
  // Forgets the clients whose bucket is full again at `now`; the number forgotten.
  std::size_t Forget(Clock::time_point now);
  // Clients with a bucket that is not full (as of their last Take).
  std::size_t Clients() const;

 private:
  struct TBucket {
    double tokens;
    Clock::time_point stamp;  // when `tokens` was last brought up to date
  };
  double Refilled(const TBucket& bucket, Clock::time_point now) const DORV_REQUIRES(mutex_);

  mutable os::TMutex mutex_;
  double perSecond_ DORV_GUARDED_BY(mutex_) = 0;
  double burst_ DORV_GUARDED_BY(mutex_) = 1;
  std::unordered_map<std::string, TBucket> buckets_ DORV_GUARDED_BY(mutex_);
};

}  // namespace dorv
