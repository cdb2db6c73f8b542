#include "tools/dorvdb/TableWait.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "engine/base/EngineError.h"
#include "tools/dorvdb/ShownPaths.h"

namespace dorv::tools {

namespace {

double waitSeconds = kDefaultTableWaitSeconds;

// The operating-system errors of a file that another process holds (sharing and lock violations):
// 11013 also stands for a denied permission, which waiting does not mend.
constexpr int32_t kSharingViolation = 32;
constexpr int32_t kLockViolation = 33;

bool InUseElsewhere(const EDorvEngineError& e) {
  return e.ErrorCode == DORV_OSEACCES && (e.OSErrorCode == kSharingViolation || e.OSErrorCode == kLockViolation);
}

std::string SecondsText(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

}  // namespace

void SetTableWait(double seconds) { waitSeconds = std::max(0.0, seconds); }

double TableWait() { return waitSeconds; }

void WaitForTable(const std::function<void()>& open) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waitSeconds));
  // Waiting processes draw their pauses at random, so that they do not retry in step.
  std::minstd_rand random(std::random_device{}());
  std::chrono::milliseconds pause(5);
  for (;;) {
    try {
      open();
      return;
    } catch (const EDorvEngineError& e) {
      if (!InUseElsewhere(e) || waitSeconds <= 0) throw;
      const auto now = Clock::now();
      if (now >= deadline) {
        throw std::runtime_error(ShownMessage(e) + ": still in use by another process after waiting " +
                                 SecondsText(waitSeconds) + (waitSeconds == 1 ? " second" : " seconds") +
                                 " (--wait SECONDS sets how long)");
      }
      const auto drawn = std::chrono::milliseconds(pause.count() / 2 + long(random() % uint32_t(pause.count() + 1)));
      std::this_thread::sleep_for(std::min<Clock::duration>(drawn, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
  }
}

}  // namespace dorv::tools
