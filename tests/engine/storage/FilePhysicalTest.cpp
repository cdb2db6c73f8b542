/*
 * Checks files on disk through TFileHandler: writing, truncating, renaming, the read-only
 * attribute, region locks, exclusive use and temporary files. Handlers in the test process share
 * the registry TFileList::Global(), while InChild forks a process that opens the same path through
 * a TFileList of its own, so conflicts are tested both within a process and between processes.
 * Results are read back with a plain stream, past the handler, to see what really reached the
 * disk.
 */
#include "engine/storage/PhysicalFile.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine/base/EngineError.h"
#include "engine/storage/FileHandler.h"
#include "platform/os/OsFileSystem.h"
#include "tests/platform/os/OsTestDir.h"

namespace dorv {
namespace {

// Physical-file handlers in a fresh folder; the process-wide registry is emptied afterwards.
class FilePhysicalTest : public ::testing::Test {
 protected:
  // The destructor body runs before dir_ is destroyed, so the registry is emptied while the folder
  // object still exists.
  ~FilePhysicalTest() override { TFileList::StopGlobal(); }

  void Name(TFileHandler& handler, const std::string& name) {
    handler.SetInMemory(false);
    handler.SetFileName(dir_.Engine(name));
  }
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::string ReadAll(const std::string& name) {
    std::ifstream in(dir_.Native(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TTestDir dir_;
};

// Runs `body` in a child process with a registry of its own; true when it returned true.
bool InChild(const std::function<bool(TFileList&)>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok;
    {
      // The inner block ends the list's life before _exit, which runs no destructors. _exit also
      // keeps the child from running the exit handlers it inherited from the test program.
      TFileList list;
      ok = body(list);
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal counts as false, just like one whose body returned false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(FilePhysicalTest, WritesReachTheDisk) {
  TFileHandler handler;
  Name(handler, "t.DAT");
  EXPECT_FALSE(handler.FileExists());
  EXPECT_THROW(handler.Open(), EDorvEngineError);
  handler.CreateFile();
  handler.WriteBlock("header", 6);
  // Leaves bytes 6 to 9 unwritten; they must read as zeros, and the size becomes 10 + 1 = 11.
  handler.Seek(kSeekFromStart, 10);
  handler.WriteBlock("x", 1);
  EXPECT_EQ(handler.GetFileSize(), 11);
  EXPECT_EQ(handler.Seek(kSeekFromCurrent, 0), 11);
  handler.FlushFile();
  EXPECT_EQ(ReadAll("t.DAT"), std::string("header\0\0\0\0x", 11));
  // A zero-byte write cuts the file at the current position, so only the first 3 bytes remain.
  handler.Seek(kSeekFromStart, 3);
  handler.WriteBlock(nullptr, 0);
  handler.Close();
  EXPECT_EQ(ReadAll("t.DAT"), "hea");
  EXPECT_EQ(TFileList::Global().Count(), 0u);

  // The handler takes on the new name as well: the DeleteFile below removes u.DAT without another
  // SetFileName.
  handler.RenameFile(dir_.Engine("u.DAT"));
  EXPECT_EQ(ReadAll("u.DAT"), "hea");
  handler.DeleteFile();
  EXPECT_FALSE(os::FileExists(dir_.Engine("u.DAT")));
  try {
    handler.DeleteFile();
    // Reached only when the second delete raises nothing.
    ADD_FAILURE();
  } catch (const EDorvEngineError& e) {
    EXPECT_EQ(e.ErrorCode, DORV_OSENOENT);
    EXPECT_EQ(e.ErrorTableName, dir_.Engine("u.DAT"));
  }
}

TEST_F(FilePhysicalTest, ReadOnlyAttributeOpensReadOnly) {
  // The temporary stream is closed at the end of this statement, so the bytes are written before
  // the attribute is set.
  std::ofstream(dir_.Native("r.DAT")) << "data";
  ASSERT_TRUE(os::SetReadOnly(dir_.Engine("r.DAT"), true));
  TFileHandler handler;
  Name(handler, "r.DAT");
  // Opening does not fail on the attribute; the handler falls back to read-only, and it is the
  // write that raises the error.
  handler.Open();
  EXPECT_TRUE(handler.ReadOnly());
  EXPECT_TRUE(handler.ReadOnlyAttribute());
  char buffer[4] = {};
  EXPECT_EQ(handler.ReadBlock(buffer, 4, false), 4);
  handler.Seek(kSeekFromStart, 0);
  EXPECT_THROW(handler.WriteBlock("x", 1), EDorvEngineError);
  handler.Close();
  // Neither recreated nor deleted while the attribute is set.
  for (auto action : {&TFileHandler::CreateFile, &TFileHandler::DeleteFile}) {
    try {
      (handler.*action)();
      ADD_FAILURE() << "no error raised";
    } catch (const EDorvEngineError& e) {
      EXPECT_EQ(e.ErrorCode, DORV_OSEACCES);
    }
  }
  // The refused calls must not leave an entry in the registry.
  EXPECT_EQ(TFileList::Global().Count(), 0u);
  EXPECT_EQ(ReadAll("r.DAT"), "data");

  ASSERT_TRUE(os::SetReadOnly(dir_.Engine("r.DAT"), false));
  // The attribute is looked up again at each open, so the same handler can now write.
  handler.Open();
  EXPECT_FALSE(handler.ReadOnly());
  EXPECT_FALSE(handler.ReadOnlyAttribute());
}

TEST_F(FilePhysicalTest, LocksConflictInThisAndOtherProcesses) {
  TFileHandler a;
  TFileHandler b;
  Name(a, "l.DAT");
  Name(b, "l.DAT");
  a.CreateFile();
  a.Close();
  a.Open();
  b.Open();
  // Lies far beyond the end of the empty file: regions may cover bytes that do not exist.
  const int64_t writeLock = 4294967295LL;
  EXPECT_TRUE(a.LockRegion(1, writeLock));
  EXPECT_FALSE(a.LockRegion(1, writeLock));  // same handle
  EXPECT_FALSE(b.LockRegion(1, writeLock));  // other handle
  EXPECT_FALSE(a.UnlockRegion(2, writeLock));  // other length: the lock stays
  EXPECT_FALSE(b.LockRegion(1, writeLock));
  EXPECT_TRUE(b.LockRegion(65536, 4294901759LL - 65536));

  const std::string name = dir_.Engine("l.DAT");
  EXPECT_TRUE(InChild([&](TFileList& list) {
    TAbstractFile* file = nullptr;
    bool readOnly = false;
    bool readOnlyAttribute = false;
    // A positive result is a handle id; anything else means the open failed.
    if (list.OpenSharedFile(name, {}, readOnly, readOnlyAttribute, file) <= 0) {
      return false;
    }
    // The first lock meets a's byte. The second starts 5 bytes before the end of b's region, which
    // stops just short of 4294901759, and so overlaps it. The byte before a's is free.
    return !file->LockRegion(1, writeLock) && !file->LockRegion(10, 4294901759LL - 5) &&
           file->LockRegion(1, writeLock - 1);
  }));
  EXPECT_TRUE(a.UnlockRegion(1, writeLock));
  EXPECT_TRUE(InChild([&](TFileList& list) {
    TAbstractFile* file = nullptr;
    bool readOnly = false;
    bool readOnlyAttribute = false;
    return list.OpenSharedFile(name, {}, readOnly, readOnlyAttribute, file) > 0 &&
           file->LockRegion(1, writeLock);
  }));
}

TEST_F(FilePhysicalTest, ExclusiveUseBetweenProcesses) {
  TFileHandler a;
  Name(a, "x.DAT");
  a.CreateFile();
  a.Close();
  const std::string name = dir_.Engine("x.DAT");
  // Tells whether another process can open the file while a is in its present state.
  auto childOpen = [&](bool exclusive) {
    return InChild([&](TFileList& list) {
      TAbstractFile* file = nullptr;
      bool readOnly = false;
      bool readOnlyAttribute = false;
      int32_t id =
          list.OpenSharedFile(name, {.Exclusive = exclusive}, readOnly, readOnlyAttribute, file);
      if (id > 0) return true;
      if (id != -static_cast<int32_t>(DORV_OSEACCES)) ::_exit(2);
      return false;
    });
  };
  a.Open();
  EXPECT_TRUE(childOpen(false));
  EXPECT_FALSE(childOpen(true));
  a.Close();
  // Set while the handler is closed, so that the next Open asks for exclusive use.
  a.SetExclusive(true);
  a.Open();
  EXPECT_FALSE(childOpen(false));
  a.Close();
  EXPECT_TRUE(childOpen(true));
}

TEST_F(FilePhysicalTest, TemporaryFilesAreRemoved) {
  TFileHandler handler;
  Name(handler, "1230.DAT");
  handler.SetTemporary(true);
  handler.CreateFile();
  handler.WriteBlock("tmp", 3);
  EXPECT_TRUE(os::FileExists(dir_.Engine("1230.DAT")));
  // Closing alone removes the file, because the handler was marked temporary before it was
  // created.
  handler.Close();
  EXPECT_FALSE(os::FileExists(dir_.Engine("1230.DAT")));
}

}  // namespace
}  // namespace dorv
