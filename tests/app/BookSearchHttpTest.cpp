// The search protocol against a running dorvbook-server with the real module on a small book:
// which requests are searches, what they answer, sessions that ended, the session cap, and the
// shared-book mode answering byte for byte as the per-session mode does.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "tests/host/ServerHarness.h"

namespace dorv {
namespace {

using host::test::Request;
using host::test::THttpResponse;
using host::test::TServer;
using host::test::TSite;

// The protocol test compares this with the whole body, so it must match the server's answer byte
// for byte; it is expected both for an identifier the server does not know and for a search that
// names no session.
constexpr const char* kEnded = "Your search session has ended. Reload the page to search again.";

// A site with the real module (copied under the harness's module name), its template, settings
// and a small book.
void WriteBook(const TSite& site, const std::string& settings) {
  // The template holds no script, so the "var WebSessionID" line that NewSession looks for has to
  // be added by the server.
  site.WriteFile("Templates/WebMainForm.html",
                 "<!DOCTYPE html><html><head><title>t</title></head><body><form "
                 "action=\"{%FormAction%}\"></form></body></html>");
  site.WriteFile("DorvBook.ini", settings);
  // The tests rely on which page holds which word: "boats" and "dawn" occur only here, while
  // "harbour" is also on the second page. Changing a text changes the expected links.
  site.WriteFile("files/book/txt/01-harbour.txt",
                 "The harbour lies below the old town.\nBoats leave at dawn.\n");
  // The 119 dots put "House" at position 120, counted from 1, for the excerpt check. "Red" also
  // occurs on the lighthouse page but "door" only here, so a search for both words must link this
  // page alone.
  site.WriteFile("files/book/txt/02-house.txt",
                 std::string(119, '.') + "House of the harbour master, a red door.\r\n");
  site.WriteFile("files/book/txt/03-cafe.txt", "A caf\xE9 by the car park serves tea.");
  // Covers a page in a subfolder, an upper-case extension and bare carriage returns as line ends.
  // Its link is expected as 04-lighthouse.pdf, without the folder.
  site.WriteFile("files/book/txt/sub/04-lighthouse.TXT", "The lighthouse.\rRed light.\r");
}

// Starts a server on a new site; the test fails when it does not come up.
struct TBookServer {
  // Only records whether the start succeeded, because gtest's ASSERT macros cannot be used in a
  // constructor; each test that relies on this server asserts `started` itself.
  explicit TBookServer(const std::string& settings = "") {
    WriteBook(site, settings);
    started = server.Start(site);
  }
  // A new web session: its identifier, from the page the server answers.
  std::string NewSession() const {
    THttpResponse page = Request(server.Port(), "GET", "/DorvGuide/");
    const std::string mark = "var WebSessionID = \"";
    std::size_t at = page.body.find(mark);
    // A refused or unexpected page gives an empty identifier instead of a failure here, so callers
    // check the result where it matters.
    if (page.status != 200 || at == std::string::npos) return {};
    at += mark.size();
    return page.body.substr(at, page.body.find('"', at) - at);
  }
  THttpResponse Post(const std::string& target, const std::string& body) const {
    return Request(server.Port(), "POST", target,
                   "Content-Type: application/x-www-form-urlencoded\r\n", body);
  }
  // The text goes into the form body unchanged, so it must already be URL-encoded: "red+door" for
  // two words, "caf%E9" for an 8-bit letter. A raw "&" would start another field.
  std::string Search(const std::string& sid, const std::string& encodedText) const {
    return Post("/DorvGuide/",
                "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=" + encodedText)
        .body;
  }

  // Members are destroyed in reverse order, so the server goes before the site it runs on. Keep
  // the site declared first.
  TSite site;
  TServer server;
  bool started = false;
};

// The PDF names an answer links to, in order.
std::vector<std::string> LinkedPdfs(const std::string& answer) {
  std::vector<std::string> names;
  const std::string mark = "OpenPdfByFileName('";
  for (std::size_t at = answer.find(mark); at != std::string::npos;
       at = answer.find(mark, at + 1)) {
    std::size_t from = at + mark.size();
    // A name ends at the next apostrophe, which suits this book because none of its file names
    // contains one.
    names.push_back(answer.substr(from, answer.find('\'', from) - from));
  }
  return names;
}

TEST(BookSearchHttp, ProtocolRequestsAndTheirAnswers) {
  TBookServer book;
  ASSERT_TRUE(book.started) << book.server.Stderr();
  const std::string sid = book.NewSession();
  ASSERT_FALSE(sid.empty());
  // Pages are expected in this order, with the one from the subfolder last.
  const std::string all = "01-harbour.pdf 02-house.pdf 03-cafe.pdf 04-lighthouse.pdf";

  // Where two values compete, the words tell which one won: "dawn" is only on page 01 and "tea"
  // only on page 03, so the linked PDF shows whether the first field, or the query string, was
  // used.
  struct Case {
    const char* Name;
    std::string Target, Body;
    std::string Linked;  // the PDFs an answer links to, or empty for a text answer
    std::string Text;    // the exact answer when it is a text
  } cases[] = {
      {"one word", "/DorvGuide/", "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=harbour",
       "01-harbour.pdf 02-house.pdf", ""},
      {"words apart", "/DorvGuide/",
       "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=red+door", "02-house.pdf", ""},
      {"prefix", "/DorvGuide/", "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=light*",
       "04-lighthouse.pdf", ""},
      {"field names in any case", "/DorvGuide/",
       "oper=SEARCHBOOK&iw_sessionid=" + sid + "&searchstring=boats", "01-harbour.pdf", ""},
      {"first occurrence counts", "/DorvGuide/",
       "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=dawn&SEARCHSTRING=tea",
       "01-harbour.pdf", ""},
      {"no search string lists every page", "/DorvGuide/",
       "OPER=SEARCHBOOK&IW_SessionID=" + sid, all, ""},
      {"stop words only list every page", "/DorvGuide/",
       "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=+the+of+", all, ""},
      {"8-bit word", "/DorvGuide/", "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=caf%E9",
       "03-cafe.pdf", ""},
      {"query fields win over the body", "/DorvGuide/?OPER=SEARCHBOOK&IW_SessionID=" + sid +
       "&SEARCHSTRING=tea", "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=dawn",
       "03-cafe.pdf", ""},
      {"no match", "/DorvGuide/", "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=zebra",
       "", "KO"},
      {"operation compared exactly", "/DorvGuide/",
       "OPER=searchbook&IW_SessionID=" + sid + "&SEARCHSTRING=harbour", "", "Invalid request"},
      {"unknown session", "/DorvGuide/",
       "OPER=SEARCHBOOK&IW_SessionID=SNOSUCHSESSION&SEARCHSTRING=harbour", "", kEnded},
      {"no session field", "/DorvGuide/", "OPER=SEARCHBOOK&SEARCHSTRING=harbour", "", kEnded},
  };
  for (const Case& c : cases) {
    THttpResponse r = book.Post(c.Target, c.Body);
    EXPECT_EQ(r.status, 200) << c.Name;
    if (c.Linked.empty()) {
      EXPECT_EQ(r.body, c.Text) << c.Name;
      continue;
    }
    // This must stop the test on failure: the prefix is 7 bytes long, which guarantees that the
    // subtraction of 7 on the next line cannot wrap around.
    ASSERT_EQ(r.body.rfind("<ul >\r\n", 0), 0u) << c.Name << ": " << r.body;
    EXPECT_EQ(r.body.substr(r.body.size() - 7), "</ul>\r\n") << c.Name;
    std::string linked;
    for (const std::string& n : LinkedPdfs(r.body)) linked += (linked.empty() ? "" : " ") + n;
    EXPECT_EQ(linked, c.Linked) << c.Name;
  }

  // A query string with any field leaves the body unread: the request is a page request.
  THttpResponse page = book.Post("/DorvGuide/?x=1", "OPER=SEARCHBOOK&IW_SessionID=" + sid);
  EXPECT_NE(page.body.find("<!DOCTYPE html>"), std::string::npos);

  // The excerpt starts at the key: "House" at position 120 of the second page.
  const std::string house = book.Search(sid, "house");
  // The text must follow the link's opening directly, so an excerpt that still had any of the
  // leading dots would not match.
  EXPECT_NE(house.find("');\"> House of the harbour master, a red door.\r\n</A>"),
            std::string::npos)
      << house;
}

TEST(BookSearchHttp, SearchesOfOneSessionQueueAndSessionsRunSideBySide) {
  TBookServer book;
  ASSERT_TRUE(book.started) << book.server.Stderr();
  const std::string a = book.NewSession();
  const std::string b = book.NewSession();
  ASSERT_NE(a, b);
  const std::string expected = book.Search(a, "harbour");
  // Ensures the reference answer is a real result list; otherwise 16 identical error texts would
  // pass the comparison below.
  ASSERT_EQ(LinkedPdfs(expected).size(), 2u);
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 16; ++i) {
    const std::string& sid = i % 2 ? a : b;
    // The identifier is captured by value because the reference ends with each loop pass. The book
    // is captured by reference and outlives the futures, which are destroyed before it.
    answers.push_back(std::async(std::launch::async, [&, sid] { return book.Search(sid, "harbour"); }));
  }
  for (auto& f : answers) EXPECT_EQ(f.get(), expected);
}

TEST(BookSearchHttp, SessionCapRefusesNewReadersWith503WhileEveryReaderSearches) {
  TBookServer book("[Installation]\nMaxSessions=2\n");
  ASSERT_TRUE(book.started) << book.server.Stderr();
  const std::string a = book.NewSession();
  const std::string b = book.NewSession();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(LinkedPdfs(book.Search(a, "tea")).size(), 1u);
  EXPECT_EQ(LinkedPdfs(book.Search(b, "tea")).size(), 1u);
  // Uses Request directly, since NewSession would reduce the refusal to an empty string and lose
  // the status and message.
  THttpResponse refused = Request(book.server.Port(), "GET", "/DorvGuide/");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("Too many readers"), std::string::npos);
  EXPECT_EQ(LinkedPdfs(book.Search(a, "tea")).size(), 1u);  // live sessions go on
  EXPECT_EQ(LinkedPdfs(book.Search(b, "tea")).size(), 1u);
}

TEST(BookSearchHttp, SharedBookAnswersAsThePerSessionBook) {
  TBookServer own;
  TBookServer shared("[book]\nshared=true\n");
  ASSERT_TRUE(own.started) << own.server.Stderr();
  ASSERT_TRUE(shared.started) << shared.server.Stderr();
  const std::string ownSid = own.NewSession();
  const std::string sharedSid = shared.NewSession();
  const std::string otherSharedSid = shared.NewSession();
  // Whole bodies are compared, so the two modes must agree on result lists, the full listing for
  // an empty text and the "KO" answer, and nothing specific to a session may appear in them.
  for (const char* text : {"harbour", "red+door", "light*", "", "zebra", "CAF%E9", "%22the%22"}) {
    const std::string expected = own.Search(ownSid, text);
    EXPECT_EQ(shared.Search(sharedSid, text), expected) << text;
    EXPECT_EQ(shared.Search(otherSharedSid, text), expected) << text;
  }
}

TEST(BookSearchHttp, Utf8BookIsConvertedToTheEightBitSet) {
  TBookServer book("[book]\nencoding=utf-8\n");
  // The page is replaced before a second server starts on the same site, and the requests below go
  // to that server.
  book.site.WriteFile("files/book/txt/03-cafe.txt", "A caf\xC3\xA9 \xE2\x82\xAC \xCE\xA9 tea.");
  TServer server;
  ASSERT_TRUE(server.Start(book.site)) << server.Stderr();
  THttpResponse page = Request(server.Port(), "GET", "/DorvGuide/");
  const std::string mark = "var WebSessionID = \"";
  std::size_t at = page.body.find(mark) + mark.size();
  const std::string sid = page.body.substr(at, page.body.find('"', at) - at);
  THttpResponse r = Request(server.Port(), "POST", "/DorvGuide/",
                            "Content-Type: application/x-www-form-urlencoded\r\n",
                            "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=caf%E9");
  // The two bytes C3 A9 become E9, the euro sign's three bytes become 80, and the Greek letter,
  // which Windows-1252 lacks, becomes "?". The search itself is sent in the 8-bit form, %E9.
  EXPECT_NE(r.body.find("\"> caf\xE9 \x80 ? tea.\r\n</A>"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace dorv
