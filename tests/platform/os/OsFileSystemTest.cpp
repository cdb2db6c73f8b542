/*
 * Exercises the file-system, directory-search, thread and random-number services, using a fresh
 * folder for each test that touches files. Standard streams create the files under native names,
 * while the calls under test mostly get names joined with a backslash, so separator translation is
 * exercised along the way. A failing call returns false and leaves a Windows-style number in
 * LastOSError, which the tests read right after the failure. Searches run as First followed by
 * Next until one returns false.
 */
#include "platform/os/OsFileSystem.h"

#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/OsError.h"
#include "platform/os/OsFindFile.h"
#include "platform/os/OsRandom.h"
#include "platform/os/OsThread.h"
#include "tests/platform/os/OsTestDir.h"

namespace dorv::os {
namespace {

using test::TTestDir;

TEST(OsFileSystemTest, AttributesDeleteAndRename) {
  TTestDir dir;
  std::ofstream(dir.Native("a.dat")) << "abc";
  uint32_t attributes = 0;
  ASSERT_TRUE(GetFileAttributes(dir.Engine("a.dat"), attributes));
  // An ordinary writable file reports exactly the archive bit, so the read-only check below can
  // compare the whole mask.
  EXPECT_EQ(attributes, kOsAttrArchive);
  ASSERT_TRUE(GetFileAttributes(dir.Path(), attributes));
  EXPECT_EQ(attributes, kOsAttrDirectory);
  EXPECT_TRUE(FileExists(dir.Engine("a.dat")));
  EXPECT_FALSE(FileExists(dir.Path()));
  EXPECT_TRUE(DirectoryExists(dir.Path()));

  ASSERT_TRUE(SetReadOnly(dir.Engine("a.dat"), true));
  ASSERT_TRUE(GetFileAttributes(dir.Engine("a.dat"), attributes));
  EXPECT_EQ(attributes, kOsAttrArchive | kOsAttrReadOnly);
  // POSIX unlink looks at the folder's permissions and would remove a read-only file; the Windows
  // rule expected here refuses it.
  EXPECT_FALSE(DeleteFile(dir.Engine("a.dat")));
  EXPECT_EQ(LastOSError(), kErrorAccessDenied);
  // The flag has to be cleared again because this same file is deleted below under the name c.dat.
  ASSERT_TRUE(SetReadOnly(dir.Engine("a.dat"), false));

  std::ofstream(dir.Native("b.dat")) << "b";
  // Plain POSIX rename would silently replace b.dat.
  EXPECT_FALSE(RenameFile(dir.Engine("a.dat"), dir.Engine("b.dat")));  // never replaces
  EXPECT_EQ(LastOSError(), kErrorAlreadyExists);
  EXPECT_TRUE(RenameFile(dir.Engine("a.dat"), dir.Engine("c.dat")));
  EXPECT_FALSE(FileExists(dir.Engine("a.dat")));
  EXPECT_TRUE(DeleteFile(dir.Engine("c.dat")));
  EXPECT_FALSE(DeleteFile(dir.Engine("c.dat")));
  EXPECT_EQ(LastOSError(), kErrorFileNotFound);
  EXPECT_FALSE(GetFileAttributes(dir.Engine("nope\\x.dat"), attributes));
  // DeleteFile is for files only; a folder gives access denied, not file not found.
  EXPECT_FALSE(DeleteFile(dir.Path()));
  EXPECT_EQ(LastOSError(), kErrorAccessDenied);
}

TEST(OsFileSystemTest, CurrentAndTemporaryDirectories) {
  TTestDir dir;
  // The current directory belongs to the whole process, so it is saved here and restored before
  // the test folder is removed.
  const std::string before = CurrentDirectory();
  ASSERT_FALSE(before.empty());
  EXPECT_NE(before.back(), '/');
  ASSERT_TRUE(SetCurrentDirectory(dir.Path()));
  EXPECT_EQ(CurrentDirectory(), dir.Path());
  ASSERT_TRUE(SetCurrentDirectory(before));
  // The temporary directory ends in a slash, unlike the current one; TTestDir appends its folder
  // name straight to it.
  EXPECT_EQ(TempDirectory().back(), '/');
  EXPECT_TRUE(DirectoryExists(TempDirectory()));
}

TEST(OsFindFileTest, PatternsAndAttributeMasks) {
  TTestDir dir;
  std::ofstream(dir.Native("One.TXT")) << "1";
  std::ofstream(dir.Native("two.txt")) << "22";
  std::ofstream(dir.Native("three.pdf")) << "3";
  std::ofstream(dir.Native(".hidden.txt")) << "h";
  ASSERT_TRUE(CreateDirectory(dir.Engine("sub.txt")));
  ASSERT_TRUE(CreateDirectory(dir.Engine(".git")));

  // Collects the names in a set, so the order in which the file system lists them does not matter.
  auto find = [&](const std::string& pattern, uint32_t mask) {
    std::set<std::string> names;
    TOsFindFile finder;
    TOsFindData data;
    for (bool found = finder.First(dir.Engine(pattern), mask, data); found;
         found = finder.Next(data)) {
      names.insert(data.name);
    }
    return names;
  };
  using Names = std::set<std::string>;
  // Every attribute except directories.
  EXPECT_EQ(find("*.txt", 47), (Names{"One.TXT", "two.txt", ".hidden.txt"}));
  // Without hidden files.
  EXPECT_EQ(find("*.txt", 0), (Names{"One.TXT", "two.txt"}));
  // 63 is 47 plus 16, and the extra bit lets directories in, with the two dot entries. The mask
  // admits special kinds and does not filter for them: mask 0 above still returned ordinary files.
  EXPECT_EQ(find("*.*", 63),
            (Names{".", "..", "One.TXT", "two.txt", "three.pdf", ".hidden.txt", "sub.txt",
                   ".git"}));
  // The question mark takes exactly one character, so two.txt fits and three.pdf does not.
  EXPECT_EQ(find("t?o.*", 63), (Names{"two.txt"}));
  EXPECT_TRUE(find("*.doc", 63).empty());

  TOsFindFile finder;
  TOsFindData data;
  ASSERT_TRUE(finder.First(dir.Engine("two.txt"), 47, data));
  EXPECT_EQ(data.size, 2);
  EXPECT_EQ(data.attributes, kOsAttrArchive);
  // A name without wildcards yields a single entry, and the search then ends with its own error
  // number.
  EXPECT_FALSE(finder.Next(data));
  EXPECT_EQ(LastOSError(), kErrorNoMoreFiles);
  EXPECT_FALSE(finder.First(dir.Engine("missing\\*.*"), 63, data));
}

TEST(OsFindFileTest, WildcardMatching) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // Matching ignores case and must cover the whole name, so *.txt rejects a.txt.bak. *.* also
  // accepts a name without a dot, and a star may stand for nothing, while a question mark needs a
  // character.
  const Case cases[] = {
      {"*.txt", "a.TXT", true},   {"*.txt", "a.txt.bak", false}, {"*.txt", "a.b.txt", true},
      {"a*b*c", "aXXbYYc", true}, {"a*b*c", "aXXbYY", false},   {"?", "", false},
      {"??", "ab", true},         {"*.*", "noext", true},       {"*", "", true},
      {"abc", "ABC", true},       {"a?c", "abd", false},        {"**x", "yyx", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TOsFindFile::Matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
  }
}

TEST(OsServicesTest, ThreadIdsSleepAndRandom) {
  uint32_t main = CurrentThreadId();
  uint32_t other = 0;
  // Joining at once makes sure that the other thread has written its id before it is read.
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_GT(main, 0u);
  EXPECT_NE(main, other);

  // A fixed seed makes the run repeatable; with 2000 draws from 16 values each value is expected
  // to turn up.
  Randomize(7);
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    uint32_t r = Random(16);
    ASSERT_LT(r, 16u);
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 16u);
  // An empty range yields 0, although no number below 0 exists.
  EXPECT_EQ(Random(0), 0u);
  Randomize(7);
  uint32_t first = Random(1000000);
  Randomize(7);
  EXPECT_EQ(Random(1000000), first);
}

}  // namespace
}  // namespace dorv::os
