// Locks the thread-safety analysis can follow: thin wrappers of the standard mutexes carrying the
// annotations of ThreadSafety.h, and the scoped holders that go with them. They behave exactly
// as the standard types they wrap; any thread may use them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/os/ThreadSafety.h"

namespace dorv::os {

// A std::mutex.
class DORV_CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void lock() DORV_ACQUIRE() { mutex_.lock(); }
  void unlock() DORV_RELEASE() { mutex_.unlock(); }
  bool try_lock() DORV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class TUniqueLock;
  std::mutex mutex_;
};

// A std::recursive_mutex. The analysis treats it as a plain lock: taking it twice in one function
// is reported, a call that takes it again while the caller holds it is not.
class DORV_CAPABILITY("mutex") TRecursiveMutex {
 public:
  TRecursiveMutex() = default;
  TRecursiveMutex(const TRecursiveMutex&) = delete;
  TRecursiveMutex& operator=(const TRecursiveMutex&) = delete;

  void lock() DORV_ACQUIRE() { mutex_.lock(); }
  void unlock() DORV_RELEASE() { mutex_.unlock(); }
  bool try_lock() DORV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// A std::shared_mutex: one writer or many readers.
class DORV_CAPABILITY("mutex") TSharedMutex {
 public:
  TSharedMutex() = default;
  TSharedMutex(const TSharedMutex&) = delete;
  TSharedMutex& operator=(const TSharedMutex&) = delete;

  void lock() DORV_ACQUIRE() { mutex_.lock(); }
  void unlock() DORV_RELEASE() { mutex_.unlock(); }
  void lock_shared() DORV_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() DORV_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a lock from construction to destruction (std::lock_guard), for any of the locks above.
template <class TLock>
class DORV_SCOPED_CAPABILITY TLockGuard {
 public:
  explicit TLockGuard(TLock& lock) DORV_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~TLockGuard() DORV_RELEASE() { lock_.unlock(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TLock& lock_;
};

// Holds a lock shared from construction to destruction (std::shared_lock without its options).
template <class TLock>
class DORV_SCOPED_CAPABILITY TSharedLockGuard {
 public:
  explicit TSharedLockGuard(TLock& lock) DORV_ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lock_shared(); }
  ~TSharedLockGuard() DORV_RELEASE() { lock_.unlock_shared(); }
  TSharedLockGuard(const TSharedLockGuard&) = delete;
  TSharedLockGuard& operator=(const TSharedLockGuard&) = delete;

 private:
  TLock& lock_;
};

// A TMutex held from construction, that can be let go and taken again and that a condition
// variable can wait on (std::unique_lock<std::mutex>).
class DORV_SCOPED_CAPABILITY TUniqueLock {
 public:
  explicit TUniqueLock(TMutex& mutex) DORV_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~TUniqueLock() DORV_RELEASE() {}
  TUniqueLock(const TUniqueLock&) = delete;
  TUniqueLock& operator=(const TUniqueLock&) = delete;

  void lock() DORV_ACQUIRE() { lock_.lock(); }
  void unlock() DORV_RELEASE() { lock_.unlock(); }

  // Waits on `wake` (until `ready()` holds, or at most `duration`); the lock is let go while
  // waiting and held again when this returns, so the analysis sees it held throughout. A
  // `ready` that reads guarded members says so: [this]() DORV_REQUIRES(mutex_) { ... }.
  template <class TReady>
  void Wait(std::condition_variable& wake, TReady ready) {
    wake.wait(lock_, ready);
  }
  template <class TDuration>
  std::cv_status WaitFor(std::condition_variable& wake, const TDuration& duration) {
    return wake.wait_for(lock_, duration);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace dorv::os
