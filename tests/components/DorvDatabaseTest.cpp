/*
 * Follows a database component from binding to a session, through connecting, which opens a
 * directory in the engine session, to disconnecting and being freed. A database binds through its
 * owner or through a session name, and the tests check the session's list, the use count and the
 * engine's directory count against each other. FakeTable plays the dataset: opening it asks the
 * session for a database by name, which finds or makes one and counts the use, and closing it
 * gives that use back.
 */
#include "components/DorvDatabase.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "tests/components/ComponentsFixture.h"

namespace dorv {
namespace {

using testing::ComponentsTest;
using testing::ErrorOf;
using testing::FakeTable;

// The module owns the session and everything else created with it as owner. It is a member, so it
// is destroyed after TearDown has already stopped the components and the engine.
class DatabaseTest : public ComponentsTest {
 protected:
  void SetUp() override {
    // The base set-up starts the components and has to run before the first session is made.
    ComponentsTest::SetUp();
    session = new TDorvSession(&module);
    session->SetSessionName("S");
  }
  TComponent module;
  TDorvSession* session = nullptr;
};

// Web sessions make their modules on many threads at once; each database component is bound to
// the default session while it is made, then to its module's own.
TEST_F(DatabaseTest, ComponentsMadeOnManyThreadsAtOnceLeaveNoBindingBehind) {
  // The default session's list is the shared state here: every new database enters it and leaves
  // it on re-binding, from eight threads at once. A lost removal would show as a higher count
  // after the join.
  const std::size_t before = DefaultSessionComponent().Databases().size();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) {
        TComponent owner;
        auto* own = new TDorvSession(&owner);
        own->SetSessionName("T" + std::to_string(t) + "_" + std::to_string(i));
        auto* db = new TDorvDatabase(&owner);
        db->SetSessionName(own->SessionName());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(DefaultSessionComponent().Databases().size(), before);
}

TEST_F(DatabaseTest, DefaultsAndBinding) {
  auto* db = new TDorvDatabase(&module);  // a module owner: bound to the default session
  EXPECT_EQ(db->EngineVersion(), "3.30");
  EXPECT_FALSE(db->Connected());
  EXPECT_EQ(db->DatabaseName(), "");
  EXPECT_EQ(db->Directory(), "");
  EXPECT_EQ(db->RemoteDatabase(), "");
  EXPECT_FALSE(db->HandleShared());
  EXPECT_TRUE(db->KeepConnection());
  EXPECT_EQ(db->Session(), &DefaultSessionComponent());
  EXPECT_EQ(db->SessionName(), "Default");
  EXPECT_FALSE(db->Temporary());
  EXPECT_EQ(db->UseCount(), 0);

  // A session as owner binds the database to itself directly, without a session name being set.
  auto* owned = new TDorvDatabase(session);
  EXPECT_EQ(owned->Session(), session);
  EXPECT_EQ(owned->SessionName(), "S");
  EXPECT_EQ(session->Databases().size(), 1u);

  // SessionName re-binds; names are normalised.
  db->SetSessionName("S");
  EXPECT_EQ(db->Session(), session);
  db->SetDirectory("/tmp/some/dir");
  EXPECT_EQ(db->Directory(), "\\tmp\\some\\dir");
  delete db;
  // Re-binding had brought the list to two, and deleting db takes its own entry out, leaving the
  // one the session owns.
  EXPECT_EQ(session->Databases().size(), 1u);
}

TEST_F(DatabaseTest, ConnectOpensTheEngineDirectory) {
  auto* mem = new TDorvDatabase(session);
  int before = 0;
  mem->BeforeConnect = [&](TDorvDatabase*) { ++before; };
  // The name Memory selects the in-memory directory in any case.
  mem->SetDatabaseName("MEMORY");
  mem->SetConnected(true);
  EXPECT_EQ(before, 1);
  ASSERT_TRUE(mem->Connected());
  EXPECT_TRUE(session->Active());  // connecting starts the session
  EXPECT_TRUE(mem->DataDirectory()->InMemory());
  EXPECT_EQ(mem->DataDirectory()->Session(), session->EngineSession());
  mem->Connect();  // nothing when connected
  EXPECT_EQ(before, 1);

  auto* disk = new TDorvDatabase(session);
  disk->SetDatabaseName("Books");
  disk->SetDirectory("/tmp/dorv-books");
  disk->Connect();
  EXPECT_FALSE(disk->DataDirectory()->InMemory());
  // The engine's path ends in a backslash, which Directory() doesn't show.
  EXPECT_EQ(disk->DataDirectory()->DirectoryPath(), "\\tmp\\dorv-books\\");
  EXPECT_EQ(session->EngineSession()->DirectoryCount(), 2u);

  // Only this database's directory is closed; the in-memory one stays open until the session
  // stops.
  disk->Disconnect();
  EXPECT_FALSE(disk->Connected());
  EXPECT_EQ(session->EngineSession()->DirectoryCount(), 1u);
  // Stopping the session disconnects its databases.
  session->SetActive(false);
  EXPECT_FALSE(mem->Connected());
}

TEST_F(DatabaseTest, Errors) {
  // Stays without a name and closed, which the cases for a missing name and a closed database
  // depend on.
  auto* db = new TDorvDatabase(session);
  auto* named = new TDorvDatabase(session);
  named->SetDatabaseName("Taken");
  auto* open = new TDorvDatabase(session);
  open->SetDatabaseName("Memory");
  open->Connect();
  auto* orphan = new TDorvDatabase(session);
  orphan->SetDatabaseName("Orphan");
  // An unknown session name is accepted here and refused only when connecting.
  orphan->SetSessionName("Nobody");

  struct Case {
    const char* what;
    std::function<void()> action;
    std::string message;
  } cases[] = {
      {"no name", [&] { db->Connect(); }, "Database name is missing."},
      {"path as name", [&] { db->SetDatabaseName("C:/data"); }, "Database name C:\\data is not valid."},
      {"duplicate", [&] { db->SetDatabaseName("TAKEN"); }, "Database name TAKEN already exists."},
      {"rename while open", [&] { open->SetDatabaseName("X"); }, "Cannot perform this operation on an open database."},
      {"directory while open", [&] { open->SetDirectory("X"); }, "Cannot perform this operation on an open database."},
      {"session while open", [&] { open->SetSessionName("X"); }, "Cannot perform this operation on an open database."},
      {"unknown session", [&] { orphan->Connect(); }, "Session name Nobody is not valid."},
      {"transaction closed", [&] { db->StartTransaction(); }, "Cannot perform this operation on a closed database."},
      {"commit closed", [&] { db->Commit(); }, "Cannot perform this operation on a closed database."},
      {"commit without", [&] { open->Commit(); }, "Database Memory has no active transaction."},
      {"rollback without", [&] { open->Rollback(); }, "Database Memory has no active transaction."},
  };
  // The cases share their databases and run in order, so a refused action must leave its database
  // as it was.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.action), c.message) << c.what;
  EXPECT_EQ(db->DatabaseName(), "");
}

TEST_F(DatabaseTest, TransactionsGoToTheDirectory) {
  auto* db = new TDorvDatabase(session);
  db->SetDatabaseName("Memory");
  db->Connect();
  db->StartTransaction();
  EXPECT_TRUE(db->DataDirectory()->InTransaction());
  // The refused second start leaves the first transaction active, so the commit below still has
  // one to end.
  EXPECT_EQ(ErrorOf([&] { db->StartTransaction(); }), "Database Memory already has an active transaction.");
  db->Commit(true);
  EXPECT_FALSE(db->InTransaction());
  db->StartTransaction();
  db->Rollback();
  EXPECT_FALSE(db->InTransaction());
}

// No database component named Memory exists in the session yet, so opening the table makes one,
// owned by the session.
TEST_F(DatabaseTest, OpenDatabaseCreatesATemporaryMemoryDatabase) {
  auto* table = new FakeTable(&module);
  table->Open(*session, "Memory");
  TDorvDatabase* db = table->database;
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(db->Temporary());
  EXPECT_EQ(db->Owner(), session);
  EXPECT_TRUE(db->Connected());
  EXPECT_TRUE(db->DataDirectory()->InMemory());
  EXPECT_EQ(db->Directory(), "");
  EXPECT_EQ(db->UseCount(), 1);

  auto* second = new FakeTable(&module);
  // The lookup ignores case, so the second table joins the same database and the use count goes to
  // two.
  second->Open(*session, "memory");
  EXPECT_EQ(second->database, db);
  EXPECT_EQ(db->UseCount(), 2);

  // KeepConnections on: the database stays connected after its tables close.
  table->CloseDataSet();
  second->CloseDataSet();
  EXPECT_EQ(db->UseCount(), 0);
  ASSERT_EQ(session->FindDatabase("Memory"), db);
  EXPECT_TRUE(db->Connected());

  // A named database takes the place of an unused temporary one.
  auto* named = new TDorvDatabase(session);
  named->SetDatabaseName("Memory");
  EXPECT_EQ(session->FindDatabase("Memory"), named);
  // One entry means the temporary database was removed, not just hidden behind the named one.
  EXPECT_EQ(session->Databases().size(), 1u);
}

TEST_F(DatabaseTest, TemporaryDatabaseGoesWithoutKeepConnections) {
  // Must be set before the table opens: the temporary database made for it then reports
  // KeepConnection as false.
  session->SetKeepConnections(false);
  auto* table = new FakeTable(&module);
  table->Open(*session, "/tmp/dorv-temp");
  TDorvDatabase* db = table->database;
  EXPECT_EQ(db->DatabaseName(), "\\tmp\\dorv-temp");  // a path is a valid name for a temporary one
  EXPECT_EQ(db->Directory(), "\\tmp\\dorv-temp");
  EXPECT_FALSE(db->KeepConnection());
  EXPECT_EQ(db->DataDirectory()->DirectoryPath(), "\\tmp\\dorv-temp\\");
  // This was the only use, so closing it disconnects and frees the temporary database. The db
  // pointer dangles from here on and must not be used again.
  table->CloseDataSet();
  EXPECT_EQ(session->FindDatabase("/tmp/dorv-temp"), nullptr);
  EXPECT_EQ(session->ComponentCount(), 0u);

  // A failed connect frees the database made for it.
  session->SetSessionName("S");
  auto* bad = new FakeTable(&module);
  TDorvSession remote;
  remote.SetSessionName("R");
  remote.SetSessionType(TSessionType::stRemote);
  // The error leaves OpenDatabase before FakeTable stores a database, so there is nothing for the
  // table to close.
  EXPECT_EQ(ErrorOf([&] { bad->Open(remote, "Memory"); }), "Remote sessions are not available in this engine.");
  EXPECT_EQ(remote.Databases().size(), 0u);
}

TEST_F(DatabaseTest, OpenDatabasePrefersTheOwnersConnectedDatabase) {
  TComponent other;
  auto* first = new TDorvDatabase(&other);
  first->SetSessionName("S");
  first->SetDatabaseName("Shop");
  first->SetHandleShared(true);
  auto* mine = new TDorvDatabase(&module);
  mine->SetSessionName("S");
  // Sharing handles on both databases is what allows two with the name Shop in one session;
  // without it a taken name is refused.
  mine->SetHandleShared(true);
  mine->SetDatabaseName("Shop");
  mine->SetDirectory("/tmp/dorv-shop");
  first->SetDirectory("/tmp/dorv-shop");
  mine->Connect();
  // Although first was bound earlier, mine has the matching owner and is connected, so it wins.
  EXPECT_EQ(&session->OpenDatabase("SHOP", &module), mine);
  EXPECT_EQ(&session->OpenDatabase("SHOP"), first);  // no owner: the first bound one
  EXPECT_EQ(first->UseCount(), 1);
}

TEST_F(DatabaseTest, SharedHandlesUseOneDirectory) {
  auto* a = new TDorvDatabase(session);
  a->SetHandleShared(true);
  a->SetDatabaseName("Memory");
  auto* b = new TDorvDatabase(session);
  b->SetHandleShared(true);
  b->SetDatabaseName("Memory");
  a->Connect();
  b->Connect();
  EXPECT_EQ(a->DataDirectory(), b->DataDirectory());
  EXPECT_TRUE(b->SharedDirectory());
  // The sharing database borrows the directory without adding a reference, so only the one that
  // opened it keeps it alive.
  EXPECT_EQ(a->DataDirectory()->ReferenceCount(), 1);
  b->Disconnect();  // the directory stays with its owner
  EXPECT_TRUE(a->Connected());
  EXPECT_EQ(session->EngineSession()->DirectoryCount(), 1u);

  // The owner disconnecting takes the sharing database down with it instead of leaving it with
  // a freed directory.
  b->Connect();
  a->Disconnect();
  EXPECT_FALSE(b->Connected());
  EXPECT_EQ(session->EngineSession()->DirectoryCount(), 0u);
}

TEST_F(DatabaseTest, DisconnectClosesDataSetsLastFirst) {
  auto* db = new TDorvDatabase(session);
  db->SetDatabaseName("Memory");
  // Without KeepConnection the last closing dataset disconnects the database from inside
  // Disconnect.
  db->SetKeepConnection(false);
  std::vector<FakeTable*> closedOrder;
  auto* t1 = new FakeTable(&module);
  auto* t2 = new FakeTable(&module);
  // FakeTable calls onClose before it unbinds, so the order recorded is the one in which closing
  // begins.
  t1->onClose = [&](FakeTable* t) { closedOrder.push_back(t); };
  t2->onClose = t1->onClose;
  t1->Open(*session, "Memory");
  t2->Open(*session, "Memory");
  EXPECT_EQ(t1->database, db);
  EXPECT_EQ(db->UseCount(), 2);
  // Each closing table removes itself from the list that Disconnect is working through, so the
  // list shrinks during the call, and the use count falls from two to zero.
  db->Disconnect();
  EXPECT_EQ(closedOrder, (std::vector<FakeTable*>{t2, t1}));
  EXPECT_EQ(session->EngineSession()->DirectoryCount(), 0u);
  EXPECT_TRUE(db->DataSets().empty());
  EXPECT_EQ(db->UseCount(), 0);
  EXPECT_FALSE(db->Connected());
}

TEST_F(DatabaseTest, StoppingTheSessionFreesTemporaryDatabases) {
  auto* named = new TDorvDatabase(session);
  named->SetDatabaseName("Named");
  named->Connect();
  // This use is never given back, so the database still counts as in use when the session stops,
  // and it has to be freed all the same.
  session->OpenDatabase("/tmp/dorv-stop");
  EXPECT_EQ(session->Databases().size(), 2u);
  session->SetActive(false);
  ASSERT_EQ(session->Databases().size(), 1u);
  EXPECT_EQ(session->Databases()[0], named);
  EXPECT_FALSE(named->Connected());
}

TEST_F(DatabaseTest, StreamedConnectedAndLoadedChecks) {
  TComponent form;
  form.BeginLoad();
  auto* db = new TDorvDatabase(&form);
  db->SetDatabaseName("Memory");
  db->SetSessionName("S");
  // While the owner is loading, the request is only remembered; EndLoad carries it out, when name
  // and session are both set.
  db->SetConnected(true);
  EXPECT_FALSE(db->Connected());
  form.EndLoad();
  EXPECT_TRUE(db->Connected());
  EXPECT_EQ(db->Session(), session);

  TComponent form2;
  form2.BeginLoad();
  auto* dup = new TDorvDatabase(&form2);
  dup->SetDatabaseName("Memory");
  // The name clashes with db in session S, yet neither setter raises during loading; the check
  // comes with EndLoad.
  dup->SetSessionName("S");
  EXPECT_EQ(ErrorOf([&] { form2.EndLoad(); }), "Database name Memory already exists.");
}

TEST_F(DatabaseTest, FreeingTheSessionUnbindsDatabasesOfOtherOwners) {
  // A separate owner keeps the database out of the session's own components, so it survives the
  // session's deletion below.
  auto* db = new TDorvDatabase(new TComponent(&module));
  db->SetSessionName("S");
  db->SetDatabaseName("Memory");
  db->Connect();
  // Deleting the session also takes it out of the module, which would otherwise free it a second
  // time.
  delete session;
  EXPECT_EQ(db->Session(), nullptr);
  EXPECT_FALSE(db->Connected());
  // The database keeps the name S after losing its session, and connecting looks that name up
  // again.
  EXPECT_EQ(ErrorOf([&] { db->Connect(); }), "Session name S is not valid.");
}

}  // namespace
}  // namespace dorv
