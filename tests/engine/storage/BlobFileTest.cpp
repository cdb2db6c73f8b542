#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/storage/BlobFile.h"
#include "engine/storage/Encryption.h"
#include "tests/engine/storage/BlobTestFixture.h"

namespace dorv::blobtest {
namespace {

using BlobFileTest = BlobFixture;

// Both headers are 18 little-endian bytes without padding. In the file header the change count is
// at 0, the version at 8, the free head at 9, the next block at 13 and the changed flag at 17;
// later tests patch and read these offsets directly, so moving a field breaks them too.
TEST(BlobFormatTest, HeaderAndBlockHeaderImages) {
  uint8_t image[512] = {};
  EncodeBlobHeader(TBlobHeader{0x01020304, 5, 0x0A0B0C0D, 0x11121314, 1}, image);
  const uint8_t expected[18] = {0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 5,
                                0x0D, 0x0C, 0x0B, 0x0A, 0x14, 0x13, 0x12, 0x11, 1};
  EXPECT_EQ(0, std::memcmp(image, expected, sizeof expected));
  for (size_t i = sizeof expected; i < sizeof image; ++i) ASSERT_EQ(0, image[i]) << i;
  EXPECT_EQ((TBlobHeader{0x01020304, 5, 0x0A0B0C0D, 0x11121314, 1}), DecodeBlobHeader(image));

  uint8_t block[18] = {};
  // The used bytes land at offset 8, the value number at 10 and the total at 14. 1000 is 0x03E8,
  // hence E8 03 00 00, and -1 becomes four FF bytes that must decode as negative again.
  EncodeBlockHeader(TBlockHeader{7, -1, 0x1234, 0x55667788, 1000}, block);
  const uint8_t expectedBlock[18] = {7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x34,
                                     0x12, 0x88, 0x77, 0x66, 0x55, 0xE8, 0x03, 0, 0};
  EXPECT_EQ(0, std::memcmp(block, expectedBlock, sizeof block));
  EXPECT_EQ((TBlockHeader{7, -1, 0x1234, 0x55667788, 1000}), DecodeBlockHeader(block));
}

// The cache's table of blocks by number against std::map, through growth and many removals
// (each shifts the entries after it back), with numbers that crowd a few home slots.
TEST(BlockTableTest, FindsWhatItHoldsThroughInsertsAndRemovals) {
  std::mt19937 rng(7);
  std::vector<std::unique_ptr<TBlock>> blocks;
  for (int32_t b = 0; b < 3000; ++b) {
    blocks.push_back(std::make_unique<TBlock>(nullptr, 64));
    // The smallest nonzero product is 3 * 1024 = 3072, above the largest plain number 2999, so the
    // numbers stay distinct. The map and the table are both keyed by number and would disagree on
    // duplicates.
    blocks.back()->SetNumber(b % 3 == 0 ? b * 1024 : b);
  }
  TBlockTable table;
  std::map<int32_t, TBlock*> expected;
  for (int step = 0; step < 40000; ++step) {
    TBlock* blk = blocks[rng() % blocks.size()].get();
    if (expected.count(blk->Number())) {
      // An absent block is inserted at once but a held one goes only half the time, so the table
      // settles near two thirds of the 3000 blocks while inserts and removals go on.
      if (rng() % 2) {
        EXPECT_EQ(table.Remove(blk->Number()), blk);
        expected.erase(blk->Number());
      }
    } else {
      table.Insert(blk);
      expected[blk->Number()] = blk;
    }
    if (step % 997 == 0) {
      ASSERT_EQ(table.Size(), expected.size());
      // Absent numbers are looked up as well, so a removal that leaves an entry behind shows up
      // just as one that makes a remaining entry unreachable.
      for (const auto& b : blocks) {
        auto it = expected.find(b->Number());
        ASSERT_EQ(table.Find(b->Number()), it == expected.end() ? nullptr : it->second);
      }
      size_t visited = 0;
      // Only entries whose pointer matches are counted, and at() throws on a number the map does
      // not hold.
      table.ForEach([&](TBlock* e) { visited += expected.at(e->Number()) == e; });
      ASSERT_EQ(visited, expected.size());
    }
  }
  table.Clear();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.Find(blocks[1]->Number()), nullptr);
}

// Both a header write and MarkHeaderChanged raise the change count by one: the first write makes
// it 1, the forced write 2, the mark 3 and the write after it 4.
TEST_F(BlobFileTest, HeaderBytesAfterCreateAndWrites) {
  Create(512);
  EXPECT_TRUE(file.HeaderDirty());
  ASSERT_TRUE(file.WriteHeader(false));
  std::vector<uint8_t> bytes = ReadAll(file);
  ASSERT_EQ(512u, bytes.size());
  std::vector<uint8_t> expected(512, 0);
  expected[0] = 1;   // change count
  expected[8] = 5;   // version
  expected[13] = 1;  // next block
  expected[17] = 1;  // written because it was marked changed
  EXPECT_EQ(expected, bytes);
  EXPECT_FALSE(file.HeaderDirty());
  EXPECT_TRUE(owner.writtenSinceOpen);

  // Nothing to write without a mark; a forced write says so in byte 17.
  EXPECT_FALSE(file.WriteHeader(false));
  ASSERT_TRUE(file.WriteHeader(true));
  bytes = ReadAll(file);
  EXPECT_EQ(2, I32At(bytes, 0));
  EXPECT_EQ(0, bytes[17]);

  file.MarkHeaderChanged();
  EXPECT_EQ(3, file.ChangeCount());
  ASSERT_TRUE(file.WriteHeader(false));
  bytes = ReadAll(file);
  EXPECT_EQ(4, I32At(bytes, 0));
  EXPECT_EQ(1, bytes[17]);
}

TEST_F(BlobFileTest, GeometryFollowsTheBlockSize) {
  struct Case {
    uint32_t given, size, dataPerBlock;
    int32_t readAhead;
    size_t capacity;
  };
  // Data bytes are the size less the 18-byte block header: 512 - 18 = 494. Read-ahead is 16 KiB
  // divided by the size, but at least one block: 16384 / 64 = 256. The capacities match 32 KiB
  // divided by the size, with no minimum, so 65,535-byte blocks get 0.
  const Case cases[] = {
      {0, 512, 494, 32, 64},      // 0 in the data header means 512
      {64, 64, 46, 256, 512},     // the book table's block size
      {65535, 65535, 65517, 1, 0},
  };
  for (const Case& c : cases) {
    TBlobFile f(owner);
    f.SetBlockSize(c.given);
    f.SetInMemory(true);
    f.SetFileName(fileName);
    f.CreateFile();
    EXPECT_EQ(c.size, f.BlockSize());
    EXPECT_EQ(c.dataPerBlock, f.DataPerBlock());
    EXPECT_EQ(c.readAhead, f.BlocksPerReadAhead());
    EXPECT_EQ(c.capacity, f.CacheCapacity());
    f.Close();
  }
  EXPECT_EQ(DORV_BLOBLIMIT, CodeOf([&] { file.SetBlockSize(63); }));
  EXPECT_EQ(DORV_BLOBLIMIT, CodeOf([&] { file.SetBlockSize(65536); }));
}

TEST_F(BlobFileTest, OpenChecksTheVersionAndStaysClosedOnFailure) {
  Create(512);
  file.WriteHeader(true);
  // Byte 8 is the version. The header has to be in the file before the patch, because a later
  // header write would put 5 back.
  Patch(file, 8, {4});
  file.Close();
  EXPECT_EQ(DORV_OLDVERSION, CodeOf([&] { file.Open(); }));
  EXPECT_FALSE(file.Opened());

  try {
    file.Open();
    FAIL();
  } catch (const EDorvEngineError& e) {
    EXPECT_EQ("Books", e.ErrorTableName);
    EXPECT_STREQ("Dorv Engine Error # 12035 The table 'Books' is not the correct version", e.what());
  }
}

TEST_F(BlobFileTest, VerifyBlobHeader) {
  Create(512);
  TBlock* a = file.NewBlock(&cursor);
  TBlock* b = file.NewBlock(&cursor);
  file.FreeBlock(a);
  file.UnpinBlock(a);
  file.UnpinBlock(b);
  file.VerifyBlobHeader();  // free head 1 of 2 blocks in use

  Reopen();
  Patch(file, 9, I32Bytes(3));  // free head beyond the blocks in use
  // Patch changes only the file; without the reread, VerifyBlobHeader would judge the header
  // already in memory.
  file.RereadHeader();
  EXPECT_EQ(DORV_HEADERCORRUPT, CodeOf([&] { file.VerifyBlobHeader(); }));
  Patch(file, 9, I32Bytes(-1));
  file.RereadHeader();
  EXPECT_EQ(DORV_HEADERCORRUPT, CodeOf([&] { file.VerifyBlobHeader(); }));
  // The free head is still -1 here, so getting DORV_OLDVERSION shows that the version is checked
  // before the free list.
  Patch(file, 8, {6});
  file.RereadHeader();
  EXPECT_EQ(DORV_OLDVERSION, CodeOf([&] { file.VerifyBlobHeader(); }));
}

TEST_F(BlobFileTest, FreeListIsUsedBeforeTheFileGrows) {
  Create(512);
  std::vector<TBlock*> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(file.NewBlock(&cursor));
  EXPECT_EQ(1, blocks[0]->Number());
  EXPECT_EQ(3, blocks[2]->Number());
  EXPECT_EQ(3, file.BlocksInUse());
  // The free list is last in, first out: a freed block links to the old head and becomes the new
  // one. Freeing 1 and then 3 gives 3, 1, 0, where 0 ends the list.
  file.FreeBlock(blocks[0]);
  file.FreeBlock(blocks[2]);
  EXPECT_EQ(3, file.FreeHead());
  EXPECT_EQ(1, blocks[2]->NextBlock());
  EXPECT_EQ(0, blocks[0]->NextBlock());
  for (TBlock* b : blocks) file.UnpinBlock(b);

  Reopen();  // the free list comes back from the bytes
  EXPECT_EQ(3, file.FreeHead());
  // Blocks 3 and 1 come off the list, and only then does the file grow to 4. A reused block must
  // return with an empty header, or 3 would still link to 1.
  const int32_t expected[] = {3, 1, 4};
  for (int32_t want : expected) {
    TBlock* b = file.NewBlock(&cursor);
    EXPECT_EQ(want, b->Number());
    EXPECT_EQ(TBlockHeader{}, b->Header());
    EXPECT_TRUE(b->Dirty());
    file.UnpinBlock(b);
  }
  EXPECT_EQ(0, file.FreeHead());
  EXPECT_EQ(4, file.BlocksInUse());
}

TEST_F(BlobFileTest, BlockNumberErrors) {
  Create(512);
  file.UnpinBlock(file.NewBlock(&cursor));
  EXPECT_EQ(DORV_MEMOCORRUPT, CodeOf([&] { file.GetBlock(&cursor, 0, 1, false); }));
  // With one block in use the next number is 2, which GetBlock accepts as an append, so 3 is the
  // first number refused at the upper end.
  EXPECT_EQ(DORV_MEMOCORRUPT, CodeOf([&] { file.GetBlock(&cursor, 3, 1, false); }));
  EXPECT_EQ(DORV_MEMOCORRUPT, CodeOf([&] { file.GetBlock(&cursor, -2, 1, false); }));

  // A free-list head that names no block in use.
  Reopen();
  // The next block number is still 2, so this head points just past the last block in use.
  Patch(file, 9, I32Bytes(2));
  file.RereadHeader();
  EXPECT_EQ(DORV_MEMOCORRUPT, CodeOf([&] { file.NewBlock(&cursor); }));
}

TEST_F(BlobFileTest, TableFullAtTheBlockAndByteLimits) {
  // With 512-byte blocks, block 7,812,499 ends at exactly 4,000,000,000.
  Create(512);
  file.WriteHeader(true);
  Patch(file, 13, I32Bytes(7'812'499));
  file.RereadHeader();
  // The number equals the next block number, so GetBlock appends the block and moves the next
  // number on by one.
  TBlock* last = file.GetBlock(&cursor, 7'812'499, 1, false);
  EXPECT_EQ(7'812'500, file.NextBlockNumber());
  file.UnpinBlock(last);
  EXPECT_EQ(DORV_TABLEFULL, CodeOf([&] { file.NewBlock(&cursor); }));
  file.DropCache();  // never write these

  // With 65,535-byte blocks, block 61,036 ends at 3,999,994,772 and 61,037 would pass 4e9.
  TBlobFile big(owner);
  big.SetBlockSize(65535);
  big.SetInMemory(true);
  big.SetFileName(fileName + "2");
  big.CreateFile();
  big.WriteHeader(true);
  Patch(big, 13, I32Bytes(61036));
  big.RereadHeader();
  big.UnpinBlock(big.NewBlock(&cursor));
  EXPECT_EQ(DORV_TABLEFULL, CodeOf([&] { big.NewBlock(&cursor); }));
  big.DropCache();
  big.Close();
  // TearDown deletes only the file called fileName, so the second shared file has to be removed
  // here.
  TFileList::Global().DeleteSharedFile(fileName + "2", true);
}

TEST_F(BlobFileTest, DirtyBlocksAreWrittenInRunsOfConsecutiveNumbers) {
  Create(512);
  std::vector<TBlock*> blocks;
  for (int i = 0; i < 7; ++i) blocks.push_back(file.NewBlock(&cursor));
  for (TBlock* b : blocks) file.UnpinBlock(b);
  Flush(file);
  // The block pointers are used after their unpin. That works because seven blocks fit in the
  // 64-block cache and nothing evicts them.
  const TBlobFileStats before = file.Stats();

  // Blocks 1-3 and 5-6 changed, block 7 changed but held: two writes, five blocks.
  for (int b : {1, 2, 3, 5, 6, 7}) {
    blocks[size_t(b - 1)]->WriteData(0, 1, reinterpret_cast<const uint8_t*>("x"));
  }
  blocks[6]->Pin();
  // The result is true because something was written, even though held block 7 stays dirty. Once
  // it is unpinned the next call writes it, and the one after finds nothing and returns false.
  EXPECT_TRUE(file.WriteDirtyBlocks());
  EXPECT_EQ(before.diskWrites + 2, file.Stats().diskWrites);
  EXPECT_EQ(before.blocksWritten + 5, file.Stats().blocksWritten);
  EXPECT_TRUE(blocks[6]->Dirty());
  EXPECT_FALSE(blocks[4]->Dirty());
  file.UnpinBlock(blocks[6]);
  EXPECT_TRUE(file.WriteDirtyBlocks());
  EXPECT_FALSE(file.WriteDirtyBlocks());

  const std::vector<uint8_t> bytes = ReadAll(file);
  ASSERT_EQ(512u + 7 * 512, bytes.size());
  for (int b : {1, 2, 3, 5, 6, 7}) {
    // Block b starts after the 512-byte file header, at 512 + (b - 1) * 512. Its used bytes are at
    // +8 and its data begins at +18.
    const size_t at = 512 + size_t(b - 1) * 512;
    EXPECT_EQ(1, U16At(bytes, at + 8)) << b;
    EXPECT_EQ('x', bytes[at + 18]) << b;
  }
  EXPECT_EQ(0, U16At(bytes, 512 + 3 * 512 + 8));
}

TEST_F(BlobFileTest, ReadAheadFillsTheCacheWithOneRead) {
  Create(512);
  for (int i = 0; i < 40; ++i) file.UnpinBlock(file.NewBlock(&cursor));
  Reopen();
  const TBlobFileStats before = file.Stats();
  // The read covers the smallest of three counts: the 100 asked for, the limit of 32, and the 36
  // blocks from 5 to the last one, 40. That gives blocks 5 to 36.
  TBlock* b = file.GetBlock(&cursor, 5, 100, true);
  EXPECT_EQ(5, b->Number());
  EXPECT_EQ(1, cursor.checks);
  EXPECT_EQ(before.diskReads + 1, file.Stats().diskReads);
  EXPECT_EQ(32u, file.CachedBlocks());  // 16 KiB of 512-byte blocks
  EXPECT_NE(nullptr, file.FindCached(36));
  EXPECT_EQ(nullptr, file.FindCached(37));
  file.UnpinBlock(b);

  // Hits need neither the cursor nor the disk; the count bounds the read-ahead.
  file.UnpinBlock(file.GetBlock(&cursor, 20, 1, true));
  EXPECT_EQ(1, cursor.checks);
  EXPECT_EQ(before.diskReads + 1, file.Stats().diskReads);
  file.UnpinBlock(file.GetBlock(&cursor, 37, 2, true));
  EXPECT_NE(nullptr, file.FindCached(38));
  EXPECT_EQ(nullptr, file.FindCached(39));
  // Read-ahead stops at the last block in use.
  file.UnpinBlock(file.GetBlock(&cursor, 39, 10, true));
  // 32 + 2 + 2 blocks: the last request asked for ten but got only 39 and 40. Blocks 1 to 4 were
  // never read.
  EXPECT_EQ(36u, file.CachedBlocks());
  EXPECT_EQ(before.blocksRead + 36, file.Stats().blocksRead);
}

TEST_F(BlobFileTest, ChangeDetectionOnCacheMisses) {
  Create(512);
  for (int i = 0; i < 3; ++i) file.UnpinBlock(file.NewBlock(&cursor));
  Reopen();
  cursor.changesToReport = 1;
  // A reported change makes GetBlock return null instead of a block. The retrying form asks again,
  // hears of no change and succeeds, which brings the checks to two.
  EXPECT_EQ(nullptr, file.GetBlock(&cursor, 2, 1, false));
  TBlock* b = file.GetBlockRetrying(&cursor, 2, 1, false);
  EXPECT_EQ(2, b->Number());
  file.UnpinBlock(b);
  EXPECT_EQ(2, cursor.checks);

  cursor.strict = true;  // then the cursor's brackets do the checking
  cursor.changesToReport = 1;
  // Block 3 is a miss with a change waiting, yet a strict cursor is not asked, so the block comes
  // back at once and the count stays at two.
  file.UnpinBlock(file.GetBlock(&cursor, 3, 1, false));
  EXPECT_EQ(2, cursor.checks);
}

TEST_F(BlobFileTest, CacheEvictsCleanBlocksWritesDirtyOnesAndGrowsInTransactions) {
  owner.blobBufferBytes = 4 * 512;  // four blocks
  Create(512);
  ASSERT_EQ(4u, file.CacheCapacity());
  for (int i = 0; i < 6; ++i) file.UnpinBlock(file.NewBlock(&cursor));
  // Six new (dirty) blocks in a cache of four: the fifth made room by writing.
  EXPECT_LE(file.CachedBlocks(), 4u);
  EXPECT_GE(file.Stats().diskWrites, 1u);
  Reopen();

  for (int32_t b = 1; b <= 6; ++b) file.UnpinBlock(file.GetBlock(&cursor, b, 1, false));
  EXPECT_EQ(4u, file.CachedBlocks());
  EXPECT_EQ(nullptr, file.FindCached(1));  // least recently used went first
  EXPECT_NE(nullptr, file.FindCached(6));

  // Pinned blocks stay; in a transaction dirty blocks are not written but the cache grows.
  owner.transactionLocked = true;
  std::vector<TBlock*> held;
  for (int32_t b = 3; b <= 6; ++b) {
    TBlock* blk = file.GetBlock(&cursor, b, 1, false);
    blk->WriteData(0, 2, reinterpret_cast<const uint8_t*>("ab"));
    held.push_back(blk);
  }
  const uint64_t writes = file.Stats().diskWrites;
  // The four cached blocks are pinned and dirty, so nothing can make room for block 1. The
  // capacity grows by 64 instead of writing.
  TBlock* extra = file.GetBlock(&cursor, 1, 1, false);
  EXPECT_EQ(5u, file.CachedBlocks());
  EXPECT_EQ(4u + 64u, file.CacheCapacity());
  EXPECT_EQ(writes, file.Stats().diskWrites);
  file.UnpinBlock(extra);
  for (TBlock* blk : held) file.UnpinBlock(blk);

  // Trimming back to the limit lets clean blocks go; the dirty ones stay for the flush.
  owner.transactionLocked = false;
  // Only block 1 is clean and unpinned, so it goes, and dirty blocks 3 to 6 fill the limit
  // exactly. Reading them after Reopen proves that none was lost.
  file.TrimCache();
  EXPECT_EQ(4u, file.CachedBlocks());
  EXPECT_EQ(4u, file.CacheCapacity());
  Reopen();
  for (int32_t b = 3; b <= 6; ++b) {
    TBlock* blk = file.GetBlock(&cursor, b, 1, false);
    EXPECT_EQ(2, blk->UsedBytes()) << b;
    file.UnpinBlock(blk);
  }
}

TEST_F(BlobFileTest, ShortReadsOnlyForOwnUnwrittenAppends) {
  file.SetExclusive(true);
  Create(512);
  for (int i = 0; i < 4; ++i) file.UnpinBlock(file.NewBlock(&cursor));
  Flush(file);
  file.DropCache();
  // Blocks 5 and 6 are appended in the cache only; a read-ahead from block 3 runs past the end
  // of the file.
  file.UnpinBlock(file.NewBlock(&cursor));
  file.UnpinBlock(file.NewBlock(&cursor));
  // The header counts six blocks, so the read is cut to 3 to 6, but the file ends after 4. The
  // missing part is accepted because the file is exclusive and this table has written to it.
  TBlock* three = file.GetBlock(&cursor, 3, 10, true);
  EXPECT_EQ(3, three->Number());
  EXPECT_NE(nullptr, file.FindCached(4));
  file.UnpinBlock(three);

  // The same short read is an error before this table wrote anything, or on a shared file.
  file.DropCache();
  owner.writtenSinceOpen = false;
  // Dropping the cache discarded blocks 5 and 6 but not the header's count of six, so the read
  // still runs past the end. Block 3 must be a miss each time, since a hit would not touch the
  // file.
  EXPECT_EQ(DORV_READERR, CodeOf([&] { file.GetBlock(&cursor, 3, 10, true); }));
  owner.writtenSinceOpen = true;
  file.SetExclusive(false);
  EXPECT_EQ(DORV_READERR, CodeOf([&] { file.GetBlock(&cursor, 3, 10, true); }));
  // A transaction lock is enough to allow the short read even on a shared file.
  owner.transactionLocked = true;
  file.UnpinBlock(file.GetBlock(&cursor, 3, 10, true));
}

TEST_F(BlobFileTest, HeaderChangedTakesOverAnotherWritersHeader) {
  Create(512);
  Reopen();
  TTestOwner otherOwner;
  TBlobFile other(otherOwner);
  other.SetInMemory(true);
  other.SetFileName(fileName);
  other.Open();

  EXPECT_FALSE(other.HeaderChanged());
  file.UnpinBlock(file.NewBlock(&cursor));
  Flush(file);
  // HeaderChanged also takes over the header it finds, so the next block number and change count
  // match at once and a second call reports nothing.
  EXPECT_TRUE(other.HeaderChanged());
  EXPECT_EQ(2, other.NextBlockNumber());
  EXPECT_EQ(file.ChangeCount(), other.ChangeCount());
  EXPECT_FALSE(other.HeaderChanged());
  other.Close();
}

TEST_F(BlobFileTest, TruncateToHeader) {
  Create(512);
  for (int i = 0; i < 3; ++i) file.UnpinBlock(file.NewBlock(&cursor));
  TBlock* b = file.GetBlock(&cursor, 2, 1, false);
  file.FreeBlock(b);
  file.UnpinBlock(b);
  Flush(file);
  ASSERT_EQ(512 + 3 * 512, file.GetFileSize());

  file.TruncateToHeader();
  // Numbering restarts at 1, so blocks still cached from before would answer to the numbers of new
  // ones.
  file.DropCache();
  EXPECT_EQ(512, file.GetFileSize());
  EXPECT_EQ(0, file.FreeHead());
  EXPECT_EQ(0, file.BlocksInUse());
  // Reopen writes the header only if it is marked. Without the mark the old next block 4 and free
  // head 2 would come back from the file.
  EXPECT_TRUE(file.HeaderDirty());
  Reopen();
  EXPECT_EQ(1, file.NextBlockNumber());
  TBlock* first = file.NewBlock(&cursor);
  EXPECT_EQ(1, first->Number());
  file.UnpinBlock(first);
}

TEST_F(BlobFileTest, BlockDataTransfers) {
  Create(512);
  TBlock* b = file.NewBlock(&cursor);
  std::vector<uint8_t> src = Pattern(494);
  EXPECT_EQ(DORV_INVALIDBLOBLEN, CodeOf([&] { b->WriteData(0, 495, src.data()); }));
  // The limit applies to where the write ends: 10 + 485 = 495, one more than the 494 data bytes.
  EXPECT_EQ(DORV_INVALIDBLOBLEN, CodeOf([&] { b->WriteData(10, 485, src.data()); }));
  b->WriteData(0, 494, src.data());
  EXPECT_EQ(494, b->UsedBytes());
  b->WriteData(0, 12, src.data());
  // The used length follows the latest write and can shrink. Reads are then cut to it: from offset
  // 8 only 12 - 8 = 4 bytes remain, and from 12 none.
  EXPECT_EQ(12, b->UsedBytes());

  std::vector<uint8_t> dest(494, 0xEE);
  EXPECT_EQ(DORV_INVALIDBLOBLEN, CodeOf([&] { b->ReadData(0, 495, dest.data()); }));
  EXPECT_EQ(12u, b->ReadData(0, 494, dest.data()));  // never more than the used bytes
  EXPECT_EQ(0, std::memcmp(dest.data(), src.data(), 12));
  EXPECT_EQ(0xEE, dest[12]);
  EXPECT_EQ(4u, b->ReadData(8, 100, dest.data()));
  EXPECT_EQ(0u, b->ReadData(12, 100, dest.data()));

  // Setters mark the block dirty only when the value changes.
  file.UnpinBlock(b);
  // A flush skips pinned blocks, so the block has to be released first to become clean.
  Flush(file);
  EXPECT_FALSE(b->Dirty());
  b->SetNextBlock(0);
  b->SetValueNumber(0);
  EXPECT_FALSE(b->Dirty());
  b->SetValueNumber(9);
  EXPECT_TRUE(b->Dirty());

  try {
    b->WriteData(0, 495, src.data());
  } catch (const EDorvEngineError& e) {
    EXPECT_STREQ("Dorv Engine Error # 10029 Invalid blob length in the table 'Books'", e.what());
  }
}

TEST_F(BlobFileTest, EncryptedBlocksPassThroughTheCipher) {
  owner.encrypted = true;
  Create(64);
  TBlock* b = file.NewBlock(&cursor);
  const std::vector<uint8_t> text = Pattern(46, 3);
  b->WriteData(0, 46, text.data());
  b->SetValueNumber(77);
  file.UnpinBlock(b);
  Flush(file);

  // Header, block header and block data are each enciphered at their own file offset.
  const std::vector<uint8_t> bytes = ReadAll(file);
  ASSERT_EQ(512u + 64u, bytes.size());
  // The cipher depends on the file offset, so the copy is deciphered in the same three pieces,
  // while the untouched bytes show that the stored form differs from the plain one.
  std::vector<uint8_t> plain(bytes);
  owner.Decipher(TCipherArea::kBlobBlockData, plain.data(), 512, 0);
  owner.Decipher(TCipherArea::kBlobBlockData, plain.data() + 512, 18, 512);
  owner.Decipher(TCipherArea::kBlobBlockData, plain.data() + 530, 46, 530);
  EXPECT_NE(0, std::memcmp(plain.data() + 530, bytes.data() + 530, 46));
  EXPECT_NE(0, std::memcmp(plain.data(), bytes.data(), 18));
  EXPECT_EQ(1, I32At(plain, 0));
  EXPECT_EQ(5, plain[8]);
  EXPECT_EQ(2, I32At(plain, 13));
  // Block 1 holds 46 used bytes, all that a 64-byte block has room for after its 18-byte header.
  EXPECT_EQ((TBlockHeader{0, 0, 46, 77, 0}), DecodeBlockHeader(plain.data() + 512));
  EXPECT_EQ(0, std::memcmp(plain.data() + 530, text.data(), 46));

  Reopen();
  EXPECT_EQ(2, file.NextBlockNumber());
  b = file.GetBlock(&cursor, 1, 1, false);
  EXPECT_EQ(77, b->ValueNumber());
  EXPECT_EQ(0, std::memcmp(b->DataBytes(), text.data(), 46));
  file.UnpinBlock(b);
}

}  // namespace
}  // namespace dorv::blobtest
