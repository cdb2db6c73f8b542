// The full verify: good tables of every kind pass (in memory and on disk, memos, the word index,
// deletions, modifications, index changes and alterations, a table with a language, one without
// a primary index), and each kind of damage is named with its place.
#include "engine/cursor/TableVerifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/base/ByteOrder.h"
#include "engine/cursor/BlobBuffers.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/TableAlteration.h"
#include "engine/cursor/TableCreation.h"
#include "engine/cursor/TableRepair.h"
#include "engine/cursor/RestructureTable.h"
#include "engine/expr/ExpToken.h"
#include "engine/expr/ValueConversion.h"
#include "engine/storage/Record.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/FileHandler.h"
#include "engine/storage/IndexFormat.h"
#include "engine/storage/IndexNumbers.h"
#include "tests/engine/cursor/StructureTestUtil.h"

namespace dorv {
namespace {

using namespace field_type;
using namespace field_subtype;
using testing::Field;
using testing::Index;

// Notes: id (auto-increment), title (string of 30), n (integer), body (memo), flag (boolean);
// primary on id, "ByTitle" (non-unique, case-insensitive) on title, "ByN" (descending) on n,
// title and body text-indexed.
TStructureParams Notes() {
  TStructureParams p;
  p.fields = {Field(1, "id", kInteger, kAutoInc), Field(2, "title", kString, 0, 30), Field(3, "n", kInteger),
              Field(4, "body", kBlob, kMemo), Field(5, "flag", kBoolean)};
  // Index fields are named by the numbers given to Field, counting from 1, so {1} is id. SetField
  // and OpenBlob in the fixture use the same numbers: 2 is title, 3 is n, 4 is body and 5 is flag.
  p.primaryIndex = Index("", {1});
  TIndexDesc byTitle = Index("ByTitle", {2}, false);
  byTitle.SetCaseInsensitive(true);
  TIndexDesc byN = Index("ByN", {3}, false);
  byN.SetDescending(true);
  p.secondaryIndexes = {byTitle, byN};
  p.textIndex.SetKeyFields({2, 4});
  return p;
}

// Text draws from this list. It mixes letter cases, accented letters, an apostrophe and a digit;
// "alpha" and "gamma" come back as stop words in the alteration step.
const char* const kWords[] = {"alpha", "Beta", "gamma", "the", "délta", "Straße", "it's", "x1", "Zeta", "omega"};

// The parameter chooses the storage: true keeps the table in memory, false puts it in a fresh
// folder under /tmp. A test creates the table through Target(), then alternates changes (Insert,
// Walk) with checks (Verify, Contents). Each of these opens the table exclusively and closes it
// before it returns, so they are called one after another and not from inside a WithCursor
// callback.
class TableVerifierTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    inMemory_ = GetParam();
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/dorv-verify-XXXXXX";
    folder_ = mkdtemp(pattern);
    session_.SetPrivateDir(folder_ + "/work");
    std::filesystem::create_directory(folder_ + "/work");
    dir_ = inMemory_ ? session_.OpenDirectory("Memory", "") : session_.OpenDirectory("Notes", folder_);
    // A disk table is kept apart by its own folder; a memory table has none, so the fixture's
    // address makes its name distinct.
    name_ = inMemory_ ? "Notes" + std::to_string(reinterpret_cast<uintptr_t>(this)) : "Notes";
  }
  void TearDown() override {
    if (inMemory_) {
      // A test may stop before its table exists. Whatever the deletion throws is dropped, so that
      // the directory is still closed and the folder still removed.
      try {
        DeleteTable(Target());
      } catch (...) {
      }
    }
    session_.CloseDirectory(dir_);
    std::filesystem::remove_all(folder_);
  }

  TTableTarget Target() { return {.directory = dir_, .tableName = name_, .inMemory = inMemory_}; }

  // Joins words with spaces, or about one time in seven with a hyphen, and gives about one word in
  // five a number from 0 to 99, as in "alpha Beta42-x1". Zero words give an empty string. The
  // draws come from the shared rng_, so one more or one fewer shifts all later data of the test.
  std::string Text(size_t words) {
    std::string s;
    for (size_t i = 0; i < words; ++i) {
      if (i) s += (rng_() % 7 == 0) ? "-" : " ";
      s += kWords[rng_() % std::size(kWords)];
      if (rng_() % 5 == 0) s += std::to_string(rng_() % 100);
    }
    return s;
  }

  // The memo is cut to length 0 before writing, so a shorter text leaves no tail of the old one;
  // an empty text stops there. A failing ASSERT returns from this helper only, and the caller goes
  // on with the test marked as failed.
  void SetMemo(TDataCursor& c, std::vector<uint8_t>& image, const std::string& text) {
    uint32_t size = 0;
    ASSERT_EQ(c.OpenBlob(4, image.data(), TBlobOpenMode::kReadWrite, size), 0);
    ASSERT_EQ(c.TruncateBlob(4, image.data(), 0), 0);
    if (!text.empty()) {
      ASSERT_EQ(c.WriteBlob(4, image.data(), 0, uint32_t(text.size()), text.data()), 0);
    }
  }

  void WithCursor(const std::function<void(TDataCursor&)>& use) {
    TDataCursor c(dir_);
    c.SetTableName(name_);
    c.SetInMemory(inMemory_);
    c.SetExclusive(true);
    c.Open();
    use(c);
    c.Close();
  }

  void Insert(int count) {
    WithCursor([&](TDataCursor& c) {
      std::vector<uint8_t> image(size_t(c.RecordSize()));
      for (int i = 0; i < count; ++i) {
        c.InitRecord(image.data());
        const std::string title = Text(1 + rng_() % 3).substr(0, 30);
        // About one record in nine keeps the title as InitRecord left it. The id is not set here
        // at all; it is the auto-increment field.
        if (rng_() % 9) c.SetField(2, image.data(), title.c_str());
        // n lies between -100 and 99. These are 200 values, so 300 records must repeat some, and
        // the non-unique ByN gets equal keys.
        const int32_t n = int32_t(rng_() % 200) - 100;
        c.SetField(3, image.data(), &n);
        const uint16_t flag = uint16_t(rng_() % 2);
        c.SetField(5, image.data(), &flag);
        // Empty, one block, and chains of several blocks.
        const size_t words = std::vector<size_t>{0, 3, 60, 400}[rng_() % 4];
        if (words) SetMemo(c, image, Text(words));
        c.InsertRecord(image.data(), false);
      }
    });
  }

  // Changes (every `step`-th record from `from`) its title and memo, or deletes it.
  void Walk(int from, int step, bool remove) {
    // Records are counted from 0 and `from` must be below `step`, or nothing matches. Walk(1, 3,
    // false) changes records 1, 4, 7 and so on; Walk(0, 4, true) deletes 0, 4, 8 and so on.
    WithCursor([&](TDataCursor& c) {
      std::vector<uint8_t> image(size_t(c.RecordSize()));
      // Without an index the walk follows the slots of the data file, so a record whose title
      // changes under way keeps its place in the walk.
      c.SelectIndexByNumber(kNoIndex);
      c.First();
      int n = 0;
      while (c.Next(image.data()) == 0) {
        if (n++ % step != from) continue;
        if (remove) {
          c.DeleteRecord(c.CurrentRecord().data(), false);
          continue;
        }
        const std::string title = Text(2).substr(0, 30);
        c.SetField(2, image.data(), title.c_str());
        // About five in nine of these memos end up empty: a third take the empty string directly,
        // and a third of the others draw a word count of 0.
        SetMemo(c, image, rng_() % 3 ? Text(std::vector<size_t>{0, 5, 300}[rng_() % 3]) : std::string());
        c.ModifyRecord(image.data(), true, false);
      }
    });
  }

  TVerifyReport Verify() {
    TDataTable* table = nullptr;
    dir_->OpenTable(name_, {.InMemory = inMemory_, .Exclusive = true}, table);
    TVerifyReport report;
    try {
      // The memo file is passed only if it is open; otherwise the verifier gets null for it. When
      // verification throws, the table is closed before the exception goes on, so the exclusive
      // open does not outlast the call.
      report = VerifyTable({&table->DataFile(), &table->IndexFile(),
                            table->BlobFile().Opened() ? &table->BlobFile() : nullptr, table});
    } catch (...) {
      dir_->CloseTable(table);
      throw;
    }
    dir_->CloseTable(table);
    return report;
  }

  // Every live record by identity: its field values as text, the memo whole. Also the slots.
  std::map<int32_t, std::string> Contents(int32_t* slots = nullptr, std::vector<int32_t>* identitiesBySlot = nullptr) {
    std::map<int32_t, std::string> out;
    TDataTable* t = nullptr;
    dir_->OpenTable(name_, {.InMemory = inMemory_, .Exclusive = true}, t);
    {
      // The inner block ends the life of `records`, which is built on the open table, before
      // CloseTable is called.
      TRestructureTable records(*t, TextIndexSettings());
      if (slots) *slots = t->DataFile().RecordSlotCount();
      // Slots count from 1 up to and including RecordSlotCount. Deleted slots are read too and
      // skipped by their status.
      for (int32_t slot = 1; slot <= t->DataFile().RecordSlotCount(); ++slot) {
        TRecord* r = nullptr;
        EXPECT_TRUE(t->DataFile().GetRecord(nullptr, slot, data_file::kForward, false, false, r));
        // The image is copied and the status read while the record is pinned; after UnpinRecord
        // the code no longer touches r.
        std::vector<uint8_t> image(r->Image(), r->Image() + t->RecordSize());
        const bool live = r->Status() == record_image::kLive;
        t->DataFile().UnpinRecord(r);
        if (!live) continue;
        // Keying by identity makes two snapshots equal even when the records have moved to other
        // slots, which the optimize test relies on. The order of the slots is reported separately
        // through identitiesBySlot.
        const int32_t id = le::I32(image.data() + record_image::kIdentity);
        if (identitiesBySlot) identitiesBySlot->push_back(id);
        std::string& text = out[id];
        for (size_t i = 0; i < records.Fields().size(); ++i) {
          if (records.Fields()[i].IsBlob()) {
            const std::vector<uint8_t> data = records.ReadBlob(int(i), image.data());
            text += std::string(data.begin(), data.end());
          } else if (!records.IsNull(int(i), image.data())) {
            // A null field adds only its separator, so the later fields keep their position in the
            // text.
            TExpToken v;
            records.GetField(int(i), image.data(), v);
            text += ValueText(v);
          }
          text += "|";
        }
      }
    }
    dir_->CloseTable(t);
    return out;
  }

  static std::string Problems(const TVerifyReport& r) {
    std::string s;
    for (const TVerifyProblem& p : r.problems) s += FormatProblem(p, "T") + "\n";
    return s;
  }

  void ExpectPasses(const char* after) {
    const TVerifyReport r = Verify();
    EXPECT_TRUE(r.Passed()) << after << ":\n" << Problems(r);
    EXPECT_TRUE(r.structureSound) << after;
  }

  // The fixed seed gives each test the same data and the same damage on every run.
  std::mt19937 rng_{17};
  TDataSession session_;
  TDataDirectory* dir_ = nullptr;
  std::string folder_;
  std::string name_;
  bool inMemory_ = false;
};

TEST_P(TableVerifierTest, GoodTablesPassThroughTheirWholeLife) {
  CreateTable(Target(), Notes());
  ExpectPasses("create");
  Insert(300);
  {
    const TVerifyReport r = Verify();
    EXPECT_TRUE(r.Passed()) << Problems(r);
    EXPECT_EQ(r.liveRecords, 300);
    EXPECT_EQ(r.indexesChecked, 5);  // primary, two secondaries, Sys Deleted, Sys Text
    // About three in four of the 300 records get a memo of at least one block, so 100 is a loose
    // lower bound.
    EXPECT_GT(r.blobBlocks, 100);
  }
  Walk(1, 3, false);
  ExpectPasses("modify");
  Walk(0, 4, true);
  ExpectPasses("delete");
  Insert(40);  // into the freed slots
  ExpectPasses("insert again");

  TIndexDesc byFlag = Index("ByFlag", {5, 3}, false);
  CreateIndex(Target(), byFlag);
  ExpectPasses("create index");
  DropIndex(Target(), 1);
  ExpectPasses("drop index");

  TStructureParams p = Notes();
  // The parameters describe the whole wanted structure: ByFlag is missing and so goes, and ByN
  // becomes ascending. The fields stay as they are, so rebuilding indexes is expected to be
  // enough.
  p.secondaryIndexes = {Index("ByN", {3}, false)};
  p.stopWords = std::vector<std::string>{"alpha", "gamma"};
  ASSERT_EQ(AlterTable(Target(), p).level, TAlterLevel::kIndexRebuild);
  ExpectPasses("alter: index rebuild with new stop words");
  // A new block size changes how the memos are stored, hence the higher level expected here.
  p.blobBlockSize = 64;
  p.noBackup = true;
  ASSERT_EQ(AlterTable(Target(), p).level, TAlterLevel::kFullRestructure);
  ExpectPasses("alter: full restructure");
  p.primaryIndex = TIndexDesc();
  p.allowNoPrimary = true;
  AlterTable(Target(), p);
  ExpectPasses("alter: no primary index");
  Walk(0, 5, true);
  Insert(10);  // appended, deleted slots stay unused
  ExpectPasses("no primary index: delete and insert");
}

TEST_P(TableVerifierTest, TableWithALanguagePasses) {
  TStructureParams p = Notes();
  p.languageId = 1031;  // German: keys of strings order by the language
  CreateTable(Target(), p);
  Insert(120);
  Walk(0, 3, true);
  Walk(1, 2, false);
  ExpectPasses("language table");
}

// A good table needs nothing: repair changes no record and reports no change.
TEST_P(TableVerifierTest, RepairOfAGoodTableChangesNothing) {
  CreateTable(Target(), Notes());
  Insert(150);
  Walk(0, 3, true);
  // Of 150 records, 50 were deleted, so the snapshot holds 100. Free slots alone must not count as
  // something to repair.
  const auto before = Contents();
  const TRepairReport r = RepairTable(*dir_, name_, inMemory_);
  ASSERT_TRUE(r.repaired) << r.refusal;
  std::string changes;
  for (const TVerifyProblem& c : r.changes) changes += FormatProblem(c, "T") + "\n";
  EXPECT_EQ(changes, "");
  EXPECT_EQ(r.liveRecords, int64_t(before.size()));
  EXPECT_EQ(r.indexesRebuilt, 5);
  EXPECT_EQ(Contents(), before);
  ExpectPasses("repair");
}

// Optimize keeps every record and value, puts them in primary-key order in consecutive slots and
// leaves no free slot or block.
TEST_P(TableVerifierTest, OptimizeKeepsEveryRecordInKeyOrder) {
  TStructureParams p = Notes();
  p.primaryIndex = Index("", {3, 1});  // n, then id: not the insertion order
  CreateTable(Target(), p);
  Insert(200);
  Walk(0, 3, true);
  Walk(1, 2, false);
  int32_t slotsBefore = 0;
  const auto before = Contents(&slotsBefore);
  // The 200 slots now hold 133 live records. Without such gaps the later slot count would prove
  // nothing about compaction.
  ASSERT_GT(slotsBefore, int32_t(before.size()));
  const TAlterResult result = OptimizeTable(Target(), true);
  EXPECT_EQ(result.recordsLost, 0);
  ExpectPasses("optimize");
  int32_t slots = 0;
  std::vector<int32_t> identities;
  EXPECT_EQ(Contents(&slots, &identities), before);
  EXPECT_EQ(slots, int32_t(before.size()));
  // Slot order is now the order of (n, id).
  std::vector<std::pair<int32_t, int32_t>> keys;
  WithCursor([&](TDataCursor& c) {
    std::vector<uint8_t> image(size_t(c.RecordSize()));
    c.SelectIndexByNumber(kNoIndex);
    c.First();
    // The value of n is read one byte after the field's offset. The second part of the pair is the
    // record identity from the image, not the id field.
    while (c.Next(image.data()) == 0)
      keys.push_back({le::I32(image.data() + c.FieldDescs()[2].Offset() + 1), le::I32(image.data() + record_image::kIdentity)});
    EXPECT_EQ(c.Table()->BlobFile().FreeHead(), 0);
  });
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // An empty or shortened list could also be sorted, so the count is checked as well.
  EXPECT_EQ(keys.size(), before.size());
}

// Randomly damaged copies of a disk table: verify reads each one without failing, and every table
// that repair takes back verifies afterwards (scripts/damage-test runs the long version).
class TableDamageTest : public TableVerifierTest {};

TEST_P(TableDamageTest, RandomDamageIsFoundAndRepaired) {
  CreateTable(Target(), Notes());
  Insert(80);
  Walk(0, 4, true);
  const std::string base = folder_ + "/" + name_;
  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto write = [](const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // the file is opened again.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  };
  const char* const extensions[] = {".DAT", ".IDX", ".BLB"};
  std::string files[3];
  for (int f = 0; f < 3; ++f) files[f] = read(base + extensions[f]);
  int rejected = 0, repaired = 0;
  for (int run = 0; run < 60; ++run) {
    // All three files are restored, since the damage and the repair of the previous run have
    // changed them.
    for (int f = 0; f < 3; ++f) write(base + extensions[f], files[f]);
    const int f = int(rng_() % 3);
    std::string bytes = files[f];
    const bool header = rng_() % 3 == 0;
    // One to six bytes are overwritten, in about a third of the runs only within the first 512. A
    // new byte may equal the old one, so a run can leave the file unchanged.
    for (int n = int(1 + rng_() % 6); n > 0; --n) {
      const size_t at = header ? rng_() % std::min<size_t>(bytes.size(), 512) : rng_() % bytes.size();
      bytes[at] = char(rng_());
    }
    write(base + extensions[f], bytes);

    TFileHandler handlers[3];
    for (int k = 0; k < 3; ++k) {
      handlers[k].SetFileName(dir_->DirectoryPath() + TableFileName(name_, extensions[k]));
      handlers[k].Open();
    }
    // The files are opened directly and no table object is passed, because opening a damaged table
    // could already fail.
    const TVerifyReport r = VerifyTable({&handlers[0], &handlers[1], &handlers[2], nullptr});
    for (TFileHandler& h : handlers) h.Close();
    rejected += r.Passed() ? 0 : 1;
    const TRepairReport fixed = RepairTable(*dir_, name_, false);
    // A refused repair does not fail the test by itself; it only lowers the count checked at the
    // end.
    if (!fixed.repaired) continue;
    ExpectPasses(("repair of run " + std::to_string(run)).c_str());
    ++repaired;
  }
  EXPECT_GT(rejected, 30);
  EXPECT_GT(repaired, 50);
}

// Bool() yields both values, so each test runs on disk and in memory, and the lambda puts the kind
// into the test's name.
INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, TableVerifierTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InMemory" : "OnDisk"; });
// The files are damaged on disk.
INSTANTIATE_TEST_SUITE_P(OnDisk, TableDamageTest, ::testing::Values(false));

}  // namespace
}  // namespace dorv
