/*
 * Checks file handles for positioned and sequential access, error numbers, region locks and
 * sharing between processes. Files are created and opened through the engine's names, and their
 * bytes are read back through a standard stream, independently of the handle under test. Conflicts
 * inside the process use two handles, while conflicts between processes use forked children that
 * report through their exit code. Failures show as false or -1, with the reason in LastOSError.
 */
#include "platform/os/OsFile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/OsError.h"
#include "platform/os/OsFileSystem.h"
#include "tests/platform/os/OsTestDir.h"

namespace dorv::os {
namespace {

using test::TTestDir;

// Takes a native path and reads in binary, so zero bytes survive; a file that cannot be opened
// gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `body` in a child process and returns its exit code.
int ChildExitCode(const std::function<int()>& body) {
  // The child leaves through _exit, so it never returns into the test runner or runs the parent's
  // exit handlers. A failed expectation in the child would not reach the parent, which is why
  // bodies return a result. A child ended by a signal counts as -1.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Maps true to exit code 0, so a child that crashes also counts as false.
bool InChild(const std::function<bool()>& body) {
  return ChildExitCode([&] { return body() ? 0 : 1; }) == 0;
}

TEST(OsFileTest, CreateWriteSeekReadTruncate) {
  TTestDir dir;
  TOsFile file;
  ASSERT_TRUE(file.Create(dir.Engine("a.dat"), TOsSharing::Exclusive, true));
  EXPECT_EQ(file.Write("hello world", 11), 11);
  EXPECT_EQ(file.Seek(6, kOsSeekFromStart), 6);
  char buffer[16] = {};
  // Only 5 of the 16 bytes asked for remain after position 6. The rest of the zeroed buffer ends
  // the string for the comparison below.
  EXPECT_EQ(file.Read(buffer, 16), 5);
  EXPECT_STREQ(buffer, "world");
  EXPECT_EQ(file.Seek(0, kOsSeekFromEnd), 11);
  // 11 - 6 = 5, and Truncate cuts at the current position, which leaves "hello".
  EXPECT_EQ(file.Seek(-6, kOsSeekFromCurrent), 5);
  EXPECT_TRUE(file.Truncate());
  EXPECT_TRUE(file.Flush());
  // 64-bit positions: a write beyond 4 GiB leaves a hole that reads as zeros.
  const int64_t far = (int64_t{1} << 32) + 10;
  EXPECT_EQ(file.Seek(far, kOsSeekFromStart), far);
  EXPECT_EQ(file.Write("!", 1), 1);
  // The single byte sits at offset far, so the size is far + 1.
  EXPECT_EQ(file.Seek(0, kOsSeekFromEnd), far + 1);
  // Offsets 5 to 7 lie in the hole between "hello" and the far byte.
  EXPECT_EQ(file.Seek(5, kOsSeekFromStart), 5);
  EXPECT_EQ(file.Read(buffer, 3), 3);
  EXPECT_EQ(std::memcmp(buffer, "\0\0\0", 3), 0);
  EXPECT_EQ(file.Seek(-1, kOsSeekFromStart), -1);
  EXPECT_EQ(LastOSError(), kErrorNegativeSeek);
  // Cutting at 6 keeps "hello" and one zero byte of the hole. The expected string below therefore
  // passes its length, since a plain literal would stop at the zero.
  EXPECT_EQ(file.Seek(6, kOsSeekFromStart), 6);
  EXPECT_TRUE(file.Truncate());
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(ReadAll(dir.Native("a.dat")), std::string("hello\0", 6));
}

TEST(OsFileTest, ReadAtLeavesThePositionAlone) {
  TTestDir dir;
  TOsFile file;
  ASSERT_TRUE(file.Create(dir.Engine("a.dat"), TOsSharing::Exclusive, true));
  ASSERT_EQ(file.Write("hello world", 11), 11);
  // Position 2 is the marker that the ReadAt calls below, including the failing one, must not
  // move.
  ASSERT_EQ(file.Seek(2, kOsSeekFromStart), 2);
  char buffer[16] = {};
  EXPECT_EQ(file.ReadAt(buffer, 5, 6), 5);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_EQ(file.ReadAt(buffer, 16, 9), 2);  // short at the end
  // Reading exactly at the end returns 0, which is no error; a negative offset returns -1.
  EXPECT_EQ(file.ReadAt(buffer, 4, 11), 0);
  EXPECT_EQ(file.ReadAt(buffer, 4, -1), -1);
  EXPECT_EQ(LastOSError(), kErrorNegativeSeek);
  // A seek by 0 from the current position only reports where the handle stands.
  EXPECT_EQ(file.Seek(0, kOsSeekFromCurrent), 2);
  EXPECT_EQ(file.Read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "llo");
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(file.ReadAt(buffer, 1, 0), -1);
  EXPECT_EQ(LastOSError(), kErrorInvalidHandle);
}

TEST(OsFileTest, CreateTruncatesAnExistingFileUnlessReadOnly) {
  TTestDir dir;
  std::ofstream(dir.Native("a.dat")) << "old contents";
  ASSERT_TRUE(SetReadOnly(dir.Engine("a.dat"), true));
  TOsFile file;
  // The refusal has to come before the truncation, or the old contents would be lost although the
  // call failed.
  EXPECT_FALSE(file.Create(dir.Engine("a.dat"), TOsSharing::Exclusive, false));
  EXPECT_EQ(LastOSError(), kErrorAccessDenied);
  EXPECT_EQ(ReadAll(dir.Native("a.dat")), "old contents");
  ASSERT_TRUE(SetReadOnly(dir.Engine("a.dat"), false));
  ASSERT_TRUE(file.Create(dir.Engine("a.dat"), TOsSharing::Exclusive, false));
  // The end is at 0, so a successful Create emptied the file that was there.
  EXPECT_EQ(file.Seek(0, kOsSeekFromEnd), 0);
}

TEST(OsFileTest, OpenFailuresSetWindowsErrorNumbers) {
  TTestDir dir;
  TOsFile file;
  EXPECT_FALSE(file.Open(dir.Engine("missing.dat"), TOsAccess::Read, TOsSharing::ReadWrite, true,
                         false));
  EXPECT_EQ(LastOSError(), kErrorFileNotFound);
  // POSIX can open a directory for reading; here it must fail with the number Windows gives.
  EXPECT_FALSE(file.Open(dir.Path(), TOsAccess::Read, TOsSharing::ReadWrite, true, false));
  EXPECT_EQ(LastOSError(), kErrorAccessDenied);
  // A pipe is no table file, and opening it does not wait for a writer.
  ASSERT_EQ(::mkfifo(dir.Native("pipe").c_str(), 0600), 0);
  EXPECT_FALSE(file.Open(dir.Engine("pipe"), TOsAccess::Read, TOsSharing::ReadWrite, true, false));
  EXPECT_EQ(LastOSError(), kErrorAccessDenied);
  EXPECT_FALSE(file.IsOpen());
  // The failed opens left the handle closed, so Read has to fail before it touches the null
  // buffer.
  EXPECT_EQ(file.Read(nullptr, 1), -1);
  EXPECT_EQ(LastOSError(), kErrorInvalidHandle);
}

TEST(OsFileTest, ReadOnlyAccessCannotWrite) {
  TTestDir dir;
  std::ofstream(dir.Native("a.dat")) << "abc";
  TOsFile file;
  ASSERT_TRUE(file.Open(dir.Engine("a.dat"), TOsAccess::Read, TOsSharing::ReadWrite, true, false));
  EXPECT_FALSE(file.Writable());
  EXPECT_EQ(file.Write("x", 1), -1);
  EXPECT_EQ(LastOSError(), kErrorAccessDenied);
  // Truncate changes the file as a write does, so read access refuses it too.
  EXPECT_FALSE(file.Truncate());
  // Region locks still work through a read-only handle.
  EXPECT_TRUE(file.LockRegion(10, 1));
  // Offset 10 lies beyond the three bytes of the file: a lock covers positions, not stored data.
  EXPECT_TRUE(file.UnlockRegion(10, 1));
}

TEST(OsFileTest, DeleteOnCloseRemovesTheFile) {
  TTestDir dir;
  std::ofstream(dir.Native("t.dat")) << "abc";
  TOsFile file;
  // The last argument asks for deletion on close; until then the file stays visible under its
  // name.
  ASSERT_TRUE(
      file.Open(dir.Engine("t.dat"), TOsAccess::ReadWrite, TOsSharing::Exclusive, true, true));
  EXPECT_TRUE(FileExists(dir.Engine("t.dat")));
  file.Close();
  EXPECT_FALSE(FileExists(dir.Engine("t.dat")));
}

TEST(OsFileTest, RegionLocksConflictInsideTheProcess) {
  TTestDir dir;
  TOsFile a;
  TOsFile b;
  ASSERT_TRUE(a.Create(dir.Engine("l.dat"), TOsSharing::ReadWrite, false));
  ASSERT_TRUE(
      b.Open(dir.Engine("l.dat"), TOsAccess::ReadWrite, TOsSharing::ReadWrite, false, false));
  const int64_t high = 4294967295LL;  // beyond the end of the file
  EXPECT_TRUE(a.LockRegion(high, 1));
  // Classic POSIX record locks do not conflict within one process, so this refusal, and the one
  // for b below, cannot come from them alone.
  EXPECT_FALSE(a.LockRegion(high, 1));  // same handle
  EXPECT_EQ(LastOSError(), kErrorLockViolation);
  // The region runs from high - 5 to high + 4 and so includes the locked byte; the one below stops
  // at high - 1.
  EXPECT_FALSE(b.LockRegion(high - 5, 10));  // other handle, overlapping
  EXPECT_TRUE(b.LockRegion(high - 5, 5));    // adjacent
  EXPECT_FALSE(b.UnlockRegion(high, 1));     // not b's lock
  // An unlock must name the same start and length as the lock; part of a region or a larger one is
  // refused.
  EXPECT_FALSE(a.UnlockRegion(high, 2));     // other length
  EXPECT_EQ(LastOSError(), kErrorNotLocked);
  EXPECT_TRUE(a.UnlockRegion(high, 1));
  EXPECT_TRUE(b.LockRegion(high, 1));
  // Closing a handle releases its locks.
  b.Close();
  // This region spans both locks that b held, so it succeeds only if closing b released the two of
  // them.
  EXPECT_TRUE(a.LockRegion(high - 5, 10));
  // Invalid regions and the sharing byte are refused.
  EXPECT_FALSE(a.LockRegion(-1, 1));
  // A region of no bytes is invalid, as is a negative start.
  EXPECT_FALSE(a.LockRegion(0, 0));
  EXPECT_FALSE(a.LockRegion(kOsShareLockOffset, 1));
  EXPECT_EQ(LastOSError(), kErrorInvalidParameter);
}

TEST(OsFileTest, RegionLocksConflictWithOtherProcesses) {
  TTestDir dir;
  const std::string name = dir.Engine("l.dat");
  TOsFile parent;
  ASSERT_TRUE(parent.Create(name, TOsSharing::ReadWrite, false));
  ASSERT_TRUE(parent.LockRegion(4294967294LL, 1));
  EXPECT_TRUE(InChild([&] {
    TOsFile child;
    if (!child.Open(name, TOsAccess::ReadWrite, TOsSharing::ReadWrite, false, false)) return false;
    // Eight bytes from 4294967290 reach 4294967297 and so cross the parent's byte at 4294967294.
    bool blocked = !child.LockRegion(4294967290LL, 8) && LastOSError() == kErrorLockViolation;
    bool free = child.LockRegion(4294967295LL, 1);
    return blocked && free;
  }));
  // The child's lock went with its process.
  EXPECT_TRUE(parent.LockRegion(4294967295LL, 1));
  // The parent now holds only the next byte, so the second child must see the opposite: the first
  // byte free and the second one taken.
  EXPECT_TRUE(parent.UnlockRegion(4294967294LL, 1));
  EXPECT_TRUE(InChild([&] {
    TOsFile child;
    return child.Open(name, TOsAccess::ReadWrite, TOsSharing::ReadWrite, false, false) &&
           child.LockRegion(4294967294LL, 1) && !child.LockRegion(4294967295LL, 1);
  }));
}

TEST(OsFileTest, ExclusiveUseIsASharingViolationForOtherProcesses) {
  TTestDir dir;
  const std::string name = dir.Engine("s.dat");
  std::ofstream(dir.Native("s.dat")) << "abc";
  // 0 opened, 1 sharing violation, 2 any other failure.
  auto openInChild = [&](TOsSharing sharing) {
    // Three exit codes keep a sharing violation apart from other failures, which a plain true or
    // false would hide.
    return ChildExitCode([&] {
      TOsFile child;
      if (child.Open(name, TOsAccess::ReadWrite, sharing, false, false)) return 0;
      return LastOSError() == kErrorSharingViolation ? 1 : 2;
    });
  };
  {
    // The inner scope closes this handle before the exclusive open below, which would otherwise
    // meet it.
    TOsFile shared;
    ASSERT_TRUE(shared.Open(name, TOsAccess::ReadWrite, TOsSharing::ReadWrite, false, false));
    EXPECT_EQ(openInChild(TOsSharing::ReadWrite), 0);
    // An exclusive open fails even if the current user is willing to share; the block below checks
    // the reverse order.
    EXPECT_EQ(openInChild(TOsSharing::Exclusive), 1);
  }
  {
    TOsFile exclusive;
    ASSERT_TRUE(exclusive.Open(name, TOsAccess::ReadWrite, TOsSharing::Exclusive, false, false));
    EXPECT_EQ(openInChild(TOsSharing::ReadWrite), 1);
    // Creating would truncate: it is refused while the file is in use, and the bytes stay.
    EXPECT_FALSE(InChild([&] {
      TOsFile child;
      return child.Create(name, TOsSharing::Exclusive, false);
    }));
  }
  EXPECT_EQ(ReadAll(dir.Native("s.dat")), "abc");
  // The exclusive handle went out of scope, so nothing claims the file any more.
  EXPECT_EQ(openInChild(TOsSharing::Exclusive), 0);
}

}  // namespace
}  // namespace dorv::os
