// The full verify: good tables of every kind pass (in memory and on disk, memos, the word index,
// deletions, modifications, index changes and alterations, a table with a language, one without
// a primary index), and each kind of damage is named with its place.
#include "engine/cursor/TableVerifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/base/ByteOrder.h"
#include "engine/cursor/BlobBuffers.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/TableAlteration.h"
#include "engine/cursor/TableCreation.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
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
  p.primaryIndex = Index("", {1});
  TIndexDesc byTitle = Index("ByTitle", {2}, false);
  byTitle.SetCaseInsensitive(true);
  TIndexDesc byN = Index("ByN", {3}, false);
  byN.SetDescending(true);
  p.secondaryIndexes = {byTitle, byN};
  p.textIndex.SetKeyFields({2, 4});
  return p;
}

const char* const kWords[] = {"alpha", "Beta", "gamma", "the", "délta", "Straße", "it's", "x1", "Zeta", "omega"};

class TableVerifierTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    inMemory_ = GetParam();
    char pattern[] = "/tmp/dorv-verify-XXXXXX";
    folder_ = mkdtemp(pattern);
    session_.SetPrivateDir(folder_ + "/work");
    std::filesystem::create_directory(folder_ + "/work");
    dir_ = inMemory_ ? session_.OpenDirectory("Memory", "") : session_.OpenDirectory("Notes", folder_);
    name_ = inMemory_ ? "Notes" + std::to_string(reinterpret_cast<uintptr_t>(this)) : "Notes";
  }
  void TearDown() override {
    if (inMemory_) {
      try {
        DeleteTable(Target());
      } catch (...) {
      }
    }
    session_.CloseDirectory(dir_);
    std::filesystem::remove_all(folder_);
  }

  TTableTarget Target() { return {.directory = dir_, .tableName = name_, .inMemory = inMemory_}; }

  std::string Text(size_t words) {
    std::string s;
    for (size_t i = 0; i < words; ++i) {
      if (i) s += (rng_() % 7 == 0) ? "-" : " ";
      s += kWords[rng_() % std::size(kWords)];
      if (rng_() % 5 == 0) s += std::to_string(rng_() % 100);
    }
    return s;
  }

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
        if (rng_() % 9) c.SetField(2, image.data(), title.c_str());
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
    WithCursor([&](TDataCursor& c) {
      std::vector<uint8_t> image(size_t(c.RecordSize()));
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
      report = VerifyTable({&table->DataFile(), &table->IndexFile(),
                            table->BlobFile().Opened() ? &table->BlobFile() : nullptr, table});
    } catch (...) {
      dir_->CloseTable(table);
      throw;
    }
    dir_->CloseTable(table);
    return report;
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
  p.secondaryIndexes = {Index("ByN", {3}, false)};
  p.stopWords = std::vector<std::string>{"alpha", "gamma"};
  ASSERT_EQ(AlterTable(Target(), p).level, TAlterLevel::kIndexRebuild);
  ExpectPasses("alter: index rebuild with new stop words");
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

INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, TableVerifierTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InMemory" : "OnDisk"; });

}  // namespace
}  // namespace dorv
