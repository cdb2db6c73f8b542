/*
 * Checks that the pool really runs its tasks in parallel and that stopping it loses no accepted
 * work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/web/ThreadPool.h"

namespace dorv {
namespace {

TEST(WebThreadPool, RunsAsManyTasksAtOnceAsItHasThreads) {
  constexpr int kThreads = 32;
  TWebThreadPool pool(kThreads);
  std::mutex mutex;
  std::condition_variable cv;
  int waiting = 0;
  // Each task waits until all 32 are running: only a pool of 32 real threads gets past.
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++waiting;
      cv.notify_all();
      // The wait releases the mutex, letting the other tasks count themselves. The time limit
      // turns a pool with too few threads into a failed check instead of a hang.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting >= kThreads; });
    }));
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting >= kThreads; }));
  }
  pool.Stop();
}

TEST(WebThreadPool, StopFinishesQueuedTasksThenRefusesNewOnes) {
  std::atomic<int> done{0};
  TWebThreadPool pool(2);
  for (int i = 0; i < 50; ++i) pool.Submit([&] { ++done; });
  // Returns only after all 50 tasks have run on the two threads; the second Stop below shows that
  // repeating it is harmless.
  pool.Stop();
  EXPECT_EQ(done.load(), 50);
  EXPECT_FALSE(pool.Submit([&] { ++done; }));
  pool.Stop();
}

}  // namespace
}  // namespace dorv
