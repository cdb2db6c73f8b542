// dorvdb verify through the binary: each kind of damage to records, free lists, index trees and
// entries, BLOB chains and ownership is listed with its place, and the list stops at its limit.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "engine/storage/Compression.h"
#include "tests/tools/ToolTestSupport.h"

namespace dorv::test {
namespace {

// T: id (auto-increment), title (string of 30), n (integer), body (memo); record size
// 9 + 32 + 5 + 9 = 55, records from 127 + 4 x 768 = 3199; title at 9, n at 41, body at 46.
constexpr size_t kRecords = 3199;
constexpr size_t kRecordSize = 55;
constexpr size_t kTitle = 9, kN = 41, kBody = 46;
size_t Slot(int s) { return kRecords + size_t(s - 1) * kRecordSize; }
// Index descriptors in the index file header.
size_t Descriptor(int i) { return 14 + size_t(i) * 120; }
constexpr size_t kRoot = 86;
// BLOB blocks of 512 bytes after the 512-byte header.
size_t Block(int b) { return 512 + size_t(b - 1) * 512; }

class DorvdbVerifyTest : public BookFolderTest {
 protected:
  std::string T() const { return folder + "/T"; }
  TRunResult Run(const std::string& args) { return RunDorvdb(args, folder); }

  // Five records; the first memo takes blocks 1-3, the second block 4 and the third block 5.
  // Records 2 and 4 are deleted: slots 4 -> 2 on the free list, block 4 on the BLOB free list.
  void SetUp() override {
    BookFolderTest::SetUp();
    ASSERT_EQ(Run("create " + T() +
                  " --field id:autoinc --field title:string:30 --field n:integer --field body:memo"
                  " --index :id:p --index ByN:n --text-index 'title;body'")
                  .exitCode,
              0);
    std::string csv = "title,n,body\nRed house,10,\"" + std::string(1200, 'a') + " tail\"\n";
    csv += "Green door,20,short memo\nBlue roof,30,roof words\nGrey wall,40,\nWhite gate,50,\n";
    WriteAll(File("in.csv"), csv);
    ASSERT_EQ(Run("import " + T() + " " + File("in.csv")).exitCode, 0);
    ASSERT_EQ(Run("delete " + T() + " --recno 2 4").exitCode, 0);
    dat = ReadAll(File("T.DAT"));
    idx = ReadAll(File("T.IDX"));
    blb = ReadAll(File("T.BLB"));
    ASSERT_EQ((dat.size() - kRecords) % kRecordSize, 0u);
    ASSERT_EQ(uint8_t(dat[Slot(1) + kBody]), 1);
    ASSERT_EQ(blb.size(), Block(6));
  }

  static void PutI32(std::string& bytes, size_t at, int32_t v) {
    for (int k = 0; k < 4; ++k) bytes[at + size_t(k)] = char(uint32_t(v) >> (8 * k));
  }
  static int32_t I32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= uint32_t(uint8_t(bytes[at + size_t(k)])) << (8 * k);
    return int32_t(v);
  }

  struct Case {
    const char* what;
    std::function<void(std::string& dat, std::string& idx, std::string& blb)> damage;
    std::vector<std::string> listed;  // lines of the verify's list
    std::string repaired;             // a line of the repair's list, when it must say something
  };
  // Damage of each kind to the table of SetUp.
  std::vector<Case> Cases() const {
    const int32_t byNRoot = I32(idx, Descriptor(1) + kRoot);
    const int32_t deletedRoot = I32(idx, Descriptor(31) + kRoot);
    return {
        {"a status byte", [](auto& d, auto&, auto&) { d[Slot(1)] = 7; }, {"T.DAT slot 1: status byte 7"}, "T.DAT slot 1: status byte 7: taken as a live record"},
        {"a free list reaching a live slot", [](auto& d, auto&, auto&) { PutI32(d, 9, 3); },
         {"T.DAT slot 3: on the free list but not a deleted slot"},
         "T.DAT header: free list of 2 slots and next record number 6 set"},
        {"a free list coming back", [](auto& d, auto&, auto&) { PutI32(d, Slot(2) + 1, 4); },
         {"T.DAT slot 4: the free list comes back to it"}, ""},
        {"a value its index does not hold", [](auto& d, auto&, auto&) { d[Slot(3) + kN + 1] = 31; },
         {"T.IDX index 'ByN': slot 3: the key does not match the record", "T.IDX index 'ByN': slot 3: missing from the index"}, ""},
        {"a word the word index lacks", [](auto& d, auto&, auto&) { d[Slot(3) + kTitle + 1] = 'G'; },
         {"T.IDX Sys Text: slot 3 word 'GLUE' of field 'title': missing from the index"}, ""},
        {"an identity twice", [](auto& d, auto&, auto&) { d[Slot(3) + 5] = 1; },
         {"T.DAT slot 3: record identity 1 also held by slot 1"},
         "T.DAT slot 3: record identity 1 also held by slot 1: given 6"},
        {"the live count", [](auto&, auto& i, auto&) { PutI32(i, 3974, 9); },
         {"T.IDX header: live record count 9, the data file holds 3"},
         "T.IDX header: live record count 9 set to 3"},
        {"a leaf linked to itself", [=](auto&, auto& i, auto&) { PutI32(i, size_t(deletedRoot) * 4096 + 7, deletedRoot); },
         {"T.IDX page " + std::to_string(deletedRoot) + " (Sys Deleted): links 0/" + std::to_string(deletedRoot) +
          ", the level gives 0/0"}, ""},
        {"two trees sharing a page", [=](auto&, auto& i, auto&) { PutI32(i, Descriptor(0) + kRoot, byNRoot); },
         {"T.IDX page " + std::to_string(byNRoot) + ": index 'ByN': root page already in the tree of primary index"}, ""},
        {"a tree nobody owns", [](auto&, auto& i, auto&) { PutI32(i, Descriptor(1) + kRoot, 0); },
         {"T.IDX page " + std::to_string(byNRoot) + ": owned by nobody", "T.IDX index 'ByN': slot 1: missing from the index"}, ""},
        {"a foreign block in a chain", [](auto&, auto&, auto& b) { b[Block(2) + 10] ^= 1; },
         {"T.BLB block 2: chain of slot 1 field 'body': value number"},
         "T.DAT slot 1 field 'body': BLOB cut, the value is now NULL (block 2 holds another value)"},
        {"a chain coming back", [](auto&, auto&, auto& b) { PutI32(b, Block(2) + 4, 1); },
         {"T.BLB block 1: chain of slot 1 field 'body': already in the chain of slot 1"},
         "T.DAT slot 1 field 'body': BLOB cut, the value is now NULL (block 1 also in the chain of slot 1)"},
        {"a short chain", [](auto&, auto&, auto& b) { PutI32(b, Block(2) + 4, 0); },
         {"T.BLB block 2: chain of slot 1 field 'body': the chain ends after 988 of 1205 bytes"},
         "T.DAT slot 1 field 'body': BLOB cut, the value is now NULL (the chain ends after 988 of 1205 bytes)"},
        {"a free list in a chain", [](auto&, auto&, auto& b) { PutI32(b, 9, 2); },
         {"T.BLB block 2: on the free list and in the chain of slot 1", "T.BLB block 4: owned by nobody"},
         "T.BLB header: free list of 1 block and next block 6 set"},
        {"a block cut off", [](auto&, auto&, auto& b) { b.resize(Block(5)); },
         {"T.BLB header: next block 6, the file holds 4 blocks", "T.BLB block 5: chain of slot 3 field 'body': block outside the file"},
         "T.DAT slot 3 field 'body': BLOB cut, the value is now NULL (block 5 outside the file)"},
    };
  }

  void Damage(const Case& c) {
    std::string d = dat, i = idx, b = blb;
    c.damage(d, i, b);
    WriteAll(File("T.DAT"), d);
    WriteAll(File("T.IDX"), i);
    WriteAll(File("T.BLB"), b);
  }

  std::string dat, idx, blb;
};

TEST_F(DorvdbVerifyTest, EachDamageIsListedWithItsPlace) {
  const TRunResult good = Run("verify " + T());
  ASSERT_EQ(good.exitCode, 0) << good.out;
  EXPECT_EQ(good.out, "ok\n");
  for (const Case& c : Cases()) {
    Damage(c);
    const TRunResult r = Run("verify " + T());
    EXPECT_EQ(r.exitCode, 1) << c.what;
    for (const std::string& line : c.listed)
      EXPECT_NE(("\n" + r.out).find("\n" + line), std::string::npos) << c.what << ": " << line << "\n" << r.out;
  }
}

TEST_F(DorvdbVerifyTest, RepairBringsEachDamagedTableBack) {
  for (const Case& c : Cases()) {
    Damage(c);
    const std::string damaged = ReadAll(File("T.DAT"));
    const TRunResult r = Run("repair " + T());
    EXPECT_EQ(r.exitCode, 0) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("\nverify: ok\n"), std::string::npos) << c.what << "\n" << r.out;
    if (!c.repaired.empty()) {
      EXPECT_NE(("\n" + r.out).find("\n" + c.repaired + "\n"), std::string::npos) << c.what << "\n" << r.out;
    }
    // The files as they were are kept beside the table.
    const size_t at = r.out.find("The files before the repair: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string first = r.out.substr(at + 29, r.out.find(',', at) - at - 29);
    EXPECT_EQ(ReadAll(first), damaged) << first;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename().string().rfind("T.bak-", 0) == 0) std::filesystem::remove(entry.path());
  }
}

TEST_F(DorvdbVerifyTest, RepairKeepsEveryBackupAndOptimizePacksTheTable) {
  // Two repairs within a second choose two backup names.
  ASSERT_EQ(Run("repair " + T()).exitCode, 0);
  ASSERT_EQ(Run("repair " + T()).exitCode, 0);
  int backups = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    backups += entry.path().extension() == ".DAT" && entry.path().filename().string().rfind("T.bak-", 0) == 0;
  EXPECT_EQ(backups, 2);

  const std::string before = Run("export " + T()).out;
  const TRunResult r = Run("optimize " + T());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Optimized T: 3 records in key order, 5 slots before\nThe files before: " + folder + "/T.DBK, " +
                       folder + "/T.IBK, " + folder + "/T.BBK\n");
  EXPECT_EQ(Run("verify " + T()).out, "ok\n");
  EXPECT_EQ(Run("export " + T()).out, before);
  EXPECT_EQ(ReadAll(File("T.DAT")).size(), Slot(4));  // three slots
  EXPECT_EQ(ReadAll(File("T.BLB")).size(), Block(5));  // 3 + 1 blocks: the freed one is gone
}

// A journal of the first format named files by absolute paths: one dropped beside a table by
// anyone who can write its folder deleted any file the next opener could. It is set aside.
TEST_F(DorvdbVerifyTest, ForeignJournalIsSetAsideAndReported) {
  const std::string victim = File("victim.txt");
  WriteAll(victim, "keep me");
  std::string journal(64, '\0');
  std::memcpy(journal.data(), "DorvJnl1", 8);
  journal[8] = 1;
  journal[13] = 2;  // page size 512
  for (int i = 0; i < 3; ++i) std::memset(journal.data() + 16 + 8 * i, 0xff, 8);
  const uint32_t crc = Crc32(reinterpret_cast<const uint8_t*>(journal.data()), 60);
  std::memcpy(journal.data() + 60, &crc, 4);
  std::string record(32, '\0');
  record[0] = 2;  // a file the change made
  const uint32_t length = uint32_t(victim.size());
  std::memcpy(record.data() + 4, &length, 4);
  std::memcpy(record.data() + 16, journal.data() + 40, 8);
  const uint32_t rcrc = Crc32(reinterpret_cast<const uint8_t*>(victim.data()), victim.size(),
                              Crc32(reinterpret_cast<const uint8_t*>(record.data()), 24));
  std::memcpy(record.data() + 24, &rcrc, 4);
  WriteAll(File("T.JNL"), journal + record + victim);

  const TRunResult count = Run("count " + T());
  EXPECT_NE(count.exitCode, 0);
  EXPECT_NE(count.err.find("8961"), std::string::npos) << count.err;
  EXPECT_NE(count.err.find("T.JNL.stale-"), std::string::npos) << count.err;
  EXPECT_EQ(ReadAll(victim), "keep me");
  EXPECT_FALSE(std::filesystem::exists(File("T.JNL")));
  EXPECT_EQ(Run("count " + T()).out, "3\n");
  // Verify says so, of the one set aside and of a new one beside the table.
  WriteAll(File("T.JNL"), journal + record + victim);
  const TRunResult after = Run("verify " + T());
  EXPECT_EQ(after.exitCode, 1);
  EXPECT_NE(after.out.find("journal: T.JNL does not belong to the table (an older journal format"), std::string::npos)
      << after.out;
  EXPECT_NE(after.out.find("was set aside, not applied"), std::string::npos) << after.out;
  EXPECT_EQ(ReadAll(victim), "keep me");
}

// A data file past the format's 4,000,000,000 bytes (a sparse 4 TiB one) is refused before the
// repair copies anything; a sparse file within the limit is backed up without filling its holes.
TEST_F(DorvdbVerifyTest, RepairRefusesFilesPastTheFormatsLimits) {
  std::filesystem::resize_file(File("T.DAT"), uint64_t(1) << 42);
  const TRunResult r = Run("repair " + T());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("T.DAT holds 4398046511104 bytes, more than a table file can (4000000000). Nothing was changed."),
            std::string::npos)
      << r.out;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename().string().find(".bak-"), std::string::npos) << entry.path();
}

// repair killed at any moment: the table is the damaged one or the repaired one (never an empty
// or half-written one), and once it is opened nothing but its files and the backups is left.
TEST_F(DorvdbVerifyTest, RepairKilledAnywhereLeavesTheTableAsItWasOrRepaired) {
  std::string damaged = dat;
  PutI32(damaged, Slot(3) + kN, 33);  // ByN's key for record 3 no longer matches its record
  const std::string command = std::string(DORV_BINARY_DIR) + "/dorvdb repair " + T() + " >/dev/null 2>&1";
  WriteAll(File("T.DAT"), damaged);
  const std::string damagedReport = Run("verify " + T()).out;
  ASSERT_NE(damagedReport, "ok\n");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::minstd_rand random(42);
  int asItWas = 0, repaired = 0;
  for (int run = 0; run < 30; ++run) {
    WriteAll(File("T.DAT"), damaged);
    WriteAll(File("T.IDX"), idx);
    WriteAll(File("T.BLB"), blb);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % uint32_t(micros.count() + 1)));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::string v = Run("verify " + T()).out;
    // A journal left behind is noted, then rolled back by the open.
    if (v.rfind("note: ", 0) == 0) v = v.substr(v.find('\n') + 1);
    if (v == "ok\n") {
      ++repaired;
      EXPECT_EQ(Run("count " + T()).out, "3\n") << run;
    } else {
      ++asItWas;
      EXPECT_EQ(v, damagedReport) << run;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.rfind("T.", 0) != 0 || name == "T.DAT" || name == "T.IDX" || name == "T.BLB" ||
                  name.rfind("T.bak-", 0) == 0)
          << run << ": " << name;
    }
  }
  std::cout << "kills: " << asItWas << " as it was, " << repaired << " repaired\n";
}

TEST_F(DorvdbVerifyTest, TheListStopsAtItsLimit) {
  // Every record's word keys lose their marker: one problem per key and per missing key.
  std::string i = idx;
  const int32_t textRoot = I32(idx, Descriptor(32) + kRoot);
  i[size_t(textRoot) * 4096 + 13 + 2] = 9;  // the first entry's field number
  WriteAll(File("T.IDX"), i);
  const TRunResult r = Run("verify --limit 1 " + T());
  EXPECT_EQ(r.exitCode, 1);
  const size_t lines = size_t(std::count(r.out.begin(), r.out.end(), '\n'));
  EXPECT_EQ(lines, 3u) << r.out;  // one problem, "and N more", the count
  EXPECT_NE(r.out.find("\nand "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" more\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace dorv::test
