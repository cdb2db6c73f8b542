/*
 * Drives the session component through naming, settings, start and stop, locking and shutdown,
 * with small component trees standing in for forms. Sessions meet in the list that SessionList()
 * returns: names, auto numbers, the current engine session and one lock are kept there, so what
 * one session does shows up in another. A session holds its settings itself and passes them to an
 * engine session, which exists only while it is active. Starting a session brings up the default
 * session and the engine first, and stopping the default one takes the others down. Expected
 * failures are compared by their exact message through ErrorOf.
 */
#include "components/DorvSession.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "engine/storage/DataSession.h"
#include "tests/components/ComponentsFixture.h"

namespace dorv {
namespace {

using testing::ComponentsTest;
using testing::ErrorOf;
using testing::FakeTable;

// A data module: an owner of components, as a form creates it.
std::unique_ptr<TComponent> MakeModuleWithAutoSession(TDorvSession*& session, FakeTable*& table) {
  // Both components are created between BeginLoad and EndLoad, as when a form is read from a
  // stream. The module owns them: the two pointers handed back are valid only as long as the
  // returned module lives.
  auto module = std::make_unique<TComponent>();
  module->BeginLoad();
  session = new TDorvSession(module.get());
  session->SetName("DorvSession1");
  session->SetAutoSessionName(true);
  table = new FakeTable(module.get());
  // A name that must not survive: after EndLoad the tests expect the auto-session's name here
  // instead.
  table->sessionName = "SomethingElse";
  module->EndLoad();
  return module;
}

TEST_F(ComponentsTest, SessionDefaults) {
  TDorvSession s;
  EXPECT_EQ(s.EngineVersion(), "3.30");
  // The setter is accepted but has no effect; the next line still reads the built-in version.
  s.SetEngineVersion("9.99");
  EXPECT_EQ(s.EngineVersion(), "3.30");
  EXPECT_FALSE(s.Active());
  EXPECT_FALSE(s.AutoSessionName());
  EXPECT_FALSE(s.ForceBufferFlush());
  EXPECT_TRUE(s.KeepConnections());
  EXPECT_EQ(s.LockRetryCount(), 15);
  EXPECT_EQ(s.LockWaitTime(), 100);
  EXPECT_EQ(s.LockProtocol(), TLockProtocol::lpPessimistic);
  EXPECT_EQ(s.PrivateDir(), "");
  EXPECT_EQ(s.ProgressSteps(), 20);
  EXPECT_EQ(s.SessionName(), "");
  EXPECT_FALSE(s.StrictChangeDetection());
  EXPECT_EQ(s.SessionType(), TSessionType::stLocal);
  EXPECT_EQ(s.RemoteType(), TRemoteType::rtLAN);
  EXPECT_EQ(s.RemoteHost(), "");
  EXPECT_EQ(s.RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(s.RemotePort(), 12005);
  EXPECT_EQ(s.RemoteService(), "");
  EXPECT_FALSE(s.RemoteTrace());
  EXPECT_EQ(s.RemoteUser(), "");
  EXPECT_EQ(s.RemotePassword(), "");
  // -1 stands for "no auto number"; numbers that are handed out start at 1.
  EXPECT_EQ(s.AutoNumber(), -1);
  EXPECT_FALSE(s.IsDefault());
  const TBufferLimits& limits = s.BufferLimits();
  EXPECT_EQ(limits.DataBufferBytes, 16'384);
  EXPECT_EQ(limits.DataBufferCount, 8'192);
  EXPECT_EQ(limits.IndexBufferBytes, 16'384);
  EXPECT_EQ(limits.BlobBufferBytes, 32'768);
  EXPECT_EQ(limits.BlobBufferCount, 8'192);
}

// An auto name is the component's name, an underscore and a number, so both modules can use
// DorvSession1 and still get distinct session names, _1 and _2.
TEST_F(ComponentsTest, AutoNamesAreLowestFreeAndNeverReusedAfterFree) {
  TDorvSession* s1;
  TDorvSession* s2;
  FakeTable* t1;
  FakeTable* t2;
  auto m1 = MakeModuleWithAutoSession(s1, t1);
  auto m2 = MakeModuleWithAutoSession(s2, t2);
  EXPECT_EQ(s1->SessionName(), "DorvSession1_1");
  EXPECT_EQ(s2->SessionName(), "DorvSession1_2");
  // Each module's table follows its own session.
  EXPECT_EQ(t1->sessionName, "DorvSession1_1");
  EXPECT_EQ(t2->sessionName, "DorvSession1_2");
  // An auto name is made anew on each load, so it is not marked for storing.
  EXPECT_FALSE(s1->SessionNameStored());

  // Frees s1 with its module. Number 1 stays in use all the same, so the next session gets 3 and
  // not 1.
  m1.reset();
  TDorvSession* s3;
  FakeTable* t3;
  auto m3 = MakeModuleWithAutoSession(s3, t3);
  EXPECT_EQ(s3->SessionName(), "DorvSession1_3");
  // Lookup by name ignores case.
  EXPECT_EQ(SessionList().FindSession("dorvsession1_3"), s3);

  // Switching off gives the number back; the next one takes it, but s2 still holds the name.
  s2->SetAutoSessionName(false);
  // The number and the name are released separately: 2 is free again while s2 goes on being called
  // DorvSession1_2.
  EXPECT_FALSE(SessionList().AutoNumberInUse(2));
  EXPECT_EQ(s2->SessionName(), "DorvSession1_2");
  TComponent m4;
  auto* s4 = new TDorvSession(&m4);
  s4->SetName("DorvSession1");
  // s4 draws the lowest free number, 2, and builds DorvSession1_2, which collides with the name s2
  // kept.
  EXPECT_EQ(ErrorOf([&] { s4->SetAutoSessionName(true); }), "Session name DorvSession1_2 already exists.");
  EXPECT_FALSE(s4->AutoSessionName());
  // The failed switch must undo itself completely: the flag is off and number 2 is handed back, or
  // the retry below would get another number.
  EXPECT_FALSE(SessionList().AutoNumberInUse(2));
  // Renaming s2 frees the name, so the same call now succeeds with number 2.
  s2->SetSessionName("Renamed");
  s4->SetAutoSessionName(true);
  EXPECT_EQ(s4->SessionName(), "DorvSession1_2");
}

TEST_F(ComponentsTest, AutoSessionFollowsRenameAndNamesInsertedComponents) {
  TComponent module;
  auto* s = new TDorvSession(&module);
  s->SetName("Sess");
  s->SetAutoSessionName(true);
  EXPECT_EQ(s->SessionName(), "Sess_1");
  // The auto-session is already in the module here, so a component inserted later takes its name
  // at once, without a load.
  auto* table = new FakeTable(&module);
  EXPECT_EQ(table->sessionName, "Sess_1");
  auto* db = new TDorvDatabase(&module);
  EXPECT_EQ(db->Session(), s);
  EXPECT_EQ(db->SessionName(), "Sess_1");
  // A rename swaps only the prefix: number 1 is kept, Sess_1 becomes Other_1, and the table and
  // the database are updated with it.
  s->SetName("Other");
  EXPECT_EQ(s->SessionName(), "Other_1");
  EXPECT_EQ(table->sessionName, "Other_1");
  EXPECT_EQ(db->SessionName(), "Other_1");
}

// Sets up one object for each rule: a module with an auto-session alone, a module with two plain
// sessions, an active session and an unnamed one. The cases then try to break the rules one at a
// time.
TEST_F(ComponentsTest, SessionErrors) {
  TComponent module;
  auto* autoSession = new TDorvSession(&module);
  autoSession->SetName("A");
  autoSession->SetAutoSessionName(true);
  TComponent module2;
  auto* plain = new TDorvSession(&module2);
  new TDorvSession(&module2);
  TDorvSession active;
  active.SetSessionName("Active1");
  active.SetActive(true);
  TDorvSession other;

  struct Case {
    const char* what;
    std::function<void()> action;
    std::string message;
  } cases[] = {
      {"name of an auto-session", [&] { autoSession->SetSessionName("X"); },
       "Cannot perform this operation on the active auto-session."},
      {"second session beside an auto-session", [&] { new TDorvSession(&module); },
       "This auto-session already exists."},
      {"auto name beside another session", [&] { plain->SetAutoSessionName(true); },
       "The active auto-session can be the only active session."},
      {"auto name on an active session", [&] { active.SetAutoSessionName(true); },
       "Cannot perform this operation on an active session."},
      {"rename an active session", [&] { active.SetSessionName("Other"); },
       "Cannot perform this operation on an active session."},
      {"remote settings while active", [&] { active.SetRemotePort(1); },
       "Cannot perform this operation on an active session."},
      {"session type while active", [&] { active.SetSessionType(TSessionType::stRemote); },
       "Cannot perform this operation on an active session."},
      {"duplicate name", [&] { other.SetSessionName("ACTIVE1"); }, "Session name ACTIVE1 already exists."},
      {"unknown session", [&] { SessionList().GetSession("Nope"); }, "Session name Nope is not valid."},
      {"start without a name", [&] { other.SetActive(true); }, "Session name is missing."},
  };
  // The cases run in order on the same objects, so each refused action has to leave them as they
  // were for the next case.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.action), c.message) << c.what;
  EXPECT_FALSE(other.Active());
  // The constructor that threw must not leave its half-built session in the owner's list.
  EXPECT_EQ(module.ComponentCount(), 1u);
}

TEST_F(ComponentsTest, DefaultSessionComesFirstAndOwnsTheEngine) {
  TDorvSession& def = DefaultSessionComponent();
  EXPECT_TRUE(def.IsDefault());
  EXPECT_EQ(def.SessionName(), "Default");
  // An empty name means the default session.
  EXPECT_EQ(SessionList().FindSession(""), &def);
  EXPECT_EQ(SessionList().FindSession("DEFAULT"), &def);
  EXPECT_FALSE(def.Active());
  // Asking for the default component does not start the engine; that waits for the first start of
  // a session.
  EXPECT_FALSE(EngineStarted());

  TDorvSession s;
  s.SetSessionName("Mine");
  s.SetActive(true);
  // Starting another session starts the default one (and the engine) first.
  EXPECT_TRUE(def.Active());
  EXPECT_TRUE(EngineStarted());
  EXPECT_EQ(def.EngineSession(), &DefaultSession());
  ASSERT_NE(s.EngineSession(), nullptr);
  EXPECT_NE(s.EngineSession(), &DefaultSession());
  // The session started last becomes the current one. When it stops, the default session takes
  // over again, as checked below.
  EXPECT_EQ(SessionList().CurrentEngineSession(), s.EngineSession());

  s.SetActive(false);
  EXPECT_EQ(s.EngineSession(), nullptr);
  EXPECT_EQ(SessionList().CurrentEngineSession(), &DefaultSession());
  def.SetActive(false);
  EXPECT_FALSE(EngineStarted());

  // Stopping the default session stops the engine: the other sessions stop with it rather than
  // keep engine sessions over a freed file registry.
  TDorvDatabase* db = &s.OpenDatabase("Memory");
  // Both sessions were stopped above, so opening the database started s and, ahead of it, the
  // default session.
  EXPECT_TRUE(def.Active());
  def.SetActive(false);
  EXPECT_FALSE(s.Active());
  EXPECT_EQ(s.FindDatabase("Memory"), nullptr);  // the temporary database went with it
  (void)db;
}

// Settings made before the start are kept in the component and handed over by SetActive(true);
// those made later go straight to the engine session.
TEST_F(ComponentsTest, SettingsReachTheEngineSession) {
  TDorvSession s;
  s.SetSessionName("S");
  s.SetForceBufferFlush(true);
  s.SetLockRetryCount(3);
  s.SetLockWaitTime(250);
  s.SetLockProtocol(TLockProtocol::lpOptimistic);
  s.SetPrivateDir("/tmp/priv");
  s.SetProgressSteps(50);
  s.SetProgressSteps(150);  // above 100: ignored
  EXPECT_EQ(s.ProgressSteps(), 50);
  s.SetStrictChangeDetection(true);
  // Five different values, so that two limits swapped on the way would be noticed.
  s.SetBufferLimits({1, 2, 3, 4, 5});
  s.SetActive(true);

  // The reference is good only while s stays active, since stopping drops the engine session.
  TDataSession& e = *s.EngineSession();
  EXPECT_TRUE(e.ForceBufferFlush());
  EXPECT_EQ(e.LockRetryCount(), 3);
  EXPECT_EQ(e.LockWaitTime(), 250);
  EXPECT_EQ(e.LockProtocol(), 1);
  // The engine keeps the folder in its own form: backslashes and a closing separator.
  EXPECT_EQ(e.GetPrivateDir(), "\\tmp\\priv\\");
  EXPECT_EQ(e.ProgressSteps(), 50);
  EXPECT_TRUE(e.StrictChangeDetection());
  EXPECT_EQ(e.BufferLimits().DataBufferBytes, 1);
  EXPECT_EQ(e.BufferLimits().DataBufferCount, 2);
  EXPECT_EQ(e.BufferLimits().IndexBufferBytes, 3);
  EXPECT_EQ(e.BufferLimits().BlobBufferBytes, 4);
  EXPECT_EQ(e.BufferLimits().BlobBufferCount, 5);

  // While active a change goes through at once.
  s.SetLockWaitTime(7);
  s.SetProgressSteps(101);
  // Zero is within the range, so it replaces the 50 set earlier.
  s.SetProgressSteps(0);
  s.SetForceBufferFlush(false);
  EXPECT_EQ(e.LockWaitTime(), 7);
  EXPECT_EQ(e.ProgressSteps(), 0);
  EXPECT_FALSE(e.ForceBufferFlush());
}

TEST_F(ComponentsTest, StartupEventAndStartFailureStopsAgain) {
  TDorvSession s;
  int started = 0;
  s.OnStartup = [&](TDorvSession* sender) {
    EXPECT_EQ(sender, &s);
    ++started;
  };
  s.SetSessionName("S");
  s.SetSessionType(TSessionType::stRemote);
  EXPECT_EQ(ErrorOf([&] { s.SetActive(true); }), "Remote sessions are not available in this engine.");
  EXPECT_FALSE(s.Active());
  s.SetSessionType(TSessionType::stLocal);
  s.SetActive(true);
  // OnStartup also ran for the refused remote start, since it comes before the failure: one call
  // for that and one for the local start.
  EXPECT_EQ(started, 2);
}

// Adding a password needs an engine session, so it starts an inactive session by itself.
TEST_F(ComponentsTest, PasswordsStartTheSessionAndReachTheEngine) {
  TDorvSession s;
  s.SetSessionName("S");
  s.AddPassword("secret");
  // ASSERT rather than EXPECT, because the next line dereferences the engine session.
  ASSERT_TRUE(s.Active());
  EXPECT_TRUE(s.EngineSession()->HasPassword("secret"));
  s.AddPassword("other");
  s.RemovePassword("secret");
  EXPECT_FALSE(s.EngineSession()->HasPassword("secret"));
  s.RemoveAllPasswords();
  EXPECT_FALSE(s.EngineSession()->HasPassword("other"));

  // With no handler the answer is false; with one, the handler's bool reference decides.
  EXPECT_FALSE(s.RequestPassword());
  s.OnPassword = [](TDorvSession*, bool& cont) { cont = true; };
  EXPECT_TRUE(s.RequestPassword());
}

TEST_F(ComponentsTest, StreamedActiveStartsInLoaded) {
  TComponent module;
  module.BeginLoad();
  auto* s = new TDorvSession(&module);
  s->SetSessionName("Streamed");
  // While the owner is loading, the request is only remembered, and EndLoad carries it out.
  s->SetActive(true);
  EXPECT_FALSE(s->Active());
  module.EndLoad();
  EXPECT_TRUE(s->Active());

  // In the designer a failing start is not raised.
  TComponent designed;
  designed.SetDesigning(true);
  designed.BeginLoad();
  auto* d = new TDorvSession(&designed);
  d->SetDesigning(true);
  d->SetActive(true);  // no name: the start fails
  EXPECT_NO_THROW(designed.EndLoad());
  EXPECT_FALSE(d->Active());

  TComponent plain;
  plain.BeginLoad();
  (new TDorvSession(&plain))->SetActive(true);
  // Outside the designer the same missing name is raised, and it comes out of the owner's EndLoad.
  EXPECT_EQ(ErrorOf([&] { plain.EndLoad(); }), "Session name is missing.");
}

TEST_F(ComponentsTest, SessionLockIsReentrantPerSessionAndExclusiveAcrossThreads) {
  TDorvSession s;
  s.SetSessionName("S");
  s.EnterSessionLock();
  EXPECT_TRUE(s.Active());  // the first entry starts the session
  s.EnterSessionLock();
  EXPECT_EQ(s.LockDepth(), 2);
  // Starts as true, so that false can only come from the probe.
  bool taken = true;
  // The probe needs a thread of its own, because the holding thread may enter the lock again. The
  // join makes the result ready to read.
  std::thread([&] { taken = SessionList().SessionLock().try_lock(); }).join();
  EXPECT_FALSE(taken);
  s.LeaveSessionLock();
  s.LeaveSessionLock();
  EXPECT_EQ(s.LockDepth(), 0);
  // A probe that gets the lock must release it in the same thread, or the lock would stay held
  // after the thread ends.
  std::thread([&] {
    taken = SessionList().SessionLock().try_lock();
    if (taken) SessionList().SessionLock().unlock();
  }).join();
  EXPECT_TRUE(taken);

  // A failing first entry releases the lock again.
  TDorvSession unnamed;
  EXPECT_EQ(ErrorOf([&] { unnamed.EnterSessionLock(); }), "Session name is missing.");
  EXPECT_EQ(unnamed.LockDepth(), 0);
  std::thread([&] {
    taken = SessionList().SessionLock().try_lock();
    if (taken) SessionList().SessionLock().unlock();
  }).join();
  EXPECT_TRUE(taken);
}

// Eight threads each create, name and free 40 sessions at the same time, 320 in all, to show that
// numbering holds up under contention.
TEST_F(ComponentsTest, ThreadsCreateAndFreeAutoSessions) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  // Sized before the threads start, so each thread appends only to its own inner vector and no
  // lock is needed.
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &names] {
      for (int r = 0; r < kRounds; ++r) {
        // Goes out of scope at the end of the round and frees the session with it, whether active
        // or not.
        TComponent module;
        auto* s = new TDorvSession(&module);
        s->SetName("DorvSession1");
        s->SetAutoSessionName(true);
        // Starts the session in rounds 0, 4, 8 and so on, 10 of the 40, so that starts and stops
        // mix with plain creation.
        s->SetActive(r % 4 == 0);
        names[t].push_back(s->SessionName());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : names) all.insert(list.begin(), list.end());
  // Every session got its own number; freed sessions keep theirs in use.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kRounds));
  // The numbers must be exactly 1 to 320, without a gap or a repeat.
  for (int n = 1; n <= kThreads * kRounds; ++n) {
    EXPECT_TRUE(SessionList().AutoNumberInUse(n)) << n;
    EXPECT_EQ(all.count("DorvSession1_" + std::to_string(n)), 1u) << n;
  }
  EXPECT_EQ(SessionList().Count(), 1u);  // only the default session is left
}

TEST_F(ComponentsTest, StopComponentsFreesRemainingSessionsAndStopsTheEngine) {
  // Has no owner, so StopComponents is what frees it; the test must not delete it.
  auto* s = new TDorvSession(nullptr);
  s->SetSessionName("Loose");
  s->SetActive(true);
  TComponent module;
  auto* owned = new TDorvSession(&module);
  owned->SetSessionName("Owned");
  // Loose, Owned and the default session.
  EXPECT_EQ(SessionList().Count(), 3u);
  StopComponents();
  EXPECT_FALSE(EngineStarted());
  EXPECT_EQ(module.ComponentCount(), 0u);  // the freed session left its owner
  EXPECT_FALSE(ComponentsStarted());
  // After the stop even asking for the list raises an error.
  EXPECT_EQ(ErrorOf([] { SessionList(); }), "The database components are not started.");
}

}  // namespace
}  // namespace dorv
