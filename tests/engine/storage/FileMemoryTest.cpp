/*
 * Checks the in-memory file through the one TMemoryFile that the fixture creates for each test:
 * growth, truncation, handle positions, region locks and reads that run beside a writer. The
 * fixture's own WriteAt and ReadAt go through the handle in id_ and seek before they transfer, so
 * they move that handle. The file's ReadAt and TReadView take an offset with the call and need no
 * handle. The threaded test joins both paths: the main thread appends through the handle while the
 * readers use offsets only.
 */
#include "engine/storage/MemoryFile.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dorv {
namespace {

// A memory file with one open handle.
class FileMemoryTest : public ::testing::Test {
 protected:
  FileMemoryTest() : file_("m"), id_(file_.CreateNew()) {}

  // A failed ASSERT leaves only this helper, so the calling test carries on and later checks may
  // fail as a consequence.
  void WriteAt(int64_t position, const std::string& bytes) {
    ASSERT_EQ(file_.Seek(id_, kSeekFromStart, position), position);
    ASSERT_EQ(file_.Write(id_, bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
  }
  // An error and the end of the file both come back as an empty string, because a negative count
  // is treated as 0. The '?' filler shows up only if Read reports more bytes than it stored.
  std::string ReadAt(int64_t position, int32_t count) {
    std::string bytes(static_cast<size_t>(count), '?');
    file_.Seek(id_, kSeekFromStart, position);
    int32_t n = file_.Read(id_, bytes.data(), count);
    bytes.resize(static_cast<size_t>(n < 0 ? 0 : n));
    return bytes;
  }

  // Must stay declared before id_: members are initialised in declaration order, and id_ comes
  // from a call on file_.
  TMemoryFile file_;
  int32_t id_;
};

TEST_F(FileMemoryTest, GrowsInBlockStepsAndGapsReadAsZeros) {
  EXPECT_EQ(id_, 1);
  EXPECT_EQ(file_.Capacity(), 0u);
  WriteAt(0, std::string(4096, 'a'));
  EXPECT_EQ(file_.Capacity(), 4096u);  // an exact multiple stays
  WriteAt(4096, "b");
  // 4097 bytes need a second block of 4096.
  EXPECT_EQ(file_.Capacity(), 8192u);
  WriteAt(10000, "cd");
  EXPECT_EQ(file_.GetSize(), 10002);
  EXPECT_EQ(file_.Capacity(), 12288u);
  // The length is passed explicitly, since a plain literal would end at its first zero byte.
  EXPECT_EQ(ReadAt(4096, 8), std::string("b\0\0\0\0\0\0\0", 8));
  // Bytes 9998 and 9999 lie in the gap and 10000 and 10001 hold "cd", so 4 of the 10 requested
  // bytes come back.
  EXPECT_EQ(ReadAt(9998, 10), std::string("\0\0cd", 4));
  // Reads past the end or at a negative position give nothing.
  EXPECT_EQ(ReadAt(10002, 4), "");
  file_.Seek(id_, kSeekFromStart, 0);
  // The seek is not clamped at 0. The handle stays at -5, where the read below gives 0 bytes and
  // the write fails with -1 and leaves the size alone.
  EXPECT_EQ(file_.Seek(id_, kSeekFromCurrent, -5), -5);
  char byte = 0;
  EXPECT_EQ(file_.Read(id_, &byte, 1), 0);
  EXPECT_EQ(file_.Write(id_, "x", 1), -1);
  EXPECT_EQ(file_.GetSize(), 10002);
}

TEST_F(FileMemoryTest, ZeroByteWriteTruncates) {
  WriteAt(0, std::string(5000, 'z'));
  ASSERT_EQ(file_.Seek(id_, kSeekFromStart, 100), 100);
  EXPECT_EQ(file_.Write(id_, nullptr, 0), 0);
  EXPECT_EQ(file_.GetSize(), 100);
  EXPECT_EQ(file_.Capacity(), 8192u);  // never shrinks while it holds data
  EXPECT_EQ(ReadAt(200, 10), "");
  // Bytes cut off do not come back when the file grows again.
  WriteAt(300, "e");
  // Bytes 98 and 99 survived the cut at 100. Bytes 100 and 101 held 'z' before it and must now
  // read as zeros.
  EXPECT_EQ(ReadAt(98, 4), std::string("zz\0\0", 4));
  EXPECT_EQ(ReadAt(299, 2), std::string("\0e", 2));
  // Truncating at 0 frees the block.
  file_.Seek(id_, kSeekFromStart, 0);
  EXPECT_EQ(file_.Write(id_, nullptr, 0), 0);
  EXPECT_EQ(file_.Capacity(), 0u);
  EXPECT_EQ(file_.GetSize(), 0);
  // Truncating beyond the end extends with zeros.
  file_.Seek(id_, kSeekFromStart, 10);
  EXPECT_EQ(file_.Write(id_, nullptr, 0), 0);
  EXPECT_EQ(ReadAt(0, 20), std::string(10, '\0'));
}

TEST_F(FileMemoryTest, HandlesKeepTheirOwnPositions) {
  WriteAt(0, "0123456789");
  int32_t second = file_.OpenHandle();
  EXPECT_EQ(second, 2);
  EXPECT_EQ(file_.OpenCount(), 2);
  // FindHandle gives a position counted from 0, so the second open handle is at 1; -1 means the id
  // is not open.
  EXPECT_EQ(file_.FindHandle(second), 1);
  EXPECT_EQ(file_.Seek(second, kSeekFromStart, 7), 7);
  EXPECT_EQ(file_.Seek(id_, kSeekFromStart, 2), 2);
  char a[3] = {};
  char b[3] = {};
  // The later handle reads first, so a position shared by both would make the next read start in
  // the wrong place.
  EXPECT_EQ(file_.Read(second, b, 3), 3);
  EXPECT_EQ(file_.Read(id_, a, 3), 3);
  EXPECT_EQ(std::string(a, 3), "234");
  EXPECT_EQ(std::string(b, 3), "789");
  EXPECT_EQ(file_.Seek(second, kSeekFromEnd, 0), 10);
  file_.CloseHandle(second);
  EXPECT_EQ(file_.FindHandle(second), -1);
  EXPECT_EQ(file_.Seek(second, kSeekFromStart, 3), 0);  // not open
  EXPECT_EQ(file_.OpenHandle(), 3);                    // ids are not reused
}

TEST_F(FileMemoryTest, RegionLocksConflictWithoutOwners) {
  struct Case {
    int64_t offset;
    int64_t length;
    bool granted;
  };
  ASSERT_TRUE(file_.LockRegion(10, 100));  // bytes 100..109
  const Case cases[] = {
      {100, 10, false}, {100, 1, false}, {109, 5, false}, {90, 11, false},
      {95, 30, false},  {90, 10, true},  {110, 1, true},  {4294967295LL, 1, true},
  };
  // The arguments are length first, then offset. Granted locks stay held for the later cases, so
  // the order of the table matters: 90+11 reaches byte 100 and is refused, while 90+10 ends at 99
  // and is granted.
  for (const Case& c : cases) {
    EXPECT_EQ(file_.LockRegion(c.length, c.offset), c.granted) << c.offset << "+" << c.length;
  }
  // Unlocking needs the same offset and length.
  EXPECT_FALSE(file_.UnlockRegion(5, 100));
  EXPECT_FALSE(file_.LockRegion(1, 105));
  EXPECT_TRUE(file_.UnlockRegion(10, 100));
  EXPECT_FALSE(file_.UnlockRegion(10, 100));
  EXPECT_TRUE(file_.LockRegion(1, 105));
  // An empty region is refused even where nothing is locked.
  EXPECT_FALSE(file_.LockRegion(0, 500));
}

TEST_F(FileMemoryTest, PositionalReadsAndViewsMatchHandleReads) {
  WriteAt(0, "0123456789");
  char bytes[16] = {};
  EXPECT_EQ(file_.ReadAt(3, bytes, 4), 4);
  EXPECT_EQ(std::string(bytes, 4), "3456");
  EXPECT_EQ(file_.ReadAt(8, bytes, 4), 2);  // short at the end
  EXPECT_EQ(file_.ReadAt(10, bytes, 4), 0);
  // A negative offset gives -1 here, whereas a read through a handle at a negative position gives
  // 0.
  EXPECT_EQ(file_.ReadAt(-1, bytes, 4), -1);
  EXPECT_EQ(ReadAt(0, 2), "01");  // the handle's position is the handle's own
  TMemoryFile::TReadView view(file_);
  EXPECT_EQ(view.Size(), 10);
  ASSERT_NE(view.At(6, 4), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.At(6, 4)), 4), "6789");
  // Bytes 6 to 10 would pass the end by one. A view gives null for this and not a shorter range,
  // unlike ReadAt.
  EXPECT_EQ(view.At(6, 5), nullptr);
  EXPECT_EQ(view.At(-1, 1), nullptr);
}

// Readers hold no handle lock: a writer that moves the bytes must wait for them.
TEST_F(FileMemoryTest, ReadersRunWhileAWriterGrowsTheFile) {
  // The writer starts at the second block and never touches this one, so any difference a reader
  // sees comes from the file growing underneath it.
  const std::string head(4096, 'h');
  WriteAt(0, head);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes and goes away while
    // the threads still run.
    readers.emplace_back([&, t] {
      std::string bytes(head.size(), '?');
      while (!done.load()) {
        if (t % 2 == 0) {
          if (file_.ReadAt(0, bytes.data(), int32_t(bytes.size())) != int32_t(bytes.size()) || bytes != head) ++bad;
        } else {
          TMemoryFile::TReadView view(file_);
          const uint8_t* p = view.At(0, int64_t(head.size()));
          if (p == nullptr || std::memcmp(p, head.data(), head.size()) != 0) ++bad;
        }
      }
    });
  }
  for (int i = 1; i <= 256; ++i) WriteAt(int64_t(i) * 4096, std::string(4096, char('a' + i % 26)));
  // Has to come before the joins, as the readers loop until they see it.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(ReadAt(256 * 4096, 3), std::string(3, char('a' + 256 % 26)));
}

TEST_F(FileMemoryTest, RecreateFreesTheBytes) {
  WriteAt(0, std::string(9000, 'q'));
  file_.CloseHandle(id_);
  int32_t id = file_.CreateNew();
  // Ids go on counting across CreateNew, so an id from before the file was recreated does not name
  // the new handle.
  EXPECT_GT(id, id_);
  EXPECT_EQ(file_.GetSize(), 0);
  EXPECT_EQ(file_.Capacity(), 0u);
  EXPECT_EQ(file_.Rename("other"), 0);
  EXPECT_EQ(file_.Name(), "other");
}

}  // namespace
}  // namespace dorv
