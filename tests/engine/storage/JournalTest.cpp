// The rollback journal: saved bytes and lengths come back, a torn journal is read soundly, a
// journal that a live writer holds is left alone, durability none keeps no journal, and a write
// unit rolls a table back to where it began.
#include "engine/storage/Journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <iterator>
#include <cstring>
#include <memory>

#include "engine/storage/Compression.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/FileHandler.h"
#include "engine/storage/FileList.h"
#include "tests/engine/storage/StorageTestUtil.h"

namespace dorv {
namespace {

namespace fs = std::filesystem;
namespace jf = journal_format;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void PutFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A patterned text of `n` bytes, different for each seed.
std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + (i * 7 + i / 4096) % 61);
  return s;
}

// Journals written by hand, as a forger (or an older engine) would write them.
struct THandJournal {
  std::string tableName = "t";
  std::array<int64_t, 3> lengths{-1, -1, -1};
  std::array<TFileIdentity, 3> identity{};
  uint64_t salt = 1234;
  std::string records;

  static void Put32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
  static void Put64(std::string& b, size_t at, int64_t v) { std::memcpy(b.data() + at, &v, 8); }
  // Identity and guarded length of a file as it is now.
  void Guard(int slot, const std::string& path, bool guarded = true) {
    const std::string bytes = FileBytes(path);
    identity[size_t(slot)].size = int64_t(bytes.size());
    const size_t n = std::min<size_t>(bytes.size(), jf::kPageSize);
    identity[size_t(slot)].crc = Crc32(reinterpret_cast<const uint8_t*>(bytes.data()), n);
    if (guarded) lengths[size_t(slot)] = int64_t(bytes.size());
  }
  void Add(uint8_t kind, int slot, int64_t offset, const std::string& payload) {
    std::string record(jf::kRecordHeaderSize, '\0');
    record[jf::kRecordKind] = char(kind);
    record[jf::kRecordFile] = char(slot);
    Put32(record, jf::kRecordLength, uint32_t(payload.size()));
    Put64(record, jf::kRecordOffset, offset);
    Put64(record, jf::kRecordSalt, int64_t(salt));
    const uint32_t crc = Crc32(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                               Crc32(reinterpret_cast<const uint8_t*>(record.data()), jf::kRecordCrc));
    Put32(record, jf::kRecordCrc, crc);
    records += record + payload;
  }
  static std::string Name(const std::string& name) {
    std::string n(4, '\0');
    Put32(n, 0, uint32_t(name.size()));
    return n + name;
  }
  // A replacement by `newName`, whose files are identified as they are now.
  void AddReplacement(const std::string& folder, const std::string& newName, bool blob) {
    std::string payload(1, blob ? '\1' : '\0');
    payload += Name(newName);
    for (const char* ext : {".DAT", ".IDX", ".BLB"}) {
      std::string id(12, '\0');
      const std::string path = folder + "/" + newName + ext;
      int64_t size = -1;
      uint32_t crc = 0;
      if (fs::exists(path)) {
        const std::string bytes = FileBytes(path);
        size = int64_t(bytes.size());
        crc = Crc32(reinterpret_cast<const uint8_t*>(bytes.data()), std::min<size_t>(bytes.size(), jf::kPageSize));
      }
      Put64(id, 0, size);
      Put32(id, 8, crc);
      payload += id;
    }
    Add(jf::kReplacement, 0, 0, payload);
  }
  std::string Bytes() const {
    std::string header(jf::kHeaderSize, '\0');
    std::memcpy(header.data(), jf::kMagic, 8);
    Put32(header, jf::kVersionOffset, jf::kVersion);
    Put32(header, jf::kPageSizeOffset, jf::kPageSize);
    for (int i = 0; i < 3; ++i) {
      Put64(header, size_t(jf::kLengthsOffset + 8 * i), lengths[size_t(i)]);
      Put64(header, size_t(jf::kIdentitySizesOffset + 8 * i), identity[size_t(i)].size);
      Put32(header, size_t(jf::kIdentityCrcsOffset + 4 * i), identity[size_t(i)].crc);
    }
    Put64(header, jf::kSaltOffset, int64_t(salt));
    header[jf::kNameLengthOffset] = char(tableName.size());
    std::memcpy(header.data() + jf::kNameOffset, tableName.data(), tableName.size());
    Put32(header, jf::kHeaderCrcOffset, Crc32(reinterpret_cast<const uint8_t*>(header.data()), jf::kHeaderCrcOffset));
    return header + records;
  }
};

// Two files on disk guarded by one journal, as a table's data and index files are.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dorv-journal-XXXXXX";
    folder_ = mkdtemp(pattern);
    dataPath_ = folder_ + "/t.DAT";
    indexPath_ = folder_ + "/t.IDX";
    journalPath_ = folder_ + "/t.JNL";
    PutFile(dataPath_, Pattern(20000, 'a'));
    PutFile(indexPath_, Pattern(9000, 'A'));
    originalData_ = FileBytes(dataPath_);
    originalIndex_ = FileBytes(indexPath_);
  }
  void TearDown() override {
    CloseFiles();
    TFileList::StopGlobal();
    fs::remove_all(folder_);
  }

  // Opens both files and a journal over them.
  std::unique_ptr<TJournal> Guard(TDurability durability = TDurability::kProcess) {
    OpenFiles();
    auto journal = std::make_unique<TJournal>();
    journal->SetPath(journalPath_);
    journal->SetDurability(durability);
    journal->Attach(kJournalDataFile, &data_);
    journal->Attach(kJournalIndexFile, &index_);
    data_.SetJournal(journal.get(), kJournalDataFile);
    index_.SetJournal(journal.get(), kJournalIndexFile);
    return journal;
  }
  void OpenFiles() {
    for (auto [h, path] : {std::pair{&data_, dataPath_}, std::pair{&index_, indexPath_}}) {
      if (h->Opened()) continue;
      h->SetFileName(path);
      h->SetInMemory(false);
      h->Open();
    }
  }
  void CloseFiles() {
    data_.SetJournal(nullptr, 0);
    index_.SetJournal(nullptr, 0);
    data_.Close();
    index_.Close();
  }
  static void WriteAt(TFileHandler& h, int64_t offset, const std::string& bytes) {
    TFileLockScope lock(h);
    h.Seek(kSeekFromStart, offset);
    h.WriteBlock(bytes.data(), int32_t(bytes.size()));
  }
  // Three separate overwrites of the data file (one record each), a truncation of the index
  // file and an append to the data file.
  void Change() {
    WriteAt(data_, 100, std::string(50, 'X'));
    WriteAt(data_, 9000, std::string(10, 'Y'));
    WriteAt(data_, 17000, std::string(200, 'Z'));
    {
      TFileLockScope lock(index_);
      index_.Seek(kSeekFromStart, 5000);
      index_.WriteBlock(nullptr, 0);
    }
    WriteAt(data_, 20000, std::string(5000, 'N'));
    WriteAt(data_, 100, std::string(60, 'W'));  // saved already: no new record
  }
  // A second journal object over the same files, as the next opener has.
  std::unique_ptr<TJournal> Opener() {
    OpenFiles();
    auto journal = std::make_unique<TJournal>();
    journal->SetPath(journalPath_);
    journal->Attach(kJournalDataFile, &data_);
    journal->Attach(kJournalIndexFile, &index_);
    return journal;
  }

  std::string folder_, dataPath_, indexPath_, journalPath_;
  std::string originalData_, originalIndex_;
  TFileHandler data_, index_;
};

TEST_F(JournalTest, RollbackRestoresBytesAndLengths) {
  // Rolled back by the writer itself, and by the next opener after the writer died.
  for (TDurability durability : {TDurability::kProcess, TDurability::kFull}) {
    for (bool byOpener : {false, true}) {
      SCOPED_TRACE(std::string(DurabilityName(durability)) + (byOpener ? ", opener" : ", writer"));
      std::unique_ptr<TJournal> journal = Guard(durability);
      Change();
      ASSERT_TRUE(journal->Active());
      ASSERT_TRUE(fs::exists(journalPath_));
      ASSERT_NE(FileBytes(dataPath_), originalData_);
      // The three pages of the data file that are overwritten, and the index file from the page
      // that holds byte 5000 on; the full setting saves the index file's first page as well.
      const int64_t page = jf::kPageSize;
      EXPECT_EQ(journal->SavedBytes(),
                3 * page + (9000 - 5000 / page * page) + (durability == TDurability::kFull ? page : 0));
      if (byOpener) {
        journal->Abandon();
        CloseFiles();
        EXPECT_EQ(TJournal::Look(journalPath_), TJournal::TFound::kLeftBehind);
        EXPECT_TRUE(Opener()->RecoverLeftBehind());
      } else {
        EXPECT_TRUE(journal->Rollback());
      }
      CloseFiles();
      EXPECT_EQ(FileBytes(dataPath_), originalData_);
      EXPECT_EQ(FileBytes(indexPath_), originalIndex_);
      EXPECT_FALSE(fs::exists(journalPath_));
    }
  }
}

TEST_F(JournalTest, CommitKeepsTheChangesAndRemovesTheJournal) {
  std::unique_ptr<TJournal> journal = Guard(TDurability::kFull);
  Change();
  journal->Commit();
  EXPECT_FALSE(journal->Active());
  EXPECT_FALSE(fs::exists(journalPath_));
  EXPECT_FALSE(journal->Rollback());
  CloseFiles();
  EXPECT_EQ(FileBytes(dataPath_).size(), 25000u);
  EXPECT_EQ(FileBytes(indexPath_).size(), 5000u);
  EXPECT_EQ(TJournal::Look(journalPath_), TJournal::TFound::kNone);
}

TEST_F(JournalTest, TornJournalRestoresOnlyWhatItSavedWhole) {
  // The records in the order Change() writes them: the pages of the data file that hold bytes
  // 100, 9000 and 17000 (in the 4 KiB pieces 0, 2 and 4 checked below), then the index tail.
  const int64_t r1 = jf::kHeaderSize + jf::kRecordHeaderSize + jf::kPageSize;
  const int64_t r2 = r1 + jf::kRecordHeaderSize + jf::kPageSize;
  struct TCase {
    const char* what;
    int64_t cutAt;  // journal length kept (-1: whole)
    int64_t flip;   // a byte changed (-1: none)
    bool page0, page2, page4, indexTail;  // restored
  } cases[] = {
      {"header cut short: nothing overwritten yet", jf::kHeaderSize - 1, -1, false, false, false, false},
      {"header damaged", -1, 20, false, false, false, false},
      {"cut inside the second record", r1 + 100, -1, true, false, false, false},
      {"cut right after the second record", r2, -1, true, true, false, false},
      {"second record's bytes damaged", -1, r1 + jf::kRecordHeaderSize + 7, true, false, false, false},
      {"whole", -1, -1, true, true, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    PutFile(dataPath_, originalData_);
    PutFile(indexPath_, originalIndex_);
    std::unique_ptr<TJournal> journal = Guard();
    Change();
    journal->Abandon();
    CloseFiles();
    const std::string changedData = FileBytes(dataPath_);
    const std::string changedIndex = FileBytes(indexPath_);
    std::string j = FileBytes(journalPath_);
    if (c.cutAt >= 0) j.resize(size_t(c.cutAt));
    if (c.flip >= 0) j[size_t(c.flip)] ^= 0x55;
    PutFile(journalPath_, j);
    // A record is complete before the change it saves for: without the index tail's record the
    // index file was never cut.
    if (!c.indexTail) PutFile(indexPath_, originalIndex_);
    EXPECT_TRUE(Opener()->RecoverLeftBehind());
    CloseFiles();
    EXPECT_FALSE(fs::exists(journalPath_));
    const std::string data = FileBytes(dataPath_);
    const std::string index = FileBytes(indexPath_);
    auto page = [&](const std::string& bytes, int n) { return bytes.substr(size_t(n) * 4096, 4096); };  // 4 KiB pieces
    EXPECT_EQ(page(data, 0) == page(originalData_, 0), c.page0);
    EXPECT_EQ(page(data, 0) == page(changedData, 0), !c.page0);
    EXPECT_EQ(page(data, 2) == page(originalData_, 2), c.page2);
    EXPECT_EQ(page(data, 4) == page(originalData_, 4), c.page4);
    EXPECT_EQ(index, originalIndex_);
    // Lengths come from a sound header; without one the files stay as they are.
    const bool header = c.cutAt < 0 || c.cutAt >= jf::kHeaderSize;
    const bool headerSound = header && c.flip != 20;
    EXPECT_EQ(data.size(), headerSound ? originalData_.size() : changedData.size());
    if (!headerSound) {
      EXPECT_EQ(index, c.indexTail ? changedIndex : originalIndex_);
    }
  }
}

TEST_F(JournalTest, JournalOfALiveWriterIsLeftAlone) {
  // A writer in this process (another open file description, as another table object has).
  {
    std::unique_ptr<TJournal> journal = Guard();
    Change();
    const std::string changed = FileBytes(dataPath_);
    EXPECT_EQ(TJournal::Look(journalPath_), TJournal::TFound::kHeld);
    TJournal other;
    other.SetPath(journalPath_);
    other.Attach(kJournalDataFile, &data_);
    EXPECT_FALSE(other.RecoverLeftBehind());
    EXPECT_EQ(FileBytes(dataPath_), changed);
    EXPECT_TRUE(journal->Rollback());
    CloseFiles();
  }
  // A writer in another process, until it is killed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    std::unique_ptr<TJournal> journal = Guard();
    Change();
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_EQ(TJournal::Look(journalPath_), TJournal::TFound::kHeld);
  EXPECT_FALSE(Opener()->RecoverLeftBehind());
  EXPECT_NE(FileBytes(dataPath_), originalData_);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(TJournal::Look(journalPath_), TJournal::TFound::kLeftBehind);
  EXPECT_TRUE(Opener()->RecoverLeftBehind());
  CloseFiles();
  EXPECT_EQ(FileBytes(dataPath_), originalData_);
  EXPECT_EQ(FileBytes(indexPath_), originalIndex_);
}

TEST_F(JournalTest, ReplacementIsCompletedOrItsNewFilesRemoved) {
  // The table t is replaced by its temporary table t.~1 (with a BLOB file the old one lacks).
  const std::string newBase = folder_ + "/t.~1";
  const std::string tableBase = folder_ + "/t";
  auto makeNew = [&] {
    PutFile(newBase + ".DAT", "new data");
    PutFile(newBase + ".IDX", "new index");
    PutFile(newBase + ".BLB", "new blobs");
  };
  EXPECT_EQ(ReplacementTableName(folder_ + "/", "t"), "t.~1");
  // Interrupted while the new table was being built: its files go, the table stays.
  {
    TJournal journal;
    journal.SetPath(journalPath_);
    journal.BeginReplacement();
    for (const char* ext : {".DAT", ".IDX", ".BLB"}) journal.NoteMadeFile(newBase + ext);
    makeNew();
    EXPECT_EQ(ReplacementTableName(folder_ + "/", "t"), "t.~2");
    journal.Abandon();
    EXPECT_TRUE(Opener()->RecoverLeftBehind());
    CloseFiles();
    for (const char* ext : {".DAT", ".IDX", ".BLB"}) EXPECT_FALSE(fs::exists(newBase + ext)) << ext;
    EXPECT_EQ(FileBytes(dataPath_), originalData_);
    EXPECT_FALSE(fs::exists(journalPath_));
  }
  // Completed, with the old files kept as backups.
  {
    makeNew();
    TJournal journal;
    journal.SetPath(journalPath_);
    journal.BeginReplacement();
    journal.Replace({"t.~1"}, true);
    EXPECT_EQ(FileBytes(tableBase + ".DAT"), "new data");
    EXPECT_EQ(FileBytes(tableBase + ".BLB"), "new blobs");
    EXPECT_EQ(FileBytes(tableBase + ".DBK"), originalData_);
    EXPECT_EQ(FileBytes(tableBase + ".IBK"), originalIndex_);
    EXPECT_FALSE(fs::exists(newBase + ".DAT"));
    EXPECT_FALSE(fs::exists(journalPath_));
  }
  // Interrupted after the data file moved: the next opener moves the rest. The journal is
  // written here by hand, as Replace leaves it just before its first move.
  {
    PutFile(dataPath_, originalData_);
    PutFile(indexPath_, originalIndex_);
    fs::remove(tableBase + ".BLB");
    makeNew();
    fs::remove(newBase + ".BLB");  // the new table has no BLOB file
    THandJournal hand;
    hand.Guard(kJournalDataFile, dataPath_, false);
    hand.Guard(kJournalIndexFile, indexPath_, false);
    hand.AddReplacement(folder_, "t.~1", false);
    fs::rename(newBase + ".DAT", dataPath_);
    PutFile(tableBase + ".BLB", "old blobs");
    hand.identity[kJournalBlobFile].size = 9;
    hand.identity[kJournalBlobFile].crc = Crc32(reinterpret_cast<const uint8_t*>("old blobs"), 9);
    PutFile(journalPath_, hand.Bytes());
    EXPECT_TRUE(Opener()->RecoverLeftBehind());
    CloseFiles();
    EXPECT_EQ(FileBytes(tableBase + ".DAT"), "new data");
    EXPECT_EQ(FileBytes(tableBase + ".IDX"), "new index");
    EXPECT_FALSE(fs::exists(tableBase + ".BLB"));
    EXPECT_FALSE(fs::exists(newBase + ".IDX"));
    EXPECT_FALSE(fs::exists(journalPath_));
  }
}

// --- tables ---------------------------------------------------------------------------------

class JournalTableTest : public JournalTest {};

void CreateBooks(TDataDirectory* dir, const std::string& name) {
  TDataTable* table = nullptr;
  dir->CreateTable(name, false, false, test::BookStructure(), table);
  dir->CloseTable(table);
}

TEST_F(JournalTableTest, DurabilityNoneWritesNoJournal) {
  for (TDurability durability : {TDurability::kNone, TDurability::kProcess, TDurability::kFull}) {
    SCOPED_TRACE(DurabilityName(durability));
    TDataSession session;
    session.SetDurability(durability);
    TDataDirectory* dir = session.OpenDirectory("Books", folder_);
    CreateBooks(dir, "Books");
    TDataTable* table = nullptr;
    ASSERT_NO_THROW(dir->OpenTable("Books", {.Exclusive = true}, table));
    EXPECT_EQ(table->Journalled(), durability != TDurability::kNone);
    table->SetLastAutoIncValue(41);
    table->FlushBuffers();  // the header is rewritten in place
    EXPECT_FALSE(fs::exists(folder_ + "/Books.JNL"));
    table->SetLastAutoIncValue(42);
    table->BeginWriteUnit();
    table->FlushBuffers();
    EXPECT_EQ(fs::exists(folder_ + "/Books.JNL"), durability != TDurability::kNone);
    table->CommitWriteUnit();
    EXPECT_FALSE(fs::exists(folder_ + "/Books.JNL"));
    ASSERT_NO_THROW(dir->CloseTable(table));
    ASSERT_NO_THROW(dir->DeleteTable("Books", false));
  }
}

// A journal left behind belongs to its files: a rename rolls it back first, a delete takes it
// away, so that it is never rolled back onto other files of the same name.
TEST_F(JournalTableTest, LeftBehindJournalFollowsItsTable) {
  TDataSession session;
  TDataDirectory* dir = session.OpenDirectory("Books", folder_);
  auto leaveJournal = [&](const std::string& name) {
    TDataTable* table = nullptr;
    dir->OpenTable(name, {.Exclusive = true}, table);
    table->BeginWriteUnit();
    table->SetLastAutoIncValue(99);
    table->FlushBuffers();
    table->Journal().Abandon();  // as a killed writer leaves it
    dir->CloseTable(table);
    ASSERT_EQ(TJournal::Look(folder_ + "/" + name + ".JNL"), TJournal::TFound::kLeftBehind);
  };
  CreateBooks(dir, "Books");
  leaveJournal("Books");
  ASSERT_NO_THROW(dir->RenameTable("Books", "Other", false, false));
  EXPECT_FALSE(fs::exists(folder_ + "/Books.JNL"));
  EXPECT_FALSE(fs::exists(folder_ + "/Other.JNL"));
  TDataTable* table = nullptr;
  ASSERT_NO_THROW(dir->OpenTable("Other", {}, table));
  EXPECT_EQ(table->LastAutoIncValue(), 0);  // rolled back onto its own files
  ASSERT_NO_THROW(dir->CloseTable(table));

  leaveJournal("Other");
  ASSERT_NO_THROW(dir->DeleteTable("Other", false));
  EXPECT_FALSE(fs::exists(folder_ + "/Other.JNL"));
  // A journal whose files went some other way is dropped when the name gets new files.
  CreateBooks(dir, "Other");
  leaveJournal("Other");
  fs::remove(folder_ + "/Other.DAT");
  CreateBooks(dir, "Other");
  EXPECT_FALSE(fs::exists(folder_ + "/Other.JNL"));
}

TEST_F(JournalTableTest, WriteUnitRollsTheTableBackAndAKilledOneIsRolledBackAtOpen) {
  // The full setting holds a flush's writes until the journal is synced: the same outcome.
  for (TDurability durability : {TDurability::kProcess, TDurability::kFull}) {
    SCOPED_TRACE(DurabilityName(durability));
    TDataSession session;
    session.SetDurability(durability);
    TDataDirectory* dir = session.OpenDirectory("Books", folder_);
    CreateBooks(dir, "Books");
    const std::string before = FileBytes(folder_ + "/Books.DAT") + FileBytes(folder_ + "/Books.IDX") +
                               FileBytes(folder_ + "/Books.BLB");
    auto changeInUnit = [&](TDataTable* table) {
      table->BeginWriteUnit();
      TDataFile& data = table->DataFile();
      for (int i = 0; i < 300; ++i) {
        TRecord* record = nullptr;
        ASSERT_TRUE(data.AllocateRecord(nullptr, record));
        record->Clear(true);
        record->Image()[9] = 1;
        record->SetDirty(true);
        data.UnpinRecord(record);
      }
      table->FlushBuffers();  // written out, still inside the unit
      EXPECT_TRUE(fs::exists(folder_ + "/Books.JNL"));
      EXPECT_EQ(fs::file_size(folder_ + "/Books.DAT"), 127u + 3 * 768u + 300u * 120u);
    };
    TDataTable* table = nullptr;
    ASSERT_NO_THROW(dir->OpenTable("Books", {.Exclusive = true}, table));
    changeInUnit(table);
    EXPECT_EQ(table->DataFile().RecordSlotCount(), 300);
    EXPECT_TRUE(table->RollbackWriteUnit());
    EXPECT_EQ(table->DataFile().RecordSlotCount(), 0);
    EXPECT_EQ(table->LastAutoIncValue(), 0);
    ASSERT_NO_THROW(dir->CloseTable(table));
    EXPECT_EQ(FileBytes(folder_ + "/Books.DAT") + FileBytes(folder_ + "/Books.IDX") + FileBytes(folder_ + "/Books.BLB"),
              before);

    // The same unit in a process that is killed inside it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TDataSession s;
      s.SetDurability(durability);
      TDataDirectory* d = s.OpenDirectory("Books", folder_);
      TDataTable* t = nullptr;
      try {
        d->OpenTable("Books", {.Exclusive = true}, t);
        changeInUnit(t);
      } catch (const std::exception& e) {
        fprintf(stderr, "child: %s\n", e.what());
        _exit(1);
      }
      kill(getpid(), SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_GT(fs::file_size(folder_ + "/Books.DAT"), 127u + 3 * 768u);
    ASSERT_NO_THROW(dir->OpenTable("Books", {}, table));
    EXPECT_FALSE(fs::exists(folder_ + "/Books.JNL"));
    EXPECT_EQ(table->DataFile().RecordSlotCount(), 0);
    EXPECT_NO_THROW(table->VerifyStructure());
    ASSERT_NO_THROW(dir->CloseTable(table));
    EXPECT_EQ(FileBytes(folder_ + "/Books.DAT") + FileBytes(folder_ + "/Books.IDX") + FileBytes(folder_ + "/Books.BLB"),
              before);
    ASSERT_NO_THROW(dir->DeleteTable("Books", false));
    session.CloseDirectory(dir);
  }
}

}  // namespace
// --- journals that do not belong to the table beside them --------------------------------------

// Every file below a folder with a hash of its bytes.
std::map<std::string, size_t> Tree(const std::string& root) {
  std::map<std::string, size_t> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      tree[fs::relative(entry.path(), root).string()] = std::hash<std::string>()(FileBytes(entry.path().string()));
  return tree;
}

// A table Books in <root>/db beside a folder <root>/outside whose files a forged journal aims at.
class ForeignJournalTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    db_ = folder_ + "/db";
    outside_ = folder_ + "/outside";
    fs::create_directories(db_);
    fs::create_directories(outside_);
    PutFile(outside_ + "/victim", "keep me");
    PutFile(outside_ + "/other", "other bytes");
    TDataSession session;
    CreateBooks(session.OpenDirectory("Books", db_), "Books");
    AddBooks(3);
  }
  // Appends `n` records through an exclusive open and flushes (a flush point).
  void AddBooks(int n) {
    TDataSession session;
    TDataDirectory* dir = session.OpenDirectory("Books", db_);
    TDataTable* table = nullptr;
    dir->OpenTable("Books", {.Exclusive = true}, table);
    AppendRecords(*table, n);
    table->FlushBuffers();
    dir->CloseTable(table);
  }
  static void AppendRecords(TDataTable& table, int n) {
    for (int i = 0; i < n; ++i) {
      TRecord* record = nullptr;
      ASSERT_TRUE(table.DataFile().AllocateRecord(nullptr, record));
      record->Clear(true);
      record->Image()[9] = 1;
      record->SetDirty(true);
      table.DataFile().UnpinRecord(record);
    }
  }
  // A journal for Books that identifies its files as they are now.
  THandJournal Forge() const {
    THandJournal j;
    j.tableName = "Books";
    j.Guard(kJournalDataFile, db_ + "/Books.DAT");
    j.Guard(kJournalIndexFile, db_ + "/Books.IDX");
    j.Guard(kJournalBlobFile, db_ + "/Books.BLB");
    return j;
  }
  // Opens Books shared and exclusive; returns the error code of the open.
  uint16_t OpenCode(bool exclusive) const {
    TDataSession session;
    TDataDirectory* dir = session.OpenDirectory("Books", db_);
    return test::ErrorCodeFrom([&] {
      TDataTable* table = nullptr;
      dir->OpenTable("Books", {.Exclusive = exclusive}, table);
      dir->CloseTable(table);
    });
  }
  // The tree after a refused journal: as before, with the journal renamed aside.
  void ExpectSetAside(const std::map<std::string, size_t>& before) const {
    std::map<std::string, size_t> after = Tree(folder_);
    std::map<std::string, size_t> expected = before;
    const size_t journal = expected.at("db/Books.JNL");
    expected.erase("db/Books.JNL");
    std::string aside;
    for (const auto& [name, hash] : after)
      if (name.rfind("db/Books.JNL.stale-", 0) == 0) aside = name;
    ASSERT_FALSE(aside.empty());
    expected[aside] = journal;
    EXPECT_EQ(after, expected);
    EXPECT_EQ(TJournal::StaleJournals(db_ + "/Books").size(), 1u);
  }

  std::string db_, outside_;
};

TEST_F(ForeignJournalTest, ForgedJournalsAreSetAsideAndChangeNothing) {
  const std::string dataBytes = FileBytes(db_ + "/Books.DAT");
  struct TCase {
    const char* what;
    std::function<void(THandJournal&)> forge;
  } cases[] = {
      {"made file outside the folder", [&](THandJournal& j) { j.Add(jf::kMadeFile, 0, 0, outside_ + "/victim"); }},
      {"made file up the tree", [&](THandJournal& j) { j.Add(jf::kMadeFile, 0, 0, "../outside/victim"); }},
      {"made file that is another table's", [&](THandJournal& j) { j.Add(jf::kMadeFile, 0, 0, "Other.DAT"); }},
      {"made file that is the table's own data", [&](THandJournal& j) { j.Add(jf::kMadeFile, 0, 0, "Books.DAT"); }},
      {"replacement by a file outside",
       [&](THandJournal& j) {
         std::string p(1, '\0');
         p += THandJournal::Name("../outside/other") + std::string(36, '\0');
         j.Add(jf::kReplacement, 0, 0, p);
       }},
      {"replacement with an absolute name",
       [&](THandJournal& j) {
         std::string p(1, '\0');
         p += THandJournal::Name(outside_ + "/other") + std::string(36, '\0');
         j.Add(jf::kReplacement, 0, 0, p);
       }},
      {"rename up the tree",
       [&](THandJournal& j) { j.Add(jf::kRename, 0, 0, THandJournal::Name("../outside/victim")); }},
      {"rename to an absolute name",
       [&](THandJournal& j) { j.Add(jf::kRename, 0, 0, THandJournal::Name(outside_ + "/victim")); }},
      {"rename with saved bytes",
       [&](THandJournal& j) {
         j.Add(jf::kSavedBytes, 0, 0, "x");
         j.Add(jf::kRename, 0, 0, THandJournal::Name("Moved"));
       }},
      {"saved bytes at 2^42", [&](THandJournal& j) { j.Add(jf::kSavedBytes, 0, int64_t(1) << 42, "x"); }},
      {"saved bytes past the length",
       [&](THandJournal& j) { j.Add(jf::kSavedBytes, 0, int64_t(dataBytes.size()) - 2, "xyz"); }},
      {"saved bytes of a file it does not guard",
       [&](THandJournal& j) {
         j.lengths[kJournalBlobFile] = -1;
         j.Add(jf::kSavedBytes, kJournalBlobFile, 0, "x");
       }},
      {"another table's name", [&](THandJournal& j) { j.tableName = "Other"; }},
      {"identity of other files", [&](THandJournal& j) { j.identity[kJournalDataFile].crc ^= 1; }},
      {"a data file longer than the one beside it",
       [&](THandJournal& j) {
         j.lengths[kJournalDataFile] += 120;
         j.identity[kJournalDataFile].size += 120;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& stale : TJournal::StaleJournals(db_ + "/Books")) fs::remove(stale);
    THandJournal j = Forge();
    c.forge(j);
    PutFile(db_ + "/Books.JNL", j.Bytes());
    const std::map<std::string, size_t> before = Tree(folder_);
    for (bool exclusive : {false, true}) {
      SCOPED_TRACE(exclusive ? "exclusive" : "shared");
      if (exclusive) PutFile(db_ + "/Books.JNL", j.Bytes());
      if (exclusive) fs::remove(TJournal::StaleJournals(db_ + "/Books").at(0));
      EXPECT_EQ(OpenCode(exclusive), DORV_HEADERCORRUPT);
      ExpectSetAside(before);
      // Set aside once: the table opens again.
      EXPECT_EQ(OpenCode(exclusive), 0);
    }
  }
  // An older format cannot show whose it is.
  for (const std::string& stale : TJournal::StaleJournals(db_ + "/Books")) fs::remove(stale);
  std::string old = Forge().Bytes();
  std::memcpy(old.data(), jf::kOldMagic, 8);
  PutFile(db_ + "/Books.JNL", old);
  const std::map<std::string, size_t> before = Tree(folder_);
  EXPECT_EQ(OpenCode(false), DORV_HEADERCORRUPT);
  ExpectSetAside(before);
  // The error names the journal set aside.
  for (const std::string& stale : TJournal::StaleJournals(db_ + "/Books")) fs::remove(stale);
  PutFile(db_ + "/Books.JNL", old);
  TDataSession session;
  TDataDirectory* dir = session.OpenDirectory("Books", db_);
  try {
    TDataTable* table = nullptr;
    dir->OpenTable("Books", {}, table);
    ADD_FAILURE() << "opened";
  } catch (const EDorvEngineError& e) {
    EXPECT_NE(e.ErrorTableName.find("Books.JNL.stale-"), std::string::npos) << e.ErrorTableName;
    EXPECT_NE(e.ErrorMessage.find("older journal format"), std::string::npos) << e.ErrorMessage;
  }
}

// A rename killed at each of its steps: the next opener of the old name completes it.
TEST_F(ForeignJournalTest, RenameJournalIsCompletedByTheNextOpenerOfTheOldName) {
  const std::map<std::string, size_t> whole = Tree(db_);
  THandJournal j;
  j.tableName = "Books";
  const char* const extensions[] = {".DAT", ".IDX", ".BLB"};
  for (int i = 0; i < 3; ++i) j.Guard(i, db_ + "/Books" + extensions[i], false);
  j.Add(jf::kRename, 0, 0, THandJournal::Name("Moved"));
  const std::string saved = folder_ + "/saved";
  fs::create_directories(saved);
  for (const char* ext : {".DAT", ".IDX", ".BLB"}) fs::copy_file(db_ + "/Books" + ext, saved + "/Books" + ext);
  struct TCase {
    const char* what;
    std::function<void()> step;
  } cases[] = {
      {"before any move", [] {}},
      {"after the second names",
       [&] {
         fs::create_hard_link(db_ + "/Books.IDX", db_ + "/Moved.IDX");
         fs::create_hard_link(db_ + "/Books.BLB", db_ + "/Moved.BLB");
       }},
      {"after the data file moved",
       [&] {
         fs::create_hard_link(db_ + "/Books.IDX", db_ + "/Moved.IDX");
         fs::create_hard_link(db_ + "/Books.BLB", db_ + "/Moved.BLB");
         fs::rename(db_ + "/Books.DAT", db_ + "/Moved.DAT");
       }},
      {"after the old names went",
       [&] {
         fs::rename(db_ + "/Books.IDX", db_ + "/Moved.IDX");
         fs::rename(db_ + "/Books.BLB", db_ + "/Moved.BLB");
         fs::rename(db_ + "/Books.DAT", db_ + "/Moved.DAT");
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(db_)) fs::remove(entry.path());
    for (const char* ext : {".DAT", ".IDX", ".BLB"}) fs::copy_file(saved + "/Books" + ext, db_ + "/Books" + ext);
    PutFile(db_ + "/Books.JNL", j.Bytes());
    c.step();
    EXPECT_EQ(OpenCode(false), DORV_OSENOENT);
    std::map<std::string, size_t> expected;
    for (const auto& [name, hash] : whole) expected["Moved" + name.substr(name.find('.'))] = hash;
    EXPECT_EQ(Tree(db_), expected);
    TDataSession session;
    TDataDirectory* dir = session.OpenDirectory("Books", db_);
    TDataTable* table = nullptr;
    dir->OpenTable("Moved", {}, table);
    EXPECT_EQ(table->DataFile().RecordSlotCount(), 3);
    dir->CloseTable(table);
  }
  // A table created under the new name before the data file moved: its files take the second
  // names' place without cutting the table's, and the rename is undone.
  for (const auto& entry : fs::directory_iterator(db_)) fs::remove(entry.path());
  for (const char* ext : {".DAT", ".IDX", ".BLB"}) fs::copy_file(saved + "/Books" + ext, db_ + "/Books" + ext);
  PutFile(db_ + "/Books.JNL", j.Bytes());
  fs::create_hard_link(db_ + "/Books.IDX", db_ + "/Moved.IDX");
  fs::create_hard_link(db_ + "/Books.BLB", db_ + "/Moved.BLB");
  {
    TDataSession session;
    CreateBooks(session.OpenDirectory("Books", db_), "Moved");
  }
  const std::map<std::string, size_t> created = Tree(db_);
  EXPECT_EQ(OpenCode(false), 0);
  std::map<std::string, size_t> tree = Tree(db_);
  for (const auto& [name, hash] : whole) EXPECT_EQ(tree[name], hash) << name;
  // The other table's files are untouched.
  for (const auto& [name, hash] : created)
    if (name.rfind("Moved.", 0) == 0) {
      EXPECT_EQ(tree[name], hash) << name;
    }
  EXPECT_FALSE(fs::exists(db_ + "/Books.JNL"));
  EXPECT_TRUE(TJournal::StaleJournals(db_ + "/Books").empty());
}

TEST_F(ForeignJournalTest, JournalBesideAnOlderCopyIsSetAside) {
  // Last night's copy, then more records and a writer killed inside a change.
  const std::string night = folder_ + "/night";
  fs::create_directories(night);
  for (const char* ext : {".DAT", ".IDX", ".BLB"}) fs::copy_file(db_ + "/Books" + ext, night + "/Books" + ext);
  AddBooks(3);
  {
    TDataSession session;
    TDataDirectory* dir = session.OpenDirectory("Books", db_);
    TDataTable* table = nullptr;
    dir->OpenTable("Books", {.Exclusive = true}, table);
    table->BeginWriteUnit();
    AppendRecords(*table, 300);
    table->SetLastAutoIncValue(5000);
    table->FlushBuffers();
    table->Journal().Abandon();  // killed
    dir->CloseTable(table);
  }
  ASSERT_TRUE(fs::exists(db_ + "/Books.JNL"));
  // The operator puts last night's copy back beside the journal.
  for (const char* ext : {".DAT", ".IDX", ".BLB"})
    fs::copy_file(night + "/Books" + ext, db_ + "/Books" + ext, fs::copy_options::overwrite_existing);
  const std::map<std::string, size_t> before = Tree(folder_);
  EXPECT_EQ(OpenCode(false), DORV_HEADERCORRUPT);
  ExpectSetAside(before);
  TDataSession session;
  TDataDirectory* dir = session.OpenDirectory("Books", db_);
  TDataTable* table = nullptr;
  ASSERT_NO_THROW(dir->OpenTable("Books", {}, table));
  EXPECT_EQ(table->DataFile().RecordSlotCount(), 3);
  EXPECT_NO_THROW(table->VerifyStructure());
  dir->CloseTable(table);
}

TEST_F(ForeignJournalTest, CopiedFolderRollsBackOnlyItsOwnFiles) {
  // An alteration interrupted while it built its new table beside Books.
  {
    TDataSession session;
    TDataDirectory* dir = session.OpenDirectory("Books", db_);
    TDataTable* table = nullptr;
    dir->OpenTable("Books", {.Exclusive = true}, table);
    TJournal journal;
    journal.SetPath(table->Journal().Path());
    journal.AttachReader(kJournalDataFile, &table->DataFile());
    journal.AttachReader(kJournalIndexFile, &table->IndexFile());
    journal.AttachReader(kJournalBlobFile, &table->BlobFile());
    journal.BeginReplacement();
    const std::string temp = ReplacementTableName(dir->DirectoryPath(), "Books");
    EXPECT_EQ(temp, "Books.~1");
    for (const char* ext : {".DAT", ".IDX"}) {
      journal.NoteMadeFile(dir->DirectoryPath() + temp + ext);
      PutFile(db_ + "/" + temp + ext, "new");
    }
    EXPECT_THROW(journal.NoteMadeFile(outside_ + "/victim"), EDorvEngineError);
    journal.Abandon();
    dir->CloseTable(table);
  }
  const std::string copy = folder_ + "/copy";
  fs::copy(db_, copy);
  const std::map<std::string, size_t> original = Tree(db_);
  TDataSession session;
  TDataDirectory* dir = session.OpenDirectory("Books", copy);
  TDataTable* table = nullptr;
  ASSERT_NO_THROW(dir->OpenTable("Books", {}, table));
  dir->CloseTable(table);
  EXPECT_FALSE(fs::exists(copy + "/Books.JNL"));
  EXPECT_FALSE(fs::exists(copy + "/Books.~1.DAT"));
  EXPECT_FALSE(fs::exists(copy + "/Books.~1.IDX"));
  EXPECT_EQ(Tree(db_), original);  // the original folder keeps its journal and its files
  EXPECT_TRUE(fs::exists(db_ + "/Books.~1.DAT"));
}

}  // namespace dorv
