#include "platform/web/ServerController.h"

#include <mutex>

namespace dorv {

namespace {

struct TControllerRegistry {
  std::mutex mutex;
  TIWServerControllerFactory factory;
};

TControllerRegistry& Registry() {
  static TControllerRegistry registry;
  return registry;
}

}  // namespace

void RegisterServerControllerClass(TIWServerControllerFactory factory) {
  std::lock_guard<std::mutex> guard(Registry().mutex);
  Registry().factory = std::move(factory);
}

std::unique_ptr<TIWServerControllerBase> CreateServerController() {
  TIWServerControllerFactory factory;
  {
    std::lock_guard<std::mutex> guard(Registry().mutex);
    factory = Registry().factory;
  }
  return factory ? factory() : nullptr;
}

}  // namespace dorv
