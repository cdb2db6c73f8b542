// Index-order walks over tables on disk read the records of the leaf entries ahead in slot
// order into the record cache, nearby slots with one read. The walk must still give each slot's
// stored record (a dirty cached one included), in index order both ways, and must not show
// records read ahead that another session deleted or changed meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataSession.h"
#include "tests/engine/cursor/CursorTestUtil.h"

namespace dorv {
namespace {

using test::TRow;
using test::TTestWriter;

class LeafReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dorv-leafread-XXXXXX";
    folder_ = mkdtemp(pattern);
    dir_ = session_.OpenDirectory("Rows", folder_);
    test::CreateTable(dir_, "Rows", test::NumbersWithSecondary());
  }
  void TearDown() override {
    cursors_.clear();
    session_.CloseDirectory(dir_);
    std::filesystem::remove_all(folder_);
  }

  TDataCursor& Open(TDataDirectory* dir) {
    cursors_.push_back(std::make_unique<TDataCursor>(dir));
    TDataCursor& c = *cursors_.back();
    c.SetTableName("Rows");
    c.Open();
    return c;
  }

  // The stored image of every slot, read one by one.
  static std::map<int32_t, std::vector<uint8_t>> Stored(TDataFile& data) {
    std::map<int32_t, std::vector<uint8_t>> images;
    for (int32_t slot = 1; slot <= data.RecordSlotCount(); ++slot) {
      TRecord* record = nullptr;
      EXPECT_TRUE(data.GetRecord(nullptr, slot, data_file::kForward, false, false, record));
      if (record->Status() == record_image::kLive) images[slot].assign(record->Image(), record->Image() + record->Size());
      data.UnpinRecord(record);
    }
    return images;
  }

  std::string folder_;
  TDataSession session_;
  TDataDirectory* dir_ = nullptr;
  std::vector<std::unique_ptr<TDataCursor>> cursors_;
};

TEST_F(LeafReadAheadTest, WalksGiveEachSlotsRecordInIndexOrder) {
  TDataCursor& c = Open(dir_);
  TTestWriter w(c);
  // Keys ascending with the slots (whole runs read at once), b scattered (single reads).
  for (int i = 0; i < 2000; ++i) w.Append({i, int32_t((i * 7919) % 613), "r" + std::to_string(i)});
  for (int32_t slot = 10; slot <= 2000; slot += 53) w.Delete(slot);
  TDataFile& data = c.Table()->DataFile();
  data.DropCache();
  std::map<int32_t, std::vector<uint8_t>> expected = Stored(data);
  data.DropCache();
  // A few changes held only in the cache.
  const TFieldDesc& name = c.FieldDescs()[3];
  for (int32_t slot = 3; slot <= 2000; slot += 301) {
    if (!expected.count(slot)) continue;
    TRecord* record = nullptr;
    ASSERT_TRUE(data.GetRecord(nullptr, slot, data_file::kForward, false, false, record));
    std::memcpy(record->Image() + name.Offset() + 1, "dirty", 6);
    record->SetDirty(true);
    expected[slot].assign(record->Image(), record->Image() + record->Size());
    data.UnpinRecord(record);
  }
  for (int index : {0, 1}) {
    c.SelectIndexByNumber(index);
    // The order the index gives: by a, or by b then identity.
    std::vector<int32_t> order;
    for (const auto& [slot, image] : expected) order.push_back(slot);
    const TFieldDesc& key = c.FieldDescs()[index == 0 ? 1 : 2];
    std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) {
      return test::GetInt(key, expected[x].data()) < test::GetInt(key, expected[y].data());
    });
    for (bool forward : {true, false}) {
      SCOPED_TRACE(std::to_string(index) + (forward ? " forward" : " backward"));
      const uint64_t reads = data.DiskReads();
      std::vector<int32_t> seen;
      std::vector<uint8_t> image(size_t(c.RecordSize()));
      forward ? c.First() : c.Last();
      while ((forward ? c.Next(image.data()) : c.Prior(image.data())) == 0) {
        seen.push_back(c.CurrentSlot());
        ASSERT_EQ(image, expected[c.CurrentSlot()]) << "slot " << c.CurrentSlot();
      }
      if (!forward) std::reverse(seen.begin(), seen.end());
      EXPECT_EQ(seen, order);
      // In primary-key order the slots come in runs: far fewer reads than records.
      if (index == 0) {
        EXPECT_LT(data.DiskReads() - reads, order.size() / 10);
      }
      data.WriteDirtyRecords();
    }
  }
}

TEST_F(LeafReadAheadTest, RecordsReadAheadThatAnotherSessionChangedAreNotShown) {
  TDataCursor& mine = Open(dir_);
  TDataSession otherSession;
  TDataDirectory* otherDir = otherSession.OpenDirectory("Rows", folder_);
  TDataCursor& theirs = Open(otherDir);
  TTestWriter w(theirs);
  std::vector<int32_t> slots;
  for (int i = 0; i < 600; ++i) slots.push_back(w.Append({i * 2, i, "old"}));
  // Mine stands on a = 100 with the records ahead read into its cache.
  mine.First();
  for (int i = 0; i <= 50; ++i) ASSERT_EQ(mine.Next(nullptr), 0);
  ASSERT_EQ(test::GetInt(mine.FieldDescs()[1], mine.CurrentRecord().data()), 100);
  ASSERT_GT(mine.Table()->DataFile().Cache().Count(), 20u);
  // They delete a = 102 .. 140 and put a = 141 in.
  for (int i = 51; i <= 70; ++i) w.Delete(slots[size_t(i)]);
  w.Append({141, 0, "new"});
  std::vector<int32_t> rest;
  while (mine.Next(nullptr) == 0) rest.push_back(test::GetInt(mine.FieldDescs()[1], mine.CurrentRecord().data()));
  std::vector<int32_t> expected = {141};
  for (int i = 71; i < 600; ++i) expected.push_back(i * 2);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rest, expected);
  cursors_.pop_back();
  otherSession.CloseDirectory(otherDir);
}

}  // namespace
}  // namespace dorv
