// Cursors over in-memory tables read records straight from the memory file, without record-cache
// entries. Each walk here runs twice, in place and through the record cache, and must see the
// same records: dirty cached records that the file does not hold yet, deleted slots, index and
// record-number order both ways, another session's committed changes, and encrypted tables.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/Encryption.h"
#include "tests/engine/cursor/CursorTestUtil.h"

namespace dorv {
namespace {

using test::TRow;
using test::TTestWriter;

// Slot and image of every record a walk visits.
struct TVisit {
  int32_t slot;
  std::vector<uint8_t> image;
  bool operator==(const TVisit&) const = default;
};

std::vector<TVisit> Walk(TDataCursor& c, bool forward) {
  std::vector<TVisit> seen;
  std::vector<uint8_t> image(size_t(c.RecordSize()));
  if (forward) {
    c.First();
    while (c.Next(image.data()) == 0) seen.push_back({c.CurrentSlot(), image});
  } else {
    c.Last();
    while (c.Prior(image.data()) == 0) seen.push_back({c.CurrentSlot(), image});
  }
  return seen;
}

// The walks of every order and direction, read in place or through the cache.
std::vector<std::vector<TVisit>> AllWalks(TDataCursor& c, bool inPlace) {
  c.Table()->DataFile().SetReadInPlace(inPlace);
  std::vector<std::vector<TVisit>> walks;
  for (int index : {0, 1, kNoIndex}) {
    c.SelectIndexByNumber(index);
    for (bool forward : {true, false}) walks.push_back(Walk(c, forward));
  }
  c.SelectIndexByNumber(0);
  c.Table()->DataFile().SetReadInPlace(true);
  return walks;
}

// The stored bytes of a slot in the memory file.
std::vector<uint8_t> FileBytes(TDataFile& data, int32_t slot) {
  std::vector<uint8_t> bytes(size_t(data.RecordSize()));
  data.MemoryFile()->ReadAt(data.SlotOffset(slot), bytes.data(), int32_t(bytes.size()));
  return bytes;
}

class InPlaceReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = session_.OpenDirectory("Memory", "");
    name_ = std::string("InPlace_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    cursors_.clear();
    ClearEncryptionKey();
    if (dir_->TableExists(name_, true)) dir_->DeleteTable(name_, true);
  }

  TDataCursor& Open(TDataDirectory* dir, bool exclusive = false) {
    auto cursor = std::make_unique<TDataCursor>(dir);
    cursor->SetTableName(name_);
    cursor->SetInMemory(true);
    cursor->SetExclusive(exclusive);
    cursor->Open();
    cursors_.push_back(std::move(cursor));
    return *cursors_.back();
  }

  // Random rows (keys unique in a, scattered b), a few deleted.
  void Fill(TDataCursor& c, int rows) {
    TTestWriter w(c);
    std::mt19937 rng(11);
    std::vector<int32_t> slots;
    for (int i = 0; i < rows; ++i)
      slots.push_back(w.Append({int32_t((i * 7919) % 100003), int32_t(rng() % 50), "row" + std::to_string(i)}));
    for (size_t i = 3; i < slots.size(); i += 37) w.Delete(slots[i]);
  }

  void CheckWalks(bool exclusive);

  TDataSession session_;
  TDataDirectory* dir_ = nullptr;
  std::string name_;
  std::vector<std::unique_ptr<TDataCursor>> cursors_;
};

TEST_F(InPlaceReadTest, WalksMatchCachedReadsWithDirtyRecordsAndDeletions) {
  // A shared table's bytes are read under the file's shared lock, an exclusive one's without.
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    CheckWalks(exclusive);
    cursors_.clear();
    dir_->DeleteTable(name_, true);
  }
}

void InPlaceReadTest::CheckWalks(bool exclusive) {
  test::CreateTable(dir_, name_, test::NumbersWithSecondary());
  TDataCursor& c = Open(dir_, exclusive);
  Fill(c, 3000);
  TDataFile& data = c.Table()->DataFile();
  ASSERT_TRUE(data.ReadsInPlace());
  data.DropCache();

  // Changes held only in the record cache: the file still has the old names.
  const TFieldDesc& name = c.FieldDescs()[3];
  std::vector<int32_t> changed;
  for (int32_t slot = 5; slot <= data.RecordSlotCount(); slot += 97) {
    TRecord* record = nullptr;
    ASSERT_TRUE(data.GetRecord(nullptr, slot, data_file::kForward, false, false, record));
    if (record->Status() == record_image::kLive) {
      std::memcpy(record->Image() + name.Offset() + 1, "dirty", 6);
      record->SetDirty(true);
      changed.push_back(slot);
    }
    data.UnpinRecord(record);
  }
  ASSERT_GT(changed.size(), 20u);
  const size_t cached = data.Cache().Count();
  const std::vector<std::vector<TVisit>> inPlace = AllWalks(c, true);
  EXPECT_EQ(data.Cache().Count(), cached);  // no entries taken
  for (int32_t slot : changed)
    ASSERT_NE(FileBytes(data, slot)[size_t(name.Offset() + 1)], 'd') << "slot " << slot << " was written";

  const std::vector<std::vector<TVisit>> plain = AllWalks(c, false);
  ASSERT_EQ(inPlace.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(inPlace[i].size(), size_t(c.RecordCount())) << "walk " << i;
    EXPECT_TRUE(inPlace[i] == plain[i]) << "walk " << i;
  }
  int dirtySeen = 0;
  for (const TVisit& v : inPlace[0]) dirtySeen += std::memcmp(v.image.data() + name.Offset() + 1, "dirty", 6) == 0;
  EXPECT_EQ(dirtySeen, int(changed.size()));

  // Slot by slot, deleted slots included, the image is GetRecord's.
  std::vector<uint8_t> image(size_t(data.RecordSize()));
  for (int32_t slot = 1; slot <= data.RecordSlotCount(); ++slot) {
    ASSERT_TRUE(data.ReadRecordInPlace(nullptr, slot, image.data(), image.size()));
    TRecord* record = nullptr;
    ASSERT_TRUE(data.GetRecord(nullptr, slot, data_file::kForward, false, false, record));
    EXPECT_EQ(image, std::vector<uint8_t>(record->Image(), record->Image() + record->Size())) << slot;
    data.UnpinRecord(record);
  }
  // A slot that does not exist is refused as GetRecord refuses slot 0.
  EXPECT_EQ(test::CursorErrorFrom([&] { data.ReadRecordInPlace(nullptr, 0, image.data(), image.size()); }),
            DORV_FILECORRUPT);
  EXPECT_EQ(test::CursorErrorFrom([&] {
              data.ReadRecordInPlace(nullptr, data.RecordSlotCount() + 1, image.data(), image.size());
            }),
            DORV_FILECORRUPT);
}

TEST_F(InPlaceReadTest, AnotherSessionsCommittedChangesAreSeenAsWithCachedReads) {
  test::CreateTable(dir_, name_, test::NumbersWithSecondary());
  TDataSession otherSession, plainSession;
  TDataDirectory* otherDir = otherSession.OpenDirectory("Memory", "");
  TDataDirectory* plainDir = plainSession.OpenDirectory("Memory", "");
  TDataCursor& writer = Open(otherDir);
  Fill(writer, 1500);
  TDataCursor& mine = Open(dir_);
  TDataCursor& plain = Open(plainDir);
  plain.Table()->DataFile().SetReadInPlace(false);
  ASSERT_TRUE(AllWalks(mine, true) == AllWalks(plain, false));

  // Both stand in the middle of the primary index while the other session changes the table.
  std::vector<uint8_t> a(size_t(mine.RecordSize())), b(a.size());
  mine.First();
  plain.First();
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(mine.Next(a.data()), 0);
    ASSERT_EQ(plain.Next(b.data()), 0);
  }
  ASSERT_EQ(a, b);
  TTestWriter w(writer);
  std::vector<int32_t> appended;
  for (int i = 0; i < 200; ++i) appended.push_back(w.Append({int32_t(200000 + i), i, "new"}));
  const std::vector<TVisit> before = Walk(plain, true);
  plain.First();
  for (int i = 0; i < 400; ++i) ASSERT_EQ(plain.Next(b.data()), 0);
  for (size_t i = 5; i < before.size(); i += 61)
    if (before[i].slot != mine.CurrentSlot()) w.Delete(before[i].slot);
  w.Delete(mine.CurrentSlot());
  // The rest of the walk, step by step, is the same record for both.
  for (;;) {
    const int rcMine = mine.Next(a.data()), rcPlain = plain.Next(b.data());
    ASSERT_EQ(rcMine, rcPlain);
    if (rcMine != 0) break;
    ASSERT_EQ(mine.CurrentSlot(), plain.CurrentSlot());
    ASSERT_EQ(a, b);
  }
  const auto mineWalks = AllWalks(mine, true), plainWalks = AllWalks(plain, false);
  EXPECT_TRUE(mineWalks == plainWalks);
  EXPECT_EQ(mineWalks[0].size(), size_t(writer.RecordCount()));
  EXPECT_EQ(mineWalks[0].back().slot, appended.back());
  cursors_.clear();
  otherSession.CloseDirectory(otherDir);
  plainSession.CloseDirectory(plainDir);
}

TEST_F(InPlaceReadTest, EncryptedRecordsAreDecipheredInPlace) {
  ASSERT_TRUE(SetEncryptionKey(std::string(64, 'c')));
  TTableStructure s = test::NumbersWithSecondary();
  s.encrypted = true;
  s.password = "pw";
  session_.AddPassword("pw");
  test::CreateTable(dir_, name_, s);
  TDataCursor& c = Open(dir_, true);
  Fill(c, 600);
  TDataFile& data = c.Table()->DataFile();
  c.Table()->FlushBuffers({.Trim = true, .ForceDataHeader = true});
  data.DropCache();
  // The file holds enciphered images, so a plain copy could not pass.
  std::vector<uint8_t> image(size_t(data.RecordSize()));
  ASSERT_TRUE(data.ReadRecordInPlace(nullptr, 1, image.data(), image.size()));
  EXPECT_NE(FileBytes(data, 1), image);
  const auto inPlace = AllWalks(c, true);
  EXPECT_EQ(data.Cache().Count(), 0u);
  EXPECT_TRUE(inPlace == AllWalks(c, false));
  EXPECT_EQ(inPlace[0].size(), size_t(c.RecordCount()));
}

}  // namespace
}  // namespace dorv
