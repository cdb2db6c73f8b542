// Native names: folder entries whose names hold a backslash or a colon, what an entry is (link,
// regular file, identity), reading only regular files without waiting on a FIFO, and which
// entry a requested name means.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/os/OsFileSystem.h"
#include "platform/os/OsFindFile.h"
#include "tests/platform/os/OsTestDir.h"

namespace dorv::os {
namespace {

namespace fs = std::filesystem;
using test::TTestDir;

std::map<std::string, TOsFindData> Entries(const std::string& folder, const std::string& pattern,
                                           uint32_t mask) {
  std::map<std::string, TOsFindData> out;
  TOsFindFile finder;
  TOsFindData data;
  for (bool more = finder.FirstIn(folder, pattern, mask, data); more; more = finder.Next(data)) {
    out[data.name] = data;
  }
  return out;
}

TEST(OsNativeNames, EntriesKeepEveryByteAndSayWhatTheyAre) {
  TTestDir dir;
  const std::string f = dir.Path();
  std::ofstream(f + "/back\\slash.txt") << "b";
  std::ofstream(f + "/ch:1.txt") << "cc";
  ASSERT_EQ(mkfifo((f + "/fifo.txt").c_str(), 0644), 0);
  fs::create_symlink("ch:1.txt", f + "/link.txt");
  fs::create_symlink("nowhere", f + "/gone.txt");
  fs::create_directory(f + "/sub\\dir");

  auto files = Entries(f, "*.txt", 47);
  ASSERT_EQ(files.size(), 5u);
  EXPECT_TRUE(files["back\\slash.txt"].regularFile);
  EXPECT_EQ(files["back\\slash.txt"].size, 1);
  EXPECT_FALSE(files["back\\slash.txt"].symbolicLink);
  EXPECT_TRUE(files["ch:1.txt"].regularFile);
  EXPECT_FALSE(files["fifo.txt"].regularFile);
  EXPECT_EQ(files["fifo.txt"].attributes, kOsAttrSystem);
  // A link describes its target; a dangling one is nothing and has no identity.
  EXPECT_TRUE(files["link.txt"].symbolicLink);
  EXPECT_TRUE(files["link.txt"].regularFile);
  EXPECT_EQ(files["link.txt"].inode, files["ch:1.txt"].inode);
  EXPECT_EQ(files["link.txt"].device, files["ch:1.txt"].device);
  EXPECT_TRUE(files["gone.txt"].symbolicLink);
  EXPECT_FALSE(files["gone.txt"].regularFile);
  EXPECT_EQ(files["gone.txt"].inode, 0u);

  auto folders = Entries(f, "*.*", 63);
  EXPECT_EQ(folders["sub\\dir"].attributes, kOsAttrDirectory);
  uint64_t device = 0, inode = 0;
  ASSERT_TRUE(GetNativeFileIdentity(f + "/sub\\dir", device, inode));
  EXPECT_EQ(inode, folders["sub\\dir"].inode);
  // A backslash in the folder is a byte of its name.
  EXPECT_TRUE(Entries(f + "/sub\\dir", "*", 63).count("."));
  EXPECT_EQ(RealNativePath(f + "/link.txt"), fs::canonical(f).string() + "/ch:1.txt");
  EXPECT_EQ(RealNativePath(f + "/gone.txt"), "");
}

TEST(OsNativeNames, OnlyRegularFilesAreReadAndNothingWaits) {
  TTestDir dir;
  const std::string f = dir.Path();
  std::ofstream(f + "/back\\slash.txt", std::ios::binary) << std::string("a\0b", 3);
  ASSERT_EQ(mkfifo((f + "/fifo.txt").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sockPath = f + "/sock.txt";
  ASSERT_LT(sockPath.size(), sizeof address.sun_path);
  sockPath.copy(address.sun_path, sockPath.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct TCase {
    std::string path;
    bool read;
    std::string contents, why;
  } cases[] = {
      {f + "/back\\slash.txt", true, std::string("a\0b", 3), ""},
      {f + "/fifo.txt", false, "", "not a regular file"},
      {f + "/sock.txt", false, "", "No such device or address"},
      {"/dev/null", false, "", "not a regular file"},
      {f, false, "", "a folder, not a file"},
      {f + "/missing.txt", false, "", "No such file or directory"},
  };
  for (const TCase& c : cases) {
    std::string contents = "old", why;
    EXPECT_EQ(ReadRegularFile(c.path, contents, why), c.read) << c.path;
    EXPECT_EQ(contents, c.contents) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
  }
  close(sock);
}

TEST(OsNativeNames, RequestedNamesMeanOneEntry) {
  TTestDir dir;
  const std::string f = dir.Path();
  for (const char* name : {"back\\slash.pdf", "a..b.pdf", "Case.pdf", "case.PDF", "caf\xC3\xA9.pdf",
                           "\xE6\x97\xA5.pdf", "\xE6\x9C\x88.pdf", "raw\xE9.pdf", ".hidden"}) {
    std::ofstream(f + "/" + name) << name;
  }
  struct TCase {
    const char* requested;
    const char* entry;  // "" when none
  } cases[] = {
      {"back\\slash.pdf", "back\\slash.pdf"},
      {"a..b.pdf", "a..b.pdf"},
      {".hidden", ".hidden"},
      {"case.PDF", "case.PDF"},              // exact first
      {"CASE.pdf", "Case.pdf"},              // ignoring case: the first in byte order
      {"caf\xE9.pdf", "caf\xC3\xA9.pdf"},    // the Windows-1252 form of a UTF-8 name
      {"CAF\xE9.PDF", "caf\xC3\xA9.pdf"},
      {"caf\xC3\xA9.pdf", "caf\xC3\xA9.pdf"},  // its own bytes too
      {"raw\xE9.pdf", "raw\xE9.pdf"},        // a Windows-1252 name on disk
      {"?.pdf", "\xE6\x97\xA5.pdf"},         // what the code page lacks: the first in byte order
      {"CAF\xC9.pdf", ""},                   // only a-z fold
      {"missing.pdf", ""},
      {".", ""},
      {"..", ""},
      {"", ""},
      {"a/b", ""},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(TOsFindFile::RequestedEntry(f, c.requested), c.entry) << c.requested;
  }
  EXPECT_EQ(TOsFindFile::RequestedEntry(f + "/missing", "a..b.pdf"), "");
}

}  // namespace
}  // namespace dorv::os
