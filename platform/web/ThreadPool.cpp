/*
 * Worker threads share one queue under `mutex_` and sleep on `ready_` while it is empty. Submit
 * adds a task and wakes one thread; Stop bars new tasks, wakes all threads and joins them once the
 * queue has drained.
 */
#include "platform/web/ThreadPool.h"

namespace dorv {

TWebThreadPool::TWebThreadPool(int size) {
  if (size < 1) size = 1;
  threads_.reserve(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) threads_.emplace_back([this] { Work(); });
}

TWebThreadPool::~TWebThreadPool() { Stop(); }

bool TWebThreadPool::Submit(std::function<void()> task) {
  {
    os::TLockGuard guard(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void TWebThreadPool::Stop() {
  {
    os::TLockGuard guard(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void TWebThreadPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      os::TUniqueLock lock(mutex_);
      lock.Wait(ready_, [this]() DORV_REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so other threads go on taking work and a task may itself call Submit.
    // An exception that escapes a task ends the process.
    task();
  }
}

}  // namespace dorv
