// Altering a table needs the rights to open it: an encrypted table is altered only when its
// session knows the password (the target's or the cursor's password request is asked), at every
// level of alteration; and a new encrypted structure without a configured key is refused for
// the table itself, before any work table exists.
#include "engine/cursor/TableAlteration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/base/EngineError.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/Encryption.h"
#include "tests/engine/cursor/StructureTestUtil.h"

namespace dorv {
namespace {

using namespace field_type;
using testing::Field;
using testing::Index;

constexpr const char* kPassword = "vault key";

// name (string of 20), shelf (string of 5); primary on name.
TStructureParams Shelves() {
  TStructureParams p;
  p.fields = {Field(1, "name", kString, 0, 20), Field(2, "shelf", kString, 0, 5)};
  p.primaryIndex = Index("", {1});
  p.allowNoPrimary = true;
  return p;
}

// The three levels of alteration: each change comes with the new description "after".
struct TChange {
  const char* level;
  std::function<void(TStructureParams&)> apply;
};
const TChange kChanges[] = {
    {"header-only update", [](TStructureParams&) {}},
    {"index rebuild", [](TStructureParams& p) { p.secondaryIndexes = {Index("ByShelf", {2}, false)}; }},
    {"full restructure", [](TStructureParams& p) { p.encrypted = false; p.password.clear(); }},
};

TStructureParams Encrypted(const std::string& description) {
  TStructureParams p = Shelves();
  p.encrypted = true;
  p.password = kPassword;
  p.description = description;
  return p;
}

TStructureParams Changed(const TChange& change) {
  TStructureParams p = Encrypted("after");
  change.apply(p);
  return p;
}

struct TRaised {
  uint16_t code = 0;
  std::string table;
  std::string message;
};
TRaised RaisedBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDorvEngineError& e) {
    return {e.ErrorCode, e.ErrorTableName, e.ErrorMessage};
  }
  return {};
}

// A disk folder with the session's work folder inside, and the table "Vault", encrypted.
class AlterAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SetEncryptionKey(std::string(64, 'e')));
    char pattern[] = "/tmp/dorv-alter-access-XXXXXX";
    folder_ = mkdtemp(pattern);
    std::filesystem::create_directory(folder_ + "/work");
    session_.SetPrivateDir(folder_ + "/work");
    dir_ = session_.OpenDirectory("Vault", folder_);
    CreateTable(Target("Vault"), Encrypted("before"));
  }
  void TearDown() override {
    session_.CloseDirectory(dir_);
    ClearEncryptionKey();
    std::filesystem::remove_all(folder_);
  }

  TTableTarget Target(const std::string& name) { return {.directory = dir_, .tableName = name}; }

  // The table's description and whether it is encrypted, read with the password.
  std::pair<std::string, bool> Header(const std::string& name) {
    session_.AddPassword(kPassword);
    TDataTable* table = nullptr;
    dir_->OpenTable(name, {.Exclusive = true}, table);
    std::pair<std::string, bool> header{table->GetDescription(), table->IsEncrypted()};
    dir_->CloseTable(table);
    session_.RemoveAllPasswords();
    return header;
  }

  TDataSession session_;
  TDataDirectory* dir_ = nullptr;
  std::string folder_;
};

TEST_F(AlterAccessTest, EveryLevelNeedsThePassword) {
  for (const TChange& change : kChanges) {
    // No request, or one that gives up: refused, and the table is as it was.
    int asked = 0;
    TTableTarget refusing = Target("Vault");
    refusing.passwordRequest = [&] { return ++asked, false; };
    for (const TTableTarget& target : {Target("Vault"), refusing}) {
      const TRaised raised = RaisedBy([&] { AlterTable(target, Changed(change)); });
      EXPECT_EQ(raised.code, DORV_NOTSUFFTABLERIGHTS) << change.level;
      EXPECT_EQ(raised.table, "Vault") << change.level;
      EXPECT_EQ(Header("Vault"), std::make_pair(std::string("before"), true)) << change.level;
    }
    EXPECT_EQ(asked, 1) << change.level;

    // A cursor's password handler is the request of the cursor's alteration.
    TDataCursor cursor(dir_);
    cursor.SetTableName("Vault");
    cursor.SetExclusive(true);
    cursor.SetPasswordHandler([&](TDataCursor&) {
      ++asked;
      session_.AddPassword(kPassword);
      return true;
    });
    const TAlterResult result = AlterTable(cursor, Changed(change));
    EXPECT_STREQ(AlterLevelName(result.level), change.level);
    EXPECT_EQ(asked, 2) << change.level;
    session_.RemoveAllPasswords();
    EXPECT_EQ(Header("Vault"), std::make_pair(std::string("after"), Changed(change).encrypted)) << change.level;

    // Back to the table of the start for the next level.
    session_.AddPassword(kPassword);
    AlterTable(Target("Vault"), Encrypted("before"));
    session_.RemoveAllPasswords();
  }
}

TEST_F(AlterAccessTest, NoKeyIsReportedForTheTableItself) {
  CreateTable(Target("Plain"), Shelves());
  ClearEncryptionKey();
  TStructureParams p = Shelves();
  p.encrypted = true;
  p.password = kPassword;
  const TRaised raised = RaisedBy([&] { AlterTable(Target("Plain"), p); });
  EXPECT_EQ(raised.code, DORV_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(raised.table, "Plain");
  EXPECT_EQ(raised.message, kNoEncryptionKeyMessage);
  EXPECT_TRUE(std::filesystem::is_empty(folder_ + "/work")) << "no work table was made";
  TDataTable* table = nullptr;
  dir_->OpenTable("Plain", {.Exclusive = true}, table);
  EXPECT_FALSE(table->IsEncrypted());
  dir_->CloseTable(table);
}

}  // namespace
}  // namespace dorv
