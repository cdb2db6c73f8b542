#include "platform/os/OsThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace dorv::os {

uint32_t CurrentThreadId() {
  // Not cached: a forked child's thread has a different id.
  return static_cast<uint32_t>(::syscall(SYS_gettid));
}

void Sleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();  // gives up the rest of the time slice
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace dorv::os
