/*
 * Holds a single process-wide factory for the application's controller, set by registration and
 * called on creation.
 */
#include "platform/web/ServerController.h"

#include <mutex>

namespace dorv {

namespace {

struct TControllerRegistry {
  std::mutex mutex;
  TWebServerControllerFactory factory;
};

TControllerRegistry& Registry() {
  static TControllerRegistry registry;
  return registry;
}

}  // namespace

void RegisterServerControllerClass(TWebServerControllerFactory factory) {
  std::lock_guard<std::mutex> guard(Registry().mutex);
  Registry().factory = std::move(factory);
}

std::unique_ptr<TWebServerControllerBase> CreateServerController() {
  TWebServerControllerFactory factory;
  {
    // Only the copy is made under the lock, so a factory that registers or creates in turn cannot
    // deadlock here.
    std::lock_guard<std::mutex> guard(Registry().mutex);
    factory = Registry().factory;
  }
  return factory ? factory() : nullptr;
}

}  // namespace dorv
