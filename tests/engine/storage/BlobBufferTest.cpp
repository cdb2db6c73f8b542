#include "engine/storage/BlobBuffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/storage/BlobFile.h"
#include "tests/engine/storage/BlobTestFixture.h"

namespace dorv::blobtest {
namespace {

class BlobBufferTest : public BlobFixture {
 protected:
  // Stores `bytes` as a new value with number `value`: its first block.
  int32_t StoreNew(const std::vector<uint8_t>& bytes, int32_t value) {
    TBlobBuffer buffer(file, &cursor);
    buffer.SetReference(0, 0);
    buffer.SetValueNumber(value);
    buffer.SetSize(uint32_t(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buffer.Data());
    buffer.Store();
    EXPECT_FALSE(buffer.Modified());
    return buffer.FirstBlock();
  }

  void Rewrite(int32_t first, int32_t oldValue, const std::vector<uint8_t>& bytes,
               int32_t newValue) {
    TBlobBuffer buffer(file, &cursor);
    buffer.SetReference(first, oldValue);
    buffer.SetValueNumber(newValue);
    buffer.SetSize(uint32_t(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buffer.Data());
    buffer.Store();
    EXPECT_EQ(first, buffer.FirstBlock());
  }

  std::vector<uint8_t> LoadValue(int32_t first, int32_t value) {
    TBlobBuffer buffer(file, &cursor);
    buffer.SetReference(first, value);
    buffer.Load();
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
  }

  // The block header of block b as it is on disk.
  TBlockHeader DiskBlock(int32_t b) {
    const std::vector<uint8_t> bytes = ReadAll(file);
    const size_t at = 512 + size_t(b - 1) * file.BlockSize();
    return TBlockHeader{I32At(bytes, at), I32At(bytes, at + 4), U16At(bytes, at + 8),
                        I32At(bytes, at + 10), I32At(bytes, at + 14)};
  }
};

// The file image expected after storing one value of `size` bytes as value number `value` in
// a new file with S-byte blocks, built from the layout alone.
std::vector<uint8_t> ExpectedImage(const std::vector<uint8_t>& data, int32_t value, uint32_t s) {
  const uint32_t per = s - 18;
  const int32_t blocks = data.empty() ? 0 : int32_t((data.size() + per - 1) / per);
  std::vector<uint8_t> image(512 + size_t(blocks) * s, 0);
  auto put32 = [&](size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) image[at + size_t(i)] = uint8_t(uint32_t(v) >> (8 * i));
  };
  put32(0, 1);           // change count after one header write
  image[8] = 5;          // version
  put32(13, blocks + 1);  // next block
  image[17] = 1;         // written because it was marked changed
  for (int32_t b = 1; b <= blocks; ++b) {
    const size_t at = 512 + size_t(b - 1) * s;
    const size_t from = size_t(b - 1) * per;
    const size_t used = std::min<size_t>(per, data.size() - from);
    put32(at + 0, b - 1);
    put32(at + 4, b < blocks ? b + 1 : 0);
    image[at + 8] = uint8_t(used);
    image[at + 9] = uint8_t(used >> 8);
    put32(at + 10, value);
    put32(at + 14, b == 1 ? int32_t(data.size()) : 0);
    std::copy(data.begin() + std::ptrdiff_t(from), data.begin() + std::ptrdiff_t(from + used),
              image.begin() + std::ptrdiff_t(at + 18));
  }
  return image;
}

TEST_F(BlobBufferTest, FileImagesAfterStoringValuesOfEachSize) {
  // 64-byte blocks hold 46 data bytes each.
  const size_t sizes[] = {0, 1, 45, 46, 47, 63, 64, 92, 140};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    file.Close();
    Create(64);
    const std::vector<uint8_t> data = Pattern(size, uint8_t(size));
    const int32_t first = StoreNew(data, 0x01020304);
    EXPECT_EQ(size == 0 ? 0 : 1, first);
    Flush(file);
    EXPECT_EQ(ExpectedImage(data, 0x01020304, 64), ReadAll(file));
    if (size > 0) {
      EXPECT_EQ(data, LoadValue(first, 0x01020304));
    }
  }
}

TEST_F(BlobBufferTest, ThousandBytesInThreeBlocksShrinkToOneAndFreeTheRest) {
  Create(512);
  const std::vector<uint8_t> data = Pattern(1000);
  ASSERT_EQ(1, StoreNew(data, 11));
  Flush(file);
  EXPECT_EQ((TBlockHeader{0, 2, 494, 11, 1000}), DiskBlock(1));
  EXPECT_EQ((TBlockHeader{1, 3, 494, 11, 0}), DiskBlock(2));
  EXPECT_EQ((TBlockHeader{2, 0, 12, 11, 0}), DiskBlock(3));
  EXPECT_EQ(data, LoadValue(1, 11));

  const std::vector<uint8_t> shorter = Pattern(300, 9);
  Rewrite(1, 11, shorter, 12);
  Flush(file);
  EXPECT_EQ((TBlockHeader{0, 0, 300, 12, 300}), DiskBlock(1));
  EXPECT_EQ(3, file.FreeHead());  // freed in chain order, so the last is first to go out
  EXPECT_EQ(2, DiskBlock(3).nextBlock);
  EXPECT_EQ(0, DiskBlock(2).nextBlock);
  EXPECT_EQ(3, file.BlocksInUse());
  EXPECT_EQ(shorter, LoadValue(1, 12));

  TBlock* a = file.NewBlock(&cursor);
  TBlock* b = file.NewBlock(&cursor);
  TBlock* c = file.NewBlock(&cursor);
  EXPECT_EQ(3, a->Number());
  EXPECT_EQ(2, b->Number());
  EXPECT_EQ(4, c->Number());
  for (TBlock* x : {a, b, c}) file.UnpinBlock(x);
}

TEST_F(BlobBufferTest, RewritingReusesTheChainInPlace) {
  Create(64);
  const std::vector<uint8_t> first = Pattern(100, 1);  // three blocks
  ASSERT_EQ(1, StoreNew(first, 1));
  ASSERT_EQ(4, StoreNew(Pattern(10, 2), 2));  // a neighbour after the chain
  Flush(file);

  // Same length: nothing allocated, nothing freed.
  Rewrite(1, 1, Pattern(100, 3), 3);
  EXPECT_EQ(4, file.BlocksInUse());
  EXPECT_EQ(0, file.FreeHead());
  EXPECT_EQ(Pattern(100, 3), LoadValue(1, 3));

  // Growing: the three blocks are reused, two more appended and linked behind them.
  const std::vector<uint8_t> longer = Pattern(200, 4);
  Rewrite(1, 3, longer, 4);
  Flush(file);
  EXPECT_EQ(6, file.BlocksInUse());
  EXPECT_EQ((TBlockHeader{0, 2, 46, 4, 200}), DiskBlock(1));
  EXPECT_EQ((TBlockHeader{2, 5, 46, 4, 0}), DiskBlock(3));
  EXPECT_EQ((TBlockHeader{3, 6, 46, 4, 0}), DiskBlock(5));
  EXPECT_EQ((TBlockHeader{5, 0, 16, 4, 0}), DiskBlock(6));
  EXPECT_EQ(longer, LoadValue(1, 4));
  EXPECT_EQ(Pattern(10, 2), LoadValue(4, 2));

  // Shrinking to two blocks frees 5 and 6; growing again takes them back from the free list.
  Rewrite(1, 4, Pattern(60, 5), 5);
  EXPECT_EQ(6, file.FreeHead());
  EXPECT_EQ(0, file.FindCached(2)->NextBlock());
  Rewrite(1, 5, longer, 6);
  EXPECT_EQ(0, file.FreeHead());
  EXPECT_EQ(6, file.BlocksInUse());
  Reopen();
  EXPECT_EQ(longer, LoadValue(1, 6));
  EXPECT_EQ(Pattern(10, 2), LoadValue(4, 2));
}

TEST_F(BlobBufferTest, LoadReadsAheadAlongTheChain) {
  Create(512);
  const std::vector<uint8_t> data = Pattern(20 * 494 - 7);
  ASSERT_EQ(1, StoreNew(data, 5));
  Reopen();
  const uint64_t reads = file.Stats().diskReads;
  EXPECT_EQ(data, LoadValue(1, 5));
  // The first block alone, then the other nineteen in one transfer.
  EXPECT_EQ(reads + 2, file.Stats().diskReads);
}

TEST_F(BlobBufferTest, AChainOfTheLengthOfTheLastOneLoadsInOneTransfer) {
  Create(512);
  // Values of 3, 3, 11, 1 and 3 blocks, each chain in consecutive blocks, the last one first.
  const std::vector<std::pair<uint32_t, int32_t>> values = {{1000, 1}, {1000, 2}, {5000, 3}, {100, 4}, {1200, 5}};
  std::vector<int32_t> firsts(values.size());
  for (size_t i : {4, 0, 1, 2, 3})
    firsts[i] = StoreNew(Pattern(values[i].first, uint8_t(values[i].second)), values[i].second);
  Reopen();
  // Walked out of file order: the first walk knows no length; the long one has the first's
  // length and needs a second transfer; the next one reads the long one's length in one; the
  // one after the short one reads its first block alone again.
  const auto walk = [&](const std::vector<size_t>& order, const std::vector<uint64_t>& transfers) {
    for (size_t k = 0; k < order.size(); ++k) {
      const size_t i = order[k];
      const uint64_t reads = file.Stats().diskReads;
      EXPECT_EQ(Pattern(values[i].first, uint8_t(values[i].second)), LoadValue(firsts[i], values[i].second)) << i;
      EXPECT_EQ(reads + transfers[k], file.Stats().diskReads) << i;
    }
  };
  walk({0, 2, 1, 3, 4}, {2, 2, 1, 1, 2});
  // In file order each chain starts behind the last one: the second walk reads a whole window,
  // which holds the remaining chains.
  Reopen();
  walk({4, 0, 1, 2, 3}, {2, 1, 0, 0, 0});
}

TEST_F(BlobBufferTest, LoadErrorsForReplacedShortAndBrokenChains) {
  Create(512);
  ASSERT_EQ(1, StoreNew(Pattern(1000), 21));
  Reopen();

  // The record names another value number than the chain.
  EXPECT_EQ(DORV_KEYORRECDELETED, CodeOf([&] { LoadValue(1, 22); }));

  // Another writer gave block 2 a new number while the value was being read.
  Patch(file, 512 + 512 + 10, I32Bytes(99));
  file.DropCache();
  EXPECT_EQ(DORV_KEYORRECDELETED, CodeOf([&] { LoadValue(1, 21); }));
  Patch(file, 512 + 512 + 10, I32Bytes(21));

  // A chain that ends after 988 of 1,000 bytes.
  Patch(file, 512 + 512 + 4, I32Bytes(0));
  file.DropCache();
  EXPECT_EQ(DORV_ENDOFBLOB, CodeOf([&] { LoadValue(1, 21); }));
  Patch(file, 512 + 512 + 4, I32Bytes(3));

  // A link beyond the blocks in use, and a block claiming more than it can hold.
  Patch(file, 512 + 512 + 4, I32Bytes(4));
  file.DropCache();
  EXPECT_EQ(DORV_MEMOCORRUPT, CodeOf([&] { LoadValue(1, 21); }));
  Patch(file, 512 + 512 + 4, I32Bytes(3));
  Patch(file, 512 + 8, {0xFF, 0x01});
  file.DropCache();
  EXPECT_EQ(DORV_MEMOCORRUPT, CodeOf([&] { LoadValue(1, 21); }));
  Patch(file, 512 + 8, {0xEE, 0x01});

  // A total length no chain of this file can have.
  Patch(file, 512 + 14, I32Bytes(2000));
  file.DropCache();
  EXPECT_EQ(DORV_ENDOFBLOB, CodeOf([&] { LoadValue(1, 21); }));
  Patch(file, 512 + 14, I32Bytes(1000));

  file.DropCache();
  EXPECT_EQ(Pattern(1000), LoadValue(1, 21));

  // A record naming the next block number or beyond: no block in use, and nothing appended.
  for (int32_t first : {4, 5, -1}) {
    EXPECT_EQ(DORV_MEMOCORRUPT, CodeOf([&] { LoadValue(first, 21); })) << first;
    EXPECT_EQ(DORV_MEMOCORRUPT, CodeOf([&] { Rewrite(first, 21, Pattern(10), 22); })) << first;
    int32_t chain = first;
    EXPECT_EQ(DORV_MEMOCORRUPT, CodeOf([&] { file.FreeChain(&cursor, chain, true, 21); }));
  }
  EXPECT_EQ(3, file.BlocksInUse());
  EXPECT_FALSE(file.HeaderDirty());

  // A block of the chain held by someone else.
  TBlock* held = file.GetBlock(&cursor, 2, 1, false);
  EXPECT_EQ(DORV_MEMOCORRUPT, CodeOf([&] { LoadValue(1, 21); }));
  file.UnpinBlock(held);
  EXPECT_EQ(0, file.FindCached(1)->PinCount());  // errors leave nothing pinned
}

TEST_F(BlobBufferTest, ChainsThatLinkBackIntoThemselves) {
  Create(512);
  ASSERT_EQ(1, StoreNew(Pattern(1000), 21));  // 1 -> 2 -> 3
  Reopen();
  Patch(file, 512 + 512 + 4, I32Bytes(1));  // block 2 links back to block 1

  // Reading would repeat block 1 as the value's tail; writing would overwrite its start.
  EXPECT_EQ(DORV_MEMOCORRUPT, CodeOf([&] { LoadValue(1, 21); }));
  EXPECT_EQ(DORV_MEMOCORRUPT, CodeOf([&] { Rewrite(1, 21, Pattern(1400, 2), 22); }));
}

TEST_F(BlobBufferTest, ShrinkingKeepsADamagedRestAllocated) {
  Create(512);
  ASSERT_EQ(1, StoreNew(Pattern(1000), 21));  // 1 -> 2 -> 3
  Reopen();
  Patch(file, 512 + 2 * 512 + 10, I32Bytes(99));  // block 3 belongs to another value

  // The new value is stored; blocks 2 and 3 are not freed on a guess.
  Rewrite(1, 21, Pattern(300, 4), 22);
  EXPECT_EQ(0, file.FreeHead());
  EXPECT_EQ(Pattern(300, 4), LoadValue(1, 22));
  Flush(file);
  EXPECT_EQ((TBlockHeader{0, 0, 300, 22, 300}), DiskBlock(1));
}

TEST_F(BlobBufferTest, AFullFileRefusesValuesBeforeWritingThem) {
  // With 512-byte blocks the file holds 7,812,499 blocks; let it claim all but one.
  Create(512);
  file.WriteHeader(true);
  Patch(file, 13, I32Bytes(7'812'499));
  file.RereadHeader();
  const int32_t a = StoreNew(Pattern(100), 1);
  EXPECT_EQ(7'812'499, a);

  // Growing it would need a block the file cannot have: refused, the old value untouched.
  EXPECT_EQ(DORV_TABLEFULL, CodeOf([&] { Rewrite(a, 1, Pattern(600), 2); }));
  EXPECT_EQ(Pattern(100), LoadValue(a, 1));
  EXPECT_EQ(DORV_TABLEFULL, CodeOf([&] { StoreNew(Pattern(10), 3); }));
  EXPECT_EQ(7'812'500, file.NextBlockNumber());

  // Freed blocks count: one is there, so a one-block value fits and a two-block one does not.
  TBlobBuffer old(file, &cursor);
  old.SetReference(a, 1);
  old.Free();
  EXPECT_EQ(DORV_TABLEFULL, CodeOf([&] { StoreNew(Pattern(600), 4); }));
  EXPECT_EQ(a, file.FreeHead());
  EXPECT_EQ(a, StoreNew(Pattern(10), 5));
  file.DropCache();  // never write these
}

TEST_F(BlobBufferTest, LoadStartsAgainWhenTheTableChanged) {
  Create(512);
  ASSERT_EQ(1, StoreNew(Pattern(1200), 8));
  Reopen();
  // The miss on block 2 finds a change: the load starts again from block 1 (now cached).
  cursor.changeOnCheck = {2};
  EXPECT_EQ(Pattern(1200), LoadValue(1, 8));
  EXPECT_EQ(3, cursor.checks);
}

TEST_F(BlobBufferTest, LoadSurvivesTheTableDroppingTheCacheUnderIt) {
  Create(512);
  ASSERT_EQ(1, StoreNew(Pattern(33 * 494), 7));  // blocks 1-33
  const std::vector<uint8_t> data = Pattern(600, 5);
  ASSERT_EQ(34, StoreNew(data, 8));  // blocks 34-35
  Reopen();
  // Blocks 1-33 in the cache: dropping them fills the block pool, so the blocks dropped after
  // them are freed rather than pooled.
  file.UnpinBlock(file.GetBlock(&cursor, 1, 32, true));
  file.UnpinBlock(file.GetBlock(&cursor, 33, 1, true));
  cursor.checks = 0;
  // The miss on block 35 makes the table see another writer's change and drop its blocks while
  // the load still holds block 34.
  cursor.onCheck = [&](int check) {
    if (check == 2) file.DropCache();
  };
  cursor.changeOnCheck = {2};
  EXPECT_EQ(data, LoadValue(34, 8));
  // The restart reads both blocks at once, as long as the first attempt found the chain.
  EXPECT_EQ(3, cursor.checks);
  cursor.onCheck = nullptr;
  EXPECT_EQ(0, file.FindCached(34)->PinCount());
  EXPECT_EQ(0, file.FindCached(35)->PinCount());
}

TEST_F(BlobBufferTest, LoadWithoutBlocksKeepsTheBuffer) {
  Create(512);
  TBlobBuffer buffer(file, &cursor);
  buffer.SetSize(5);
  EXPECT_TRUE(buffer.Modified());
  buffer.Load();
  EXPECT_EQ(5u, buffer.Size());
  EXPECT_EQ(0u, file.CachedBlocks());

  buffer.SetSize(5);
  buffer.SetModified(false);
  buffer.SetSize(5);
  EXPECT_FALSE(buffer.Modified());
  buffer.Data()[0] = 'a';
  buffer.KeepOriginal();
  buffer.SetSize(2);
  buffer.Data()[0] = 'b';
  EXPECT_EQ(5u, buffer.OriginalSize());
  EXPECT_EQ('a', buffer.OriginalData()[0]);
  EXPECT_EQ(0, buffer.OriginalData()[4]);
}

TEST_F(BlobBufferTest, FreeReturnsTheChainAndStoringEmptyFreesIt) {
  Create(64);
  ASSERT_EQ(1, StoreNew(Pattern(100), 3));  // blocks 1-3
  TBlobBuffer buffer(file, &cursor);
  buffer.SetReference(1, 3);
  buffer.Load();
  // The delete path gives the buffer its next number before freeing the stored chain.
  buffer.SetValueNumber(4);
  buffer.SetSize(0);
  buffer.Store();
  EXPECT_EQ(0, buffer.FirstBlock());
  EXPECT_EQ(3, file.FreeHead());
  buffer.Free();  // nothing left to free

  ASSERT_EQ(3, StoreNew(Pattern(140), 5));  // 3, 2, 1 from the free list, then 4
  Reopen();
  EXPECT_EQ(Pattern(140), LoadValue(3, 5));
  TBlobBuffer again(file, &cursor);
  again.SetReference(3, 5);
  again.Free();
  EXPECT_EQ(0, again.FirstBlock());
  EXPECT_EQ(4, file.FreeHead());
}

TEST_F(BlobBufferTest, FreeChainChecksAndRepairsValueNumbers) {
  Create(64);
  ASSERT_EQ(1, StoreNew(Pattern(100), 7));   // 1 -> 2 -> 3
  ASSERT_EQ(4, StoreNew(Pattern(10), 8));    // 4
  Reopen();

  // Block 3 carries another value's number: refused, and with repair freed all the same (freed
  // blocks then carry the free mark, value number 0).
  Patch(file, 512 + 2 * 64 + 10, I32Bytes(8));
  int32_t first = 1;
  EXPECT_EQ(DORV_MEMOCORRUPT, CodeOf([&] { file.FreeChain(&cursor, first, false, 7); }));
  EXPECT_EQ(1, first);
  Reopen();
  file.FreeChain(&cursor, first, true, 7);
  EXPECT_EQ(0, first);
  EXPECT_EQ(3, file.FreeHead());
  Flush(file);
  EXPECT_EQ(0, DiskBlock(3).valueNumber);
  EXPECT_EQ(Pattern(10), LoadValue(4, 8));
  first = 0;
  file.FreeChain(&cursor, first, false, 0);  // nothing to do
}

TEST_F(BlobBufferTest, FreeChainRefusesBrokenHeldAndLoopingChains) {
  Create(64);
  ASSERT_EQ(1, StoreNew(Pattern(100), 7));  // 1 -> 2 -> 3
  Reopen();
  struct Case {
    const char* what;
    int64_t offset;
    int32_t value;
  };
  const Case cases[] = {
      {"link beyond the blocks in use", 512 + 64 + 4, 9},
      {"negative link", 512 + 64 + 4, -1},
      {"link back to the first block", 512 + 2 * 64 + 4, 1},
      {"link to itself", 512 + 2 * 64 + 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> saved = ReadAll(file);
    Patch(file, c.offset, I32Bytes(c.value));
    file.DropCache();
    file.RereadHeader();
    int32_t first = 1;
    EXPECT_EQ(DORV_MEMOCORRUPT, CodeOf([&] { file.FreeChain(&cursor, first, true, 7); }));
    file.DropCache();
    Patch(file, 0, saved);
    file.RereadHeader();
  }

  TBlock* held = file.GetBlock(&cursor, 2, 1, false);
  int32_t first = 1;
  EXPECT_EQ(DORV_MEMOCORRUPT, CodeOf([&] { file.FreeChain(&cursor, first, false, 7); }));
  file.UnpinBlock(held);
  file.DropCache();
  file.RereadHeader();
  file.FreeChain(&cursor, first, false, 7);
  EXPECT_EQ(0, first);
}

TEST_F(BlobBufferTest, ValuesOfDifferentFieldsShareOneBlockSequence) {
  Create(64);
  // Interleaved growth leaves chains that jump around; each still reads back whole.
  int32_t a = StoreNew(Pattern(50, 1), 1);
  int32_t b = StoreNew(Pattern(50, 2), 2);
  Rewrite(a, 1, Pattern(150, 3), 3);
  Rewrite(b, 2, Pattern(120, 4), 4);
  Rewrite(a, 3, Pattern(20, 5), 5);
  int32_t c = StoreNew(Pattern(200, 6), 6);
  Reopen();
  EXPECT_EQ(Pattern(20, 5), LoadValue(a, 5));
  EXPECT_EQ(Pattern(120, 4), LoadValue(b, 4));
  EXPECT_EQ(Pattern(200, 6), LoadValue(c, 6));
  EXPECT_EQ(0, file.FreeHead());
}

}  // namespace
}  // namespace dorv::blobtest
