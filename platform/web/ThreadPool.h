// TWebThreadPool runs submitted tasks on a fixed set of threads, first in first out. Submit and
// Stop may be called from any thread; Stop runs the tasks already queued, then joins the threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/Mutex.h"

namespace dorv {

class TWebThreadPool {
 public:
  explicit TWebThreadPool(int size);
  ~TWebThreadPool();
  TWebThreadPool(const TWebThreadPool&) = delete;
  TWebThreadPool& operator=(const TWebThreadPool&) = delete;

  // Queues `task`; false once the pool is stopping.
  bool Submit(std::function<void()> task);
  // Finishes the queued tasks and joins the threads; later calls do nothing.
  void Stop();
  int Size() const { return static_cast<int>(threads_.size()); }

 private:
  void Work();

  os::TMutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_ DORV_GUARDED_BY(mutex_);
  bool stopping_ DORV_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace dorv
