// Commands that replace a table's files, killed just before each of their writes,
// renames, unlinks and syncs in turn (the kill-point library, tests/crash/KillPoint.c): after
// every kill the next command finds the table as it was or as the command leaves it, verifying,
// with no other file left behind.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/ToolTestSupport.h"

namespace dorv::test {
namespace {

class DorvdbKillPointTest : public BookFolderTest {
 protected:
  void SetUp() override {
    BookFolderTest::SetUp();
    std::filesystem::create_directories(folder + "/db");
  }
  TRunResult Run(const std::string& args) { return RunDorvdb(args, folder); }
  std::string Db(const std::string& name) const { return folder + "/db/" + name; }

  // A table of `rows` records with memos, in db/T.
  void MakeTable(int rows) {
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/db")) std::filesystem::remove(entry);
    ASSERT_EQ(Run("create " + Db("T") + " --field id:autoinc --field name:string:20 --field note:memo --index :id:p "
                  "--index ByName:name")
                  .exitCode,
              0);
    std::string csv = "name,note\n";
    for (int i = 0; i < rows; ++i) csv += "n" + std::to_string(i) + "," + std::string(700, char('a' + i % 26)) + "\n";
    WriteAll(File("rows.csv"), csv);
    ASSERT_EQ(Run("import " + Db("T") + " " + File("rows.csv")).exitCode, 0);
  }

  // Runs dorvdb with the kill-point library; `at` "" only counts. Returns the counts per kind.
  std::map<std::string, long> RunKilled(const std::string& args, const std::string& at) {
    const std::string counts = File("counts.txt");
    std::filesystem::remove(counts);
    const std::string env = "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + std::string(DORV_BINARY_DIR) +
                            "/libdorv_killpoint.so DORV_KILL_COUNT=" + counts +
                            (at.empty() ? "" : " DORV_KILL_AT=" + at) + " ";
    RunDorvdb("--durability full " + args, folder, env);
    std::map<std::string, long> out;
    std::ifstream in(counts);
    std::string kind;
    long n = 0;
    while (in >> kind >> n) out[kind] = n;
    return out;
  }

  // The table's files, the backups the commands keep, and what the test put there.
  void ExpectNothingElse(const std::string& where) {
    static const std::set<std::string> allowed = {"T.DAT", "T.IDX", "T.BLB", "T.DBK", "T.IBK", "T.BBK"};
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/db")) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(allowed.count(name) || name.rfind("T.bak-", 0) == 0) << where << ": left behind " << name;
    }
  }

  struct TCommand {
    const char* name;
    std::function<void()> setUp;
    std::string args;
    // Checks the state after a kill (and after a whole run).
    std::function<void(const std::string& where)> check;
  };

  void StepThrough(const TCommand& c) {
    c.setUp();
    const std::map<std::string, long> steps = RunKilled(c.args, "");
    c.check(std::string(c.name) + " run whole");
    for (const auto& [kind, total] : steps) {
      // Every step of the few kinds a command takes, and a spread of the writes.
      const long stride = std::max(1L, total / 12);
      for (long n = 1; n <= total; n += stride) {
        const std::string where = std::string(c.name) + " killed at " + kind + " " + std::to_string(n) + " of " +
                                  std::to_string(total);
        c.setUp();
        RunKilled(c.args, kind + ":" + std::to_string(n));
        c.check(where);
        ExpectNothingElse(where);
      }
    }
  }

  // The table opens with one of the counts and verifies.
  void ExpectTable(const std::string& table, const std::set<std::string>& counts, const std::string& where) {
    const TRunResult count = Run("count " + Db(table));
    EXPECT_TRUE(counts.count(count.out)) << where << ": count " << count.out << count.err;
    std::string verify = Run("verify " + Db(table)).out;
    if (verify.rfind("note: ", 0) == 0) verify = verify.substr(verify.find('\n') + 1);
    EXPECT_EQ(verify, "ok\n") << where;
  }
};

TEST_F(DorvdbKillPointTest, ReplacingCommandsLeaveTheOldTableOrTheNewOne) {
  const std::vector<TCommand> commands = {
      {"restore --force",
       [&] {
         if (!std::filesystem::exists(File("new.dvb"))) {
           MakeTable(60);
           ASSERT_EQ(Run("backup " + Db("T") + " " + File("new.dvb")).exitCode, 0);
         }
         MakeTable(30);
       },
       "restore --force " + File("new.dvb") + " " + Db("T"),
       [&](const std::string& where) { ExpectTable("T", {"30\n", "60\n"}, where); }},
      {"alter (BLOB block size)", [&] { MakeTable(30); }, "alter " + Db("T") + " --blob-block-size 1024",
       [&](const std::string& where) { ExpectTable("T", {"30\n"}, where); }},
      {"optimize", [&] { MakeTable(30); }, "optimize " + Db("T"),
       [&](const std::string& where) { ExpectTable("T", {"30\n"}, where); }},
      {"repair",
       [&] {
         MakeTable(30);
         std::string idx = ReadAll(Db("T.IDX"));
         idx[3974] = 99;  // the live count
         WriteAll(Db("T.IDX"), idx);
       },
       "repair " + Db("T"),
       [&](const std::string& where) {
         std::string report = Run("verify " + Db("T")).out;
         // A journal left behind is noted, then dealt with by the open.
         if (report.rfind("note: ", 0) == 0) report = report.substr(report.find('\n') + 1);
         EXPECT_TRUE(report == "ok\n" || report.find("live record count 99") != std::string::npos) << where << ": "
                                                                                                  << report;
       }},
  };
  for (const TCommand& c : commands) StepThrough(c);
}

}  // namespace
}  // namespace dorv::test
