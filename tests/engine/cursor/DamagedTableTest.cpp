// Damaged tables on disk: a table built by the engine, closed, then patched byte by byte the way a
// broken disk or a foreign writer leaves it. Every damage is refused with the table's corrupt
// error where it is read: no crash, no endless walk, and an update that meets it writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/base/ByteOrder.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/IndexWalker.h"
#include "engine/cursor/TableRepair.h"
#include "engine/storage/DataSession.h"
#include "tests/engine/cursor/CursorTestUtil.h"

namespace dorv {
namespace {

using test::CursorErrorFrom;
using Bytes = std::vector<uint8_t>;

constexpr int kId = 1, kName = 2, kNotes = 3;
constexpr size_t kDescriptors = 14;   // .IDX: index descriptors, 120 bytes each
constexpr size_t kRecords = 127 + 3 * 768;  // .DAT: the first slot
constexpr size_t kRecordSize = 9 + 22 + 9;
constexpr size_t kBlockSize = 512;

// id (auto-increment, primary), name (string 20, non-unique "ByName"), notes (memo).
TTableStructure NotesStructure() {
  TTableStructure s;
  s.fields.push_back(TFieldDesc::Make(kId, "id", field_type::kInteger, field_subtype::kAutoInc));
  s.fields.push_back(TFieldDesc::Make(kName, "name", field_type::kString, 0, 20));
  s.fields.push_back(TFieldDesc::Make(kNotes, "notes", field_type::kBlob, field_subtype::kMemo));
  s.primaryIndex.SetKeyFields({kId});
  s.primaryIndex.SetKeyLength(5);
  TIndexDesc byName;
  byName.SetName("ByName");
  byName.SetKeyFields({kName});
  byName.SetKeyLength(22 + 4);
  s.secondaryIndexes.push_back(byName);
  return s;
}

class DamagedTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dorv-damage-XXXXXX";
    folder_ = mkdtemp(pattern);
    dir_ = session_.OpenDirectory("Notes", folder_);
    test::CreateTable(dir_, "Notes", NotesStructure());
  }
  void TearDown() override {
    cursor_.reset();
    session_.CloseDirectory(dir_);
    std::filesystem::remove_all(folder_);
  }

  TDataCursor& Open() {
    cursor_ = std::make_unique<TDataCursor>(dir_);
    cursor_->SetTableName("Notes");
    cursor_->Open();
    return *cursor_;
  }
  void Close() {
    if (cursor_) cursor_->Close();
    cursor_.reset();
  }

  std::string Path(const char* extension) const { return folder_ + "/Notes." + extension; }
  Bytes Read(const char* extension) const {
    std::ifstream in(Path(extension), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const char* extension, const Bytes& bytes) const {
    std::ofstream(Path(extension), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  void PatchI32(const char* extension, size_t offset, int32_t value) const {
    Bytes bytes = Read(extension);
    le::PutI32(bytes.data() + offset, value);
    Write(extension, bytes);
  }
  // All three files, to show that a refused update wrote nothing.
  std::vector<Bytes> Files() const { return {Read("DAT"), Read("IDX"), Read("BLB")}; }

  // Inserts a record (the cursor's record maintenance, as an import does).
  void Insert(TDataCursor& c, const std::string& name, const std::string& notes) {
    Bytes image(size_t(c.RecordSize()));
    c.InitRecord(image.data());
    c.SetField(kName, image.data(), name.c_str());
    if (!notes.empty()) {
      uint32_t size = 0;
      ASSERT_EQ(c.OpenBlob(kNotes, image.data(), TBlobOpenMode::kReadWrite, size), 0);
      ASSERT_EQ(c.WriteBlob(kNotes, image.data(), 0, uint32_t(notes.size()), notes.data()), 0);
    }
    c.InsertRecord(image.data(), false);
  }
  // The code that inserting a record raises (0 when it is stored).
  uint16_t InsertCode(TDataCursor& c, const std::string& name, const std::string& notes) {
    return CursorErrorFrom([&] { Insert(c, name, notes); });
  }
  // n records "r1" .. "rn", each with a memo of `memoBytes` bytes of its own letter.
  void Fill(int n, size_t memoBytes) {
    TDataCursor& c = Open();
    for (int k = 1; k <= n; ++k) Insert(c, "r" + std::to_string(k), Memo(k, memoBytes));
    Close();
  }
  static std::string Memo(int k, size_t bytes) { return std::string(bytes, char('a' + k % 26)); }

  // Positions on the record with this id (primary order) and deletes it.
  void Delete(int32_t id) {
    TDataCursor& c = Open();
    c.First();
    while (c.Next(nullptr) == 0)
      if (le::I32(c.CurrentRecord().data() + 5) == id) {
        c.DeleteRecord(nullptr, false);
        break;
      }
    Close();
  }

  // name and memo of every record in primary order.
  std::vector<std::pair<std::string, std::string>> Contents() {
    TDataCursor& c = Open();
    std::vector<std::pair<std::string, std::string>> rows;
    c.First();
    while (c.Next(nullptr) == 0) {
      Bytes image = c.CurrentRecord();
      std::string name(reinterpret_cast<const char*>(image.data() + 10));
      uint32_t size = 0;
      std::string memo;
      if (c.OpenBlob(kNotes, image.data(), TBlobOpenMode::kRead, size) == 0) {
        memo.resize(size);
        uint32_t read = 0;
        EXPECT_EQ(c.ReadBlob(kNotes, image.data(), 0, size, memo.data(), read), 0);
        EXPECT_EQ(c.CloseBlob(kNotes, image.data()), 0);
      }
      rows.emplace_back(name, memo);
    }
    Close();
    return rows;
  }

  TDataSession session_;
  TDataDirectory* dir_ = nullptr;
  std::string folder_;
  std::unique_ptr<TDataCursor> cursor_;
};

// A stored key length that the fields do not fill, or that passes the 522-byte key buffers
// (ByName's length at .IDX 14 + 120 + 31), used to overflow the key builder on the first insert.
TEST_F(DamagedTableTest, KeyLengthThatDoesNotMatchTheFieldsIsHeaderCorruption) {
  Fill(3, 10);
  const Bytes idx = Read("IDX");
  for (int16_t length : {int16_t(600), int16_t(523), int16_t(27), int16_t(25), int16_t(-1)}) {
    Bytes bytes = idx;
    le::PutI16(bytes.data() + kDescriptors + 120 + 31, length);
    Write("IDX", bytes);
    const std::vector<Bytes> before = Files();
    EXPECT_EQ(CursorErrorFrom([&] { Insert(Open(), "new", "memo"); }), DORV_HEADERCORRUPT) << length;
    cursor_.reset();
    EXPECT_TRUE(Files() == before) << length;
  }
}

// Descriptor flag bytes, the no-reuse flag and the live count out of what the engine writes: the
// open refuses them (an insert would build keys in another order than the tree holds, leave new
// records out of the primary index or overflow the count), and nothing is written.
TEST_F(DamagedTableTest, DescriptorFlagsAndCountersOutOfRangeAreHeaderCorruption) {
  Fill(3, 10);
  const Bytes idx = Read("IDX");
  const size_t primary = kDescriptors, byName = kDescriptors + 120, text = kDescriptors + 32 * 120;
  struct Case {
    const char* what;
    size_t offset;
    int width;  // 1 or 4 bytes
    int32_t value;
  } cases[] = {
      {"primary descending without its fields", primary + 33, 1, 1},
      {"primary descending 0x2a", primary + 33, 1, 0x2a},
      {"a field's descending flag alone", byName + 38, 1, 1},
      {"case-insensitive 2", byName + 34, 1, 2},
      {"unique 7", byName + 35, 1, 7},
      {"compression 4", byName + 36, 1, 4},
      {"no record counts 9", byName + 100, 1, 9},
      {"a temporary index on file", byName + 101, 1, 1},
      {"word index compression 5", text + 36, 1, 5},
      {"no-reuse 0x2a", 3978, 1, 0x2a},
      {"no-reuse with a primary index", 3978, 1, 1},
      {"live count 2147483647", 3974, 4, 2147483647},
      {"live count -1", 3974, 4, -1},
      {"live count past the slots", 3974, 4, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes bytes = idx;
    if (k.width == 1)
      bytes[k.offset] = uint8_t(k.value);
    else
      le::PutI32(bytes.data() + k.offset, k.value);
    Write("IDX", bytes);
    const std::vector<Bytes> before = Files();
    EXPECT_EQ(CursorErrorFrom([&] { Insert(Open(), "new", "memo"); }), DORV_HEADERCORRUPT);
    cursor_.reset();
    EXPECT_TRUE(Files() == before);
  }
  Write("IDX", idx);
  EXPECT_EQ(InsertCode(Open(), "new", "memo"), 0);
}

// The key order reads the length where it loads an index, also when no open checked it first.
TEST_F(DamagedTableTest, KeyOrderRefusesALengthBeyondItsFields) {
  TDataCursor& c = Open();
  TIndexDesc desc = c.Table()->IndexDescriptors().GetIndexDesc(1);
  const auto field = [&](int number) -> const uint8_t* { return c.FieldDescs()[size_t(number - 1)].data(); };
  TKeyOrder order;
  EXPECT_NO_THROW(order.Load(1, desc.data(), field, "Notes"));
  for (int16_t length : {int16_t(600), int16_t(27)}) {
    desc.SetKeyLength(length);
    EXPECT_EQ(CursorErrorFrom([&] { order.Load(1, desc.data(), field, "Notes"); }), DORV_HEADERCORRUPT);
  }
}

// Leaf links of the primary index that lead back into the level: a walk stops with the index's
// corrupt error instead of visiting the same records for ever.
TEST_F(DamagedTableTest, LeafLinksThatLoopAreIndexCorruption) {
  constexpr int kCount = 1200;
  Fill(kCount, 0);
  const Bytes idx = Read("IDX");
  const int32_t root = le::I32(idx.data() + kDescriptors + 86);
  ASSERT_EQ(idx[size_t(root) * 4096], 0) << "the primary index has one level of leaves below its root";
  const int entries = le::U16(idx.data() + size_t(root) * 4096 + 1);
  ASSERT_GE(entries, 3);
  auto leaf = [&](int n) { return le::I32(idx.data() + size_t(root) * 4096 + 13 + size_t(n - 1) * 13 + 5); };
  const size_t prev = 3, next = 7;
  struct Case {
    const char* what;
    int32_t page;
    size_t link;
    int32_t to;
    bool forward;
  };
  const Case cases[] = {
      {"a leaf whose next link is itself", leaf(1), next, leaf(1), true},
      {"the last leaf linking to the first", leaf(entries), next, leaf(1), true},
      {"a middle leaf linking back to the first", leaf(2), next, leaf(1), true},
      {"a leaf whose previous link is itself", leaf(entries), prev, leaf(entries), false},
      {"the first leaf's previous link to the last", leaf(1), prev, leaf(entries), false},
  };
  for (const Case& k : cases) {
    Bytes bytes = idx;
    le::PutI32(bytes.data() + size_t(k.page) * 4096 + k.link, k.to);
    Write("IDX", bytes);
    TDataCursor& c = Open();
    int steps = 0;
    const uint16_t code = CursorErrorFrom([&] {
      if (k.forward) {
        c.First();
        while (steps <= 2 * kCount && c.Next(nullptr) == 0) ++steps;
      } else {
        c.Last();
        while (steps <= 2 * kCount && c.Prior(nullptr) == 0) ++steps;
      }
    });
    EXPECT_EQ(code, DORV_INDEXCORRUPT) << k.what << " (" << steps << " steps)";
    EXPECT_LE(steps, kCount) << k.what;
    // A scan along the level, as counting and range bitmaps do.
    if (k.forward) {
      TIndexWalker walker(c.Table()->IndexFile(), c.Order());
      int visited = 0;
      EXPECT_EQ(CursorErrorFrom([&] {
                  walker.Scan(walker.Leftmost(), [&](const uint8_t*, int32_t) { return ++visited <= 2 * kCount; });
                }),
                DORV_INDEXCORRUPT)
          << k.what;
    }
    Close();
  }
  // The sound file walks through.
  Write("IDX", idx);
  TDataCursor& c = Open();
  EXPECT_EQ(c.RecordCount(), kCount);
}

// Headers that another writer leaves out of their limits are refused when a shared cursor takes
// them over: caches, record buffers and descriptor reads were sized by the opened structure.
TEST_F(DamagedTableTest, HeadersTakenOverFromAnotherWriterAreChecked) {
  Fill(3, 1000);
  struct Case {
    const char* what;
    const char* file;
    size_t offset;
    int width;
    int32_t value;
  };
  const Case cases[] = {
      {"record size", "DAT", 21, 2, int32_t(kRecordSize + 8)},
      {"field count", "DAT", 23, 2, 2},
      {"first free past the slots", "DAT", 9, 4, 9},
      {"next record number 0", "DAT", 13, 4, 0},
      {"secondary index count", "IDX", 13, 1, 40},
      {"next page number 0", "IDX", 9, 4, 0},
      {"BLOB free head past the blocks", "BLB", 9, 4, 50},
  };
  const std::vector<Bytes> sound = Files();
  for (const Case& k : cases) {
    TDataCursor& c = Open();
    c.First();
    ASSERT_EQ(c.Next(nullptr), 0);
    Bytes bytes = Read(k.file);
    uint8_t* at = bytes.data() + k.offset;
    if (k.width == 1) at[0] = uint8_t(k.value);
    if (k.width == 2) le::PutU16(at, uint16_t(k.value));
    if (k.width == 4) le::PutI32(at, k.value);
    le::PutI32(bytes.data(), le::I32(bytes.data()) + 1);  // the change count another writer bumps
    Write(k.file, bytes);
    EXPECT_EQ(CursorErrorFrom([&] {
                c.First();
                c.Next(nullptr);
              }),
              DORV_HEADERCORRUPT)
        << k.what;
    cursor_.reset();
    Write("DAT", sound[0]);
    Write("IDX", sound[1]);
    Write("BLB", sound[2]);
  }
}

// An update that places the cursor afterwards and meets an index entry leading to a free slot:
// under the update's write lock that is damage, raised as the index's corruption (it escaped as
// the cursor's internal restart request, which ended the process).
TEST_F(DamagedTableTest, PlacingAfterAnUpdateOnADamagedIndexIsIndexCorruption) {
  Fill(4, 0);
  Delete(3);  // the primary leaf holds ids 1, 2, 4
  Bytes idx = Read("IDX");
  const int32_t root = le::I32(idx.data() + kDescriptors + 86);
  ASSERT_EQ(idx[size_t(root) * 4096], 3);  // a root leaf, entries of key (5) and slot (4)
  le::PutI32(idx.data() + size_t(root) * 4096 + 13 + 2 * 9 + 5, 3);  // id 4's entry -> free slot 3
  Write("IDX", idx);
  TDataCursor& c = Open();
  c.First();
  ASSERT_EQ(c.Next(nullptr), 0);
  ASSERT_EQ(c.Next(nullptr), 0);
  ASSERT_EQ(le::I32(c.CurrentRecord().data() + 5), 2);
  EXPECT_EQ(CursorErrorFrom([&] { c.DeleteRecord(nullptr, true); }), DORV_INDEXCORRUPT);
}

// Index pages handed out or freed by an update must not be pages of a tree: an index's free-list
// head that leads to another index's root, a tree that names a child twice (freed twice, the free
// list would knot), and the text index's settings chain leading to a tree page (the save would
// clear it). Each is refused and the other index stays whole.
TEST_F(DamagedTableTest, IndexPagesInUseAreNeverHandedOutOrFreedAgain) {
  Fill(200, 0);  // the primary index: one root leaf; ByName: a root over two or more leaves
  const Bytes idx = Read("IDX");
  const size_t primary = kDescriptors, byName = kDescriptors + 120, text = kDescriptors + 32 * 120;
  const int32_t primaryRoot = le::I32(idx.data() + primary + 86);
  const int32_t nameRoot = le::I32(idx.data() + byName + 86);
  ASSERT_EQ(idx[size_t(primaryRoot) * 4096], 3);
  ASSERT_EQ(idx[size_t(nameRoot) * 4096], 0);
  const Bytes primaryPage(idx.begin() + primaryRoot * 4096, idx.begin() + (primaryRoot + 1) * 4096);
  auto primaryIntact = [&] {
    const Bytes now = Read("IDX");
    return Bytes(now.begin() + primaryRoot * 4096, now.begin() + (primaryRoot + 1) * 4096) == primaryPage;
  };

  // ByName's free list starts at the primary's root: its next split would take that page.
  Bytes bytes = idx;
  le::PutI32(bytes.data() + byName + 90, primaryRoot);
  Write("IDX", bytes);
  {
    TDataCursor& c = Open();
    uint16_t code = 0;
    for (int k = 0; k < 300 && code == 0; ++k) code = InsertCode(c, "n" + std::to_string(k), "");
    EXPECT_EQ(code, DORV_INDEXCORRUPT);
    const int32_t root = le::I32(c.Table()->IndexFile().Descriptor(0) + 86);
    EXPECT_EQ(root, primaryRoot);
    Close();
  }

  // ByName's root names its first leaf twice.
  bytes = idx;
  const size_t entries = size_t(nameRoot) * 4096 + 13;
  const size_t entrySize = 26 + 4 + 4;
  le::PutI32(bytes.data() + entries + entrySize + 26, le::I32(bytes.data() + entries + 26));
  Write("IDX", bytes);
  {
    TDataCursor& c = Open();
    TActiveIndex index(c.Table()->IndexFile());
    EXPECT_EQ(CursorErrorFrom([&] { index.EmptyIndex(1, false); }), DORV_INDEXCORRUPT);
    EXPECT_EQ(c.Table()->IndexFile().FreeListHead(1), 0);
    cursor_.reset();
  }

  // The text index's settings chain starts at the primary's root.
  bytes = idx;
  le::PutI32(bytes.data() + text + 96, primaryRoot);
  Write("IDX", bytes);
  {
    TDataCursor& c = Open();
    TCharSet spaces;
    spaces.Add(' ');
    EXPECT_EQ(CursorErrorFrom([&] {
                c.SetTextIndexSettings(nullptr, spaces, TCharSet{});
                c.SaveTextIndexSettings();
              }),
              DORV_INDEXCORRUPT);
    cursor_.reset();
  }
  EXPECT_TRUE(primaryIntact());
}

// A free-list head or a free slot's link that leads to a live slot, to the slot itself or past
// the file: the insert is refused before it writes anything, so no live record is overwritten.
TEST_F(DamagedTableTest, DataFreeListThatLeadsToALiveSlotIsRefused) {
  Fill(6, 10);
  Delete(3);  // the free list: 3 -> 0
  const std::vector<std::pair<std::string, std::string>> rows = Contents();
  ASSERT_EQ(rows.size(), 5u);
  const Bytes dat = Read("DAT"), idx = Read("IDX"), blb = Read("BLB");
  auto slot = [](int32_t n) { return kRecords + size_t(n - 1) * kRecordSize; };
  struct Case {
    const char* what;
    size_t offset;
    int32_t value;
  };
  const Case cases[] = {
      {"the head at live slot 5", 9, 5},
      {"a free slot linking to itself", slot(3) + 1, 3},
      {"a free slot linking to live slot 5", slot(3) + 1, 5},
      {"a free slot linking past the slots", slot(3) + 1, 99},
  };
  for (const Case& k : cases) {
    Bytes bytes = dat;
    le::PutI32(bytes.data() + k.offset, k.value);
    Write("DAT", bytes);
    Write("IDX", idx);
    Write("BLB", blb);
    const std::vector<Bytes> before = Files();
    TDataCursor& c = Open();
    // A link is read when the slot is taken: the first insert may still use slot 3.
    uint16_t code = InsertCode(c, "new", "memo");
    if (code == 0) code = InsertCode(c, "newer", "memo");
    EXPECT_EQ(code, DORV_FILECORRUPT) << k.what;
    Close();
    std::vector<std::pair<std::string, std::string>> now = Contents();
    if (now.size() == rows.size() + 1) now.pop_back();  // the insert that used slot 3
    EXPECT_EQ(now, rows) << k.what;
    if (k.offset == 9) {
      EXPECT_TRUE(Files() == before) << k.what;
    }
  }
}

// A cycle in the data free list: the slots on it are handed out once, then the slot that comes
// round again is live and the insert is refused.
TEST_F(DamagedTableTest, DataFreeListCycleHandsOutEachSlotOnce) {
  Fill(6, 10);
  Delete(3);
  Delete(5);  // the free list: 5 -> 3 -> 0
  PatchI32("DAT", kRecords + 2 * kRecordSize + 1, 5);  // 5 -> 3 -> 5
  TDataCursor& c = Open();
  EXPECT_EQ(InsertCode(c, "x1", "m1"), 0);
  EXPECT_EQ(InsertCode(c, "x2", "m2"), 0);
  EXPECT_EQ(InsertCode(c, "x3", "m3"), DORV_FILECORRUPT);
  Close();
  const auto rows = Contents();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[4], (std::pair<std::string, std::string>{"x1", "m1"}));
  EXPECT_EQ(rows[5], (std::pair<std::string, std::string>{"x2", "m2"}));
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"r1", Memo(1, 10)}));
}

// BLOB free lists that lead to a block of a stored memo, loop, or run past the file: a memo
// write is refused before anything is written and every stored memo reads back as it was.
TEST_F(DamagedTableTest, BlobFreeListThatLeadsToAUsedBlockIsRefused) {
  // Memos of 1,000 bytes take three blocks each: r1 holds 1-3, r2 4-6, r3 7-9, r4 10-12.
  Fill(4, 1000);
  Delete(1);  // the free list: 3 -> 2 -> 1 -> 0
  const auto rows = Contents();
  const Bytes blb = Read("BLB");
  ASSERT_EQ(le::I32(blb.data() + 9), 3);
  auto next = [](int32_t b) { return 512 + size_t(b - 1) * kBlockSize + 4; };
  struct Case {
    const char* what;
    size_t offset;
    int32_t value;
  };
  const Case cases[] = {
      {"the head at r2's first block", 9, 4},
      {"the head at r3's last block", 9, 9},
      {"a free block linking to a used one", next(1), 7},
      {"a free block linking back into the list", next(1), 3},
      {"a free block linking to itself", next(2), 2},
      {"a free block linking past the file", next(1), 40},
  };
  for (const Case& k : cases) {
    for (bool modify : {false, true}) {
      Bytes bytes = blb;
      le::PutI32(bytes.data() + k.offset, k.value);
      Write("BLB", bytes);
      const std::vector<Bytes> before = Files();
      TDataCursor& c = Open();
      // 3,000 bytes take seven blocks: more than the list holds.
      uint16_t code = 0;
      if (modify) {
        code = CursorErrorFrom([&] {
          c.First();
          ASSERT_EQ(c.Next(nullptr), 0);
          Bytes image = c.CurrentRecord();
          uint32_t size = 0;
          ASSERT_EQ(c.OpenBlob(kNotes, image.data(), TBlobOpenMode::kReadWrite, size), 0);
          const std::string longer(3000, 'z');
          ASSERT_EQ(c.WriteBlob(kNotes, image.data(), 0, uint32_t(longer.size()), longer.data()), 0);
          c.ModifyRecord(image.data(), true, false);
        });
      } else {
        code = InsertCode(c, "new", std::string(3000, 'z'));
      }
      EXPECT_EQ(code, DORV_MEMOCORRUPT) << k.what << (modify ? " (modify)" : " (insert)");
      Close();
      EXPECT_TRUE(Files() == before) << k.what << (modify ? " (modify)" : " (insert)");
      EXPECT_EQ(Contents(), rows) << k.what;
    }
  }
}

// A writer that leaves freed blocks as they were (old value number, previous links) wrote a
// sound list: its blocks are taken like marked ones, while blocks still linked into a chain are
// refused (the cases above).
TEST_F(DamagedTableTest, FreeBlocksWithTheirOldBytesAreTaken) {
  Fill(4, 1000);
  const Bytes used = Read("BLB");
  Delete(1);  // the free list: 3 -> 2 -> 1 -> 0
  Bytes bytes = Read("BLB");
  for (int32_t b = 1; b <= 3; ++b) {
    const size_t at = 512 + size_t(b - 1) * kBlockSize;
    const int32_t next = le::I32(bytes.data() + at + 4);
    std::copy(used.begin() + long(at), used.begin() + long(at + kBlockSize), bytes.begin() + long(at));
    le::PutI32(bytes.data() + at + 4, next);
  }
  Write("BLB", bytes);
  TDataCursor& c = Open();
  EXPECT_EQ(InsertCode(c, "again", std::string(1200, 'q')), 0);
  EXPECT_EQ(c.Table()->BlobFile().NextBlockNumber(), 13);  // blocks 1-3 reused, none appended
  Close();
  const auto rows = Contents();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.back().second, std::string(1200, 'q'));
}

// A value of one block has no neighbours that link to it: a free-list head set to it is found
// through the records that hold it, before anything is written.
TEST_F(DamagedTableTest, BlobFreeListHeadAtAOneBlockValueIsRefused) {
  Fill(4, 100);  // r1 .. r4 hold blocks 1 .. 4
  Delete(1);     // the free list: 1 -> 0
  const auto rows = Contents();
  Bytes blb = Read("BLB");
  ASSERT_EQ(le::I32(blb.data() + 9), 1);
  le::PutI32(blb.data() + 9, 3);  // r3's only block
  Write("BLB", blb);
  const std::vector<Bytes> before = Files();
  EXPECT_EQ(InsertCode(Open(), "new", std::string(100, 'z')), DORV_MEMOCORRUPT);
  Close();
  EXPECT_TRUE(Files() == before);
  EXPECT_EQ(Contents(), rows);
}

// Freed blocks carry the free mark, so a list built by the engine passes its own check: memos
// written after deletes reuse the freed blocks.
TEST_F(DamagedTableTest, FreedBlocksAreReusedByLaterMemos) {
  Fill(3, 1000);
  Delete(2);
  TDataCursor& c = Open();
  EXPECT_EQ(InsertCode(c, "again", std::string(1200, 'q')), 0);
  EXPECT_EQ(c.Table()->BlobFile().NextBlockNumber(), 10);  // blocks 4-6 reused, none appended
  Close();
  const auto rows = Contents();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].second, std::string(1200, 'q'));
}

// Blocks that repair puts on the free list carry the free marks, so memos written afterwards
// take them (a repaired list of blocks with their old value numbers was refused as damage).
TEST_F(DamagedTableTest, RepairedFreeListIsTakenByLaterMemos) {
  Fill(3, 1000);  // r2's memo holds blocks 4-6
  Bytes dat = Read("DAT");
  const size_t notes = kRecords + kRecordSize + 9 + 22;
  dat[notes] = 0;                      // NULL: blocks 4-6 are owned by nobody
  le::PutI32(dat.data() + notes + 1, 0);
  Write("DAT", dat);
  const TRepairReport report = RepairTable(*dir_, "Notes", false);
  ASSERT_TRUE(report.repaired) << report.refusal;
  EXPECT_EQ(report.blocksFreed, 3);
  TDataCursor& c = Open();
  EXPECT_EQ(InsertCode(c, "again", std::string(1200, 'q')), 0);
  EXPECT_EQ(c.Table()->BlobFile().NextBlockNumber(), 10);  // the three freed blocks reused
  Close();
  EXPECT_EQ(Contents().back().second, std::string(1200, 'q'));
}

}  // namespace
}  // namespace dorv
