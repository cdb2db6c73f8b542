// dorvdb backup and restore: byte-exact round trips, the archive's own bytes, consistency with
// other users of the table, and damaged or truncated archives that must leave nothing behind.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/storage/Compression.h"
#include "tests/tools/ToolTestSupport.h"
#include "tools/dorvdb/Archive.h"
#include "tools/dorvdb/BackupCommand.h"
#include "tools/dorvdb/InfoCommand.h"
#include "tools/dorvdb/RestoreCommand.h"
#include "tools/dorvdb/VerifyCommand.h"

namespace dorv::test {
namespace {

using tools::BackupCommandOptions;
using tools::RestoreCommandOptions;

uint32_t U32At(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

class BackupRestoreTest : public BookFolderTest {
 protected:
  void SetUp() override {
    BookFolderTest::SetUp();
    archive = folder + "/books.darc";
    target = folder + "/restored";
    std::filesystem::create_directory(target);
  }

  void Backup(bool exclusive = false) {
    std::ostringstream out, progress;
    BackupCommandOptions o{table, archive, exclusive, false, false};
    ASSERT_EQ(tools::RunBackupCommand(o, out, progress), 0);
  }

  uint16_t RestoreCode(const std::string& into) {
    std::ostringstream out, progress;
    return ErrorCodeFrom([&] { tools::RunRestoreCommand({archive, into, false}, out, progress); });
  }

  std::vector<std::string> TargetFiles() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(target)) names.push_back(e.path().filename());
    return names;
  }

  std::string archive;
  std::string target;
};

TEST_F(BackupRestoreTest, RoundTripGivesTheSameBytesUnderTheNewName) {
  CreateBooks(40);
  // Another session keeps the table open shared: the backup takes the read lock beside it.
  TDataSession other;
  TDataDirectory* dir = other.OpenDirectory("Books", folder);
  TDataTable* open = nullptr;
  ASSERT_NO_THROW(dir->OpenTable("Books", {}, open));

  std::ostringstream out, progress;
  ASSERT_EQ(tools::RunBackupCommand({.Table = table, .Archive = archive, .ShowProgress = true}, out,
                                    progress),
            0);
  EXPECT_EQ(out.str().rfind("Backed up 3 files of Books (", 0), 0u) << out.str();
  EXPECT_NE(progress.str().find("Copying Books.DAT: 100%\n"), std::string::npos) << progress.str();
  EXPECT_NE(progress.str().find("Copying Books.BLB: 100%\n"), std::string::npos) << progress.str();
  ASSERT_NO_THROW(dir->CloseTable(open));
  other.CloseDirectory(dir);
  // Only the archive is left beside the table: no copies, no partial archive.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.is_regular_file()) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Books.BLB", "Books.DAT", "Books.IDX", "books.darc"}));

  std::ostringstream restored;
  ASSERT_EQ(tools::RunRestoreCommand({archive, target + "/Copy.DAT", true}, restored, progress), 0);
  EXPECT_EQ(restored.str().rfind("Restored 3 files (", 0), 0u) << restored.str();
  for (const char* ext : {".DAT", ".IDX", ".BLB"}) {
    EXPECT_EQ(ReadAll(target + "/Copy" + ext), ReadAll(File(std::string("Books") + ext))) << ext;
  }
  std::vector<std::string> restoredNames = TargetFiles();
  std::sort(restoredNames.begin(), restoredNames.end());
  EXPECT_EQ(restoredNames, (std::vector<std::string>{"Copy.BLB", "Copy.DAT", "Copy.IDX"}));
  std::ostringstream verified;
  EXPECT_EQ(tools::RunVerifyCommand({target + "/Copy"}, verified), 0);
}

TEST_F(BackupRestoreTest, ArchiveBytesFollowTheFormat) {
  CreateBooks(2);
  Backup(true);
  const std::string a = ReadAll(archive);
  const std::string dat = ReadAll(File("Books.DAT"));
  ASSERT_GT(a.size(), 64u);
  EXPECT_EQ(a.substr(0, 8), std::string("DORVARC\x1A", 8));
  EXPECT_EQ(uint8_t(a[8]) | uint8_t(a[9]) << 8, 1);   // version
  EXPECT_EQ(uint8_t(a[10]) | uint8_t(a[11]) << 8, 3);  // files
  EXPECT_EQ(U32At(a, 12), Crc32(reinterpret_cast<const uint8_t*>(a.data()), 12));
  // First file: name, length, one chunk (raw and stored length, zlib stream), CRC-32.
  size_t at = 16;
  ASSERT_EQ(uint8_t(a[at]), 9);
  EXPECT_EQ(a.substr(at + 1, 9), "Books.DAT");
  at += 10;
  EXPECT_EQ(U32At(a, at), dat.size());
  EXPECT_EQ(U32At(a, at + 4), 0u);
  at += 8;
  const uint32_t raw = U32At(a, at), stored = U32At(a, at + 4);
  EXPECT_EQ(raw, dat.size());
  std::vector<uint8_t> inflated = InflateBuffer(reinterpret_cast<const uint8_t*>(a.data()) + at + 8, stored, raw);
  EXPECT_EQ(std::string(inflated.begin(), inflated.end()), dat);
  at += 8 + stored;
  EXPECT_EQ(U32At(a, at), Crc32(reinterpret_cast<const uint8_t*>(dat.data()), dat.size()));
  EXPECT_EQ(a.substr(at + 4, 10), std::string("\x09") + "Books.IDX");
  EXPECT_EQ(a.substr(a.size() - 8), std::string("DORVEND\x1A", 8));
}

TEST_F(BackupRestoreTest, LargeFilesSpanSeveralChunks) {
  CreateBooks(20000);  // 2.4 MB of records: three chunks of the data file
  Backup();
  ASSERT_EQ(RestoreCode(target + "/Big"), 0);
  EXPECT_EQ(ReadAll(target + "/Big.DAT"), ReadAll(File("Books.DAT")));
  EXPECT_EQ(ReadAll(target + "/Big.IDX"), ReadAll(File("Books.IDX")));
}

TEST_F(BackupRestoreTest, DamagedOrTruncatedArchivesLeaveNothingBehind) {
  CreateBooks(30);
  Backup();
  const std::string good = ReadAll(archive);
  const size_t firstChunk = 16 + 10 + 8;
  struct Case {
    std::string what;
    std::string bytes;
  };
  std::vector<Case> cases;
  // Cut at every part: header, name, length, chunk header, chunk, CRC, later files, end marker.
  for (size_t cut : {size_t(0), size_t(5), size_t(15), size_t(20), size_t(30), firstChunk + 4, firstChunk + 20,
                     good.size() / 2, good.size() - 9, good.size() - 1}) {
    cases.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});
  }
  auto flipped = [&](size_t at, char mask) {
    std::string b = good;
    b[at] = char(b[at] ^ mask);
    return b;
  };
  cases.push_back({"magic", flipped(0, 0x20)});
  cases.push_back({"version", flipped(8, 0x02)});
  cases.push_back({"header crc", flipped(13, 0x01)});
  cases.push_back({"chunk length", flipped(firstChunk, 0x01)});
  cases.push_back({"chunk data", flipped(firstChunk + 8 + 40, 0x04)});
  cases.push_back({"end marker", flipped(good.size() - 2, 0x01)});
  cases.push_back({"trailing bytes", good + "x"});
  {
    // A name that leaves the target folder: the same length, so only the name is wrong.
    std::string b = good;
    b.replace(17, 9, "../ks.DAT");
    cases.push_back({"name with a folder", b});
  }
  {
    std::string b = good;
    b.replace(17, 9, "Books.EXE");
    cases.push_back({"name that is no table file", b});
  }
  {
    // A correct CRC over wrong bytes cannot be made without zlib noticing, so damage the stored
    // CRC of the first file instead.
    const uint32_t stored = U32At(good, firstChunk + 4);
    cases.push_back({"file crc", flipped(firstChunk + 8 + stored, 0x01)});
  }
  for (const Case& c : cases) {
    WriteAll(archive, c.bytes);
    EXPECT_EQ(RestoreCode(target + "/Copy"), DORV_UNCOMPRESS) << c.what;
    EXPECT_TRUE(TargetFiles().empty()) << c.what << ": " << (TargetFiles().empty() ? "" : TargetFiles()[0]);
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/ks.DAT"));

  // The intact archive still restores, and through the shell a damaged one exits with 1.
  WriteAll(archive, good);
  EXPECT_EQ(RestoreCode(target + "/Copy"), 0);
  WriteAll(archive, good.substr(0, good.size() / 3));
  TRunResult r = RunDorvdb("restore " + archive + " " + target + "/Other", folder);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Dorv Engine Error # 15002 Error uncompressing data\n");
  EXPECT_FALSE(std::filesystem::exists(target + "/Other.DAT"));
}

TEST_F(BackupRestoreTest, RefusesToOverwriteAndToShareAnExclusiveTable) {
  CreateBooks(3);
  Backup();
  // An existing table is never replaced by a restore.
  const std::string dat = ReadAll(File("Books.DAT"));
  EXPECT_EQ(RestoreCode(table), DORV_TABLEEXISTS);
  EXPECT_EQ(ReadAll(File("Books.DAT")), dat);
  // An existing archive is replaced only when asked.
  std::ostringstream out, progress;
  EXPECT_THROW(tools::RunBackupCommand({.Table = table, .Archive = archive}, out, progress),
               Exception);
  EXPECT_EQ(tools::RunBackupCommand({.Table = table, .Archive = archive, .Overwrite = true}, out,
                                    progress),
            0);

  // A table open exclusively elsewhere cannot be read consistently: the backup is refused.
  TDataSession other;
  TDataDirectory* dir = other.OpenDirectory("Books", folder);
  TDataTable* open = nullptr;
  ASSERT_NO_THROW(dir->OpenTable("Books", {.Exclusive = true}, open));
  EXPECT_EQ(ErrorCodeFrom([&] {
              tools::RunBackupCommand({.Table = table, .Archive = folder + "/x.darc"}, out,
                                      progress);
            }),
            DORV_OSEACCES);
  EXPECT_FALSE(std::filesystem::exists(folder + "/x.darc"));
  ASSERT_NO_THROW(dir->CloseTable(open));
  other.CloseDirectory(dir);

  const std::string idx = ReadAll(File("Books.IDX"));
  TRunResult r = RunDorvdb("backup --exclusive " + table + " " + folder + "/y.darc", folder);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Taking a backup changes nothing in the table, also when it had the table to itself.
  EXPECT_EQ(ReadAll(File("Books.DAT")), dat);
  EXPECT_EQ(ReadAll(File("Books.IDX")), idx);
  r = RunDorvdb("restore " + folder + "/y.darc " + target + "/FromShell", folder);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadAll(target + "/FromShell.DAT"), dat);
}

TEST_F(BackupRestoreTest, TableWithoutBlobsOrPrimaryIndexTravelsInTwoFiles) {
  TTableStructure s;
  s.fields.push_back(TFieldDesc::Make(1, "name", field_type::kString, 0, 20));
  s.fields.push_back(TFieldDesc::Make(2, "pages", field_type::kInteger, 0));
  {
    TDataSession session;
    TDataDirectory* dir = session.OpenDirectory("Plain", folder);
    TDataTable* t = nullptr;
    ASSERT_NO_THROW(dir->CreateTable("Plain", false, false, s, t));
    ASSERT_NO_THROW(dir->CloseTable(t));
    session.CloseDirectory(dir);
  }
  ASSERT_FALSE(std::filesystem::exists(File("Plain.BLB")));
  std::ostringstream info;
  ASSERT_EQ(tools::RunInfoCommand({folder + "/Plain", true}, info), 0);
  EXPECT_NE(info.str().find("\"noReuse\": true,"), std::string::npos) << info.str();
  EXPECT_NE(info.str().find("\"blobBlocksInUse\": 0\n"), std::string::npos);
  EXPECT_EQ(info.str().find("\"slot\": 0,"), std::string::npos);  // no primary index to show

  std::ostringstream out, progress;
  ASSERT_EQ(
      tools::RunBackupCommand({.Table = folder + "/Plain", .Archive = archive}, out, progress), 0);
  EXPECT_EQ(uint8_t(ReadAll(archive)[10]), 2);
  ASSERT_EQ(RestoreCode(target + "/Plain2"), 0);
  EXPECT_EQ(ReadAll(target + "/Plain2.DAT"), ReadAll(File("Plain.DAT")));
  EXPECT_EQ(ReadAll(target + "/Plain2.IDX"), ReadAll(File("Plain.IDX")));
  EXPECT_FALSE(std::filesystem::exists(target + "/Plain2.BLB"));

  // An archive of a table with BLOB fields whose BLOB file is missing is not a table.
  CreateBooks(1);
  std::filesystem::remove(archive);
  Backup();
  std::string a = ReadAll(archive);
  // Two files and the end marker: an intact archive that lacks the BLOB file.
  const size_t blob = a.find(std::string("\x09") + "Books.BLB");
  ASSERT_NE(blob, std::string::npos);
  a = a.substr(0, blob) + a.substr(a.size() - 8);
  a[10] = 2;
  const uint32_t crc = Crc32(reinterpret_cast<const uint8_t*>(a.data()), 12);
  for (int i = 0; i < 4; ++i) a[size_t(12 + i)] = char(crc >> (8 * i));
  WriteAll(archive, a);
  std::filesystem::remove_all(target);
  std::filesystem::create_directory(target);
  EXPECT_EQ(RestoreCode(target + "/Broken"), DORV_UNCOMPRESS);
  EXPECT_TRUE(TargetFiles().empty());
}

TEST(ArchiveNameTest, OnlyPlainTableFileNamesPass) {
  struct Case {
    const char* name;
    const char* extension;
  } cases[] = {
      {"Books.DAT", ".DAT"}, {"books.idx", ".IDX"}, {"My Books.Blb", ".BLB"}, {"Books.TXT.DAT", ".DAT"},
      {".DAT", ""},          {"Books.DBK", ""},     {"../Books.DAT", ""},     {"dir\\Books.DAT", ""},
      {"c:Books.DAT", ""},   {"", ""},              {"Books", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tools::ArchivedFileExtension(c.name), c.extension) << c.name;
}

}  // namespace
}  // namespace dorv::test
