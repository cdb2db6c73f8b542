// Navigation of a cursor over in-memory tables: BOF/EOF rules, ranges, seeks, record numbers,
// bookmarks, index selection, filters through the visible set, and cursors of two sessions
// sharing one table.
#include "engine/cursor/DataCursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "engine/base/ByteOrder.h"
#include "engine/base/KeyEncoding.h"
#include "engine/storage/DataSession.h"
#include "tests/engine/cursor/CursorTestUtil.h"

namespace dorv {
namespace {

using test::CursorErrorFrom;
using test::TRow;
using test::TTestWriter;

// A filter with a fixed set of accepted slots.
class TSlotFilter : public TCursorFilter {
 public:
  explicit TSlotFilter(std::set<int32_t> slots) : slots_(std::move(slots)) {}
  bool Active() const override { return true; }
  const TRecordsBitmap& Bitmap() const override { return bitmap_; }
  // Starts from a cleared bitmap sized to the table's current slots, so the result depends on the
  // accepted set alone. With five rows stored and the set {2, 5}, bits 2 and 5 end up on.
  void Recompute(TDataCursor& cursor) override {
    bitmap_.SetSize(cursor.Table()->DataFile().RecordSlotCount());
    bitmap_.ClearAll();
    for (int32_t s : slots_) bitmap_.SetBit(s);
  }
  // A new record may reuse a freed low slot, so the size is the larger of the old size and r. With
  // five slots and r = 2 it stays 5; taking r itself would cut off the bits of slots 3 to 5.
  void RecordAdded(TDataCursor&, int32_t r, const uint8_t*) override {
    bitmap_.SetSize(std::max(bitmap_.RecordCount(), r));
    if (slots_.count(r)) bitmap_.SetBit(r);
  }
  // Clears the bit but leaves the number in slots_, so a later record stored in the same slot is
  // accepted again by RecordAdded.
  void RecordRemoved(int32_t r) override { bitmap_.ClearBit(r); }
  // The copy receives the accepted slots but not the bitmap; its own bits are set once Recompute
  // runs for the new cursor.
  std::unique_ptr<TCursorFilter> CloneFor(TDataCursor&) const override {
    return std::make_unique<TSlotFilter>(slots_);
  }

 private:
  std::set<int32_t> slots_;
  TRecordsBitmap bitmap_;
};

class DataCursorTest : public ::testing::Test {
 protected:
  // The table is named after the running test, so each test works on a table of its own in the
  // shared "Memory" directory.
  void SetUp() override {
    dir_ = session_.OpenDirectory("Memory", "");
    name_ = std::string("Cursor_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // The cursors go first: they work on the table that is deleted next, and that delete goes
  // through the fixture's own directory.
  void TearDown() override {
    cursors_.clear();
    dir_->DeleteTable(name_, true);
  }

  // Only the fixture's own directory creates the table, and only when it does not exist yet. A
  // test that needs another structure therefore calls CreateTable first and passes {}, and a call
  // with a second session's directory ignores `primary`. The returned reference survives later
  // calls, because the vector holds pointers and its growth does not move the cursors.
  TDataCursor& OpenCursor(const std::vector<int16_t>& primary, TDataDirectory* dir = nullptr) {
    if (!dir) {
      if (!dir_->TableExists(name_, true)) test::CreateTable(dir_, name_, test::NumbersStructure(primary));
      dir = dir_;
    }
    auto cursor = std::make_unique<TDataCursor>(dir);
    cursor->SetTableName(name_);
    cursor->SetInMemory(true);
    cursor->Open();
    cursors_.push_back(std::move(cursor));
    return *cursors_.back();
  }

  // Key lists count fields from 1 while FieldDescs() counts from 0: field 2 of a key list is a,
  // read here at position 1, and field 3 is b, at position 2.
  int32_t A(TDataCursor& c) { return test::GetInt(c.FieldDescs()[1], c.CurrentRecord().data()); }
  int32_t B(TDataCursor& c) { return test::GetInt(c.FieldDescs()[2], c.CurrentRecord().data()); }

  // The a values that Next visits from First.
  std::vector<int32_t> Walk(TDataCursor& c) {
    // The walk ends at EOF, so the caller's position is lost. A test that goes on stepping has to
    // position again, or call Prior to return to the last record.
    std::vector<int32_t> seen;
    c.First();
    while (c.Next(nullptr) == 0) seen.push_back(A(c));
    return seen;
  }

  // Builds a record image from which seeks and ranges take their key. Only the fields of the
  // active index matter, so b may stay 0 for an index on a, and a may be 0 for an index on b.
  std::vector<uint8_t> KeyImage(TDataCursor& c, int32_t a, int32_t b = 0) {
    TTestWriter w(c);
    return w.Image(TRow{a, b, ""});
  }

  TDataSession session_;
  TDataDirectory* dir_ = nullptr;
  std::string name_;
  // Declared last, so the cursors are destroyed before the session whose directory they use, even
  // if TearDown did not clear them.
  std::vector<std::unique_ptr<TDataCursor>> cursors_;
};

TEST_F(DataCursorTest, EmptyTableHasNoCurrentRecord) {
  TDataCursor& c = OpenCursor({2});
  // Filled with a non-zero byte, so the zeros checked below can only come from Next, which clears
  // the caller's buffer when it has no record to return.
  std::vector<uint8_t> image(size_t(c.RecordSize()), 0xAA);
  EXPECT_EQ(c.Next(image.data()), DORV_EOF);
  EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(c.GetCurrentRecord(image.data(), false), DORV_NOCURRREC);
  EXPECT_EQ(c.Prior(nullptr), DORV_BOF);
  EXPECT_EQ(c.RecordCount(), 0);
  EXPECT_EQ(c.GetRecNo(), 0);
  c.Last();
  // Without records, Last cannot leave BOF: both ends hold at once, and reading the current record
  // gives DORV_NOCURRREC rather than the code of one end.
  EXPECT_TRUE(c.Bof() && c.Eof());
  EXPECT_FALSE(c.SetRecNo(1));
  EXPECT_EQ(c.GetCurrentRecord(nullptr, false), DORV_NOCURRREC);
}

TEST_F(DataCursorTest, BofAndEofTransitions) {
  TDataCursor& c = OpenCursor({2});
  TTestWriter w(c);
  for (int32_t a : {30, 10, 20, 50, 40}) w.Append({a, 0, "x"});

  // First stands before the first record and Last behind the last one, not on them. That is why
  // Prior right after First reports BOF, and why every walk starts with First followed by Next.
  c.First();
  EXPECT_EQ(c.Prior(nullptr), DORV_BOF);
  EXPECT_EQ(c.GetCurrentRecord(nullptr, false), DORV_BOF);
  c.Last();
  EXPECT_EQ(c.Next(nullptr), DORV_EOF);
  EXPECT_EQ(c.GetCurrentRecord(nullptr, false), DORV_EOF);
  c.Last();
  ASSERT_EQ(c.Prior(nullptr), 0);
  EXPECT_EQ(A(c), 50);
  EXPECT_EQ(Walk(c), (std::vector<int32_t>{10, 20, 30, 40, 50}));
  // After EOF, Prior comes back to the last record; after BOF, Next to the first.
  EXPECT_EQ(c.Next(nullptr), DORV_EOF);
  ASSERT_EQ(c.Prior(nullptr), 0);
  EXPECT_EQ(A(c), 50);
  c.First();
  ASSERT_EQ(c.Next(nullptr), 0);
  EXPECT_EQ(A(c), 10);
  EXPECT_EQ(c.Prior(nullptr), DORV_BOF);
  ASSERT_EQ(c.Next(nullptr), 0);
  EXPECT_EQ(A(c), 10);

  std::vector<uint8_t> block(size_t(c.RecordSize()) * 10);
  c.First();
  // The count goes in as the number of records wanted and comes back as the number delivered. Ten
  // are asked for and five exist, so the call reports DORV_EOF although the block holds five good
  // records, the last at offset 4 * RecordSize().
  int count = 10;
  EXPECT_EQ(c.NextBlock(count, block.data()), DORV_EOF);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(test::GetInt(c.FieldDescs()[1], block.data() + 4 * c.RecordSize()), 50);
}

TEST_F(DataCursorTest, RangeOverIntegerKeys) {
  TDataCursor& c = OpenCursor({2});
  TTestWriter w(c);
  for (int32_t a = 30; a >= 1; --a) w.Append({a, 0, ""});
  const auto from = KeyImage(c, 10), to = KeyImage(c, 20);
  // A field count of 0 uses the whole key. Both ends belong to the range, so 10 to 20 gives 11
  // records, and record numbers count from the start of the range: number 5 is a = 14.
  c.SetRange(from.data(), 0, to.data(), 0);
  EXPECT_TRUE(c.RangeActive());
  EXPECT_EQ(c.RecordCount(), 11);
  c.First();
  ASSERT_EQ(c.Next(nullptr), 0);
  EXPECT_EQ(A(c), 10);
  EXPECT_EQ(c.GetRecNo(), 1);
  c.Last();
  ASSERT_EQ(c.Prior(nullptr), 0);
  EXPECT_EQ(A(c), 20);
  EXPECT_EQ(c.GetRecNo(), 11);
  EXPECT_TRUE(c.SetRecNo(5));
  EXPECT_EQ(A(c), 14);
  EXPECT_EQ(Walk(c).size(), 11u);
  // A seek outside the range stays inside it.
  const auto beyond = KeyImage(c, 25);
  EXPECT_FALSE(c.SeekKey(beyond.data(), 0, true, nullptr));
  EXPECT_EQ(A(c), 20);

  // Cancelling keeps the current record but renumbers it: a = 20 was number 11 within the range
  // and is number 20 among all 30 rows.
  c.CancelRange();
  EXPECT_FALSE(c.RangeActive());
  EXPECT_EQ(c.RecordCount(), 30);
  EXPECT_EQ(A(c), 20);
  EXPECT_EQ(c.GetRecNo(), 20);

  // An empty range keeps both BOF and EOF on.
  const auto high = KeyImage(c, 40), higher = KeyImage(c, 50);
  // Both bounds lie above the highest key, 30, so the range is valid but holds nothing, and the
  // cursor behaves as on an empty table.
  c.SetRange(high.data(), 0, higher.data(), 0);
  EXPECT_EQ(c.RecordCount(), 0);
  EXPECT_EQ(c.Next(nullptr), DORV_EOF);
  EXPECT_EQ(c.GetCurrentRecord(nullptr, false), DORV_NOCURRREC);
  // An open end reaches the last key.
  c.SetRange(to.data(), 0, nullptr, 0);
  EXPECT_EQ(c.RecordCount(), 11);
}

// The index orders the rows (1,1), (1,2), (2,1), (2,2), (4,1). A seek on the first field alone
// lands on the first row of its group, so a = 2 finds b = 1.
TEST_F(DataCursorTest, SeekKeyWithPartialAndFullKeys) {
  TDataCursor& c = OpenCursor({2, 3});
  TTestWriter w(c);
  for (auto [a, b] : std::vector<std::pair<int, int>>{{2, 2}, {1, 1}, {4, 1}, {2, 1}, {1, 2}}) w.Append({a, b, ""});
  std::vector<uint8_t> out(size_t(c.RecordSize()));

  auto k2 = KeyImage(c, 2);
  EXPECT_TRUE(c.SeekKey(k2.data(), 1, false, out.data()));
  EXPECT_EQ(A(c), 2);
  EXPECT_EQ(B(c), 1);
  EXPECT_EQ(test::GetInt(c.FieldDescs()[2], out.data()), 1);
  auto k3 = KeyImage(c, 3);
  // A partial key that misses still moves, to the next higher row, even though the third argument
  // is false. The full key (3,1) further down differs: it moves to (4,1) only when that argument
  // is true.
  EXPECT_FALSE(c.SeekKey(k3.data(), 1, false, nullptr));
  EXPECT_EQ(A(c), 4);
  auto k9 = KeyImage(c, 9);
  EXPECT_FALSE(c.SeekKey(k9.data(), 1, false, nullptr));
  EXPECT_EQ(A(c), 4);  // past the end: the last record

  auto full = KeyImage(c, 2, 2);
  EXPECT_TRUE(c.SeekKey(full.data(), 0, false, nullptr));
  EXPECT_EQ(B(c), 2);
  auto missing = KeyImage(c, 3, 1);
  EXPECT_FALSE(c.SeekKey(missing.data(), 0, false, nullptr));
  EXPECT_EQ(A(c), 2);  // an exact miss does not move
  EXPECT_FALSE(c.SeekKey(missing.data(), 0, true, nullptr));
  EXPECT_EQ(A(c), 4);

  // The same seek with key bytes: presence byte and big-endian value of a.
  uint8_t key[kMaxKeyLength] = {};
  key[0] = 1;
  EncodeInt32Key(1, key + 1);
  EXPECT_TRUE(c.SeekKeyBytes(key, 1, false, nullptr));
  EXPECT_EQ(A(c), 1);
  EXPECT_EQ(B(c), 1);
  EXPECT_EQ(c.GetRecNo(), 1);
}

TEST_F(DataCursorTest, DescendingIndexRangesAndPartialSeeks) {
  test::CreateTable(dir_, name_, test::NumbersStructure({2, 3}, true));
  // The table already exists, so the empty key list is ignored and the cursor takes the descending
  // primary index created above.
  TDataCursor& c = OpenCursor({});
  TTestWriter w(c);
  for (int32_t a = 1; a <= 30; ++a) w.Append({a, a % 3, ""});
  EXPECT_EQ(Walk(c).front(), 30);
  // In index order the range runs from 20 down to 10; partial keys cover every b.
  const auto from = KeyImage(c, 20), to = KeyImage(c, 10);
  c.SetRange(from.data(), 1, to.data(), 1);
  EXPECT_EQ(c.RecordCount(), 11);
  const std::vector<int32_t> seen = Walk(c);
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_EQ(seen.front(), 20);
  EXPECT_EQ(seen.back(), 10);
  c.CancelRange();
  const auto k15 = KeyImage(c, 15);
  EXPECT_TRUE(c.SeekKey(k15.data(), 1, false, nullptr));
  EXPECT_EQ(A(c), 15);
  // Numbers follow the index order, which starts at 30: a = 15 is number 30 - 15 + 1 = 16.
  EXPECT_EQ(c.GetRecNo(), 16);
}

TEST_F(DataCursorTest, SetRecNoBounds) {
  TDataCursor& c = OpenCursor({2});
  TTestWriter w(c);
  for (int32_t a = 1; a <= 30; ++a) w.Append({a * 10, 0, ""});
  // Number 0 is accepted and means the place before the first record. A number above the count is
  // refused, yet the cursor still moves, to EOF, so Prior then returns the last row, a = 300.
  EXPECT_TRUE(c.SetRecNo(0));
  EXPECT_TRUE(c.Bof());
  EXPECT_EQ(c.GetRecNo(), 0);
  EXPECT_FALSE(c.SetRecNo(31));
  EXPECT_TRUE(c.Eof());
  EXPECT_EQ(c.GetCurrentRecord(nullptr, false), DORV_EOF);
  ASSERT_EQ(c.Prior(nullptr), 0);
  EXPECT_EQ(A(c), 300);
  EXPECT_TRUE(c.SetRecNo(15));
  EXPECT_EQ(A(c), 150);
  EXPECT_EQ(c.GetRecNo(), 15);
  EXPECT_EQ(c.GetCurrentRecord(nullptr, false), 0);
}

TEST_F(DataCursorTest, RecordOrderBoundsAndDeletedSlots) {
  TDataCursor& c = OpenCursor({});
  TTestWriter w(c);
  for (int32_t a : {50, 40, 30, 20, 10}) w.Append({a, 0, ""});
  // Delete takes a slot number, not a key. The rows went into slots 1 to 5 in the order given, so
  // slots 2 and 4 held a = 40 and a = 20.
  w.Delete(2);
  w.Delete(4);
  c.Refresh();
  // Slots 1, 3 and 5 are left; record numbers count the visible slots only.
  EXPECT_EQ(c.RecordCount(), 3);
  EXPECT_EQ(Walk(c), (std::vector<int32_t>{50, 30, 10}));
  EXPECT_TRUE(c.SetRecNo(2));
  EXPECT_EQ(c.CurrentSlot(), 3);
  EXPECT_EQ(c.GetRecNo(), 2);
  EXPECT_TRUE(c.SetRecNo(0));
  EXPECT_TRUE(c.Bof());
  ASSERT_EQ(c.Next(nullptr), 0);
  EXPECT_EQ(A(c), 50);
  EXPECT_FALSE(c.SetRecNo(4));
  EXPECT_TRUE(c.Eof());
  EXPECT_EQ(c.GetCurrentRecord(nullptr, false), DORV_EOF);
  ASSERT_EQ(c.Prior(nullptr), 0);
  EXPECT_EQ(A(c), 10);
  // A bookmark of a deleted slot finds the visible record before it.
  std::vector<uint8_t> mark(4);
  // In record-number order a bookmark is just the slot number in four little-endian bytes, so the
  // test can write one by hand.
  le::PutI32(mark.data(), 4);
  EXPECT_FALSE(c.GotoBookmark(mark.data(), false));
  EXPECT_EQ(c.CurrentSlot(), 3);
  // The second argument changes only what is reported here: for the same deleted slot, true
  // accepts the neighbouring record as a success where false returns failure.
  EXPECT_TRUE(c.GotoBookmark(mark.data(), true));
}

// Compares the cursor with a plain model: `used` holds the live keys in index order and `bySlot`
// the live rows in slot order. Each change goes to both the table and the model, so expected
// counts come from the model's sizes rather than from constants.
TEST_F(DataCursorTest, OrdinalsFollowRandomInsertsAndDeletes) {
  TDataCursor& c = OpenCursor({2});
  TTestWriter w(c);
  std::mt19937 rng(7);
  std::map<int32_t, int32_t> bySlot;  // slot -> a
  std::set<int32_t> used;
  while (bySlot.size() < 2000) {
    int32_t a = int32_t(rng() % 1000000);
    // a is the primary key, so a repeated random value is skipped before it reaches the table.
    if (!used.insert(a).second) continue;
    bySlot[w.Append({a, 0, ""})] = a;
  }
  std::vector<int32_t> slots;
  for (auto& [s, a] : bySlot) slots.push_back(s);
  std::shuffle(slots.begin(), slots.end(), rng);
  for (size_t k = 0; k < 600; ++k) {
    w.Delete(slots[k]);
    // The key has to be looked up before the slot is erased from bySlot; afterwards operator[]
    // would insert a 0 and the real key would stay in `used`.
    used.erase(bySlot[slots[k]]);
    bySlot.erase(slots[k]);
  }
  for (int k = 0; k < 200; ++k) {  // reuse of freed slots
    int32_t a = int32_t(rng() % 1000000);
    if (!used.insert(a).second) continue;
    bySlot[w.Append({a, 0, ""})] = a;
  }
  const std::vector<int32_t> sorted(used.begin(), used.end());
  ASSERT_EQ(c.RecordCount(), int32_t(sorted.size()));
  c.First();
  for (size_t k = 0; k < sorted.size(); ++k) {
    ASSERT_EQ(c.Next(nullptr), 0);
    ASSERT_EQ(A(c), sorted[k]);
    if (k % 97 == 0) {
      ASSERT_EQ(c.GetRecNo(), int32_t(k + 1));
    }
  }
  EXPECT_EQ(c.Next(nullptr), DORV_EOF);
  // 2000 inserts less 600 deletes leave at least 1400 rows, so 1234 is in range however many of
  // the later inserts were skipped as duplicates.
  for (int32_t n : {1, 2, 500, 1234, int32_t(sorted.size())}) {
    ASSERT_TRUE(c.SetRecNo(n));
    EXPECT_EQ(A(c), sorted[size_t(n - 1)]);
    EXPECT_EQ(c.GetRecNo(), n);
  }

  // Record-number order: live slots ascending, ordinals by the visible bitmap.
  c.SelectIndexByNumber(kNoIndex);
  EXPECT_TRUE(c.RecordNumberOrder());
  EXPECT_EQ(c.RecordCount(), int32_t(bySlot.size()));
  c.First();
  int32_t n = 0;
  for (auto& [slot, a] : bySlot) {
    ASSERT_EQ(c.Next(nullptr), 0);
    ASSERT_EQ(c.CurrentSlot(), slot);
    ASSERT_EQ(A(c), a);
    if (++n % 101 == 0) {
      ASSERT_EQ(c.GetRecNo(), n);
    }
  }
  EXPECT_EQ(c.Next(nullptr), DORV_EOF);
  ASSERT_TRUE(c.SetRecNo(100));
  EXPECT_EQ(c.CurrentSlot(), std::next(bySlot.begin(), 99)->first);
}

TEST_F(DataCursorTest, FilterShowsOnlyAcceptedRecords) {
  TDataCursor& c = OpenCursor({2});
  TTestWriter w(c);
  for (int32_t a : {50, 40, 30, 20, 10}) w.Append({a, 0, ""});  // slots 1..5
  c.AddFilter(std::make_unique<TSlotFilter>(std::set<int32_t>{2, 5}));
  EXPECT_TRUE(c.BitmapMode());
  EXPECT_EQ(c.RecordCount(), 2);
  EXPECT_EQ(Walk(c), (std::vector<int32_t>{10, 40}));  // index order: slot 5 then slot 2
  EXPECT_TRUE(c.SetRecNo(2));
  EXPECT_EQ(A(c), 40);
  EXPECT_EQ(c.GetRecNo(), 2);

  c.SelectIndexByNumber(kNoIndex);
  EXPECT_EQ(Walk(c), (std::vector<int32_t>{40, 10}));  // slots 2 then 5
  EXPECT_EQ(c.RecordCount(), 2);
  c.First();
  ASSERT_EQ(c.Next(nullptr), 0);
  EXPECT_EQ(c.GetRecNo(), 1);

  // The clone takes over the order, the filter and the position: the first visible record in slot
  // order is slot 2, not slot 1.
  auto clone = c.Clone();
  EXPECT_EQ(clone->ActiveIndex(), kNoIndex);
  EXPECT_EQ(clone->RecordCount(), 2);
  EXPECT_EQ(clone->CurrentSlot(), 2);
  c.RemoveAllFilters();
  EXPECT_EQ(c.RecordCount(), 5);
}

TEST_F(DataCursorTest, BookmarksAndIndexSelection) {
  TDataCursor& c = OpenCursor({2});
  TTestWriter w(c);
  for (int32_t a : {3, 1, 2}) w.Append({a, 0, ""});
  // A bookmark in index order is as long as the key: one presence byte and four bytes for a. It
  // shrinks to the four-byte slot number once record-number order is selected.
  ASSERT_EQ(c.BookmarkSize(), 5);
  c.First();
  c.Next(nullptr);
  std::vector<uint8_t> first(5), second(5);
  c.GetBookmark(first.data());
  c.Next(nullptr);
  c.GetBookmark(second.data());
  EXPECT_EQ(c.CompareBookmarks(first.data(), second.data()), -1);
  EXPECT_EQ(c.CompareBookmarks(second.data(), first.data()), 1);
  c.Last();
  EXPECT_TRUE(c.GotoBookmark(first.data(), false));
  EXPECT_EQ(A(c), 1);

  // Selecting another order keeps the current record.
  c.SelectIndexByNumber(kNoIndex);
  EXPECT_EQ(c.BookmarkSize(), 4);
  // The rows 3, 1, 2 went into slots 1, 2, 3, so the kept record a = 1 is slot 2.
  EXPECT_EQ(c.CurrentSlot(), 2);
  EXPECT_EQ(A(c), 1);
  std::vector<uint8_t> slot3(4);
  le::PutI32(slot3.data(), 3);
  EXPECT_TRUE(c.GotoBookmark(slot3.data(), false));
  EXPECT_EQ(A(c), 2);
  le::PutI32(slot3.data(), 99);  // clamped to the last slot
  EXPECT_FALSE(c.GotoBookmark(slot3.data(), false));
  EXPECT_EQ(c.CurrentSlot(), 3);
  c.SelectIndexByName("");
  EXPECT_EQ(c.ActiveIndex(), kPrimaryIndex);
  EXPECT_EQ(c.GetRecNo(), 2);

  EXPECT_EQ(CursorErrorFrom([&] { c.SelectIndexByName("NoSuchIndex"); }), DORV_INVALIDINDEXNAME);
  EXPECT_EQ(c.ActiveIndex(), kPrimaryIndex);
  // Table name and exclusive mode are fixed while the cursor is open; the same kind of call
  // succeeds after Close at the end of the test.
  EXPECT_EQ(CursorErrorFrom([&] { c.SetTableName("Other"); }), DORV_TABLEOPEN);
  EXPECT_EQ(CursorErrorFrom([&] { c.SetExclusive(true); }), DORV_TABLEOPEN);
  EXPECT_EQ(c.FieldFullNames()[1], name_ + ".a");
  c.Close();
  EXPECT_FALSE(c.Active());
  EXPECT_EQ(CursorErrorFrom([&] { c.SetTableName(name_); }), 0);
}

TEST_F(DataCursorTest, SecondaryIndexKeepsTheCurrentRecordAndOrdersByIdentity) {
  test::CreateTable(dir_, name_, test::NumbersWithSecondary());
  TDataCursor& c = OpenCursor({});
  TTestWriter w(c);
  // b values 2, 1, 2, 1, 2 for a = 1..5: ByB order is (1: a 2, 4), (2: a 1, 3, 5).
  for (int32_t a = 1; a <= 5; ++a) w.Append({a, a % 2 ? 2 : 1, ""});
  ASSERT_TRUE(c.SetRecNo(3));
  EXPECT_EQ(A(c), 3);
  c.SelectIndexByName("byb");
  EXPECT_EQ(c.ActiveIndex(), 1);
  EXPECT_EQ(A(c), 3);
  // In ByB order the rows run 2, 4, 1, 3, 5, so the unchanged record a = 3 moves from number 3 to
  // number 4.
  EXPECT_EQ(c.GetRecNo(), 4);
  EXPECT_EQ(Walk(c), (std::vector<int32_t>{2, 4, 1, 3, 5}));
  // A non-unique index seeks and ranges over partial keys: every record with b = 2.
  const auto two = KeyImage(c, 0, 2);
  EXPECT_TRUE(c.SeekKey(two.data(), 0, false, nullptr));
  EXPECT_EQ(A(c), 1);
  c.SetRange(two.data(), 0, two.data(), 0);
  EXPECT_EQ(c.RecordCount(), 3);
  EXPECT_EQ(Walk(c), (std::vector<int32_t>{1, 3, 5}));
  w.Delete(3);
  EXPECT_EQ(Walk(c), (std::vector<int32_t>{1, 5}));
  // Selecting an index cancels the range.
  c.SelectIndexByNumber(kPrimaryIndex);
  EXPECT_FALSE(c.RangeActive());
  EXPECT_EQ(c.RecordCount(), 4);
}

TEST_F(DataCursorTest, OpenErrorsLeaveTheCursorClosed) {
  TDataCursor c(dir_);
  c.SetTableName("NoSuchTable");
  c.SetInMemory(true);
  EXPECT_EQ(CursorErrorFrom([&] { c.Open(); }), DORV_OSENOENT);
  EXPECT_FALSE(c.Active());

  // Creates the table and keeps it open in shared mode, which is what makes the exclusive open
  // below fail.
  TDataCursor& first = OpenCursor({2});
  (void)first;
  TDataCursor exclusive(dir_);
  exclusive.SetTableName(name_);
  exclusive.SetInMemory(true);
  exclusive.SetExclusive(true);
  EXPECT_EQ(CursorErrorFrom([&] { exclusive.Open(); }), DORV_OSEACCES);
  EXPECT_FALSE(exclusive.Active());
}

TEST_F(DataCursorTest, CloneKeepsRangeAndPositionOfAnExclusiveCursor) {
  test::CreateTable(dir_, name_, test::NumbersStructure({2}));
  TDataCursor c(dir_);
  c.SetTableName(name_);
  c.SetInMemory(true);
  c.SetExclusive(true);
  c.Open();
  TTestWriter w(c);
  for (int32_t a = 1; a <= 9; ++a) w.Append({a, 0, ""});
  const auto from = KeyImage(c, 3), to = KeyImage(c, 6);
  c.SetRange(from.data(), 0, to.data(), 0);
  c.First();
  c.Next(nullptr);
  c.Next(nullptr);
  // The clone starts on the same record, a = 4, which is number 2 of the range 3 to 6, and moves
  // on its own afterwards: it steps to 5 while the original stays on 4.
  auto clone = c.Clone();
  EXPECT_TRUE(clone->RangeActive());
  EXPECT_EQ(clone->RecordCount(), 4);
  EXPECT_EQ(clone->GetRecNo(), 2);
  ASSERT_EQ(clone->Next(nullptr), 0);
  EXPECT_EQ(A(*clone), 5);
  clone.reset();
  EXPECT_EQ(A(c), 4);
  c.Close();
}

TEST_F(DataCursorTest, CursorsOfTwoSessionsSeeEachOthersChanges) {
  TDataCursor& mine = OpenCursor({2});
  TDataSession other;
  TDataDirectory* otherDir = other.OpenDirectory("Memory", "");
  TDataCursor& theirs = OpenCursor({2}, otherDir);
  TTestWriter myWriter(mine), theirWriter(theirs);
  for (int32_t a : {1, 2, 3}) myWriter.Append({a, 0, ""});
  EXPECT_EQ(theirs.RecordCount(), 3);
  EXPECT_EQ(Walk(theirs), (std::vector<int32_t>{1, 2, 3}));

  // A record added behind their position appears on their next step.
  theirs.First();
  ASSERT_EQ(theirs.Next(nullptr), 0);
  ASSERT_EQ(theirs.Next(nullptr), 0);
  EXPECT_EQ(A(theirs), 2);
  myWriter.Append({4, 0, ""});
  ASSERT_EQ(theirs.Next(nullptr), 0);
  EXPECT_EQ(A(theirs), 3);
  ASSERT_EQ(theirs.Next(nullptr), 0);
  EXPECT_EQ(A(theirs), 4);

  // Their delete of the record I stand on: I move on to the next one.
  mine.First();
  ASSERT_EQ(mine.Next(nullptr), 0);
  ASSERT_EQ(mine.Next(nullptr), 0);
  EXPECT_EQ(A(mine), 2);
  theirWriter.Delete(mine.CurrentSlot());
  // Asking for the count makes this cursor notice the other session's delete. Its record a = 2 is
  // gone, so it settles on the successor 3, and the following Next goes on to 4.
  EXPECT_EQ(mine.RecordCount(), 3);
  EXPECT_EQ(A(mine), 3);
  ASSERT_EQ(mine.Next(nullptr), 0);
  EXPECT_EQ(A(mine), 4);
  EXPECT_EQ(Walk(mine), (std::vector<int32_t>{1, 3, 4}));

  // Record-number order sees the same through its bitmaps.
  theirs.SelectIndexByNumber(kNoIndex);
  EXPECT_EQ(theirs.RecordCount(), 3);
  myWriter.Append({5, 0, ""});
  EXPECT_EQ(theirs.RecordCount(), 4);
  EXPECT_EQ(Walk(theirs).size(), 4u);

  // A second cursor of my own session on the same table object.
  EXPECT_EQ(mine.RecordCount(), 4);
  auto clone = mine.Clone();
  EXPECT_EQ(clone->CurrentSlot(), mine.CurrentSlot());
  theirWriter.Append({0, 0, ""});
  EXPECT_EQ(clone->RecordCount(), 5);
  EXPECT_EQ(Walk(*clone).front(), 0);
  clone->Close();
  // This cursor belongs to the fixture and outlives `other`, a local of the test, so it must be
  // closed before its directory is.
  theirs.Close();
  other.CloseDirectory(otherDir);
}

// Unlike the test above, nothing is called between the foreign delete and the step, so Next itself
// must both notice the lost record and move. Settling on the successor 3 and then stepping once
// more would skip it.
TEST_F(DataCursorTest, NextAfterAnotherSessionDeletedTheCurrentRecordSkipsNothing) {
  TDataCursor& mine = OpenCursor({2});
  TDataSession other;
  TDataDirectory* otherDir = other.OpenDirectory("Memory", "");
  TDataCursor& theirs = OpenCursor({2}, otherDir);
  TTestWriter myWriter(mine), theirWriter(theirs);
  for (int32_t a : {1, 2, 3, 4}) myWriter.Append({a, 0, ""});
  mine.First();
  ASSERT_EQ(mine.Next(nullptr), 0);
  ASSERT_EQ(mine.Next(nullptr), 0);
  ASSERT_EQ(A(mine), 2);
  theirWriter.Delete(mine.CurrentSlot());
  // The next step lands on 3, the successor of the removed record, not on 4.
  ASSERT_EQ(mine.Next(nullptr), 0);
  EXPECT_EQ(A(mine), 3);
  ASSERT_EQ(mine.Next(nullptr), 0);
  EXPECT_EQ(A(mine), 4);
  // Going back from a removed record gives its predecessor, also from the last one.
  theirWriter.Delete(mine.CurrentSlot());
  ASSERT_EQ(mine.Prior(nullptr), 0);
  EXPECT_EQ(A(mine), 3);
  ASSERT_EQ(mine.Prior(nullptr), 0);
  EXPECT_EQ(A(mine), 1);
  theirs.Close();
  other.CloseDirectory(otherDir);
}

TEST_F(DataCursorTest, LockingTheCurrentRecordChecksTheCallersCopy) {
  // One retry and a minimal wait in both sessions let the lock conflict expected below fail at
  // once instead of waiting.
  session_.SetLockRetryCount(1);
  session_.SetLockWaitTime(1);
  TDataCursor& mine = OpenCursor({2});
  TDataSession other;
  other.SetLockRetryCount(1);
  other.SetLockWaitTime(1);
  TDataDirectory* otherDir = other.OpenDirectory("Memory", "");
  TDataCursor& theirs = OpenCursor({2}, otherDir);
  TTestWriter w(mine);
  w.Append({1, 0, "one"});
  w.Append({2, 0, "two"});

  std::vector<uint8_t> copy(size_t(mine.RecordSize()));
  mine.First();
  ASSERT_EQ(mine.Next(copy.data()), 0);
  EXPECT_EQ(mine.GetCurrentRecord(copy.data(), true), 0);
  // The table's read lock is given back after the comparison with the caller's copy; only the
  // record lock stays.
  EXPECT_FALSE(mine.Table()->ReadLocked());
  TTestWriter(theirs).Append({3, 0, "three"});  // a record lock does not hold writers off
  // The record is theirs to read but not to lock.
  theirs.First();
  ASSERT_EQ(theirs.Next(nullptr), 0);
  EXPECT_EQ(theirs.GetCurrentRecord(nullptr, false), 0);
  EXPECT_EQ(CursorErrorFrom([&] { theirs.GetCurrentRecord(nullptr, true); }), DORV_RECLOCKFAILED);
  // A copy that no longer matches the stored record.
  ASSERT_EQ(theirs.Next(copy.data()), 0);
  // The byte at the field's offset is its presence byte, so + 1 changes the first character of the
  // text "two".
  copy[size_t(mine.FieldDescs()[3].Offset()) + 1] = 'X';
  EXPECT_EQ(CursorErrorFrom([&] { theirs.GetCurrentRecord(copy.data(), true); }), DORV_KEYORRECDELETED);
  // The refused attempt must not leave its record lock behind.
  EXPECT_FALSE(theirs.Table()->IsRecordLocked(theirs.CurrentSlot()));
  // A second edit of the record mine holds, then one cancel gives it up.
  std::vector<uint8_t> again(size_t(mine.RecordSize()));
  EXPECT_EQ(mine.GetCurrentRecord(again.data(), false), 0);
  EXPECT_EQ(mine.GetCurrentRecord(again.data(), true), 0);
  // Locking a record the cursor already holds succeeds and is not counted, so a single cancel
  // releases it. The other session proves this by locking the same record next.
  mine.CancelEdit();
  EXPECT_EQ(mine.LockedRecord(), 0);
  theirs.First();
  ASSERT_EQ(theirs.Next(nullptr), 0);
  EXPECT_EQ(theirs.GetCurrentRecord(nullptr, true), 0);
  theirs.CancelEdit();
  mine.Close();
  theirs.Close();
  other.CloseDirectory(otherDir);
}

}  // namespace
}  // namespace dorv
