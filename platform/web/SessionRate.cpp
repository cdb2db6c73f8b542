/*
 * Keeps the token balances without a timer: Refilled works out what a bucket has earned since its
 * stamp whenever Take or Forget looks at it. Take stores that balance and spends from it, while
 * Forget only compares it with the burst.
 */
#include "platform/web/SessionRate.h"

#include <algorithm>
#include <cmath>

namespace dorv {

void TWebSessionRate::Configure(double perSecond, double burst) {
  os::TLockGuard guard(mutex_);
  perSecond_ = perSecond > 0 ? perSecond : 0;
  burst_ = std::max(burst, 1.0);
  // The balances were counted under the former limits, so every client starts again with a full
  // bucket.
  buckets_.clear();
}

bool TWebSessionRate::Limited() const {
  os::TLockGuard guard(mutex_);
  return perSecond_ > 0;
}

double TWebSessionRate::Refilled(const TBucket& bucket, Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - bucket.stamp).count();
  // A `now` earlier than the stamp counts as no time passed, so tokens never shrink here.
  return std::min(burst_, bucket.tokens + std::max(elapsed, 0.0) * perSecond_);
}

bool TWebSessionRate::Take(const std::string& client, Clock::time_point now,
                           int* retryAfterSeconds) {
  os::TLockGuard guard(mutex_);
  if (perSecond_ <= 0) return true;
  auto [it, fresh] = buckets_.try_emplace(client, TBucket{burst_, now});
  TBucket& bucket = it->second;
  if (!fresh) {
    bucket.tokens = Refilled(bucket, now);
    bucket.stamp = std::max(bucket.stamp, now);
  }
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return true;
  }
  if (retryAfterSeconds != nullptr) {
    // With 0.25 tokens left and 0.5 a second, (1 - 0.25) / 0.5 = 1.5 is rounded up to 2 seconds.
    const double wait = std::ceil((1 - bucket.tokens) / perSecond_);
    *retryAfterSeconds = static_cast<int>(std::clamp(wait, 1.0, 86400.0));
  }
  return false;
}

std::size_t TWebSessionRate::Forget(Clock::time_point now) {
  os::TLockGuard guard(mutex_);
  // Erasing a full bucket changes nothing for its client, as Take would create it full again.
  return std::erase_if(buckets_, [&](const auto& entry) DORV_REQUIRES(mutex_) {
    return Refilled(entry.second, now) >= burst_;
  });
}

std::size_t TWebSessionRate::Clients() const {
  os::TLockGuard guard(mutex_);
  return buckets_.size();
}

}  // namespace dorv
