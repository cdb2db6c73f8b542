/*
 * Keeps one process-wide controller factory behind a mutex, and works out physical memory from the
 * system's page count and page size.
 */
#include "platform/web/ServerController.h"

#include <unistd.h>

#include <mutex>

#include "platform/os/Mutex.h"

namespace dorv {

namespace {

struct TControllerRegistry {
  os::TMutex mutex;
  TWebServerControllerFactory factory DORV_GUARDED_BY(mutex);
};

// Built on first use, so a registration made during static initialisation finds it ready.
TControllerRegistry& Registry() {
  static TControllerRegistry registry;
  return registry;
}

}  // namespace

void RegisterServerControllerClass(TWebServerControllerFactory factory) {
  os::TLockGuard guard(Registry().mutex);
  Registry().factory = std::move(factory);
}

std::uint64_t MachineMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::unique_ptr<TWebServerControllerBase> CreateServerController() {
  TWebServerControllerFactory factory;
  {
    os::TLockGuard guard(Registry().mutex);
    // Copied under the guard so that the factory itself runs after the mutex is released.
    factory = Registry().factory;
  }
  return factory ? factory() : nullptr;
}

}  // namespace dorv
