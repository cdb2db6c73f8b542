/*
 * Exercises TFileHandler on memory files: block reads and writes, truncation, sharing rules,
 * region locks, copies and appends from several threads. A handler first gets a name, then
 * CreateFile or Open gives it a handle, and blocks move through the current position. Handlers
 * meet through the registry behind TFileList::Global(), so two with one name reach the same file
 * object. A conflict surfaces as an EDorvEngineError that names the table as the raising handler
 * spells it.
 */
#include "engine/storage/FileHandler.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/EngineError.h"

namespace dorv {
namespace {

// Handlers on memory files of the process-wide registry, which is emptied after each test.
class FileHandlerTest : public ::testing::Test {
 protected:
  // The handlers are locals of the test bodies, so they are destroyed before this runs and the
  // registry is emptied last.
  ~FileHandlerTest() override { TFileList::StopGlobal(); }

  // Only sets the name and kind. The file comes into being with CreateFile, and Open raises until
  // then.
  static void Name(TFileHandler& handler, const std::string& name) {
    handler.SetInMemory(true);
    handler.SetFileName(name);
  }
};

// Runs `body`, expecting an engine error with `code` naming `table`.
template <typename Body>
void ExpectEngineError(uint16_t code, const std::string& table, Body body) {
  try {
    body();
    // Non-fatal, so the rest of the test still runs. An exception of another type is not caught
    // here and fails the test in GoogleTest.
    ADD_FAILURE() << "no error raised, expected " << code;
  } catch (const EDorvEngineError& e) {
    EXPECT_EQ(e.ErrorCode, code) << e.Message;
    EXPECT_EQ(e.ErrorTableName, table);
  }
}

TEST_F(FileHandlerTest, OpenRaisesForMissingFilesWithTheFileName) {
  TFileHandler handler;
  Name(handler, "Memory\\book.DAT");
  EXPECT_FALSE(handler.FileExists());
  ExpectEngineError(DORV_OSENOENT, "Memory\\book.DAT", [&] { handler.Open(); });
  EXPECT_FALSE(handler.Opened());
  // The helper compares only the code and the table name, so the full message text is checked by a
  // second attempt.
  try {
    handler.Open();
  } catch (const EDorvEngineError& e) {
    EXPECT_EQ(e.Message,
              "Dorv Engine Error # 11010 Table 'Memory\\book.DAT' does not exist");
  }
}

TEST_F(FileHandlerTest, BlocksRoundTripAndShortReadsRaise) {
  TFileHandler handler;
  Name(handler, "t.DAT");
  handler.CreateFile();
  EXPECT_TRUE(handler.Opened());
  EXPECT_EQ(handler.HandleId(), 1);
  handler.WriteBlock("abcdefgh", 8);
  EXPECT_EQ(handler.Seek(kSeekFromStart, 2), 2);
  EXPECT_EQ(handler.GetFileSize(), 8);
  EXPECT_EQ(handler.Seek(kSeekFromCurrent, 0), 2);  // size lookup keeps the position
  char buffer[8] = {};
  // Reading starts at 2 and ends at 6, which leaves two of the eight bytes.
  EXPECT_EQ(handler.ReadBlock(buffer, 4, false), 4);
  EXPECT_EQ(std::string(buffer, 4), "cdef");
  // With true as the last argument a short read is accepted and returns its count, here 2 for
  // "gh". With false the same shortage raises, as the next call shows at the end of the file.
  EXPECT_EQ(handler.ReadBlock(buffer, 8, true), 2);
  ExpectEngineError(DORV_READERR, "t.DAT", [&] { handler.ReadBlock(buffer, 1, false); });
  // A zero-byte block truncates.
  handler.Seek(kSeekFromStart, 3);
  // The cut is made at the current position, so seeking to 3 first turns 8 bytes into 3.
  handler.WriteBlock(nullptr, 0);
  EXPECT_EQ(handler.GetFileSize(), 3);
  handler.FlushFile();
  handler.Close();
  EXPECT_FALSE(handler.Opened());
  EXPECT_EQ(handler.HandleId(), 0);
  EXPECT_EQ(handler.File(), nullptr);
  // Without a file: blocks raise, the rest answers quietly.
  ExpectEngineError(DORV_READERR, "t.DAT", [&] { handler.ReadBlock(buffer, 1, true); });
  ExpectEngineError(DORV_WRITEERR, "t.DAT", [&] { handler.WriteBlock("x", 1); });
  EXPECT_EQ(handler.Seek(kSeekFromEnd, 0), 0);
  EXPECT_EQ(handler.GetFileSize(), 0);
  EXPECT_FALSE(handler.LockRegion(1, 1));
  EXPECT_FALSE(handler.UnlockRegion(1, 1));
}

TEST_F(FileHandlerTest, ConflictsBetweenHandlers) {
  TFileHandler a;
  TFileHandler b;
  Name(a, "t.DAT");
  // Differs from the other name only in case, so both handlers reach one file, yet errors raised
  // by b carry "t.dat".
  Name(b, "t.dat");
  a.CreateFile();
  ExpectEngineError(DORV_OSEACCES, "t.dat", [&] { b.Open(); });  // created: exclusive
  a.Close();
  a.SetExclusive(true);
  a.Open();
  ExpectEngineError(DORV_OSEACCES, "t.dat", [&] { b.Open(); });
  a.Close();
  a.SetExclusive(false);
  a.Open();
  b.Open();
  EXPECT_EQ(a.File(), b.File());
  EXPECT_NE(a.HandleId(), b.HandleId());
  // Deleting, renaming and creating are refused as long as handles are open, even when the caller
  // holds one of them.
  ExpectEngineError(DORV_OSEACCES, "t.dat", [&] { b.DeleteFile(); });
  ExpectEngineError(DORV_OSEACCES, "t.dat", [&] { b.RenameFile("u.dat"); });
  ExpectEngineError(DORV_OSEACCES, "t.DAT", [&] { a.CreateFile(); });
  // Locks conflict between handlers and through the same handler.
  EXPECT_TRUE(a.LockRegion(1, 4294967295LL));
  EXPECT_FALSE(b.LockRegion(1, 4294967295LL));
  EXPECT_FALSE(a.LockRegion(1, 4294967295LL));
  // This range ends where the locked one does but starts one byte later. Unlocking takes the exact
  // start and length, not a part of the region.
  EXPECT_FALSE(b.UnlockRegion(2, 4294967294LL));
  EXPECT_TRUE(b.UnlockRegion(1, 4294967295LL));  // memory-file locks have no owner
  a.Close();
  b.Close();
  b.RenameFile("u.dat");
  EXPECT_EQ(b.FileName(), "u.dat");
  // The rename changed the name in b only. Handler a still asks for "t.DAT", which is gone.
  EXPECT_FALSE(a.FileExists());
  b.DeleteFile();
  EXPECT_FALSE(b.FileExists());
}

TEST_F(FileHandlerTest, DestructorClosesAndCopiesNeedAnOpenFile) {
  {
    TFileHandler writer;
    Name(writer, "t.DAT");
    writer.CreateFile();
    writer.WriteBlock("0123456789", 10);
    // The write left the position at 10, yet the copy holds the file from its first byte.
    writer.CopyToFile("t.DBK", 0, nullptr, nullptr);
  }
  TFileHandler reader;
  Name(reader, "t.DBK");
  reader.Open();  // the writer's handle is gone
  char buffer[10] = {};
  EXPECT_EQ(reader.ReadBlock(buffer, 10, false), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  reader.Close();

  TFileHandler closed;
  Name(closed, "t.DAT");
  // Without an open file the copy returns quietly and creates no target.
  closed.CopyToFile("never.DAT", 0, nullptr, nullptr);
  EXPECT_FALSE(TFileList::Global().SharedFileExists("never.DAT", true));
  // A created file is held exclusively, so this open succeeds only because the destructor of
  // writer closed it.
  closed.Open();
  closed.Seek(kSeekFromStart, 0);
  closed.WriteBlock(nullptr, 0);
  // The file was just cut to zero bytes, so the size of 10 afterwards can come only from t.DBK.
  closed.CopyFromFile("t.DBK", 0, nullptr, nullptr);
  EXPECT_EQ(closed.GetFileSize(), 10);
  // The error names the handler's own file, not the missing source.
  ExpectEngineError(DORV_OSENOENT, "t.DAT", [&] { closed.CopyFromFile("none", 0, nullptr, nullptr); });
}

TEST_F(FileHandlerTest, ThreadsAppendUnderTheFileLock) {
  TFileHandler creator;
  Name(creator, "shared.DAT");
  creator.CreateFile();
  // Creation holds the file exclusively, so the threads could not open it before this close.
  creator.Close();
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      TFileHandler handler;
      Name(handler, "shared.DAT");
      handler.Open();
      const char record[4] = {static_cast<char>('A' + t), 'x', 'y', 'z'};
      for (int i = 0; i < kRecords; ++i) {
        // The lock must span both the seek and the write. Otherwise two threads could find the
        // same end and one record would overwrite the other. It is released at the end of each
        // pass.
        TFileLockScope lock(handler);
        handler.Seek(kSeekFromEnd, 0);
        handler.WriteBlock(record, 4);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  TFileHandler reader;
  Name(reader, "shared.DAT");
  reader.Open();
  // 8 threads times 200 records times 4 bytes make 6400. A lost append would leave the file
  // shorter.
  EXPECT_EQ(reader.GetFileSize(), kThreads * kRecords * 4);
  std::vector<int> counts(kThreads);
  char record[4];
  for (int i = 0; i < kThreads * kRecords; ++i) {
    reader.ReadBlock(record, 4, false);
    ASSERT_EQ(std::string(record + 1, 3), "xyz");
    ++counts[record[0] - 'A'];
  }
  // The order of records between threads is left open, so only the count for each letter is
  // compared.
  EXPECT_EQ(counts, std::vector<int>(kThreads, kRecords));
}

}  // namespace
}  // namespace dorv
