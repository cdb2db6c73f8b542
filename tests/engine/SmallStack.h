// Runs test code on a thread with a small stack, so that a walk which recurses once per node of a
// long expression overflows in every build, not only under the sanitizers.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>

namespace dorv::test {

inline constexpr size_t kSmallStackBytes = 512 * 1024;

// Calls fn on a fresh thread with a stack of `bytes` and waits for it; an exception fn raises is
// raised again on the calling thread.
inline void RunOnSmallStack(const std::function<void()>& fn, size_t bytes = kSmallStackBytes) {
  struct TCall {
    const std::function<void()>* fn;
    std::exception_ptr failure;
  } call{&fn, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* c = static_cast<TCall*>(p);
        try {
          (*c->fn)();
        } catch (...) {
          c->failure = std::current_exception();
        }
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attr);
  if (started != 0) throw std::runtime_error("cannot start a thread");
  pthread_join(thread, nullptr);
  if (call.failure) std::rethrow_exception(call.failure);
}

}  // namespace dorv::test
