#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "platform/web/Session.h"
#include "platform/web/SessionId.h"
#include "tests/platform/web/WebTestSupport.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using webtest::TProbeData;

TEST(WebSessionId, RandomLettersAndDigitsStartingWithALetter) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewSessionId();
    ASSERT_TRUE(IsSessionIdShape(id)) << id;
    ASSERT_TRUE(seen.insert(id).second) << "repeated identifier " << id;
  }
  EXPECT_FALSE(IsSessionIdShape("S123"));
  // Length and tail are those of a valid identifier, so only the wrong first letter can make this
  // fail.
  EXPECT_FALSE(IsSessionIdShape("X" + NewSessionId().substr(1)));
}

TEST(WebSessionList, LookupAndLockSerialisesRequestsOfOneSession) {
  TWebSessionList list;
  TWebSession* created = list.CreateLocked();
  const std::string id = created->Id();
  list.Unlock(created);

  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  int counter = 0;  // unguarded on purpose: only the session lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        TWebSession* s = list.LookupAndLock(id, 0);
        ASSERT_NE(s, nullptr);
        int now = ++inside;
        int seen = maxInside.load();
        // A failed exchange reloads seen with the current maximum, so the loop ends once the
        // stored value is at least now.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        int before = counter;
        // The pause between reading and writing counter gives a second thread inside the lock time
        // to read the same value; one increment would then be lost and the total would miss 8 * 5
        // = 40.
        std::this_thread::sleep_for(2ms);
        counter = before + 1;
        --inside;
        list.Unlock(s);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(WebSessionList, LookupFindsOnlyLiveSessionsAndHonoursTimeLimit) {
  TWebSessionList list;
  EXPECT_EQ(list.LookupAndLock("SNOSUCHSESSION", 0), nullptr);

  TWebSession* held = list.CreateLocked();
  // The holder may lock again; the count unwinds.
  EXPECT_EQ(list.LookupAndLock(held->Id(), 0), held);
  // Undoes only the second lock. The one from CreateLocked remains, which is why the lookup from
  // another thread below runs out of time.
  list.Unlock(held);

  // Starts out non-null, so the null checked below must come from the lookup.
  TWebSession* other = held;
  auto started = std::chrono::steady_clock::now();
  std::thread t([&] { other = list.LookupAndLock(held->Id(), 50); });
  t.join();
  EXPECT_EQ(other, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);

  // With no limit the waiter gets the session once the holder lets go.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    TWebSession* s = list.LookupAndLock(held->Id(), 0);
    got = s == held;
    list.Unlock(s);
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(got.load());
  list.Unlock(held);
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(WebSessionList, TimeoutEndsOnlyIdleUnlockedSessions) {
  std::atomic<int> freed{0};
  TWebSessionList list;
  TWebSession* idle = list.CreateLocked();
  idle->SetData(std::make_unique<TProbeData>(freed));
  const std::string idleId = idle->Id();
  list.Unlock(idle);
  TWebSession* busy = list.CreateLocked();  // a request holds it
  busy->SetData(std::make_unique<TProbeData>(freed));

  const auto now = TWebSessionList::Clock::now();
  // The sweep takes the current time as an argument, so the test moves the clock instead of
  // sleeping. At 9 minutes the idle session is under the 10 minute limit; a second past the limit
  // it ends, while the busy one, just as old, stays because it is locked.
  EXPECT_EQ(list.EndIdleSessions(now + 9min, 10min), 0u);
  EXPECT_EQ(list.EndIdleSessions(now + 10min + 1s, 10min), 1u);
  EXPECT_EQ(freed.load(), 1);
  EXPECT_EQ(list.LookupAndLock(idleId, 0), nullptr);
  EXPECT_EQ(list.Count(), 1u);

  // Its request done, the busy one becomes idle in its turn.
  list.Unlock(busy);
  EXPECT_EQ(list.EndIdleSessions(TWebSessionList::Clock::now() + 10min, 10min), 1u);
  EXPECT_EQ(freed.load(), 2);
  EXPECT_EQ(list.Count(), 0u);
}

TEST(WebSessionList, EndingALockedSessionWaitsForItsUnlock) {
  std::atomic<int> freed{0};
  TWebSessionList list;
  TWebSession* s = list.CreateLocked();
  s->SetData(std::make_unique<TProbeData>(freed));
  const std::string id = s->Id();
  list.EndSession(id);
  EXPECT_EQ(freed.load(), 0);             // still under its request
  // The calling thread still holds the lock and could normally lock again, yet a session marked as
  // ended is refused even to its holder.
  EXPECT_EQ(list.LookupAndLock(id, 0), nullptr);  // but no new request gets it
  list.Unlock(s);
  EXPECT_EQ(freed.load(), 1);
  EXPECT_EQ(list.Count(), 0u);
}

TEST(WebSessionList, CapRefusesNewSessionsWhileEverySessionIsInUse) {
  TWebSessionList list;
  const TWebSessionLimits cap{.MaxSessions = 2};
  TWebSession* a = list.CreateLocked(cap);
  TWebSession* b = list.CreateLocked(cap);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  TWebAdmission outcome = TWebAdmission::Admitted;
  EXPECT_EQ(list.CreateLocked(cap, "", &outcome), nullptr);  // both held by their requests
  EXPECT_EQ(outcome, TWebAdmission::ServerFull);
  EXPECT_EQ(list.Count(), 2u);
  list.Unlock(a);
  list.EndSession(a->Id());
  TWebSession* c = list.CreateLocked(cap);
  EXPECT_NE(c, nullptr);
  EXPECT_NE(list.CreateLocked({}), nullptr);  // 0: no cap
}

TEST(WebSessionList, CurrentSessionIsPerThread) {
  TWebSessionList list;
  TWebSession* s = list.CreateLocked();
  {
    TWebCurrentSession scope(s);
    EXPECT_EQ(CurrentWebSession(), s);
    TWebSession* elsewhere = s;
    std::thread([&] { elsewhere = CurrentWebSession(); }).join();
    EXPECT_EQ(elsewhere, nullptr);
  }
  EXPECT_EQ(CurrentWebSession(), nullptr);
  list.Unlock(s);
}

}  // namespace
}  // namespace dorv
