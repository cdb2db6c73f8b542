// Commands that replace a table's files, killed just before each of their writes,
// renames, unlinks and syncs in turn (the kill-point library, tests/crash/KillPoint.c): after
// every kill the next command finds the table as it was or as the command leaves it, verifying,
// with no other file left behind.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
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
    static const std::set<std::string> allowed = {"T.DAT", "T.IDX", "T.BLB", "T.DBK", "T.IBK", "T.BBK",
                                                  "U.DAT", "U.IDX", "U.BLB"};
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
      {"drop", [&] { MakeTable(30); }, "drop " + Db("T"),
       [&](const std::string& where) {
         // Any open finishes a drop that was begun: the table is whole or gone.
         const TRunResult count = Run("count " + Db("T"));
         if (count.out == "30\n") {
           EXPECT_EQ(Run("verify " + Db("T")).out, "ok\n") << where;
         } else {
           EXPECT_NE(count.err.find("11010"), std::string::npos) << where << ": " << count.err;
           EXPECT_TRUE(std::filesystem::is_empty(folder + "/db")) << where;
         }
       }},
      {"rename", [&] { MakeTable(30); }, "rename " + Db("T") + " U",
       [&](const std::string& where) {
         // The next opener of the old name completes a move that was begun: the table is whole
         // under one of the names, and nothing of it is left under the other. verify says so.
         // A journal killed before its rename record is whole changes nothing.
         bool noted = false;
         const bool journal = std::filesystem::exists(Db("T.JNL"));
         if (journal) {
           const TRunResult verify = Run("verify " + Db("T"));
           noted = verify.out.find("note: an interrupted rename to U is left behind (T.JNL); the open completes it") !=
                   std::string::npos;
         }
         const TRunResult old = Run("count " + Db("T"));
         const bool moved = old.out != "30\n";
         if (moved && journal) {
           EXPECT_TRUE(noted) << where;
         }
         if (moved) {
           EXPECT_NE(old.err.find("11010"), std::string::npos) << where << ": " << old.err;
         }
         const std::string name = moved ? "U" : "T";
         const std::string other = moved ? "T" : "U";
         ExpectTable(name, {"30\n"}, where);
         for (const char* ext : {".DAT", ".IDX", ".BLB", ".JNL"})
           EXPECT_FALSE(std::filesystem::exists(Db(other + ext))) << where << ": " << other << ext;
       }},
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

// A power cut during an import, an alteration and a deletion: the kill-point library records each file's bytes at every sync and each folder's
// names at every folder sync. After a kill the folder is rebuilt as the disk held it: the names of the last folder sync, each file's bytes of its last sync (or, in the mixed
// form, the bytes it has now, as if the unsynced writes had reached the disk). With durability
// full every image opens at a flush point and verifies. Kills come before each sync and at a
// spread of the writes.
// scripts/power-cut-test runs it longer (DORV_POWER_CUT_ROWS) and with durability process
// (DORV_POWER_CUT_DURABILITY), where it reports how many images do not open whole instead of
// failing.
TEST_F(DorvdbKillPointTest, PowerCutImagesOpenAtAFlushPointWithFullDurability) {
  const char* durabilityEnv = std::getenv("DORV_POWER_CUT_DURABILITY");
  const std::string durability = durabilityEnv != nullptr ? durabilityEnv : "full";
  const bool strict = durability == "full";
  const char* rowsEnv = std::getenv("DORV_POWER_CUT_ROWS");
  const int rows = rowsEnv != nullptr ? std::max(1, std::atoi(rowsEnv)) : 200;
  std::string csv = "name,note\n";
  for (int i = 0; i < rows; ++i) csv += "m" + std::to_string(i) + "," + std::string(900, char('a' + i % 26)) + "\n";
  WriteAll(File("more.csv"), csv);
  const std::string db = folder + "/db";
  struct TFiles {
    std::map<std::string, uint64_t> names;  // name -> inode
    std::map<uint64_t, std::string> bytes;  // inode -> bytes
  };
  auto look = [&] {
    TFiles f;
    for (const auto& entry : std::filesystem::directory_iterator(db)) {
      struct stat st;
      if (!entry.is_regular_file() || stat(entry.path().c_str(), &st) != 0) continue;
      f.names[entry.path().filename().string()] = st.st_ino;
      f.bytes[st.st_ino] = ReadAll(entry.path().string());
    }
    return f;
  };
  const std::string images = folder + "/images";
  const std::string table = Db("T");
  const std::string all = std::to_string(30 + rows) + "\n";
  std::string odd;
  for (int n = 1; n <= 30 + rows; n += 2) odd += " " + std::to_string(n);
  struct TPowerCut {
    const char* name;
    bool imported;  // the table starts with the rows of more.csv too
    std::string args;
    std::set<std::string> counts;  // at the flush points
  };
  const std::vector<TPowerCut> commands = {
      {"import", false, "import " + table + " " + File("more.csv"), {"30\n", all}},
      {"alter", true, "alter " + table + " --add-field extra:string:12 --blob-block-size 1024", {all}},
      {"delete", true, "delete " + table + " --recno" + odd, {all, std::to_string((30 + rows) / 2) + "\n"}},
  };
  int imagesChecked = 0, imagesBroken = 0;
  for (const TPowerCut& command : commands) {
  MakeTable(30);
  if (command.imported) {
    ASSERT_EQ(Run("import " + table + " " + File("more.csv")).exitCode, 0);
  }
  const TFiles start = look();
  const std::map<std::string, long> steps = [&] {
    std::filesystem::create_directories(images);
    auto counts = RunKilled(command.args, "");
    std::filesystem::remove_all(images);
    return counts;
  }();
  ASSERT_GT(steps.at("sync"), 2);
  // Before every sync, at a spread of the writes, and after a whole run.
  std::vector<std::string> kills;
  // The short run takes a spread of a long command's syncs; the long one takes every sync.
  const long syncStride = rowsEnv != nullptr ? 1 : std::max(1L, steps.at("sync") / 16);
  for (long n = 1; n <= steps.at("sync"); n += syncStride) kills.push_back("sync:" + std::to_string(n));
  if ((steps.at("sync") - 1) % syncStride != 0) kills.push_back("sync:" + std::to_string(steps.at("sync")));
  for (long n = 1; n <= steps.at("write"); n += std::max(1L, steps.at("write") / 10))
    kills.push_back("write:" + std::to_string(n));
  kills.push_back("");
  int checked = 0, broken = 0;
  for (const std::string& at : kills) {
    // Back to the start: the same files under the same inodes are not needed, only their bytes.
    for (const auto& entry : std::filesystem::directory_iterator(db)) std::filesystem::remove(entry);
    for (const auto& [name, inode] : start.names) WriteAll(db + "/" + name, start.bytes.at(inode));
    const TFiles before = look();
    std::filesystem::remove_all(images);
    std::filesystem::create_directories(images);
    const std::string env = "DORV_SYNC_IMAGES=" + images + " ";
    RunDorvdb("--durability " + durability + " " + command.args, folder,
              "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + std::string(DORV_BINARY_DIR) +
                  "/libdorv_killpoint.so " + env + (at.empty() ? "" : "DORV_KILL_AT=" + at + " "));
    const TFiles now = look();
    // Replay the syncs.
    TFiles disk = before;
    std::ifstream log(images + "/log");
    std::string word;
    while (log >> word) {
      if (word == "file") {
        uint64_t inode = 0;
        long seq = 0;
        log >> inode >> seq;
        disk.bytes[inode] = ReadAll(images + "/img-" + std::to_string(seq));
      } else if (word == "dir") {
        std::string path;
        log >> path;
        std::map<std::string, uint64_t> names;
        for (std::string w; log >> w && w != "end";) {
          std::string name;
          uint64_t inode = 0;
          log >> name >> inode;
          names[name] = inode;
        }
        if (std::filesystem::equivalent(path, db)) disk.names = names;
      }
    }
    for (bool mixed : {false, true}) {
      const std::string where = std::string(command.name) + ": power cut at " + (at.empty() ? std::string("the end") : at) + (mixed ? " (mixed)" : "");
      const std::string image = folder + "/image";
      std::filesystem::remove_all(image);
      std::filesystem::create_directories(image);
      for (const auto& [name, inode] : disk.names) {
        std::string bytes = disk.bytes.count(inode) ? disk.bytes.at(inode) : std::string();
        if (mixed && now.bytes.count(inode)) bytes = now.bytes.at(inode);
        WriteAll(image + "/" + name, bytes);
      }
      const TRunResult count = Run("count " + image + "/T");
      const std::string verify = Run("verify " + image + "/T").out;
      const bool whole = command.counts.count(count.out) && verify == "ok\n";
      if (strict) {
        EXPECT_TRUE(command.counts.count(count.out)) << where << ": " << count.out << count.err;
        EXPECT_EQ(verify, "ok\n") << where;
      } else if (!whole) {
        ++broken;
        std::cout << where << ": " << (count.out.empty() ? count.err : "count " + count.out);
      }
      ++checked;
    }
  }
  std::cout << command.name << ": " << checked << " power-cut images checked with durability " << durability << ", "
            << broken << " not at a flush point\n";
  imagesChecked += checked;
  imagesBroken += broken;
  }
  std::cout << imagesChecked << " power-cut images checked with durability " << durability << ", " << imagesBroken
            << " not at a flush point\n";
}

}  // namespace
}  // namespace dorv::test
