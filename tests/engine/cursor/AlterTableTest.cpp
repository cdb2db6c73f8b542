// Altering tables: the level each kind of change leads to, the header-only update, the index
// rebuild with its key violations and backup, the full restructure with conversions, data-loss
// answers, backups and progress, on disk and in memory.
#include "engine/cursor/TableAlteration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/base/ByteOrder.h"
#include "engine/base/EngineError.h"
#include "engine/cursor/BlobBuffers.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/RestructureTable.h"
#include "engine/cursor/TextIndexStore.h"
#include "engine/expr/ExpToken.h"
#include "engine/expr/ValueConversion.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/FileList.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/Record.h"
#include "tests/engine/EngineTestUtil.h"
#include "tests/engine/cursor/StructureTestUtil.h"

namespace dorv {
namespace {

using namespace field_type;
using namespace field_subtype;
using testing::CodeOf;
using testing::Field;
using testing::Index;

// People: id (auto-increment), name (string of 20), age (string of 10), note (memo); primary on
// id, "ByName" (non-unique) on name, words of note.
TStructureParams People() {
  TStructureParams p;
  p.fields = {Field(1, "id", kInteger, kAutoInc), Field(2, "name", kString, 0, 20), Field(3, "age", kString, 0, 10),
              Field(4, "note", kBlob, kMemo)};
  p.primaryIndex = Index("", {1});
  p.secondaryIndexes = {Index("ByName", {2}, false)};
  // The words of field 4 are indexed, so HasWord has to be given 4 for a note, or its new number
  // once a field before it is dropped.
  p.textIndex.SetKeyFields({4});
  return p;
}

// Input of Insert. The id is not given because the field counts itself; an empty note means no
// memo is written at all.
struct TPerson {
  std::string name;
  std::string age;
  std::string note;
};

// A record read back: identity and texts.
struct TStored {
  // The identity from the record's header, which the index helpers also answer; the id field
  // itself is values[0].
  int32_t id = 0;
  std::vector<std::string> values;  // by field position, "" for NULL; memo text whole
};

// Each test runs twice: with the parameter false the table is in files under folder_, with true it
// is an in-memory table. Checks of file contents are therefore guarded by inMemory_.
class AlterTableTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    inMemory_ = GetParam();
    char pattern[] = "/tmp/dorv-alter-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a string literal.
    folder_ = mkdtemp(pattern);
    // The work folder is inside folder_, so it goes with it in TearDown. Tests look into it to see
    // that an alteration left no unfinished table behind.
    session_.SetPrivateDir(folder_ + "/work");
    std::filesystem::create_directory(folder_ + "/work");
    dir_ = inMemory_ ? session_.OpenDirectory("Memory", "") : session_.OpenDirectory("People", folder_);
    // The address of the fixture makes the name differ from that of any other fixture alive at the
    // same time; memory files are found by name in a global list.
    name_ = inMemory_ ? "People" + std::to_string(reinterpret_cast<uintptr_t>(this)) : "People";
    TStructureParams p = People();
    CreateTable(Target(), p);
  }
  void TearDown() override {
    // An in-memory table is not under folder_, so remove_all would not reach it. It is deleted
    // while dir_ is still open, because Target() uses dir_; an exception is swallowed so that the
    // rest of the teardown still runs.
    if (inMemory_) {
      try {
        DeleteTable(Target());
      } catch (...) {
      }
    }
    session_.CloseDirectory(dir_);
    std::filesystem::remove_all(folder_);
  }

  // Answers a new target on each call, so a test can change the flags of its copy without touching
  // the next one.
  TTableTarget Target() { return {.directory = dir_, .tableName = name_, .inMemory = inMemory_}; }

  // Opens the table exclusively for the length of one call, so no cursor on it may be open and
  // calls must not be nested. A failed ASSERT inside `use` only returns from the lambda, and the
  // table is still closed.
  void WithTable(const std::function<void(TDataTable&)>& use) {
    TDataTable* table = nullptr;
    ASSERT_NO_THROW(dir_->OpenTable(name_, {.InMemory = inMemory_, .Exclusive = true}, table));
    try {
      use(*table);
    } catch (...) {
      // The table is closed before the exception goes on; left open, its exclusive hold would get
      // in the way of later opens and of the teardown.
      dir_->CloseTable(table);
      throw;
    }
    ASSERT_NO_THROW(dir_->CloseTable(table));
  }

  // Goes through a cursor so that keys, memo words and the auto-increment value are maintained as
  // for any insert. The cursor is closed at the end because the alteration needs the table for
  // itself.
  void Insert(const std::vector<TPerson>& people) {
    TDataCursor cursor(dir_);
    cursor.SetTableName(name_);
    cursor.SetInMemory(inMemory_);
    cursor.SetExclusive(true);
    cursor.Open();
    std::vector<uint8_t> image(size_t(cursor.RecordSize()));
    for (const TPerson& person : people) {
      // One buffer serves all records, so it is initialized for each; otherwise a person without a
      // note would carry the memo reference of the one before.
      cursor.InitRecord(image.data());
      cursor.SetField(2, image.data(), person.name.c_str());
      cursor.SetField(3, image.data(), person.age.c_str());
      // For an empty note the memo is never opened and stays NULL, which Records() gives back as
      // "".
      if (!person.note.empty()) {
        uint32_t size = 0;
        ASSERT_EQ(cursor.OpenBlob(4, image.data(), TBlobOpenMode::kWrite, size), 0);
        ASSERT_EQ(cursor.WriteBlob(4, image.data(), 0, uint32_t(person.note.size()), person.note.data()), 0);
      }
      cursor.InsertRecord(image.data(), false);
    }
    cursor.Close();
  }

  // Reads the data file slot by slot and uses no index, so the result shows the records even when
  // an index is wrong. The order is that of the slots, and for the tables here that is the order
  // of insertion.
  std::vector<TStored> Records() {
    std::vector<TStored> out;
    WithTable([&](TDataTable& t) {
      TRestructureTable records(t, TextIndexSettings());
      for (int32_t slot = 1; slot <= t.DataFile().RecordSlotCount(); ++slot) {
        TRecord* r = nullptr;
        ASSERT_TRUE(t.DataFile().GetRecord(nullptr, slot, data_file::kForward, false, false, r));
        // The image is copied and the status read while the record is pinned; after UnpinRecord
        // the pointer is not used any more.
        std::vector<uint8_t> image(r->Image(), r->Image() + t.RecordSize());
        const bool live = r->Status() == record_image::kLive;
        t.DataFile().UnpinRecord(r);
        if (!live) continue;
        TStored s;
        s.id = le::I32(image.data() + record_image::kIdentity);
        for (size_t i = 0; i < records.Fields().size(); ++i) {
          const TFieldDesc& f = records.Fields()[i];
          if (f.IsBlob()) {
            const std::vector<uint8_t> data = records.ReadBlob(int(i), image.data());
            s.values.emplace_back(data.begin(), data.end());
          } else if (records.IsNull(int(i), image.data())) {
            s.values.emplace_back();
          } else {
            // Values are compared as text, so one expectation fits before and after a change of
            // type: an age of 30 reads as "30" from a string field and from an integer field.
            TExpToken v;
            records.GetField(int(i), image.data(), v);
            s.values.push_back(ValueText(v));
          }
        }
        out.push_back(s);
      }
    });
    return out;
  }

  // Records in the order of index n, through a cursor (checks that the index holds every record).
  std::vector<int32_t> IdsInIndex(int n) {
    TDataCursor cursor(dir_);
    cursor.SetTableName(name_);
    cursor.SetInMemory(inMemory_);
    cursor.SetExclusive(true);
    cursor.Open();
    // Number 0 is the primary index and 1 the first secondary one, so secondary index n is at n -
    // 1 in TStructureParams::secondaryIndexes.
    cursor.SelectIndexByNumber(n);
    std::vector<int32_t> ids;
    // First leaves the cursor ahead of the first record, so the first Next in the loop returns
    // that record. The loop ends at any nonzero result, so an error shows up as a list that is too
    // short.
    cursor.First();
    std::vector<uint8_t> image(size_t(cursor.RecordSize()));
    while (cursor.Next(image.data()) == 0) ids.push_back(le::I32(image.data() + record_image::kIdentity));
    cursor.Close();
    return ids;
  }

  // The number of Sys Text keys for `word` in field `number`.
  bool HasWord(int16_t number, const std::string& word) {
    // Answers whether some live record has the word. A text key holds field number, word and
    // record identity, so the key is built for each live record and looked up exactly. Words are
    // passed in upper case, the form in which the index holds them: "the" in a note is found as
    // "THE".
    bool found = false;
    WithTable([&](TDataTable& t) {
      TRestructureTable records(t, TextIndexSettings());
      const TKeyOrder order = records.OrderOf(kTextIndex);
      TActiveIndex index(t.IndexFile());
      index.Select(order);
      for (const TStored& s : RecordsOf(t)) {
        uint8_t key[kTextKeyLength];
        order.BuildTextKey(number, word.data(), int(word.size()), s.id, key);
        found = found || index.KeyExists(key);
      }
    });
    return found;
  }
  // Works on a table that is already open, since Records() would open it a second time inside
  // WithTable. Only the identity is filled in; values stays empty.
  static std::vector<TStored> RecordsOf(TDataTable& t) {
    std::vector<TStored> out;
    for (int32_t slot = 1; slot <= t.DataFile().RecordSlotCount(); ++slot) {
      TRecord* r = nullptr;
      if (!t.DataFile().GetRecord(nullptr, slot, data_file::kForward, false, false, r)) continue;
      if (r->Status() == record_image::kLive) out.push_back({r->Identity(), {}});
      t.DataFile().UnpinRecord(r);
    }
    return out;
  }

  // Empty for an in-memory table and also for a file that cannot be opened, so comparisons of
  // contents are made on disk only.
  std::vector<uint8_t> FileBytes(const std::string& extension) {
    const std::string file = TableFileName(name_, extension.c_str());
    if (inMemory_) return {};
    std::ifstream in(folder_ + "/" + file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Looks in the disk folder only. An in-memory table puts no files there, so expecting false
  // holds in both runs, while expecting true needs the check of inMemory_.
  bool Exists(const std::string& extension) {
    return std::filesystem::exists(folder_ + "/" + TableFileName(name_, extension.c_str()));
  }

  TDataSession session_;
  TDataDirectory* dir_ = nullptr;
  std::string folder_;
  std::string name_;
  bool inMemory_ = false;
};

// All cases run in turn on one table: each starts from People(), applies its change, checks the
// level and then alters the table back.
TEST_P(AlterTableTest, EachChangeLeadsToItsLevel) {
  Insert({{"Ann", "30", "red sea"}});
  struct TCase {
    const char* what;
    std::function<void(TStructureParams&)> change;
    TAlterLevel level;
  } cases[] = {
      {"same structure", [](TStructureParams&) {}, TAlterLevel::kHeaderOnly},
      {"description and rename", [](TStructureParams& p) { p.description = "Staff"; p.fields[1].name = "FullName"; },
       TAlterLevel::kHeaderOnly},
      {"stop words", [](TStructureParams& p) { p.stopWords = std::vector<std::string>{"red"}; },
       TAlterLevel::kIndexRebuild},
      {"index made unique", [](TStructureParams& p) { p.secondaryIndexes[0].SetUnique(true); },
       TAlterLevel::kIndexRebuild},
      {"index added", [](TStructureParams& p) { p.secondaryIndexes.push_back(Index("ByAge", {3})); },
       TAlterLevel::kIndexRebuild},
      {"text fields", [](TStructureParams& p) { p.textIndex.SetKeyFields({2, 4}); }, TAlterLevel::kIndexRebuild},
      {"field size", [](TStructureParams& p) { p.fields[1].desc.SetDeclaredSize(30); },
       TAlterLevel::kFullRestructure},
      {"default (case counts not)", [](TStructureParams& p) { p.fields[2].desc.SetDefaultValue("1"); },
       TAlterLevel::kFullRestructure},
      {"BLOB block size", [](TStructureParams& p) { p.blobBlockSize = 64; }, TAlterLevel::kFullRestructure},
      {"field dropped", [](TStructureParams& p) { p.fields.erase(p.fields.begin() + 2); },
       TAlterLevel::kFullRestructure},
  };
  for (const TCase& c : cases) {
    TStructureParams p = People();
    // In the first case this is itself a rename, from name to FullName, and that is still a
    // header-only change.
    p.fields[1].name = "FullName";  // the previous case may have renamed it
    c.change(p);
    // Leave the table in its original structure for the next case.
    if (c.level == TAlterLevel::kFullRestructure) p.noBackup = true;
    EXPECT_EQ(AlterTable(Target(), p).level, c.level) << c.what;
    // Going back undoes whatever the case did, so it can itself be a rebuild or a full
    // restructure; its level is not checked.
    TStructureParams back = People();
    back.fields[1].name = "FullName";
    back.noBackup = true;
    AlterTable(Target(), back);
  }
}

TEST_P(AlterTableTest, PreconditionsRaiseBeforeAnyChange) {
  TTableTarget t = Target();
  t.exclusive = false;
  EXPECT_EQ(CodeOf([&] { AlterTable(t, People()); }), DORV_NEEDEXCLACCESS);
  // The target is made anew for each check, so just one precondition is broken at a time and the
  // error code can only come from that one.
  t = Target();
  t.readOnly = true;
  EXPECT_EQ(CodeOf([&] { AlterTable(t, People()); }), DORV_OSEACCES);
  t = Target();
  t.cursorOpen = true;
  EXPECT_EQ(CodeOf([&] { AlterTable(t, People()); }), DORV_TABLEOPEN);
  TStructureParams p = People();
  // One below 64, the block size with which other tests here alter the table successfully.
  p.blobBlockSize = 63;
  EXPECT_EQ(CodeOf([&] { AlterTable(Target(), p); }), DORV_BLOBLIMIT);
}

TEST_P(AlterTableTest, HeaderOnlyRewritesNamesAndHeaderButNotRecords) {
  Insert({{"Ann", "30", "red sea"}, {"Bob", "41", ""}});
  const std::vector<uint8_t> indexBefore = FileBytes(kIndexExtension);
  TStructureParams p = People();
  p.description = "Staff list";
  p.userMajorVersion = 3;
  p.userMinorVersion = 7;
  p.fields[1].name = "FullName";
  p.fields[2].desc.SetDescription("years");
  p.secondaryIndexes[0].SetName("ByFullName");
  p.lastAutoIncValue = 100;
  EXPECT_EQ(AlterTable(Target(), p).level, TAlterLevel::kHeaderOnly);
  WithTable([&](TDataTable& t) {
    EXPECT_EQ(t.GetDescription(), "Staff list");
    EXPECT_EQ(t.UserMajorVersion(), 3);
    EXPECT_EQ(t.UserMinorVersion(), 7);
    // Fields are counted from 1 in the table but from 0 in p.fields, so GetFieldDesc(2) is
    // p.fields[1].
    EXPECT_EQ(t.GetFieldDesc(2).Name(), "FullName");
    EXPECT_EQ(t.GetFieldDesc(3).Description(), "years");
    EXPECT_EQ(t.GetIndexDesc(1).Name(), "ByFullName");
    EXPECT_EQ(t.LastAutoIncValue(), 100);
  });
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(Records()[1].values[1], "Bob");
  if (!inMemory_) {
    // The index file keeps its pages; only the header page changes.
    const std::vector<uint8_t> after = FileBytes(kIndexExtension);
    // The sizes have to be equal before the next check, because std::equal reads as many bytes
    // from the second range as the first one has.
    ASSERT_EQ(after.size(), indexBefore.size());
    EXPECT_TRUE(std::equal(after.begin() + 4096, after.end(), indexBefore.begin() + 4096));
  }
}

TEST_P(AlterTableTest, StopWordsRebuildOnlySysText) {
  Insert({{"Ann", "30", "the red sea"}, {"Bob", "41", "blue sea"}});
  // With no stop words of its own the table leaves out "the". The list given below replaces that
  // default instead of adding to it, so afterwards "the" is indexed and "sea" is not.
  EXPECT_FALSE(HasWord(4, "THE"));
  int32_t primaryRoot = 0, byNameRoot = 0;
  // The root pages are noted to compare them afterwards: an index that was built again would not
  // be expected to keep its root.
  WithTable([&](TDataTable& t) {
    primaryRoot = t.GetIndexDesc(0).RootPage();
    byNameRoot = t.GetIndexDesc(1).RootPage();
  });
  TStructureParams p = People();
  p.stopWords = std::vector<std::string>{"sea"};
  const TAlterResult r = AlterTable(Target(), p);
  EXPECT_EQ(r.level, TAlterLevel::kIndexRebuild);
  EXPECT_TRUE(HasWord(4, "THE"));
  EXPECT_TRUE(HasWord(4, "RED"));
  EXPECT_FALSE(HasWord(4, "SEA"));
  WithTable([&](TDataTable& t) {
    EXPECT_EQ(t.GetIndexDesc(0).RootPage(), primaryRoot);
    EXPECT_EQ(t.GetIndexDesc(1).RootPage(), byNameRoot);
    const TextIndexSettings s = LoadTextIndexSettings(t.IndexFile(), 0, 0, t.TableName());
    ASSERT_EQ(s.StopWords.Count(), 1);
    EXPECT_EQ(s.StopWords[0], "sea");
  });
  EXPECT_EQ(IdsInIndex(1), (std::vector<int32_t>{1, 2}));
  if (!inMemory_) {
    // Without noBackup an index rebuild that succeeds leaves the old index file as a backup.
    EXPECT_TRUE(Exists(kIndexBackupExtension));
  }
}

TEST_P(AlterTableTest, UniqueIndexOverEqualValuesAsksAboutKeyViolation) {
  Insert({{"Ann", "30", "red"}, {"Bob", "41", "blue"}, {"Ann", "52", "green"}});
  TStructureParams p = People();
  p.secondaryIndexes[0].SetUnique(true);

  // Stop: the index file is restored and every record stays.
  const std::vector<uint8_t> before = FileBytes(kIndexExtension);
  std::vector<std::string> asked;
  TAlterHandlers stop;
  stop.dataLoss = [&](TDataLossCause cause, const std::string& context, bool&, bool& go) {
    EXPECT_EQ(cause, dlKeyViolation);
    asked.push_back(context);
    // Clearing the last argument stops the alteration. A handler that leaves it alone lets the
    // alteration continue, as several handlers below do.
    go = false;
  };
  TAlterResult r = AlterTable(Target(), p, stop);
  EXPECT_TRUE(r.stopped);
  // For a key violation the context is the name of the index; for a field loss it is the name of
  // the field.
  EXPECT_EQ(asked, std::vector<std::string>{"ByName"});
  EXPECT_EQ(Records().size(), 3u);
  // The backup is used up by the restore, so a stopped rebuild leaves none behind.
  EXPECT_FALSE(Exists(kIndexBackupExtension));
  if (!inMemory_) {
    EXPECT_EQ(FileBytes(kIndexExtension), before);
  }
  WithTable([](TDataTable& t) { EXPECT_FALSE(t.GetIndexDesc(1).Unique()); });

  // Continue: the second Ann goes with her keys, words and memo blocks; no backup is kept.
  p.noBackup = true;
  // Without a handler nobody is asked and the alteration continues, dropping the records that
  // violate the key.
  r = AlterTable(Target(), p);
  EXPECT_FALSE(r.stopped);
  EXPECT_FALSE(Exists(kIndexBackupExtension));
  // The names are Ann, Bob, Ann under the identities 1, 2, 3. The first holder of a key stays, so
  // record 3 is the one lost.
  EXPECT_EQ(r.recordsLost, 1);
  const std::vector<TStored> left = Records();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, 1);
  EXPECT_EQ(left[1].id, 2);
  EXPECT_EQ(IdsInIndex(0), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(IdsInIndex(1), (std::vector<int32_t>{1, 2}));
  EXPECT_FALSE(HasWord(4, "GREEN"));
  EXPECT_TRUE(HasWord(4, "BLUE"));
  WithTable([](TDataTable& t) {
    EXPECT_TRUE(t.GetIndexDesc(1).Unique());
    // The live count in the index file has to follow the removal: three inserted, one lost, two
    // left.
    EXPECT_EQ(t.IndexFile().LiveRecordCount(), 2);
  });
}

TEST_P(AlterTableTest, FewerIndexesRemoveTheHighestAndRekeyTheChangedOnes) {
  Insert({{"Cid", "30", ""}, {"Ann", "52", ""}, {"Bob", "41", ""}});
  TStructureParams p = People();
  p.secondaryIndexes.push_back(Index("ByAge", {3}));
  ASSERT_EQ(AlterTable(Target(), p).level, TAlterLevel::kIndexRebuild);
  // The ages are 30, 52 and 41 for the identities 1, 2 and 3, so the order by age is 1, 3, 2. It
  // differs from the primary order, so a mix-up of the two indexes would show.
  EXPECT_EQ(IdsInIndex(2), (std::vector<int32_t>{1, 3, 2}));

  // ByName goes; ByAge moves to number 1 and is keyed again there.
  p.secondaryIndexes.erase(p.secondaryIndexes.begin());
  ASSERT_EQ(AlterTable(Target(), p).level, TAlterLevel::kIndexRebuild);
  WithTable([](TDataTable& t) {
    EXPECT_EQ(t.IndexCount(), 1);
    EXPECT_EQ(t.GetIndexDesc(1).Name(), "ByAge");
  });
  EXPECT_EQ(IdsInIndex(1), (std::vector<int32_t>{1, 3, 2}));
  EXPECT_EQ(IdsInIndex(0), (std::vector<int32_t>{1, 2, 3}));
}

TEST_P(AlterTableTest, SmallerBlobBlocksCopyEveryRecord) {
  // 500 characters need at least eight blocks of 64 bytes, so the copy has to carry over a memo
  // that spans many blocks.
  const std::string longNote(500, 'x');
  Insert({{"Ann", "30", longNote}, {"Bob", "41", "short note"}, {"Cid", "", ""}});
  TStructureParams p = People();
  p.blobBlockSize = 64;
  // Larger than the 3 that the copied records reach, so the check below can tell the requested
  // value from a counted one.
  p.lastAutoIncValue = 50;
  const TAlterResult r = AlterTable(Target(), p);
  EXPECT_EQ(r.level, TAlterLevel::kFullRestructure);
  const std::vector<TStored> after = Records();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].id, 1);
  EXPECT_EQ(after[0].values[3], longNote);
  EXPECT_EQ(after[1].values[1], "Bob");
  EXPECT_EQ(after[1].values[3], "short note");
  EXPECT_EQ(after[2].values[2], "");
  WithTable([](TDataTable& t) {
    EXPECT_EQ(t.BlobBlockSize(), 64u);
    EXPECT_EQ(t.LastAutoIncValue(), 50);
  });
  EXPECT_EQ(IdsInIndex(1), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_TRUE(HasWord(4, "SHORT"));
  // On disk the old files stay as backups; in memory nothing is kept.
  EXPECT_EQ(Exists(kDataBackupExtension), !inMemory_);
  EXPECT_EQ(Exists(kIndexBackupExtension), !inMemory_);
  EXPECT_EQ(Exists(kBlobBackupExtension), !inMemory_);
  if (inMemory_) {
    // Exists() sees only the disk, so for an in-memory table the global list of memory files is
    // asked whether a backup was kept.
    EXPECT_FALSE(TFileList::Global().SharedFileExists(TableFileName(name_, kDataBackupExtension), true));
  }

  // -1 keeps the current value, which is larger than what the copy produces.
  p.blobBlockSize = 128;
  p.lastAutoIncValue = -1;
  p.noBackup = true;
  // The first alteration left this backup. It is removed so that the check at the end shows that
  // the second alteration, with noBackup, made none.
  if (!inMemory_) std::filesystem::remove(folder_ + "/" + TableFileName(name_, kDataBackupExtension));
  AlterTable(Target(), p);
  WithTable([](TDataTable& t) { EXPECT_EQ(t.LastAutoIncValue(), 50); });
  EXPECT_FALSE(Exists(kDataBackupExtension));
}

TEST_P(AlterTableTest, ConversionLossesAreReportedAndAnswered) {
  Insert({{"Ann", "30", ""}, {"Bob", "forty", ""}, {"Cid", "x", ""}, {"Dan", "25", ""}});
  TStructureParams p = People();
  // The field keeps its number 3, and the number is what ties it to the old field: its values are
  // converted, where an unknown number would make a new field.
  p.fields[2] = Field(3, "age", kInteger);

  // Stop at the first loss: the table stays as it was.
  const std::vector<uint8_t> before = FileBytes(kDataExtension);
  int calls = 0;
  TAlterHandlers stop;
  stop.dataLoss = [&](TDataLossCause cause, const std::string& context, bool&, bool& go) {
    ++calls;
    EXPECT_EQ(cause, dlFieldConversion);
    EXPECT_EQ(context, "age");
    go = false;
  };
  EXPECT_TRUE(AlterTable(Target(), p, stop).stopped);
  // Ann's "30" converts without a question; Bob's "forty" is the first loss, and the stop there
  // means that Cid's "x" is never reached.
  EXPECT_EQ(calls, 1);
  if (!inMemory_) {
    EXPECT_EQ(FileBytes(kDataExtension), before);
  }
  EXPECT_FALSE(Exists(kDataBackupExtension));
  WithTable([](TDataTable& t) { EXPECT_EQ(t.GetFieldDesc(3).Type(), kString); });
  EXPECT_TRUE(std::filesystem::is_empty(folder_ + "/work"));  // the new table is gone again

  // Stop asking after the first question: continue, and no further questions.
  calls = 0;
  TAlterHandlers once;
  once.dataLoss = [&](TDataLossCause, const std::string&, bool& stopAsking, bool&) {
    ++calls;
    // The answer holds for the rest of the alteration: "x" fails to convert as well, but only
    // "forty" is asked about.
    stopAsking = true;
  };
  EXPECT_FALSE(AlterTable(Target(), p, once).stopped);
  EXPECT_EQ(calls, 1);
  const std::vector<TStored> after = Records();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0].values[2], "30");
  EXPECT_EQ(after[1].values[2], "");  // did not convert: NULL
  EXPECT_EQ(after[2].values[2], "");
  EXPECT_EQ(after[3].values[2], "25");
  WithTable([](TDataTable& t) { EXPECT_EQ(t.GetFieldDesc(3).Type(), kInteger); });
  // Only the table and its backups are left.
  EXPECT_TRUE(std::filesystem::is_empty(folder_ + "/work"));
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    if (entry.is_regular_file()) {
      // Backups differ from the table's files in the extension only, so every regular file must
      // have the table's name as its stem. In memory there are no such files and the loop checks
      // nothing.
      EXPECT_EQ(entry.path().stem().string(), name_) << entry.path();
    }
  }
}

// A conversion that does not give the original value back is a loss: a cut string, dropped
// fractions, a value out of range. Stopping keeps the table; continuing stores the converted value.
TEST_P(AlterTableTest, LossyConversionsAreReportedWithTheFieldName) {
  // The ages are chosen for the steps below: 30 survives all of them, 12.5 loses its fraction as
  // an integer, and 70000 fits 32 bits but not 16, where the largest value is 32767.
  Insert({{"Ann", "30", ""}, {"Bartholomew", "12.5", ""}, {"Cy", "70000", ""}});
  struct TLoss {
    TDataLossCause cause;
    std::string context;
  };
  std::vector<TLoss> losses;
  // The handler reads this by reference, so one handler can stop the first attempt and let the
  // second one continue.
  bool answer = false;
  TAlterHandlers h;
  h.dataLoss = [&](TDataLossCause cause, const std::string& context, bool&, bool& go) {
    losses.push_back({cause, context});
    go = answer;
  };
  // Joins the losses into one string in the order reported, each followed by a space, so a single
  // comparison checks their number, cause and field.
  const auto names = [](const std::vector<TLoss>& l) {
    std::string out;
    for (const TLoss& x : l) out += (x.cause == dlFieldConversion ? "conversion:" : "other:") + x.context + " ";
    return out;
  };

  // string:20 -> string:5 cuts Bartholomew only.
  TStructureParams p = People();
  // Ann and Cy fit into five characters; Bartholomew has eleven and is stored as "Barth".
  p.fields[1] = Field(2, "name", kString, 0, 5);
  EXPECT_TRUE(AlterTable(Target(), p, h).stopped);
  EXPECT_EQ(names(losses), "conversion:name ");
  EXPECT_EQ(Records()[1].values[1], "Bartholomew");
  losses.clear();
  answer = true;
  EXPECT_FALSE(AlterTable(Target(), p, h).stopped);
  EXPECT_EQ(names(losses), "conversion:name ");
  EXPECT_EQ(Records()[1].values[1], "Barth");

  // Text to float loses nothing; float to integer drops the fraction of 12.5; 70000 does not fit
  // a 16-bit integer.
  losses.clear();
  // p still has the shortened name field from the step before. The table has it too by now, so
  // only the age changes and no name is reported again.
  p.fields[2] = Field(3, "age", kFloat);
  EXPECT_FALSE(AlterTable(Target(), p, h).stopped);
  EXPECT_EQ(names(losses), "");
  p.fields[2] = Field(3, "age", kInteger);
  answer = false;
  EXPECT_TRUE(AlterTable(Target(), p, h).stopped);
  EXPECT_EQ(names(losses), "conversion:age ");
  WithTable([](TDataTable& t) { EXPECT_EQ(t.GetFieldDesc(3).Type(), kFloat); });
  losses.clear();
  answer = true;
  EXPECT_FALSE(AlterTable(Target(), p, h).stopped);
  EXPECT_EQ(names(losses), "conversion:age ");
  const std::vector<TStored> ints = Records();
  EXPECT_EQ(ints[0].values[2], "30");
  EXPECT_EQ(ints[2].values[2], "70000");
  losses.clear();
  p.fields[2] = Field(3, "age", kSmallInt);
  EXPECT_FALSE(AlterTable(Target(), p, h).stopped);
  // One loss only: 12.5 lost its fraction in the step before, and what is left of it fits 16 bits.
  EXPECT_EQ(names(losses), "conversion:age ");
}

TEST_P(AlterTableTest, DroppedFieldIsReportedPerRecordUntilStopAsking) {
  Insert({{"Ann", "30", ""}, {"Bob", "41", ""}, {"Cid", "52", ""}});
  TStructureParams p = People();
  p.fields.erase(p.fields.begin() + 2);  // age
  // No old field has the number 9, so city is a new field and is filled with its default. The
  // numbers are then given out again by position: note goes from 4 to 3 and city becomes 4.
  p.fields.push_back(Field(9, "city", kString, 0, 12));
  p.fields.back().desc.SetDefaultValue("Oslo");
  std::vector<std::string> asked;
  TAlterHandlers h;
  h.dataLoss = [&](TDataLossCause cause, const std::string& context, bool& stopAsking, bool&) {
    EXPECT_EQ(cause, dlFieldDeletion);
    asked.push_back(context);
    // Each of the three records loses its age, so there would be three questions; the second
    // answer ends the asking and leaves two.
    stopAsking = asked.size() == 2;
  };
  AlterTable(Target(), p, h);
  EXPECT_EQ(asked, (std::vector<std::string>{"age", "age"}));
  const std::vector<TStored> after = Records();
  ASSERT_EQ(after.size(), 3u);
  ASSERT_EQ(after[0].values.size(), 4u);
  EXPECT_EQ(after[2].values[1], "Cid");
  EXPECT_EQ(after[2].values[3], "Oslo");  // the new field's default
  WithTable([](TDataTable& t) {
    EXPECT_EQ(t.GetFieldDesc(3).Name(), "note");
    EXPECT_EQ(t.GetFieldDesc(3).Number(), 3);
    EXPECT_EQ(t.GetFieldDesc(4).Name(), "city");
    EXPECT_EQ(t.GetIndexDesc(kTextIndex).KeyField(0), 3);  // the memo's new number
  });
  EXPECT_TRUE(HasWord(3, "OSLO") == false);
}

TEST_P(AlterTableTest, RequiredNewFieldFailsValidityPerRecord) {
  Insert({{"Ann", "30", ""}, {"Bob", "", ""}});
  TStructureParams p = People();
  // Bob's empty age counts as no value, so his record fails the check and is left out of the new
  // table, while Ann's is copied.
  p.fields[2].desc.SetRequired(true);
  std::vector<std::pair<TDataLossCause, std::string>> asked;
  TAlterHandlers h;
  h.dataLoss = [&](TDataLossCause cause, const std::string& context, bool&, bool&) { asked.push_back({cause, context}); };
  const TAlterResult r = AlterTable(Target(), p, h);
  EXPECT_EQ(r.level, TAlterLevel::kFullRestructure);
  EXPECT_EQ(r.recordsLost, 1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, dlValidityCheckFail);
  EXPECT_EQ(asked[0].second, "age");
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].values[1], "Ann");
}

TEST_P(AlterTableTest, DuplicateKeysLeaveTheCopyWithTheirIndexName) {
  Insert({{"Ann", "30", "one"}, {"Ann", "41", "two"}});
  TStructureParams p = People();
  // Making an index unique alone is only an index rebuild; the new field size forces the full
  // restructure, so the violation is met while records are copied.
  p.fields[1].desc.SetDeclaredSize(25);
  p.secondaryIndexes[0].SetUnique(true);
  std::vector<std::pair<TDataLossCause, std::string>> asked;
  TAlterHandlers h;
  h.dataLoss = [&](TDataLossCause cause, const std::string& context, bool&, bool&) { asked.push_back({cause, context}); };
  const TAlterResult r = AlterTable(Target(), p, h);
  EXPECT_EQ(r.level, TAlterLevel::kFullRestructure);
  EXPECT_EQ(r.recordsLost, 1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, dlKeyViolation);
  EXPECT_EQ(asked[0].second, "ByName");
  const std::vector<TStored> left = Records();
  ASSERT_EQ(left.size(), 1u);
  // The records are copied in order, so the first Ann takes the key and the second is refused,
  // with her words left out of the text index too.
  EXPECT_EQ(left[0].values[3], "one");
  EXPECT_FALSE(HasWord(4, "TWO"));
}

TEST_P(AlterTableTest, ProgressFollowsTheSessionSteps) {
  std::vector<TPerson> many;
  // The names P0 to P39 are all different, so making ByName unique further down loses no record.
  for (int i = 0; i < 40; ++i) many.push_back({"P" + std::to_string(i), std::to_string(i), ""});
  Insert(many);
  session_.SetProgressSteps(4);  // every 25 percent
  TStructureParams p = People();
  p.fields[1].desc.SetDeclaredSize(25);
  p.noBackup = true;
  std::vector<int> seen;
  TAlterHandlers h;
  h.progress = [&](int percent) { seen.push_back(percent); };
  AlterTable(Target(), p, h);
  EXPECT_EQ(seen, (std::vector<int>{25, 50, 75, 100}));

  seen.clear();
  // The table already has the field size of 25, so the unique index is the only difference left:
  // this is an index rebuild, and it reports the same steps as the copy.
  p.secondaryIndexes[0].SetUnique(true);
  AlterTable(Target(), p, h);
  EXPECT_EQ(seen, (std::vector<int>{25, 50, 75, 100}));

  seen.clear();
  // Now only the header differs. No records or keys are gone through, so no progress is reported.
  p.description = "only the header";
  AlterTable(Target(), p, h);
  EXPECT_TRUE(seen.empty());
}

// The generator gives each test a readable suffix, OnDisk or InMemory, in place of a number.
INSTANTIATE_TEST_SUITE_P(DiskAndMemory, AlterTableTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InMemory" : "OnDisk"; });

}  // namespace
}  // namespace dorv
