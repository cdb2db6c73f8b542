// Chain walks of in-memory BLOB files that read block images in place, each case against the
// walk through the block cache: the same bytes, the same errors, the same change checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/storage/BlobBuffer.h"
#include "engine/storage/BlobFile.h"
#include "tests/engine/storage/BlobTestFixture.h"

namespace dorv::blobtest {
namespace {

class BlobInPlaceTest : public BlobFixture {
 protected:
  struct TWalk {
    uint16_t code = 0;
    std::vector<uint8_t> bytes;
    int starts = 0;
    bool operator==(const TWalk&) const = default;
  };

  int32_t StoreNew(const std::vector<uint8_t>& bytes, int32_t value, int32_t first = 0) {
    TBlobBuffer buffer(file, &cursor);
    buffer.SetReference(first, value);
    buffer.SetValueNumber(value);
    buffer.SetSize(uint32_t(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buffer.Data());
    buffer.Store();
    return buffer.FirstBlock();
  }

  // Walks the chain with the cache emptied first, in place or through the cache.
  TWalk Walk(int32_t first, int32_t value, bool inPlace, TBlobCursorLink* link) {
    file.DropCache();
    file.SetReadInPlace(inPlace);
    TWalk walk;
    TBlobBuffer buffer(file, link);
    buffer.SetReference(first, value);
    walk.code = CodeOf([&] {
      buffer.VisitStored(
          [&](uint32_t) {
            ++walk.starts;
            walk.bytes.clear();
          },
          [&](const uint8_t* bytes, uint32_t n) { walk.bytes.insert(walk.bytes.end(), bytes, bytes + n); });
    });
    return walk;
  }

  void ExpectSameWalks(int32_t first, int32_t value, const char* what) {
    SCOPED_TRACE(what);
    const TWalk plain = Walk(first, value, false, &cursor);
    const uint64_t before = file.Stats().blocksReadInPlace;
    const TWalk inPlace = Walk(first, value, true, &cursor);
    EXPECT_EQ(plain, inPlace);
    EXPECT_EQ(0u, file.CachedBlocks());  // clean blocks read in place take no cache entry
    if (plain.code == 0 && !plain.bytes.empty()) {
      EXPECT_LT(before, file.Stats().blocksReadInPlace);
    }
    EXPECT_EQ(plain, Walk(first, value, true, nullptr));
  }
};

TEST_F(BlobInPlaceTest, WalksMatchTheCachedWalkOnGoodAndDamagedChains) {
  Create(64);  // 46 data bytes a block
  const int32_t a = StoreNew(Pattern(1000), 7);      // blocks 1-22
  const int32_t b = StoreNew(Pattern(100, 3), 8);    // blocks 23-25
  ASSERT_EQ(a, StoreNew(Pattern(1100, 9), 9, a));    // grows past b: 1-22, 26-29
  const int32_t c = StoreNew(Pattern(46, 5), 10);    // exactly one block
  Reopen();
  ExpectSameWalks(a, 9, "chain with a jump");
  ExpectSameWalks(b, 8, "short chain");
  ExpectSameWalks(c, 10, "one full block");
  ExpectSameWalks(a, 7, "replaced value number");
  ExpectSameWalks(31, 9, "first block past the end");

  struct TCase {
    const char* what;
    int64_t offset;  // of the patched bytes in the file
    std::vector<uint8_t> bytes;
  };
  const auto at = [](int32_t block, size_t field) { return blobfmt::BlockOffset(block, 64) + int64_t(field); };
  const TCase cases[] = {
      {"another value number in block 2", at(2, blockfmt::kValueNumber), I32Bytes(99)},
      {"chain ends early", at(5, blockfmt::kNextBlock), I32Bytes(0)},
      {"link past the blocks in use", at(5, blockfmt::kNextBlock), I32Bytes(31)},
      {"link back into the chain", at(22, blockfmt::kNextBlock), I32Bytes(3)},
      {"negative link", at(22, blockfmt::kNextBlock), I32Bytes(-4)},
      {"used bytes beyond the block", at(3, blockfmt::kUsedBytes), {47, 0}},
      {"fewer used bytes", at(3, blockfmt::kUsedBytes), {20, 0}},
      {"total beyond any chain", at(1, blockfmt::kTotalLength), I32Bytes(5000)},
      {"negative total", at(1, blockfmt::kTotalLength), I32Bytes(-1)},
      {"shorter total", at(1, blockfmt::kTotalLength), I32Bytes(500)},
  };
  for (const TCase& k : cases) {
    file.DropCache();
    const std::vector<uint8_t> image = ReadAll(file);
    const std::vector<uint8_t> old(image.begin() + k.offset, image.begin() + k.offset + int64_t(k.bytes.size()));
    Patch(file, k.offset, k.bytes);
    ExpectSameWalks(a, 9, k.what);
    Patch(file, k.offset, old);
  }
  ExpectSameWalks(a, 9, "restored");
}

TEST_F(BlobInPlaceTest, CachedAndDirtyBlocksWinOverTheFile) {
  Create(64);
  const int32_t a = StoreNew(Pattern(200), 4);  // blocks 1-5
  Reopen();
  const std::vector<uint8_t> image = ReadAll(file);
  std::vector<uint8_t> expected = Pattern(200);
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "cached");
    file.DropCache();
    file.SetReadInPlace(inPlace);
    {
      // Block 3 changed in the cache and not yet written back.
      TBlockPin three(file.GetBlock(&cursor, 3, 1, false));
      const std::vector<uint8_t> changed(46, 0xAB);
      three->WriteData(0, 46, changed.data());
      ASSERT_TRUE(three->Dirty());
    }
    std::copy_n(std::vector<uint8_t>(46, 0xAB).begin(), 46, expected.begin() + 92);
    TBlobBuffer buffer(file, &cursor);
    buffer.SetReference(a, 4);
    buffer.Load();
    EXPECT_EQ(expected, std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size()));
    if (inPlace) {
      EXPECT_EQ(1u, file.CachedBlocks());  // only the dirty block
    }
    EXPECT_EQ(image, ReadAll(file));                    // the file still holds the old bytes
    file.DropCache();                                   // never write it
  }
}

TEST_F(BlobInPlaceTest, ChangeChecksAndRestartsMatchTheCachedWalk) {
  Create(512);
  const int32_t a = StoreNew(Pattern(1200), 8);  // blocks 1-3
  Reopen();
  // Both walks start with the first-read length this one leaves (the chain's).
  Walk(a, 8, false, nullptr);
  for (const std::set<int>& changes : {std::set<int>{}, std::set<int>{1}, std::set<int>{2}}) {
    std::vector<TWalk> walks;
    std::vector<int> checks;
    for (bool inPlace : {false, true}) {
      cursor.checks = 0;
      cursor.changeOnCheck = changes;
      walks.push_back(Walk(a, 8, inPlace, &cursor));
      checks.push_back(cursor.checks);
    }
    EXPECT_EQ(walks[0], walks[1]);
    // After a restart the cached walk finds the blocks it read before in its cache, while the
    // in-place walk asks once more.
    if (changes.empty()) {
      EXPECT_EQ(checks[0], checks[1]);
    }
  }
  cursor.changeOnCheck.clear();
  // Strict change detection asks nothing on a miss, in place too.
  cursor.strict = true;
  cursor.checks = 0;
  EXPECT_EQ(Pattern(1200), Walk(a, 8, true, &cursor).bytes);
  EXPECT_EQ(0, cursor.checks);
}

TEST_F(BlobInPlaceTest, EncryptedFilesKeepTheDecryptingCache) {
  owner.encrypted = true;
  Create(64);
  const int32_t a = StoreNew(Pattern(300), 2);
  Reopen();
  file.SetReadInPlace(true);
  EXPECT_EQ(nullptr, file.InPlaceFile());
  TBlobBuffer buffer(file, &cursor);
  buffer.SetReference(a, 2);
  buffer.Load();
  EXPECT_EQ(Pattern(300), std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size()));
  EXPECT_EQ(0u, file.Stats().blocksReadInPlace);
  EXPECT_LT(0u, file.CachedBlocks());
}

}  // namespace
}  // namespace dorv::blobtest
