// Admission of new web sessions: which idle session ends for a new one under each limit, the
// memory the sessions report, the per-client rate of new sessions, and the framework's answers
// to a session it does not admit. The session list runs on a clock the tests move, so no test
// sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "platform/web/AppForm.h"
#include "platform/web/Server.h"
#include "platform/web/Session.h"
#include "platform/web/SessionRate.h"
#include "platform/web/WebRequest.h"
#include "tests/platform/web/WebTestSupport.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using Clock = TWebSessionList::Clock;

// Records the identifiers of the sessions whose data the list frees.
class TEndProbe : public TWebUserSessionBase {
 public:
  TEndProbe(std::string id, std::set<std::string>& ended) : id_(std::move(id)), ended_(ended) {}
  ~TEndProbe() override { ended_.insert(id_); }

 private:
  std::string id_;
  std::set<std::string>& ended_;
};

// A session list on a clock of its own, with helpers that play a request each.
class AdmissionTest : public ::testing::Test {
 protected:
  std::set<std::string> ended_;  // outlives the list
  Clock::time_point now_ = Clock::time_point() + 1h;
  TWebSessionList list_{[this] { return now_; }};

  // A new session of `client` that stays in use (its starting request still runs), or null.
  TWebSession* StartHeld(const TWebSessionLimits& limits, const std::string& client,
                         TWebAdmission* outcome = nullptr) {
    now_ += 1s;
    TWebSession* s = list_.CreateLocked(limits, client, outcome);
    if (s != nullptr) s->SetData(std::make_unique<TEndProbe>(s->Id(), ended_));
    return s;
  }
  // A new session of `client`, its starting request done; null when refused.
  TWebSession* Start(const TWebSessionLimits& limits, const std::string& client,
                     TWebAdmission* outcome = nullptr) {
    TWebSession* s = StartHeld(limits, client, outcome);
    if (s != nullptr) list_.Unlock(s);
    return s;
  }
  // One request of the session: a search when `search`.
  void Visit(TWebSession* s, bool search = false) {
    now_ += 1s;
    ASSERT_EQ(list_.LookupAndLock(s->Id(), 0), s);
    if (search) list_.MarkSearched(s);
    list_.Unlock(s);
  }
  bool Live(const std::string& id) const { return ended_.count(id) == 0; }
};

TEST_F(AdmissionTest, AtTheCapUnsearchedSessionsEndFirstThenSearchersIdleOverAMinute) {
  const TWebSessionLimits cap{.MaxSessions = 3};
  TWebSession* first = Start(cap, "a");
  TWebSession* reader = Start(cap, "b");
  TWebSession* third = Start(cap, "c");
  const std::string firstId = first->Id(), readerId = reader->Id(), thirdId = third->Id();
  Visit(reader, /*search=*/true);
  const Clock::time_point readerSeen = now_;
  Visit(first);  // now used more recently than the third

  TWebSession* fourth = Start(cap, "d");
  ASSERT_NE(fourth, nullptr);
  EXPECT_FALSE(Live(thirdId));  // least recently used of those that never searched
  EXPECT_TRUE(Live(firstId));
  TWebSession* fifth = StartHeld(cap, "d");
  ASSERT_NE(fifth, nullptr);
  EXPECT_FALSE(Live(firstId));
  EXPECT_TRUE(Live(readerId));

  // The fourth is in use too: only the reader is idle, and it searched seconds ago.
  ASSERT_EQ(list_.LookupAndLock(fourth->Id(), 0), fourth);
  TWebAdmission outcome = TWebAdmission::Admitted;
  EXPECT_EQ(Start(cap, "e", &outcome), nullptr);
  EXPECT_EQ(outcome, TWebAdmission::ServerFull);
  EXPECT_TRUE(Live(readerId));

  now_ = readerSeen + 1min - 1s;
  EXPECT_EQ(Start(cap, "e", &outcome), nullptr);  // idle exactly a minute: kept
  EXPECT_NE(Start(cap, "e", &outcome), nullptr);  // a second later it makes room
  EXPECT_EQ(outcome, TWebAdmission::Admitted);
  EXPECT_FALSE(Live(readerId));
  EXPECT_EQ(list_.Count(), 3u);
  list_.Unlock(fourth);
  list_.Unlock(fourth);
  list_.Unlock(fifth);
}

TEST_F(AdmissionTest, AClientOverItsCapEndsItsOwnLeastRecentlyUsedIdleSession) {
  const TWebSessionLimits cap{.MaxSessionsPerClient = 2};
  TWebSession* other = Start(cap, "other");
  TWebSession* reader = Start(cap, "a");
  TWebSession* page = Start(cap, "a");
  const std::string readerId = reader->Id(), pageId = page->Id();
  Visit(reader, /*search=*/true);
  Visit(other);

  // The client's session that never searched goes before its older reader; others stay.
  TWebSession* next = Start(cap, "a");
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(Live(pageId));
  EXPECT_TRUE(Live(readerId));
  EXPECT_EQ(list_.ClientCount("a"), 2u);
  EXPECT_EQ(list_.ClientCount("other"), 1u);

  // With only searchers left, the least recently used one of the client ends.
  Visit(next, /*search=*/true);
  const std::string nextId = next->Id();
  ASSERT_NE(Start(cap, "a"), nullptr);
  EXPECT_FALSE(Live(readerId));
  EXPECT_TRUE(Live(nextId));

  // Nothing idle: the client is refused, the others are not.
  TWebSession* held1 = StartHeld(cap, "a");
  TWebSession* held2 = StartHeld(cap, "a");
  ASSERT_NE(held1, nullptr);
  ASSERT_NE(held2, nullptr);
  TWebAdmission outcome = TWebAdmission::Admitted;
  EXPECT_EQ(Start(cap, "a", &outcome), nullptr);
  EXPECT_EQ(outcome, TWebAdmission::ClientFull);
  EXPECT_NE(Start(cap, "other"), nullptr);
  list_.Unlock(held1);
  list_.Unlock(held2);
}

TEST_F(AdmissionTest, MemoryCapCountsReportedMemoryAndChargesANewSessionTheLastReport) {
  const TWebSessionLimits cap{.MaxMemory = 250};
  TWebSession* a = StartHeld(cap, "x");
  EXPECT_EQ(list_.Memory(), 0u);  // nothing reported yet, nothing expected
  list_.SetSessionMemory(a, 100);
  list_.Unlock(a);
  const std::string aId = a->Id();
  TWebSession* b = StartHeld(cap, "y");
  EXPECT_EQ(list_.Memory(), 200u);  // charged the last report until it reports its own
  list_.SetSessionMemory(b, 120);
  EXPECT_EQ(list_.Memory(), 220u);
  list_.Unlock(b);
  Visit(b, /*search=*/true);

  // 220 + an expected 120 is over 250: the unsearched one ends, the searcher stays.
  TWebSession* c = StartHeld(cap, "z");
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(Live(aId));
  EXPECT_TRUE(Live(b->Id()));
  EXPECT_EQ(list_.Memory(), 240u);
  list_.SetSessionMemory(c, 120);

  // Both in use or searched recently: refused.
  TWebAdmission outcome = TWebAdmission::Admitted;
  EXPECT_EQ(StartHeld(cap, "w", &outcome), nullptr);
  EXPECT_EQ(outcome, TWebAdmission::ServerFull);

  // Ending sessions gives their memory back; a session larger than the cap still starts
  // when it is the only one.
  list_.Unlock(c);
  list_.EndSession(c->Id());
  list_.EndSession(b->Id());
  EXPECT_EQ(list_.Memory(), 0u);
  EXPECT_EQ(list_.ClientCount("y"), 0u);
  TWebSession* big = StartHeld({.MaxMemory = 50}, "x");
  ASSERT_NE(big, nullptr);
  list_.SetSessionMemory(big, 100);
  list_.Unlock(big);
  const std::string bigId = big->Id();
  EXPECT_NE(Start({.MaxMemory = 50}, "x"), nullptr);
  EXPECT_FALSE(Live(bigId));  // the idle big one made room
  EXPECT_EQ(list_.Count(), 1u);
}

TEST(WebSessionRate, BucketPerClientWithBurstAndSteadyRate) {
  TWebSessionRate rate;
  const Clock::time_point t0 = Clock::time_point() + 1h;
  EXPECT_TRUE(rate.Take("a", t0));  // not configured: no limit
  rate.Configure(/*perSecond=*/2, /*burst=*/3);
  int retry = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.Take("a", t0)) << i;
  EXPECT_FALSE(rate.Take("a", t0, &retry));
  EXPECT_EQ(retry, 1);
  EXPECT_TRUE(rate.Take("b", t0));  // another client has its own bucket
  EXPECT_FALSE(rate.Take("a", t0 + 400ms));
  EXPECT_TRUE(rate.Take("a", t0 + 500ms));  // one token in half a second
  EXPECT_FALSE(rate.Take("a", t0 + 500ms));
  // Refused attempts cost nothing: after a second two more pass.
  EXPECT_TRUE(rate.Take("a", t0 + 1500ms));
  EXPECT_TRUE(rate.Take("a", t0 + 1500ms));
  EXPECT_FALSE(rate.Take("a", t0 + 1500ms));

  // Quiet clients are forgotten once their bucket is full again.
  EXPECT_EQ(rate.Clients(), 2u);
  EXPECT_EQ(rate.Forget(t0 + 2s), 1u);  // b is full after half a second
  EXPECT_EQ(rate.Forget(t0 + 3s), 1u);
  EXPECT_EQ(rate.Clients(), 0u);

  rate.Configure(0.1, 1);
  EXPECT_TRUE(rate.Take("a", t0));
  EXPECT_FALSE(rate.Take("a", t0 + 1s, &retry));
  EXPECT_EQ(retry, 9);  // 0.1 token a second: 0.9 still missing
}

// The framework's answers: a client over its rate gets 429 with Retry-After, another client
// still starts a session; a full server answers 503. Neither page shows the server's paths.
TEST(WebServerAdmission, RefusedNewSessionsGetSmallPagesWithRetryAfter) {
  webtest::TScratchDir dir;
  dir.Write("Templates/TestForm.html", "<html><head></head><body><form action=\"x\"></form></body></html>");
  RegisterMainFormClass([] { return std::make_unique<webtest::TTestForm>(); });
  auto controller = std::make_unique<TWebServerControllerBase>();
  controller->NewSessionsPerClient = 0.5;
  controller->NewSessionsBurst = 2;
  controller->MaxSessions = 3;
  TWebServer server(std::move(controller), dir.Path(), {});
  auto load = [&](const std::string& client) {
    TWebRequest request;
    request.ScriptName = "/DorvGuide";
    request.PathInfo = "/";
    request.ClientGroup = client;
    TWebResponse response;
    server.Dispatch(request, response);
    return response;
  };
  EXPECT_EQ(load("10.0.0.1").StatusCode, 200);
  EXPECT_EQ(load("10.0.0.1").StatusCode, 200);
  TWebResponse limited = load("10.0.0.1");
  EXPECT_EQ(limited.StatusCode, 429);
  EXPECT_EQ(limited.HeaderValue("Retry-After"), "2");
  EXPECT_NE(limited.Content().find("<title>Too many requests</title>"), std::string::npos);
  EXPECT_NE(limited.Content().find("href=\"/DorvGuide/\""), std::string::npos);
  EXPECT_EQ(limited.Content().find(dir.Path()), std::string::npos);
  EXPECT_EQ(StatusLine(429), "429 Too Many Requests");
  EXPECT_EQ(load("10.0.0.2").StatusCode, 200);
  EXPECT_EQ(server.Sessions().ClientCount("10.0.0.1"), 2u);

  // The cap of 3 is reached; hold every session so that none can end.
  std::vector<TWebSession*> held;
  server.Sessions().EndAll();
  for (int i = 0; i < 3; ++i) held.push_back(server.Sessions().CreateLocked({}, "10.0.0.9"));
  TWebResponse busy = load("10.0.0.3");
  EXPECT_EQ(busy.StatusCode, 503);
  EXPECT_EQ(busy.HeaderValue("Retry-After"), "60");
  EXPECT_NE(busy.Content().find("<title>Server busy</title>"), std::string::npos);
  for (TWebSession* s : held) server.Sessions().Unlock(s);
  EXPECT_EQ(load("10.0.0.3").StatusCode, 200);  // idle sessions that never searched make room
  RegisterMainFormClass(nullptr);
}

}  // namespace
}  // namespace dorv
