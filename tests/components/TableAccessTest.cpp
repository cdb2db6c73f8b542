// What a table component may do to a table it has no full rights to: an encrypted table is
// altered only with its password (asked through the session), and a table whose files are
// read-only opens read-only and refuses changes with the component's own error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "components/DorvTable.h"
#include "engine/storage/Encryption.h"
#include "tests/components/ComponentsFixture.h"

namespace dorv {
namespace {

namespace fs = std::filesystem;
using testing::ComponentsTest;
using testing::ErrorOf;

constexpr const char* kPassword = "open sesame";

// An engine error's code, table and extra message, or code 0.
struct TRaised {
  uint16_t code = 0;
  std::string table;
  std::string message;
};
// Only engine errors are turned into a result. Any other exception passes through and fails the
// test, so it cannot be mistaken for code 0.
TRaised RaisedBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDorvEngineError& e) {
    return {e.ErrorCode, e.ErrorTableName, e.ErrorMessage};
  }
  return {};
}

// A session with an encryption key and a folder for disk tables; `Notes` is a table of two
// records: name (string 10), notes (memo).
class TableAccessTest : public ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    ASSERT_TRUE(SetEncryptionKey(std::string(64, 'c')));
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char pattern[] = "/tmp/dorv-access-XXXXXX";
    folder = mkdtemp(pattern);
    session = new TDorvSession(&module);
    session->SetSessionName("Access");
    session->SetActive(true);
  }
  void TearDown() override {
    // The tables go before the session they refer to by name. The session is deleted by hand
    // although module owns it, because module itself lives on until after TearDown.
    for (TDorvTable* t : tables) delete t;
    delete session;
    ComponentsTest::TearDown();
    ClearEncryptionKey();
    for (const auto& entry : fs::directory_iterator(folder))
      fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    fs::remove_all(folder);
  }

  // Creates the table, fills it and leaves it closed. The fixture keeps the pointer and deletes
  // the table in TearDown, so callers only borrow the reference.
  TDorvTable& Notes(const std::string& database, const std::string& name) {
    auto* t = new TDorvTable(nullptr);
    tables.push_back(t);
    t->SetSessionName(session->SessionName());
    t->SetDatabaseName(database);
    t->SetTableName(name);
    t->SetExclusive(true);
    t->FieldDefs().Add("name", ftString, 10);
    t->FieldDefs().Add("notes", ftMemo);
    t->CreateTable();
    t->Open();
    for (const char* n : {"alpha", "beta"}) {
      t->Append();
      t->FieldByName("name").SetAsString(n);
      t->FieldByName("notes").SetAsString(std::string("notes of ") + n);
      t->Post();
    }
    t->Close();
    // Describes the layout the table already has, so that Alter changes the encryption and leaves
    // the fields and records alone.
    t->RestructureFieldDefs().Add(1, "name", ftString, 10, false);
    t->RestructureFieldDefs().Add(2, "notes", ftMemo, 0, false);
    return *t;
  }

  // Holds every other argument of AlterTable fixed, so the tests vary only the encryption and the
  // password.
  static void Alter(TDorvTable& t, bool encrypted, const std::string& password) {
    t.AlterTable(0, 0, 1, 0, encrypted, password, "", 512, -1, "", nullptr, "", "", true);
  }

  // The names of the table's records.
  static std::vector<std::string> Names(TDorvTable& t) {
    // Opens the table itself, so it must be called on a closed table, and it raises an error if
    // the session lacks a needed password.
    std::vector<std::string> names;
    t.Open();
    for (t.First(); !t.Eof(); t.Next()) names.push_back(t.FieldByName("name").AsString());
    t.Close();
    return names;
  }

  TComponent module;
  TDorvSession* session = nullptr;
  std::vector<TDorvTable*> tables;
  std::string folder;
};

// First encrypts the table, then tries to decrypt it with an empty password argument, so that the
// session's passwords and its OnPassword handler alone decide the outcome.
TEST_F(TableAccessTest, EncryptedTableIsAlteredOnlyWithItsPassword) {
  TDorvTable& t = Notes("Memory", "secret");
  Alter(t, true, kPassword);
  EXPECT_EQ(RaisedBy([&] { t.Open(); }).code, DORV_NOTSUFFTABLERIGHTS) << "the alteration keeps no password";

  // The session's password request decides; without the password nothing changes.
  int asked = 0;
  struct TCase {
    const char* what;
    std::function<void(TDorvSession*, bool&)> onPassword;
    int asks;
  };
  for (const TCase& c : std::initializer_list<TCase>{
           {"no password request", nullptr, 0},
           {"the request gives up", [&](TDorvSession*, bool& go) { ++asked, go = false; }, 1},
           {"a wrong password", [&](TDorvSession* s, bool& go) {
              // The count goes 1, 2, 3: the first two calls ask for another try and the third
              // gives up, which makes the 3 asks expected.
              go = ++asked < 3;
              s->AddPassword("not it");
            }, 3},
       }) {
    // The handlers share this counter by reference, so it restarts for each case.
    asked = 0;
    session->OnPassword = c.onPassword;
    const TRaised raised = RaisedBy([&] { Alter(t, false, ""); });
    EXPECT_EQ(raised.code, DORV_NOTSUFFTABLERIGHTS) << c.what;
    EXPECT_EQ(raised.table, "secret") << c.what;
    EXPECT_EQ(asked, c.asks) << c.what;
    // Taken off before the table is opened again, so that the checks below do not go through the
    // handler.
    session->OnPassword = nullptr;
    session->AddPassword(kPassword);
    EXPECT_EQ(Names(t), (std::vector<std::string>{"alpha", "beta"})) << c.what << ": still encrypted, unchanged";
    // Also clears the wrong password added by the last case. The refused open that follows proves
    // the table is still encrypted, and the next case starts with no password.
    session->RemoveAllPasswords();
    EXPECT_EQ(RaisedBy([&] { t.Open(); }).code, DORV_NOTSUFFTABLERIGHTS) << c.what;
  }

  // A request that gives the password lets the alteration through.
  session->OnPassword = [&](TDorvSession* s, bool& go) {
    s->AddPassword(kPassword);
    go = true;
  };
  Alter(t, false, "");
  session->OnPassword = nullptr;
  // Must come before Names: with the password gone, only an unencrypted table can still be read.
  session->RemoveAllPasswords();
  EXPECT_EQ(Names(t), (std::vector<std::string>{"alpha", "beta"})) << "no longer encrypted";
}

TEST_F(TableAccessTest, WithoutAKeyTheTableItselfIsNamed) {
  TDorvTable& t = Notes("Memory", "plain");
  // The key is cleared only after the table exists, so the failure comes from the alteration and
  // not from creating the table.
  ClearEncryptionKey();
  const TRaised raised = RaisedBy([&] { Alter(t, true, kPassword); });
  EXPECT_EQ(raised.code, DORV_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(raised.table, "plain");
  EXPECT_EQ(raised.message, kNoEncryptionKeyMessage);
  // The refused alteration must leave the table readable without a password and its records
  // unchanged.
  EXPECT_EQ(Names(t), (std::vector<std::string>{"alpha", "beta"}));
}

// ReadOnly() gives the component's setting while the table is closed and the cursor's actual mode
// while it is open. The test follows it through both states.
TEST_F(TableAccessTest, ReadOnlyFilesOpenReadOnly) {
  // A folder path as the database name makes this a disk table, with files whose permissions can
  // be changed.
  TDorvTable& t = Notes(folder, "fixed");
  for (const auto& entry : fs::directory_iterator(folder))
    fs::permissions(entry.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  EXPECT_FALSE(t.ReadOnly());
  t.Open();
  EXPECT_TRUE(t.ReadOnly()) << "the cursor opened the table read-only";
  EXPECT_EQ(ErrorOf([&] { t.Append(); }), "Cannot modify a read-only dataset");
  EXPECT_EQ(ErrorOf([&] { t.Edit(); }), "Cannot modify a read-only dataset");
  EXPECT_EQ(ErrorOf([&] { t.Delete(); }), "Cannot modify a read-only dataset");
  EXPECT_EQ(t.RecordCount(), 2);
  // Reading still works, memo included; the cursor is on the first record after the open and the
  // three refused changes did not move it.
  EXPECT_EQ(t.FieldByName("notes").AsString(), "notes of alpha");
  t.Close();
  EXPECT_FALSE(t.ReadOnly()) << "closed, the setting again";

  // With write permission back, a fresh open is enough to make the same component writable again.
  for (const auto& entry : fs::directory_iterator(folder))
    fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
  t.Open();
  EXPECT_FALSE(t.ReadOnly());
  t.Append();
  t.FieldByName("name").SetAsString("gamma");
  t.Post();
  // The two records from Notes plus gamma.
  EXPECT_EQ(t.RecordCount(), 3);
  t.Close();
}

}  // namespace
}  // namespace dorv
