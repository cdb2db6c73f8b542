/*
 * Draws numbers from one process-wide Mersenne Twister, which both functions reach only under the
 * same mutex.
 */
#include "platform/os/OsRandom.h"

#include <mutex>
#include <random>

#include "platform/os/Mutex.h"

namespace dorv::os {

namespace {

TMutex& RandomMutex() {
  static TMutex mutex;
  return mutex;
}

std::mt19937& Generator() DORV_REQUIRES(RandomMutex()) {
  static std::mt19937 generator{std::random_device{}()};
  return generator;
}

}  // namespace

uint32_t Random(uint32_t range) {
  if (range == 0) return 0;
  TLockGuard guard(RandomMutex());
  // Both bounds are inclusive: range 6 draws 0 to 5. Range 0 has returned already, because 0 - 1
  // would wrap.
  std::uniform_int_distribution<uint32_t> distribution(0, range - 1);
  return distribution(Generator());
}

void Randomize(uint32_t seed) {
  TLockGuard guard(RandomMutex());
  Generator().seed(seed);
}

}  // namespace dorv::os
