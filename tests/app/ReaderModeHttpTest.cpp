// The reader-mode setting against a running dorvbook-server with the real module: the setting's
// values, exact mode answering byte for byte as without the setting, reader mode's ranked list
// alike with a book per session and with the shared book, and the page address with ?q= that a
// shared link or a reload requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/DorvServerController.h"
#include "app/ReaderSearch.h"
#include "tests/host/ServerHarness.h"

namespace dorv {
namespace {

using host::test::Request;
using host::test::THttpResponse;
using host::test::TServer;
using host::test::TSite;

struct TReaderServer {
  explicit TReaderServer(const std::string& settings) {
    site.WriteFile("Templates/WebMainForm.html",
                   "<!DOCTYPE html><html><head><title>t</title></head><body><form "
                   "action=\"{%FormAction%}\"></form></body></html>");
    site.WriteFile("DorvBook.ini", settings);
    site.WriteFile("files/book/txt/guide-p0001.txt",
                   "Set \x93utf8\x94 first.\nThe harbour lies below the old town.\n");
    site.WriteFile("files/book/txt/guide-p0002.txt",
                   "Harbour, harbour and harbour: l\x92"
                   "espoir of the B\xE9zier harbour.\n");
    site.WriteFile("files/book/txt/notes.txt", "A caf\xE9 by the car park serves tea.");
    started = server.Start(site);
  }
  std::string NewSession(const std::string& target = "/DorvGuide/") const {
    THttpResponse page = Request(server.Port(), "GET", target);
    const std::string mark = "var WebSessionID = \"";
    std::size_t at = page.body.find(mark);
    if (page.status != 200 || at == std::string::npos) return {};
    at += mark.size();
    return page.body.substr(at, page.body.find('"', at) - at);
  }
  std::string Search(const std::string& sid, const std::string& encodedText) const {
    return Request(server.Port(), "POST", "/DorvGuide/",
                   "Content-Type: application/x-www-form-urlencoded\r\n",
                   "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=" + encodedText)
        .body;
  }

  TSite site;
  TServer server;
  bool started = false;
};

const char* const kSearches[] = {"harbour", "harbo*",         "utf8",   "Bezier", "",
                                 "the+of",  "%22old+town%22", "espoir", "zebra"};

TEST(ReaderModeHttp, ExactModeAnswersAsWithoutTheSetting) {
  TReaderServer plain("");
  TReaderServer exact("[search]\nmode=exact\n");
  ASSERT_TRUE(plain.started && exact.started) << plain.server.Stderr() << exact.server.Stderr();
  const std::string a = plain.NewSession(), b = exact.NewSession();
  for (const char* search : kSearches) {
    EXPECT_EQ(plain.Search(a, search), exact.Search(b, search)) << search;
  }
  // The exact answer as the book table's filter gives it: "utf8" is not a word of the book.
  EXPECT_EQ(exact.Search(b, "utf8"), "KO");
}

TEST(ReaderModeHttp, ReaderModeRanksAndTheSharedBookAnswersAlike) {
  TReaderServer own("[search]\nmode=reader\n");
  TReaderServer shared("[search]\nmode=READER\n[book]\nshared=true\n");
  ASSERT_TRUE(own.started && shared.started) << own.server.Stderr() << shared.server.Stderr();
  const std::string a = own.NewSession(), b = shared.NewSession();
  ASSERT_FALSE(a.empty() || b.empty());
  for (const char* search : kSearches) {
    EXPECT_EQ(own.Search(a, search), shared.Search(b, search)) << search;
  }
  const std::string harbour = own.Search(a, "harbour");
  const std::size_t second = harbour.find("> guide, page 2</A>");
  const std::size_t first = harbour.find("> guide, page 1</A>");
  ASSERT_NE(second, std::string::npos) << harbour;
  ASSERT_NE(first, std::string::npos) << harbour;
  EXPECT_LT(second, first) << "the page with four harbours comes first";
  EXPECT_NE(own.Search(a, "utf8").find("<mark>utf8</mark>"), std::string::npos);
  EXPECT_NE(own.Search(a, "Bezier").find("<mark>B\xE9zier</mark>"), std::string::npos);
  EXPECT_NE(own.Search(a, "cafe").find("> notes.pdf</A>"), std::string::npos);
  EXPECT_EQ(own.Search(a, ""), kNoSearchWordsAnswer);
  EXPECT_EQ(own.Search(a, "the+of"), kNoSearchWordsAnswer);
  EXPECT_EQ(own.Search(a, "%3F%3F%3F"), kNoSearchWordsAnswer);  // 日本語 as the page sends it
  EXPECT_EQ(own.Search(a, "zebra"), "KO");
}

TEST(ReaderModeHttp, PageAddressWithAQueryStartsASession) {
  for (const char* settings : {"", "[search]\nmode=reader\n"}) {
    TReaderServer book(settings);
    ASSERT_TRUE(book.started) << book.server.Stderr();
    // A shared link or a reload of a page whose search is in its address.
    const std::string sid = book.NewSession("/DorvGuide/?q=harbour+town");
    ASSERT_FALSE(sid.empty()) << settings;
    // The page's searches go to the address without the query and find the session.
    EXPECT_NE(book.Search(sid, "harbour").find("<ul >"), std::string::npos) << settings;
    EXPECT_FALSE(book.NewSession("/DorvGuide/?q=").empty()) << settings;
  }
}

TEST(ReaderModeHttp, SearchModeSetting) {
  TSite site;
  const std::string ini = site.Folder() + "/DorvBook.ini";
  const struct {
    const char* Text;
    TBookSearchMode Mode;
  } good[] = {{"[Installation]\n", TBookSearchMode::Exact},
              {"[search]\nmode=exact\n", TBookSearchMode::Exact},
              {"[search]\nmode=reader\n", TBookSearchMode::Reader},
              {"[search]\nmode=Reader\n", TBookSearchMode::Reader}};
  for (const auto& c : good) {
    site.WriteFile("DorvBook.ini", c.Text);
    EXPECT_EQ(ReadDorvBookSettings(ini).SearchMode, c.Mode) << c.Text;
  }
  site.WriteFile("DorvBook.ini", "[search]\nmode=fuzzy\n");
  try {
    ReadDorvBookSettings(ini);
    ADD_FAILURE() << "mode=fuzzy is accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("mode must be exact or reader, not fuzzy"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace dorv
