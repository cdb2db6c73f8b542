#include "platform/web/ServerController.h"

#include <mutex>

#include "platform/os/Mutex.h"

namespace dorv {

namespace {

struct TControllerRegistry {
  os::TMutex mutex;
  TWebServerControllerFactory factory GUARDED_BY(mutex);
};

TControllerRegistry& Registry() {
  static TControllerRegistry registry;
  return registry;
}

}  // namespace

void RegisterServerControllerClass(TWebServerControllerFactory factory) {
  os::TLockGuard guard(Registry().mutex);
  Registry().factory = std::move(factory);
}

std::unique_ptr<TWebServerControllerBase> CreateServerController() {
  TWebServerControllerFactory factory;
  {
    os::TLockGuard guard(Registry().mutex);
    factory = Registry().factory;
  }
  return factory ? factory() : nullptr;
}

}  // namespace dorv
