// A book folder holding what Linux allows beside page files: names with a backslash or a colon,
// a FIFO, a link to nothing, links out of the folder and back into it, a file that cannot be
// read. The session starts with the real pages, and what is left out is named once in the
// server's log, never in an answer.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/UserSessionUnit.h"
#include "components/Components.h"
#include "components/DorvTable.h"
#include "platform/os/OsFileSystem.h"
#include "tests/host/ServerHarness.h"

namespace dorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes away this thread's power to read past file permissions (root's CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH), so that a file with mode 000 cannot be read even by root.
bool DropReadOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// The odd book: `txt` is the page folder below `root`, `outside` a folder beside the site.
struct TOddBook {
  explicit TOddBook(const std::string& root) : txt(root + "/files/book/txt") {
    fs::create_directories(txt + "/sub");
    fs::create_directories(root + "/outside");
    Write("a.txt", "alpha page");
    Write("back\\slash.txt", "backslash page");
    Write("ch:1.txt", "colon page");
    Write("sub/s.txt", "sub page");
    Write("locked.txt", "locked page");
    std::ofstream(root + "/outside/secret.txt") << "secret outside";
    chmod((txt + "/locked.txt").c_str(), 0);
    EXPECT_EQ(mkfifo((txt + "/fifo.txt").c_str(), 0644), 0);
    fs::create_symlink("missing-target.txt", txt + "/gone.txt");
    fs::create_symlink(root + "/outside/secret.txt", txt + "/passwd.txt");
    fs::create_symlink("a.txt", txt + "/alias.txt");            // inside: a page of its own
    fs::create_directory_symlink("..", txt + "/sub/loop");       // back to the book's top
    fs::create_directory_symlink(root + "/outside", txt + "/out");
  }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(txt + "/" + name, std::ios::binary) << text;
  }
  std::string txt;
};

class BookFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartComponents();
    char tmpl[] = "/tmp/dorv-oddbook-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::vector<std::pair<std::string, std::string>> Records(TWebUserSession& s) {
    std::vector<std::pair<std::string, std::string>> out;
    TDorvTable& t = *s.BookTable;
    t.First();
    while (!t.Eof()) {
      out.emplace_back(t.FieldByName("pdfname").AsString(), t.FieldByName("text").AsString());
      t.Next();
    }
    return out;
  }

  std::string root_;
};

TEST_F(BookFolderTest, LeavesOutWhatIsNoReadablePageAndStartsWithTheRest) {
  TOddBook book(root_);
  // The load runs on a thread of its own that cannot read past permissions. A FIFO that were
  // opened would hold it: then a writer releases it and the test fails.
  bool denied = false;
  std::string log;
  std::vector<std::pair<std::string, std::string>> records;
  std::string search;
  auto load = std::async(std::launch::async, [&] {
    const bool dropped = DropReadOverride();
    std::string probe, why;
    denied = dropped && !os::ReadRegularFile(book.txt + "/locked.txt", probe, why);
    ::testing::internal::CaptureStderr();
    TWebUserSession s;
    s.AppPath = root_ + "/";
    s.LoadBook("SODDBOOK");
    records = Records(s);
    search = s.SearchBook("");
    TWebUserSession again;  // the same book again: nothing new in the log
    again.AppPath = root_ + "/";
    again.LoadBook("SODDBOOK2");
    log = ::testing::internal::GetCapturedStderr();
  });
  if (load.wait_for(20s) != std::future_status::ready) {
    std::ofstream(book.txt + "/fifo.txt") << "x";
    load.wait();
    FAIL() << "loading the book waited on the FIFO";
  }
  load.get();

  std::vector<std::pair<std::string, std::string>> expected = {
      {"a.pdf", "alpha page\r\n"},
      {"alias.pdf", "alpha page\r\n"},
      {"back\\slash.pdf", "backslash page\r\n"},
      {"ch:1.pdf", "colon page\r\n"},
  };
  if (!denied) {
    std::cout << "[ NOTE     ] locked.txt stays readable here (capabilities cannot be dropped): "
                 "the unreadable-file case is not exercised\n";
    expected.push_back({"locked.pdf", "locked page\r\n"});
  }
  expected.push_back({"s.pdf", "sub page\r\n"});  // once: the loop back to the top is not entered
  EXPECT_EQ(records, expected);

  // Nothing outside the folder is searchable, and no answer names a server path.
  EXPECT_EQ(search.find("secret"), std::string::npos);
  EXPECT_EQ(search.find(root_), std::string::npos);
  EXPECT_NE(search.find("OpenPdfByFileName('back\\\\slash.pdf');"), std::string::npos);

  // Each left-out entry is named once, with its path, though two sessions met it.
  const std::string real = fs::canonical(book.txt).string();
  std::vector<std::string> leftOut = {
      real + "/fifo.txt (not a regular file)",
      real + "/gone.txt (a link to nothing)",
      real + "/passwd.txt (a link out of the book folder)",
      real + "/out (a link out of the book folder)",
      real + "/sub/loop (a folder already in the book)",
  };
  if (denied) leftOut.push_back(real + "/locked.txt (Permission denied)");
  for (const std::string& entry : leftOut) {
    const std::string line = "DorvBook: page file left out of the book: " + entry + "\n";
    const std::size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << entry << "\n" << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << entry;
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(leftOut.size())) << log;
}

TEST_F(BookFolderTest, Utf8BookShowsItsNamesInWindows1252) {
  fs::create_directories(root_ + "/files/book/txt");
  std::ofstream(root_ + "/files/book/txt/caf\xC3\xA9.txt") << "\xEF\xBB\xBFna\xC3\xAFve";
  std::ofstream(root_ + "/files/book/txt/\xE6\x97\xA5.txt") << "sun";  // no Windows-1252 form
  TWebUserSession s;
  s.AppPath = root_ + "/";
  s.Encoding = TBookEncoding::Utf8;
  s.LoadBook("SUTF8NAMES");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"caf\xE9.pdf", "na\xEFve\r\n"},
      {"?.pdf", "sun\r\n"},
  };
  EXPECT_EQ(Records(s), expected);
}

// The same book behind the real server: every session start is a page, not an error page with
// the installation's path, and the pages found are searchable.
TEST(BookFolderHttp, SessionsStartOverAnOddBookAndNameNoServerPath) {
  host::test::TSite site;
  site.WriteFile("Templates/WebMainForm.html",
                 "<!DOCTYPE html><html><head><title>t</title></head><body><form "
                 "action=\"{%FormAction%}\"></form></body></html>");
  TOddBook book(site.Folder());
  host::test::TServer server;
  ASSERT_TRUE(server.Start(site)) << server.Stderr();
  for (int i = 0; i < 2; ++i) {
    host::test::THttpResponse page = host::test::Request(server.Port(), "GET", "/DorvGuide/");
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.body.find(site.Folder()), std::string::npos) << page.body;
    const std::string mark = "var WebSessionID = \"";
    std::size_t at = page.body.find(mark);
    ASSERT_NE(at, std::string::npos);
    at += mark.size();
    const std::string sid = page.body.substr(at, page.body.find('"', at) - at);
    host::test::THttpResponse answer = host::test::Request(
        server.Port(), "POST", "/DorvGuide/", "Content-Type: application/x-www-form-urlencoded\r\n",
        "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=page");
    EXPECT_NE(answer.body.find("OpenPdfByFileName('ch:1.pdf');"), std::string::npos)
        << answer.body;
    EXPECT_EQ(answer.body.find("secret"), std::string::npos);
  }
  server.Terminate();
  server.Wait();
  const std::string log = server.Stderr();
  const std::string line = "page file left out of the book: " +
                           fs::canonical(book.txt).string() + "/fifo.txt (not a regular file)";
  const std::size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "named once for two sessions";
}

}  // namespace
}  // namespace dorv
