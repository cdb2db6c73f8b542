// The data file over memory files: header and descriptor writes, slots and the free list, the
// record cache with read-ahead, eviction and write-back runs, the limits.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/storage/DataFile.h"
#include "engine/storage/Encryption.h"
#include "engine/storage/FileList.h"
#include "tests/engine/storage/StorageTestUtil.h"

namespace dorv {
namespace {

using test::BookStructure;
using test::ErrorCodeFrom;

constexpr int64_t kBookHeaderArea = 2431;  // 127 + 3 x 768
// A table without fields has 9-byte records, so 111 of these bytes come from the three book
// fields. Slot n starts at 2431 + (n - 1) x 120; slot 5, for example, at 2911.
constexpr int kBookRecordSize = 120;

// A cursor that counts how often it is asked for changes.
class TestReader : public TRecordReader {
 public:
  // The answer given on a cache miss. With true, GetRecord gives up and returns false with a null
  // record, unless the owner has strictChangeDetection set.
  bool changed = false;
  // Slots per read-ahead block: a miss on slot 4 going forward loads 4, 5 and 6.
  int32_t count = 3;
  int asked = 0;
  // Takes no lock in spite of its name. It counts the question and returns the preset answer, so a
  // test can tell a cache hit (not asked) from a miss (asked once).
  bool LockAndDetectChanges() override {
    ++asked;
    return changed;
  }
  int32_t ReadAheadCount() override { return count; }
};

// Runs a TDataFile directly, without the table, directory and session layers. The owner settings
// stand in for the table and are changed by the tests while the file is open, because the data
// file reads flags such as transactionLocked through its pointer to them.
class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory files live in a process-wide list, so naming the file after the running test keeps
    // two tests from meeting the same bytes.
    name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".DAT";
    owner.tableName = "book";
    file = std::make_unique<TDataFile>(&owner);
    file->SetFileName(name);
    file->SetInMemory(true);
    file->SetExclusive(true);
  }
  void TearDown() override {
    // The data file goes first, so its handle no longer uses the shared memory file when that is
    // deleted. The encryption key belongs to the process and not to the fixture; left set, it
    // would let a later test open encrypted tables without asking for a key.
    file.reset();
    TFileList::Global().DeleteSharedFile(name, true);
    ClearEncryptionKey();
  }
  // Leaves the new table in memory: the file still has zero bytes until Flush writes the header
  // and descriptors.
  void Create(const TTableStructure& s = BookStructure()) {
    file->PrepareStructure(s);
    file->CreateFile();
  }
  void Flush() {
    file->WriteDirtyRecords();
    // With false the header is written only if it is marked changed; a clean header is skipped and
    // the call returns false.
    file->WriteHeader(false);
    file->WriteDescriptors();
  }
  // The whole file as bytes, read through a second handle after closing the data file.
  std::vector<uint8_t> FileBytes() {
    // The data file stays closed afterwards, so a test that goes on with it must call Open again.
    // Changes that were not flushed before do not have to be in the returned bytes.
    file->Close();
    return test::MemoryFileBytes(name);
  }
  // Patches the memory file through a separate handle, behind the data file's back. The tests use
  // it to plant header values that would be impractical to reach by real appends.
  void WriteBytesAt(int64_t offset, const void* data, int32_t count) {
    TFileHandler raw;
    raw.SetFileName(name);
    raw.SetInMemory(true);
    raw.Open();
    raw.Seek(kSeekFromStart, offset);
    raw.WriteBlock(data, count);
    raw.Close();
  }
  // Gives a test a fresh start: the cache is empty and the counters for reads and writes begin at
  // zero again, so later expectations need not include the work of Append and Flush.
  void Reopen(bool exclusive = true) {
    file->Close();
    file->SetExclusive(exclusive);
    file->Open();
  }
  // Appends n live records whose identity and first field byte name them, unpinned and dirty.
  void Append(int n) {
    for (int i = 0; i < n; ++i) {
      TRecord* r = nullptr;
      ASSERT_TRUE(file->AllocateRecord(nullptr, r));
      // Clear(true) also draws the next auto-increment value as the record's identity, so after n
      // appends to a new table the last value is n.
      r->Clear(true);
      r->SetStatus(record_image::kLive);
      // One byte holds the mark, so it is the slot number modulo 256. The tests here append at
      // most 200 records, which keeps the marks distinct.
      r->Image()[10] = uint8_t(r->SlotNumber());
      r->SetDirty(true);
      file->UnpinRecord(r);
    }
  }
  // The record comes back pinned and cannot be evicted until the caller passes it to UnpinRecord.
  // A forgotten unpin would change the eviction and write-back results, since both pass over
  // pinned records.
  TRecord* Get(int32_t n, int direction = data_file::kForward, bool readAhead = false,
               TRecordReader* cursor = nullptr) {
    TRecord* r = nullptr;
    EXPECT_TRUE(file->GetRecord(cursor, n, direction, false, readAhead, r));
    return r;
  }
  // The list is in ascending slot order, whatever the order of use, so front and back are the
  // lowest and highest cached slot.
  std::vector<int32_t> CachedSlots() const {
    std::vector<int32_t> slots;
    for (const auto& r : file->Cache().Sorted()) slots.push_back(r->SlotNumber());
    return slots;
  }

  std::string name;
  // The data file keeps a pointer to this object, which must therefore outlive it. Being declared
  // before the file, it would also be destroyed after it.
  TTableFilesSettings owner;
  std::unique_ptr<TDataFile> file;
};

// Checks the layout by raw offsets and not through the accessors, so an error shared by writer and
// reader would still show. The second descriptor starts at 127 + 768 = 895 and the third at 1663.
TEST_F(DataFileTest, CreateWritesHeaderAndDescriptorsOnFlush) {
  Create();
  EXPECT_EQ(file->GetFileSize(), 0);  // nothing until the flush
  Flush();
  const auto bytes = FileBytes();
  ASSERT_EQ(bytes.size(), size_t(kBookHeaderArea));
  EXPECT_EQ(le::I32(bytes.data() + 0), 1);        // change count after one write
  EXPECT_EQ(bytes[8], 5);
  EXPECT_EQ(le::U16(bytes.data() + 21), 120);
  EXPECT_EQ(bytes[111], 1);                       // written because it was marked changed
  EXPECT_EQ(le::I64(bytes.data() + 116), 33000);
  EXPECT_EQ(le::U16(bytes.data() + 127 + 768 + 90), 9);   // pdfname offset
  EXPECT_EQ(bytes[127 + 2 * 768 + 2], 4);                  // "text"
  EXPECT_TRUE(owner.writtenSinceOpen);

  file->Open();
  EXPECT_EQ(file->FieldCount(), 3);
  EXPECT_EQ(file->RecordSize(), 120);
  EXPECT_FALSE(file->HeaderDirty());
  EXPECT_EQ(file->RecordsPerReadAhead(), 68);
  // 16384 / 120 rounds down to 136 records, which is exactly two read-ahead blocks of 68.
  EXPECT_EQ(file->Cache().Capacity(), size_t(16384 / 120));
  file->VerifyStructure(nullptr, nullptr);
}

// A forced write goes through although the header is clean, and it still raises the change count
// from 1 to 2. Byte 111 keeps whether the header was marked changed at that moment, here 0.
TEST_F(DataFileTest, ForcedHeaderWriteRecordsTheMissingMark) {
  Create();
  Flush();
  Reopen();
  EXPECT_FALSE(file->WriteHeader(false));
  EXPECT_TRUE(file->WriteHeader(true));
  const auto bytes = FileBytes();
  EXPECT_EQ(le::I32(bytes.data()), 2);
  EXPECT_EQ(bytes[111], 0);
}

TEST_F(DataFileTest, OpenRefusesOtherVersionsAndTooManyFields) {
  Create();
  Flush();
  file->Close();
  const uint8_t four = 4;
  WriteBytesAt(8, &four, 1);
  EXPECT_EQ(ErrorCodeFrom([&] { file->Open(); }), DORV_OLDVERSION);
  EXPECT_FALSE(file->Opened());
  // The version is put back before the field count is damaged. Otherwise Open would still end with
  // DORV_OLDVERSION and never show its answer to 1025 fields.
  const uint8_t five = 5;
  WriteBytesAt(8, &five, 1);
  uint8_t count[2];
  le::PutU16(count, 1025);
  WriteBytesAt(23, count, 2);
  EXPECT_EQ(ErrorCodeFrom([&] { file->Open(); }), DORV_HEADERCORRUPT);
  EXPECT_FALSE(file->Opened());
}

TEST_F(DataFileTest, FirstRecordOfEmptyTableAtHeaderEnd) {
  Create();
  EXPECT_EQ(file->NextFreeRecord(), 1);
  Append(1);
  EXPECT_EQ(file->RecordSlotCount(), 1);
  Flush();
  const auto bytes = FileBytes();
  ASSERT_EQ(bytes.size(), size_t(kBookHeaderArea + kBookRecordSize));
  const uint8_t* rec = bytes.data() + kBookHeaderArea;
  EXPECT_EQ(rec[0], 0);
  EXPECT_EQ(le::I32(rec + 1), 1);  // own slot
  EXPECT_EQ(le::I32(rec + 5), 1);  // identity from the auto-increment counter
  EXPECT_EQ(rec[10], 1);
  EXPECT_EQ(le::I32(bytes.data() + 13), 2);  // next record number
  EXPECT_EQ(le::I32(bytes.data() + 17), 1);  // last auto-increment value
}

TEST_F(DataFileTest, FreeListIsReusedLastFreedFirst) {
  Create();
  Append(6);
  // Freeing 3 and then 5 builds a chain with the newest at its head: the header points to 5, slot
  // 5 to 3, and slot 3 holds 0 as the end of the list.
  for (int32_t slot : {3, 5}) {
    TRecord* r = Get(slot);
    // FreeRecord changes the record but keeps the caller's pin, so the unpin is still needed.
    file->FreeRecord(r);
    file->UnpinRecord(r);
  }
  EXPECT_EQ(file->Header().FirstFree(), 5);
  Flush();
  const auto bytes = FileBytes();
  auto slotAt = [&](int n) { return bytes.data() + kBookHeaderArea + (n - 1) * kBookRecordSize; };
  EXPECT_EQ(slotAt(5)[0], 1);
  EXPECT_EQ(le::I32(slotAt(5) + 1), 3);
  EXPECT_EQ(le::I32(slotAt(3) + 1), 0);
  EXPECT_EQ(le::I32(bytes.data() + 9), 5);

  // The table is opened again so that the chain is followed from the stored bytes. Two allocations
  // use up 5 and 3; the third finds the list empty and appends slot 7 after the six existing ones.
  file->Open();
  std::vector<int32_t> allocated;
  for (int i = 0; i < 3; ++i) {
    TRecord* r = nullptr;
    ASSERT_TRUE(file->AllocateRecord(nullptr, r));
    allocated.push_back(r->SlotNumber());
    r->SetStatus(record_image::kLive);
    file->UnpinRecord(r);
  }
  EXPECT_EQ(allocated, (std::vector<int32_t>{5, 3, 7}));
  EXPECT_EQ(file->Header().FirstFree(), 0);
}

TEST_F(DataFileTest, NoReuseAlwaysAppends) {
  // With this setting a freed slot is not linked into the list: its next-free value stays 0 and
  // the next allocation is slot 5, behind the four existing ones, although slot 2 is free.
  owner.noReuse = true;
  Create();
  Append(4);
  TRecord* r = Get(2);
  file->FreeRecord(r);
  file->UnpinRecord(r);
  EXPECT_EQ(r->NextFree(), 0);
  EXPECT_EQ(file->NextFreeRecord(), 5);
  Append(1);
  EXPECT_EQ(file->RecordSlotCount(), 5);
}

// With two slots the next record number is 3. A request for that number extends the table, as the
// limit tests below show, so 4 is the first number beyond the end.
TEST_F(DataFileTest, RecordZeroAndSlotsBeyondTheEndAreCorrupt) {
  Create();
  Append(2);
  TRecord* r = nullptr;
  EXPECT_EQ(ErrorCodeFrom([&] { file->GetRecord(nullptr, 0, 1, false, false, r); }), DORV_FILECORRUPT);
  EXPECT_EQ(ErrorCodeFrom([&] { file->GetRecord(nullptr, 4, 1, false, false, r); }), DORV_FILECORRUPT);
}

TEST_F(DataFileTest, SlotCountLimit) {
  TTableStructure s;  // no fields: record size 9, header area 127
  Create(s);
  Flush();
  auto bytes = FileBytes();
  // Offset 13 holds the next record number, so the header now claims 199,999,999 slots without any
  // being written. At 9 bytes each, even 200,000,000 slots need about 1.8 billion bytes, so the
  // slot limit is met before the file size limit.
  le::PutI32(bytes.data() + 13, 200000000);
  WriteBytesAt(0, bytes.data(), 127);
  file->Open();
  TRecord* r = nullptr;
  // Asking for exactly the next record number is accepted and raises the slot count to
  // 200,000,000; the request after it is one too many.
  EXPECT_EQ(ErrorCodeFrom([&] { file->GetRecord(nullptr, 200000000, 1, false, false, r); }), 0);
  file->UnpinRecord(r);
  EXPECT_EQ(file->RecordSlotCount(), 200000000);
  EXPECT_EQ(ErrorCodeFrom([&] { file->GetRecord(nullptr, 200000001, 1, false, false, r); }), DORV_TABLEFULL);
}

TEST_F(DataFileTest, FileSizeLimit) {
  Create();
  Flush();
  auto bytes = FileBytes();
  // 2431 + 33,333,313 x 120 = 3,999,999,991 bytes; one more slot passes 4,000,000,000.
  le::PutI32(bytes.data() + 13, 33333313);
  WriteBytesAt(0, bytes.data(), 127);
  file->Open();
  TRecord* r = nullptr;
  EXPECT_EQ(ErrorCodeFrom([&] { file->GetRecord(nullptr, 33333313, 1, false, false, r); }), 0);
  file->UnpinRecord(r);
  EXPECT_EQ(ErrorCodeFrom([&] { file->GetRecord(nullptr, 33333314, 1, false, false, r); }), DORV_TABLEFULL);
}

TEST_F(DataFileTest, ReadAheadFollowsTheDirection) {
  Create();
  Append(200);
  Flush();
  Reopen();

  // The block starts at the wanted slot and runs in the direction of travel: 68 slots forward from
  // 1 end at 68, and 68 backward from 200 end at 133.
  file->UnpinRecord(Get(1, data_file::kForward, true));
  EXPECT_EQ(file->DiskReads(), 1u);
  ASSERT_EQ(file->Cache().Count(), 68u);
  EXPECT_EQ(CachedSlots().front(), 1);
  EXPECT_EQ(CachedSlots().back(), 68);
  // Slot 68 came in with the block for slot 1, so this read must leave the disk read counter at 1.
  TRecord* r = Get(68);
  EXPECT_EQ(r->Image()[10], 68);
  file->UnpinRecord(r);
  EXPECT_EQ(file->DiskReads(), 1u);

  file->DropCache();
  file->UnpinRecord(Get(200, data_file::kBackward, true));
  EXPECT_EQ(CachedSlots().front(), 133);
  EXPECT_EQ(CachedSlots().back(), 200);

  // Near the end the block stops at the last slot.
  file->DropCache();
  file->UnpinRecord(Get(190, data_file::kForward, true));
  EXPECT_EQ(file->Cache().Count(), 11u);
}

TEST_F(DataFileTest, CursorChoosesCountAndIsAskedForChangesOnMiss) {
  Create();
  Append(10);
  Flush();
  Reopen();
  TestReader cursor;
  TRecord* r = nullptr;
  ASSERT_TRUE(file->GetRecord(&cursor, 4, data_file::kForward, true, true, r));
  file->UnpinRecord(r);
  EXPECT_EQ(CachedSlots(), (std::vector<int32_t>{4, 5, 6}));
  EXPECT_EQ(cursor.asked, 1);
  ASSERT_TRUE(file->GetRecord(&cursor, 5, data_file::kForward, true, true, r));  // a hit asks nothing
  file->UnpinRecord(r);
  EXPECT_EQ(cursor.asked, 1);

  cursor.changed = true;
  // Slot 9 is not cached, so the cursor is asked and its report of a change stops the read. The
  // caller has to look at the result before it touches the record, which is null here.
  EXPECT_FALSE(file->GetRecord(&cursor, 9, data_file::kForward, false, true, r));
  EXPECT_EQ(r, nullptr);
  owner.strictChangeDetection = true;
  EXPECT_TRUE(file->GetRecord(&cursor, 9, data_file::kForward, false, false, r));
  // Still 2 after the strict read: with strictChangeDetection the miss goes to the disk without
  // asking the cursor.
  EXPECT_EQ(cursor.asked, 2);
  file->UnpinRecord(r);
}

TEST_F(DataFileTest, WriteBackInRunsOfConsecutiveSlots) {
  Create();
  Append(10);
  Flush();
  Reopen();
  // The unpinned dirty slots form two runs, 2-4 and 7-8, which gives five records in two writes.
  // Slot 10 is dirty too but pinned, so it is left out and its byte in the file stays 0 even after
  // the close.
  for (int32_t slot : {2, 3, 4, 7, 8, 10}) {
    TRecord* r = Get(slot);
    r->Image()[20] = 0xAB;
    r->SetDirty(true);
    if (slot != 10) file->UnpinRecord(r);  // slot 10 stays pinned
  }
  EXPECT_TRUE(file->WriteDirtyRecords());
  EXPECT_EQ(file->RecordWrites(), 5u);
  EXPECT_EQ(file->RunWrites(), 2u);
  // Nothing that may be written is left, so the call reports false although slot 10 is still
  // dirty.
  EXPECT_FALSE(file->WriteDirtyRecords());
  const auto bytes = FileBytes();
  for (int slot = 1; slot <= 10; ++slot) {
    const bool written = slot == 2 || slot == 3 || slot == 4 || slot == 7 || slot == 8;
    EXPECT_EQ(bytes[size_t(kBookHeaderArea + (slot - 1) * kBookRecordSize + 20)], written ? 0xAB : 0) << slot;
  }
}

TEST_F(DataFileTest, EvictionTakesLeastRecentCleanRecord) {
  owner.dataBufferCount = 4;
  Create();
  Append(8);
  Flush();
  Reopen();
  ASSERT_EQ(file->Cache().Capacity(), 4u);
  for (int32_t slot : {1, 2, 3, 4}) file->UnpinRecord(Get(slot));
  TRecord* one = Get(1);  // most recent now; 2 is the least recent
  // A dirty record would have to be written before its buffer could be reused, so eviction passes
  // it over as long as a clean one is available.
  one->SetDirty(true);
  file->UnpinRecord(one);
  file->UnpinRecord(Get(5));
  EXPECT_EQ(CachedSlots(), (std::vector<int32_t>{1, 3, 4, 5}));
  TRecord* three = Get(3);  // pinned records stay
  // From oldest to newest the cache holds 4, 1, 5, 3. Slot 6 replaces 4; slot 7 then skips the
  // dirty 1 and replaces 5. No write is needed for either.
  file->UnpinRecord(Get(6));
  file->UnpinRecord(Get(7));
  EXPECT_EQ(CachedSlots(), (std::vector<int32_t>{1, 3, 6, 7}));
  file->UnpinRecord(three);
  EXPECT_EQ(file->RecordWrites(), 0u);
}

TEST_F(DataFileTest, FullDirtyCacheWritesOrGrowsUnderTransactionLock) {
  owner.dataBufferCount = 4;
  Create();
  Append(6);
  Flush();
  Reopen();
  auto dirtyAll = [&] {
    for (int32_t slot : {1, 2, 3, 4}) {
      TRecord* r = Get(slot);
      r->SetDirty(true);
      file->UnpinRecord(r);
    }
  };
  dirtyAll();
  file->UnpinRecord(Get(5));
  EXPECT_EQ(file->RunWrites(), 1u);  // slots 1-4 written as one run, then one reused
  EXPECT_EQ(file->Cache().Capacity(), 4u);

  file->DropCache();
  // While the transaction lock is set, dirty records must not reach the file. The full cache
  // therefore grows from 4 to 68 places instead of writing, and the run counter stays at 1.
  owner.transactionLocked = true;
  dirtyAll();
  file->UnpinRecord(Get(5));
  EXPECT_EQ(file->RunWrites(), 1u);
  EXPECT_EQ(file->Cache().Capacity(), 68u);
  EXPECT_EQ(file->Cache().Count(), 5u);
}

TEST_F(DataFileTest, TrimCacheReturnsToTheLimit) {
  owner.dataBufferCount = 4;
  Create();
  Append(6);
  Flush();
  Reopen();
  owner.transactionLocked = true;
  for (int32_t slot : {1, 2, 3, 4, 5, 6}) {
    TRecord* r = Get(slot);
    r->SetDirty(true);
    file->UnpinRecord(r);
  }
  EXPECT_EQ(file->Cache().Count(), 6u);
  // The lock has to be lifted before trimming, because the six dirty records are written first and
  // then two of them are dropped to get back to four.
  owner.transactionLocked = false;
  file->TrimCache();
  EXPECT_EQ(file->Cache().Count(), 4u);
  EXPECT_EQ(file->Cache().Capacity(), 4u);
  EXPECT_EQ(file->RecordWrites(), 6u);
}

TEST_F(DataFileTest, ShortReadOfUnwrittenAppendsInExclusiveTable) {
  Create();
  Append(3);
  Flush();
  Reopen();
  Append(3);  // slots 4-6 live only in the cache
  // The block for slot 1 covers six slots but the file ends after three. With this flag set, an
  // exclusive table accepts the short read, since the rest may be its own unwritten appends.
  owner.writtenSinceOpen = true;
  TRecord* r = Get(1, data_file::kForward, true);  // the block reaches past the end of the file
  file->UnpinRecord(r);
  EXPECT_EQ(CachedSlots(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(file->Cache().Lookup(4)->Image()[10], 4);  // dirty appends are not reloaded

  // Dropping the cache throws the unwritten slots 4-6 away while the header still counts them.
  // With the flag cleared, the same short read is then an error.
  file->DropCache();
  owner.writtenSinceOpen = false;
  EXPECT_EQ(ErrorCodeFrom([&] { file->GetRecord(nullptr, 1, data_file::kForward, false, true, r); }),
            DORV_READERR);
  owner.writtenSinceOpen = true;
  file->SetExclusive(false);  // takes effect at the next open
  Reopen(false);
  file->UnpinRecord(Get(2));
  EXPECT_EQ(ErrorCodeFrom([&] { file->GetRecord(nullptr, 1, data_file::kForward, false, true, r); }), 0);
}

TEST_F(DataFileTest, HeaderChangedTakesTheOtherWritersHeader) {
  Create();
  Flush();
  Reopen(false);
  EXPECT_FALSE(file->HeaderChanged());
  uint8_t header[127];
  {
    TFileHandler raw;
    raw.SetFileName(name);
    raw.SetInMemory(true);
    raw.Open();
    raw.Seek(kSeekFromStart, 0);
    raw.ReadBlock(header, 127, false);
    // Sets the change count at offset 0 to 9, different from the one the data file remembers; that
    // difference is what HeaderChanged looks for. The auto-increment value and the mark in byte
    // 111 are then taken over with the rest.
    le::PutI32(header, 9);
    le::PutI32(header + 17, 500);
    header[111] = 1;
    raw.Seek(kSeekFromStart, 0);
    raw.WriteBlock(header, 127);
    raw.Close();
  }
  EXPECT_TRUE(file->HeaderChanged());
  EXPECT_EQ(file->LastAutoIncValue(), 500);
  EXPECT_TRUE(file->HeaderDirty());
  // The first call also remembered the new change count, so the same change is not reported twice.
  EXPECT_FALSE(file->HeaderChanged());
}

TEST_F(DataFileTest, TruncateToHeaderResetsCounters) {
  Create();
  Append(5);
  Flush();
  Reopen();
  // Cuts the file back to 2431 bytes and resets the counters in memory. The header is only marked
  // changed here, so it still has to be written.
  file->TruncateToHeader();
  file->DropCache();
  EXPECT_EQ(file->GetFileSize(), kBookHeaderArea);
  EXPECT_EQ(file->RecordSlotCount(), 0);
  EXPECT_EQ(file->LastAutoIncValue(), 0);
  EXPECT_EQ(file->Header().ChangeCount(), 0);
  EXPECT_TRUE(file->HeaderDirty());
}

TEST_F(DataFileTest, FieldDescriptorAccessors) {
  Create();
  TFieldDesc d;
  // Names are found without regard to case. Positions count from 1, which leaves 0 as the answer
  // for an unknown name.
  ASSERT_TRUE(file->FindFieldDescByName("PDFNAME", d));
  EXPECT_EQ(d.Position(), 2);
  ASSERT_TRUE(file->FindFieldDescByNumber(3, d));
  EXPECT_EQ(d.Name(), "text");
  EXPECT_EQ(d.Position(), 3);
  EXPECT_EQ(file->FieldIndexByName("nothing"), 0);
  EXPECT_EQ(ErrorCodeFrom([&] { file->GetFieldDesc(4); }), DORV_OUTOFRANGE);

  TFieldDesc changed = TFieldDesc::Make(2, "pdf", field_type::kInteger, 0, 7);
  changed.SetRequired(true);
  changed.SetDefaultValue("x.pdf");
  // Clears the changed mark left by Create, so DescriptorsDirty below can only come from
  // SetFieldDesc.
  file->WriteDescriptors();
  // Takes over the name, the required flag and the default value. Type, size and offset describe
  // bytes already laid out in the records, so the integer type of the new descriptor is ignored.
  file->SetFieldDesc(2, changed);
  EXPECT_TRUE(file->DescriptorsDirty());
  const TFieldDesc now = file->GetFieldDesc(2);
  EXPECT_EQ(now.Name(), "pdf");
  EXPECT_TRUE(now.Required());
  EXPECT_EQ(now.DefaultValue(), "x.pdf");
  EXPECT_EQ(now.Type(), field_type::kString);  // type, size and offset stay
  EXPECT_EQ(now.DeclaredSize(), 100);
  EXPECT_EQ(now.Offset(), 9);
}

TEST_F(DataFileTest, CountersAndHeaderInfo) {
  Create();
  // Makes the header clean first, so the mark checked below must come from setting the counter.
  file->WriteHeader(false);
  file->SetLastAutoIncValue(2147483646);
  EXPECT_TRUE(file->HeaderDirty());
  EXPECT_EQ(file->NextAutoIncValue(), 2147483647);
  // 2147483647 is the largest 32-bit signed value; the counter goes on with 1 and so never hands
  // out zero or a negative number.
  EXPECT_EQ(file->NextAutoIncValue(), 1);
  EXPECT_EQ(file->NextBlobNumber(), 1);
  EXPECT_EQ(le::I32(file->HeaderSnapshot().data() + 112), 1);
  // The minor version (3) comes before the major version (2) in the argument list, and the last
  // argument sets the auto-increment value.
  file->AlterHeaderInfo("pw", "About", 3, 2, 40);
  EXPECT_EQ(file->GetDescription(), "About");
  EXPECT_EQ(file->GetPassword(), "");  // not encrypted
  EXPECT_EQ(file->UserMajorVersion(), 2);
  EXPECT_EQ(file->UserMinorVersion(), 3);
  EXPECT_EQ(file->LastAutoIncValue(), 40);
}

TEST_F(DataFileTest, RecordPoolKeepsAtMost64) {
  Create();
  std::vector<std::unique_ptr<TRecord>> buffers;
  // More buffers than the pool keeps are out at the same time. They are not part of the cache, so
  // its count stays 0, and one taken again must come back unpinned and clean.
  for (int i = 0; i < 70; ++i) buffers.push_back(file->AcquireRecordBuffer());
  EXPECT_EQ(buffers[0]->Size(), 120u);
  EXPECT_EQ(buffers[0]->Capacity(), 128u);
  for (auto& b : buffers) file->ReleaseRecordBuffer(std::move(b));
  EXPECT_EQ(file->Cache().Count(), 0u);
  auto again = file->AcquireRecordBuffer();
  EXPECT_EQ(again->PinCount(), 0);
  EXPECT_FALSE(again->Dirty());
}

TEST_F(DataFileTest, EncryptedTableNeedsKeyAndKeepsNoPlainBytes) {
  TTableStructure s = BookStructure();
  s.encrypted = true;
  s.description = "Hidden";
  // The key is already needed for preparing the structure, before any file is made.
  EXPECT_EQ(ErrorCodeFrom([&] { file->PrepareStructure(s); }), DORV_NOTSUFFTABLERIGHTS);
  ASSERT_TRUE(SetEncryptionKey(std::string(64, '7')));
  Create(s);
  TRecord* r = nullptr;
  // The record is not cleared after its allocation, so no auto-increment value is drawn and its
  // identity is still 0 when it is read back.
  ASSERT_TRUE(file->AllocateRecord(nullptr, r));
  std::memcpy(r->Image() + 10, "guide.pdf", 9);
  r->SetDirty(true);
  file->UnpinRecord(r);
  Flush();
  const auto bytes = FileBytes();
  const std::string all(bytes.begin(), bytes.end());
  EXPECT_EQ(all.find("guide.pdf"), std::string::npos);
  EXPECT_EQ(all.find("pdfname"), std::string::npos);
  EXPECT_EQ(all.find("Hidden"), std::string::npos);

  // Without the key Open must fail and also leave the file closed, so that the same object can be
  // opened once the key is set again.
  ClearEncryptionKey();
  EXPECT_EQ(ErrorCodeFrom([&] { file->Open(); }), DORV_NOTSUFFTABLERIGHTS);
  EXPECT_FALSE(file->Opened());
  ASSERT_TRUE(SetEncryptionKey(std::string(64, '7')));
  file->Open();
  EXPECT_EQ(file->GetFieldDesc(2).Name(), "pdfname");
  EXPECT_EQ(file->GetDescription(), "Hidden");
  TRecord* back = Get(1);
  EXPECT_EQ(std::memcmp(back->Image() + 10, "guide.pdf", 9), 0);
  EXPECT_EQ(back->Identity(), 0);
  file->UnpinRecord(back);
}

TEST_F(DataFileTest, RecordImageOperations) {
  Create();
  auto rec = file->AcquireRecordBuffer();
  rec->SetSlotNumber(7);
  rec->Clear(true);
  EXPECT_FALSE(rec->Dirty());
  EXPECT_EQ(le::I32(rec->Image() + 1), 7);
  EXPECT_EQ(rec->Identity(), 1);
  EXPECT_EQ(rec->NextFree(), 0);  // live

  std::vector<uint8_t> image(120, 0x11);
  // Bytes 1-4 have two meanings: in a free slot the link to the next free one, in a live record
  // its own slot number. LoadImage keeps the first but sets the second from the buffer's slot, so
  // the live image's 4 becomes 7 and no longer equals its source.
  image[0] = 1;                 // a free slot
  le::PutI32(image.data() + 1, 4);
  rec->LoadImage(image.data());
  EXPECT_EQ(rec->NextFree(), 4);  // +1 of a free slot is kept
  EXPECT_TRUE(rec->SameImage(image.data()));
  image[0] = 0;
  rec->LoadImage(image.data());
  EXPECT_EQ(le::I32(rec->Image() + 1), 7);  // a live record's +1 is its slot
  EXPECT_FALSE(rec->SameImage(image.data()));

  std::vector<uint8_t> other(120, 0x22);
  // Copying starts at byte 9. Status, slot number and identity in bytes 0-8 stay, so byte 8 keeps
  // 0x11 while byte 9 becomes 0x22.
  rec->CopyFields(other.data());
  EXPECT_TRUE(rec->Dirty());
  EXPECT_EQ(rec->Image()[8], 0x11);
  EXPECT_EQ(rec->Image()[9], 0x22);
  EXPECT_EQ(rec->Image()[119], 0x22);

  std::vector<uint8_t> out(120);
  rec->StoreImage(out.data());
  EXPECT_FALSE(rec->Dirty());
  EXPECT_TRUE(rec->SameImage(out.data()));  // not encrypted: stored as it is

  auto copy = file->AcquireRecordBuffer();
  // The copy is marked dirty although its source has just been stored and is clean.
  copy->CopyFrom(*rec);
  EXPECT_TRUE(copy->SameImage(out.data()));
  EXPECT_TRUE(copy->Dirty());
  file->ReleaseRecordBuffer(std::move(copy));
  file->ReleaseRecordBuffer(std::move(rec));
}

}  // namespace
}  // namespace dorv

namespace dorv {
namespace {

// Dropping the cache must not free a record someone still holds. It is set aside as an orphan
// instead, and it is gone once its last pin has been released.
TEST_F(DataFileTest, PinnedRecordOutlivesADroppedCache) {
  Create();
  Append(2);
  Flush();
  TRecord* pinned = Get(2);
  const int32_t slot = pinned->SlotNumber();
  file->DropCache();  // another writer's change was detected while the record was held
  // The held record stays what it was; new reads get fresh records.
  EXPECT_EQ(pinned->SlotNumber(), slot);
  EXPECT_EQ(pinned->PinCount(), 1);
  TRecord* fresh = Get(1);
  EXPECT_NE(fresh, pinned);
  file->UnpinRecord(fresh);
  file->UnpinRecord(pinned);
  file->DropCache();
  EXPECT_EQ(file->Cache().OrphanCount(), 0u);
}

}  // namespace
}  // namespace dorv
