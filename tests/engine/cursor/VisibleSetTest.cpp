// The visible record set of a cursor: live and range bitmaps from the indexes, the complement
// scan, and the bitmaps kept current when records come and go.
#include "engine/cursor/VisibleSet.h"

#include <gtest/gtest.h>

#include "engine/storage/DataSession.h"
#include "tests/engine/cursor/CursorTestUtil.h"

namespace dorv {
namespace {

using test::TTestWriter;

// A filter that accepts every record: bitmap mode in index order.
class TAcceptAll : public TCursorFilter {
 public:
  bool Active() const override { return true; }
  const TRecordsBitmap& Bitmap() const override { return bitmap_; }
  void Recompute(TDataCursor& cursor) override {
    // The size comes first, so that SetAll covers each slot the file has at this moment. A deleted
    // slot gets its bit too, so this filter says nothing about liveness and the live bitmap has to
    // remove such records.
    bitmap_.SetSize(cursor.Table()->DataFile().RecordSlotCount());
    bitmap_.SetAll();
  }
  void RecordAdded(TDataCursor&, int32_t r, const uint8_t*) override {
    // Record numbers start at 1 and the size is the highest number held, so bit r exists only once
    // the size is at least r. Taking the maximum keeps the bits above r when r lies below the
    // current size.
    bitmap_.SetSize(std::max(bitmap_.RecordCount(), r));
    bitmap_.SetBit(r);
  }
  void RecordRemoved(int32_t r) override { bitmap_.ClearBit(r); }
  // The clone starts with an empty bitmap and accepts nothing until Recompute has run for its own
  // cursor.
  std::unique_ptr<TCursorFilter> CloneFor(TDataCursor&) const override { return std::make_unique<TAcceptAll>(); }

 private:
  TRecordsBitmap bitmap_;
};

// Gives each test its own in-memory table, named after the test, and an open cursor on it.
class VisibleSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = session_.OpenDirectory("Memory", "");
    name_ = std::string("Visible_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    test::CreateTable(dir_, name_, test::NumbersStructure({2}));
    cursor_ = std::make_unique<TDataCursor>(dir_);
    cursor_->SetTableName(name_);
    cursor_->SetInMemory(true);
    cursor_->Open();
  }
  void TearDown() override {
    // The cursor is destroyed before its table is deleted, so that it no longer has the table
    // open.
    cursor_.reset();
    dir_->DeleteTable(name_, true);
  }

  // Builds the key of a record whose first column is a, through the cursor, which must be open.
  // The result has the full kMaxKeyLength bytes, whatever part of them BuildKey fills.
  std::vector<uint8_t> Key(int32_t a) {
    TTestWriter w(*cursor_);
    std::vector<uint8_t> image = w.Image({a, 0, ""}), key(kMaxKeyLength);
    cursor_->BuildKey(image.data(), key.data());
    return key;
  }

  static std::vector<int32_t> Bits(const TRecordsBitmap& b) {
    std::vector<int32_t> out;
    for (int32_t r = 1; r <= b.RecordCount(); ++r)
      if (b.GetBit(r)) out.push_back(r);
    return out;
  }

  TDataSession session_;
  TDataDirectory* dir_ = nullptr;
  std::string name_;
  std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(VisibleSetTest, EmptyTableGivesEmptyBitmaps) {
  cursor_->SelectIndexByNumber(kNoIndex);
  ASSERT_TRUE(cursor_->BitmapMode());
  cursor_->ComputeRangeAndLive();
  EXPECT_EQ(cursor_->VisibleSet().Live().RecordCount(), 0);
  EXPECT_EQ(cursor_->VisibleSet().Visible().RecordCount(), 0);
  EXPECT_EQ(cursor_->RecordCount(), 0);
}

TEST_F(VisibleSetTest, LiveBitmapFromSysDeleted) {
  TTestWriter w(*cursor_);
  for (int32_t a = 1; a <= 40; ++a) w.Append({a, 0, ""});
  cursor_->SelectIndexByNumber(kNoIndex);
  TVisibleSet& set = cursor_->VisibleSet();
  EXPECT_EQ(set.Live().CountSet(), 40);
  w.Delete(3);
  w.Delete(33);
  EXPECT_EQ(cursor_->RecordCount(), 38);  // the next operation notices the change
  EXPECT_FALSE(set.Live().GetBit(3));
  EXPECT_FALSE(set.Live().GetBit(33));
  EXPECT_EQ(set.Live().CountSet(), 38);
  // First() stands ahead of the first record: the three steps reach slots 1, 2 and 4, since 3 is
  // deleted. Slot 4 is therefore visible record 3.
  cursor_->First();
  ASSERT_EQ(cursor_->Next(nullptr), 0);
  ASSERT_EQ(cursor_->Next(nullptr), 0);
  ASSERT_EQ(cursor_->Next(nullptr), 0);
  EXPECT_EQ(cursor_->CurrentSlot(), 4);
  EXPECT_EQ(cursor_->GetRecNo(), 3);
}

TEST_F(VisibleSetTest, ComplementScanGivesTheSameRange) {
  TTestWriter w(*cursor_);
  for (int32_t a = 100; a >= 1; --a) w.Append({a, 0, ""});  // slot s holds a = 101 - s
  w.Delete(50);
  cursor_->AddFilter(std::make_unique<TAcceptAll>());
  ASSERT_TRUE(cursor_->BitmapMode());
  // 10..20 is scanned directly, the wide ranges below and above; 60..40 is empty.
  for (auto [from, to] : std::vector<std::pair<int32_t, int32_t>>{{10, 20}, {5, 95}, {0, 200}, {60, 40}}) {
    std::vector<int32_t> expected;
    // The expected slots come from the formula alone, not from any index. For 10..20 they are 81
    // to 91, for 5..95 they are 6 to 96 without 50, which makes 90, and for 0..200 they are the 99
    // live slots.
    for (int32_t s = 1; s <= 100; ++s)
      if (s != 50 && 101 - s >= from && 101 - s <= to) expected.push_back(s);
    const std::vector<uint8_t> start = Key(from), end = Key(to);
    TRecordsBitmap scanned;
    scanned.SetSize(100);
    cursor_->ScanKeyRange(start.data(), end.data(), scanned);
    EXPECT_EQ(Bits(scanned), expected) << from << ".." << to;
    EXPECT_EQ(cursor_->CountKeysInRange(start.data(), end.data()), int64_t(expected.size()));

    TTestWriter img(*cursor_);
    const auto si = img.Image({from, 0, ""}), ei = img.Image({to, 0, ""});
    // The same range is set again through record images instead of keys. The filter accepts
    // everything, so the visible set must equal the scanned range.
    cursor_->SetRange(si.data(), 0, ei.data(), 0);
    EXPECT_EQ(Bits(cursor_->VisibleSet().Visible()), expected) << from << ".." << to;
    EXPECT_EQ(cursor_->RecordCount(), int32_t(expected.size()));
  }
}

TEST_F(VisibleSetTest, RecordChangesUpdateTheBitmaps) {
  TTestWriter w(*cursor_);
  for (int32_t a = 1; a <= 30; ++a) w.Append({a, 0, ""});
  cursor_->AddFilter(std::make_unique<TAcceptAll>());
  TTestWriter img(*cursor_);
  const auto si = img.Image({10, 0, ""}), ei = img.Image({20, 0, ""});
  cursor_->SetRange(si.data(), 0, ei.data(), 0);
  ASSERT_EQ(cursor_->RecordCount(), 11);

  // What record maintenance does around its own change: the bits, then the combine.
  TVisibleSet& set = cursor_->VisibleSet();
  const int32_t outside = w.Append({35, 0, ""});
  cursor_->RecordAdded(outside, img.Image({35, 0, ""}).data());
  EXPECT_TRUE(set.Live().GetBit(outside));
  EXPECT_FALSE(set.Range().GetBit(outside));
  // The stored record has 0 in its first column, but the image handed to RecordAdded below has 15.
  // The range bit is set, so it is decided by the image passed in.
  const int32_t inside = w.Append({0, 0, ""});
  auto within = img.Image({15, 0, ""});
  cursor_->RecordAdded(inside, within.data());
  EXPECT_TRUE(set.Range().GetBit(inside));
  cursor_->CombineVisible();
  EXPECT_TRUE(set.Visible().GetBit(inside));
  EXPECT_EQ(set.VisibleCount(), 12);
  // Removal takes effect on the visible set at once, without another CombineVisible(). Both
  // records were visible, so the count goes from 12 to 10.
  cursor_->RecordRemoved(inside);
  cursor_->RecordRemoved(12);
  EXPECT_FALSE(set.Live().GetBit(12));
  EXPECT_FALSE(set.Visible().GetBit(12));
  EXPECT_EQ(set.VisibleCount(), 10);
}

}  // namespace
}  // namespace dorv
