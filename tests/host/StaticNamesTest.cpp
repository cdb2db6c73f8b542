// The host's static files by name: a path segment is one folder entry whatever bytes it holds
// (a backslash, "..", a line break, punctuation), and a Windows-1252 name finds the UTF-8 file
// it stands for. Nothing of this reaches outside the files folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/host/ServerHarness.h"

namespace dorv::host::test {
namespace {

TEST(HostStaticNames, EveryFileNameOfTheFolderIsServedByItsBytes) {
  TSite site;
  site.WriteFile("DorvBook.ini", "[secret]\nkey=do-not-serve\n");
  const char* names[] = {"back\\slash.pdf", "a..b.pdf", "caf\xC3\xA9.pdf", "raw\xE9.pdf",
                         "line\nbreak.pdf", "50%+#&;' x.pdf", ".hidden.pdf", "..\\x.pdf"};
  for (const char* name : names) site.WriteFile(std::string("files/book/pdf/") + name, name);
  ASSERT_EQ(mkfifo((site.Folder() + "/files/book/pdf/fifo.pdf").c_str(), 0644), 0);
  TServer server;
  ASSERT_TRUE(server.Start(site)) << server.Stderr();

  struct TCase {
    const char* target;  // below /DorvGuide/Files/book/
    int status;
    const char* file;    // whose bytes the answer holds
  } cases[] = {
      {"pdf/back%5Cslash.pdf", 200, "back\\slash.pdf"},
      {"pdf/a..b.pdf", 200, "a..b.pdf"},
      {"pdf/caf%E9.pdf", 200, "caf\xC3\xA9.pdf"},  // a UTF-8 book's name, as its page sends it
      {"pdf/CAF%E9.PDF", 200, "caf\xC3\xA9.pdf"},
      {"pdf/caf%C3%A9.pdf", 200, "caf\xC3\xA9.pdf"},
      {"pdf/raw%E9.pdf", 200, "raw\xE9.pdf"},
      {"pdf/line%0Abreak.pdf", 200, "line\nbreak.pdf"},
      {"pdf/50%25%2B%23%26%3B%27%20x.pdf", 200, "50%+#&;' x.pdf"},
      {"pdf/.hidden.pdf", 200, ".hidden.pdf"},
      {"pdf/..%5Cx.pdf", 200, "..\\x.pdf"},
      {"pdf/..%5C..%5C..%5CDorvBook.ini", 404, nullptr},  // one name, and no such entry
      {"pdf%5Ca..b.pdf", 404, nullptr},
      {"pdf/caf%C9.pdf", 404, nullptr},  // only a-z fold
      {"pdf/fifo.pdf", 403, nullptr},    // answered at once, never waited on
      {"pdf/%2E%2E/%2E%2E/%2E%2E/DorvBook.ini", 404, nullptr},  // the module's path, not a file
  };
  for (const TCase& c : cases) {
    THttpResponse r = Request(server.Port(), "GET", std::string("/DorvGuide/Files/book/") + c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.file != nullptr) {
      EXPECT_EQ(r.body, c.file) << c.target;
    }
    EXPECT_EQ(r.body.find("do-not-serve"), std::string::npos) << c.target;
  }
}

}  // namespace
}  // namespace dorv::host::test
