// What each kind of answer of the real module carries on the wire (dorvbook-server over a small
// book): the content type, X-Content-Type-Options and the policy that keeps any answer from
// running script; the page's own nonce policy; the refusal of search requests another site
// sends; and the search-length limits with their settings.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/DorvServerController.h"
#include "tests/host/ServerHarness.h"

namespace dorv {
namespace {

using host::test::Request;
using host::test::THttpResponse;
using host::test::TServer;
using host::test::TSite;

constexpr const char* kHtml = "text/html; charset=windows-1252";
constexpr const char* kText = "text/plain; charset=windows-1252";
constexpr const char* kSandbox = "default-src 'none'; sandbox";
// A search text that makes the filter fail with a message that repeats it.
constexpr const char* kEchoedMarkup = "%3Cimg+src%3Dx+onerror%3Dalert(1)%3E%00";

struct TPolicySite {
  explicit TPolicySite(const std::string& settings = "") {
    site.WriteFile("Templates/WebMainForm.html",
                   "<!DOCTYPE html><html><head><title>t</title><style>p{}</style>"
                   "<STYLE media=\"print\">p{}</STYLE><stylesheet-note></stylesheet-note></head>"
                   "<body><form action=\"{%FormAction%}\"></form><script>var a;</script>"
                   "<script\nsrc=\"x.js\"></script></body></html>");
    site.WriteFile("DorvBook.ini", settings);
    site.WriteFile("files/book/txt/01-harbour.txt", "The harbour lies below the old town.\n");
    site.WriteFile("files/book/txt/02-house.txt", "House of the harbour master.\n");
    started = server.Start(site);
  }
  std::string NewSession() const {
    THttpResponse page = Request(server.Port(), "GET", "/DorvGuide/");
    const std::string mark = "var WebSessionID = \"";
    std::size_t at = page.body.find(mark);
    if (page.status != 200 || at == std::string::npos) return {};
    at += mark.size();
    return page.body.substr(at, page.body.find('"', at) - at);
  }
  THttpResponse Post(const std::string& body, const std::string& headers = "") const {
    return Request(server.Port(), "POST", "/DorvGuide/",
                   "Content-Type: application/x-www-form-urlencoded\r\n" + headers, body);
  }
  THttpResponse Search(const std::string& sid, const std::string& encodedText,
                       const std::string& headers = "") const {
    return Post("OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=" + encodedText, headers);
  }

  TSite site;
  TServer server;
  bool started = false;
};

// The nonce of a page policy, or "" when `policy` is not one.
std::string NonceOf(const std::string& policy) {
  const std::string mark = "script-src 'nonce-";
  std::size_t at = policy.find(mark);
  if (at == std::string::npos) return {};
  at += mark.size();
  return policy.substr(at, policy.find('\'', at) - at);
}

TEST(AnswerPolicyHttp, EveryKindOfAnswerCarriesItsTypeAndThePolicy) {
  TPolicySite book;
  ASSERT_TRUE(book.started) << book.server.Stderr();
  const std::string sid = book.NewSession();
  ASSERT_FALSE(sid.empty());
  const std::string search = "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=";
  struct Case {
    const char* Name;
    std::string Method, Target, Body;
    int Status;
    std::string Type;     // the exact content type
    std::string Begins;   // what the body begins with
  } cases[] = {
      {"result list", "POST", "/DorvGuide/", search + "harbour", 200, kHtml, "<ul >\r\n<li>"},
      {"no match", "POST", "/DorvGuide/", search + "zebra", 200, kText, "KO"},
      {"unknown operation", "POST", "/DorvGuide/", "OPER=X&IW_SessionID=" + sid, 200, kText,
       "Invalid request"},
      {"ended session", "POST", "/DorvGuide/", "OPER=SEARCHBOOK&IW_SessionID=SGONE", 200, kText,
       kSessionEndedAnswer},
      // Answered on the host's thread, without the module's pool.
      {"search naming no session", "POST", "/DorvGuide/", "OPER=SEARCHBOOK&SEARCHSTRING=harbour",
       200, kText, kSessionEndedAnswer},
      {"query-string search naming no session", "GET",
       "/DorvGuide/?OPER=SEARCHBOOK&SEARCHSTRING=harbour", "", 200, kText, kSessionEndedAnswer},
      {"too long naming no session", "POST", "/DorvGuide/",
       "OPER=SEARCHBOOK&SEARCHSTRING=" + std::string(1001, 'a'), 200, kText, kSearchTooLongAnswer},
      {"filter error repeating the text", "POST", "/DorvGuide/", search + kEchoedMarkup, 200,
       kText, "Dorv Engine Error # "},
      {"search text too long", "POST", "/DorvGuide/", search + std::string(1001, 'a'), 200, kText,
       kSearchTooLongAnswer},
      {"search by query string", "GET", "/DorvGuide/?" + search + "harbour", "", 200, kHtml,
       "<ul >"},
      {"unknown path", "GET", "/DorvGuide/nothing/here", "", 404, "text/plain", "Not found"},
      {"page of an ended session", "GET", "/DorvGuide/EXEC/1/SGONE", "", 404, kHtml, "<html>"},
  };
  for (const Case& c : cases) {
    THttpResponse r = Request(book.server.Port(), c.Method, c.Target,
                              c.Body.empty() ? "" : "Content-Type: application/x-www-form-urlencoded\r\n",
                              c.Body);
    EXPECT_EQ(r.status, c.Status) << c.Name;
    EXPECT_EQ(r.Header("content-type"), c.Type) << c.Name;
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << c.Name;
    EXPECT_EQ(r.Header("content-security-policy"), kSandbox) << c.Name;
    EXPECT_EQ(r.body.rfind(c.Begins, 0), 0u) << c.Name << ": " << r.body.substr(0, 80);
  }

  // A form that does not decode is the error page, with or without a session.
  THttpResponse undecoded = Request(book.server.Port(), "POST", "/DorvGuide/",
                                    "Content-Type: application/x-www-form-urlencoded\r\n",
                                    "OPER=SEARCHBOOK&SEARCHSTRING=%4");
  EXPECT_EQ(undecoded.status, 500);
  EXPECT_EQ(undecoded.Header("content-type"), kHtml);

  // The filter error repeats the markup, but as text: the type says so and the policy holds.
  THttpResponse echoed = book.Search(sid, kEchoedMarkup);
  EXPECT_NE(echoed.body.find("<img src=x onerror=alert(1)>"), std::string::npos) << echoed.body;

  // The back button's redirect is an answer too.
  THttpResponse back = Request(book.server.Port(), "GET", "/DorvGuide/EXEC/0/" + sid);
  EXPECT_EQ(back.status, 302);
  EXPECT_EQ(back.Header("content-security-policy"), kSandbox);
  EXPECT_EQ(back.Header("x-content-type-options"), "nosniff");
}

TEST(AnswerPolicyHttp, PageRunsOnlyItsOwnMarkedElementsWithAFreshNonce) {
  TPolicySite book;
  ASSERT_TRUE(book.started) << book.server.Stderr();
  std::set<std::string> nonces;
  for (int i = 0; i < 3; ++i) {
    THttpResponse page = Request(book.server.Port(), "GET", "/DorvGuide/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("content-type"), kHtml);
    EXPECT_EQ(page.Header("x-content-type-options"), "nosniff");
    const std::string policy = page.Header("content-security-policy");
    const std::string nonce = NonceOf(policy);
    ASSERT_EQ(nonce.size(), 26u) << policy;
    EXPECT_EQ(policy, "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" +
                          nonce + "'; img-src 'self'; connect-src 'self'; form-action 'self'; "
                                  "frame-ancestors 'none'; base-uri 'none'");
    nonces.insert(nonce);
    // Each script and style element, the framework's own included, carries the nonce; other
    // elements whose names begin the same way do not.
    const std::string mark = " nonce=\"" + nonce + "\"";
    EXPECT_NE(page.body.find("<script" + mark + " type=\"text/javascript\">var WebSessionID"),
              std::string::npos);
    EXPECT_NE(page.body.find("<style" + mark + ">p{}</style>"), std::string::npos);
    EXPECT_NE(page.body.find("<STYLE" + mark + " media=\"print\">"), std::string::npos);
    EXPECT_NE(page.body.find("<script" + mark + ">var a;</script>"), std::string::npos);
    EXPECT_NE(page.body.find("<script" + mark + "\nsrc=\"x.js\">"), std::string::npos);
    EXPECT_NE(page.body.find("<stylesheet-note></stylesheet-note>"), std::string::npos);
    std::size_t tags = 0;
    for (std::size_t at = page.body.find(mark); at != std::string::npos;
         at = page.body.find(mark, at + 1)) {
      ++tags;
    }
    EXPECT_EQ(tags, 5u);
  }
  EXPECT_EQ(nonces.size(), 3u) << "every page has a nonce of its own";
}

TEST(AnswerPolicyHttp, SearchesOtherSitesSendAreRefused) {
  TPolicySite book;
  ASSERT_TRUE(book.started) << book.server.Stderr();
  const std::string sid = book.NewSession();
  const std::string search = "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=harbour";
  THttpResponse refused = book.Post(search, "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, kCrossSiteAnswer);
  EXPECT_EQ(refused.Header("content-type"), kText);
  EXPECT_EQ(refused.Header("content-security-policy"), kSandbox);
  EXPECT_EQ(refused.Header("x-content-type-options"), "nosniff");
  // A query-string search, an unknown operation and an ended session are refused alike.
  THttpResponse get = Request(book.server.Port(), "GET", "/DorvGuide/?" + search,
                              "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(get.status, 403);
  EXPECT_EQ(book.Post("OPER=X&IW_SessionID=" + sid, "Sec-Fetch-Site: cross-site\r\n").status, 403);
  EXPECT_EQ(book.Post("OPER=SEARCHBOOK&IW_SessionID=SGONE", "Sec-Fetch-Site: cross-site\r\n").status,
            403);
  EXPECT_EQ(book.Post("OPER=SEARCHBOOK&SEARCHSTRING=harbour", "Sec-Fetch-Site: cross-site\r\n")
                .body,
            kCrossSiteAnswer);
  // The page's own searches, typed addresses, sibling sites and clients that send no mark are
  // served.
  for (const char* site : {"same-origin", "none", "same-site", ""}) {
    const std::string header = *site ? std::string("Sec-Fetch-Site: ") + site + "\r\n" : "";
    THttpResponse r = book.Post(search, header);
    EXPECT_EQ(r.status, 200) << site;
    EXPECT_EQ(r.body.rfind("<ul >", 0), 0u) << site;
  }
  // A reader who follows a link from another site still gets the page.
  THttpResponse page = Request(book.server.Port(), "GET", "/DorvGuide/",
                               "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(NonceOf(page.Header("content-security-policy")).empty());
  // The session the refused requests named was not used by them: it searches as before.
  EXPECT_EQ(book.Search(sid, "house").body.rfind("<ul >", 0), 0u);
}

TEST(AnswerPolicyHttp, ErrorPageShowsItsAlertOnlyToThisSite) {
  TPolicySite book;
  ASSERT_TRUE(book.started) << book.server.Stderr();
  const std::string sid = book.NewSession();
  const std::string broken = "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=%zz";

  THttpResponse own = book.Post(broken, "Sec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ(own.status, 500);
  const std::string policy = own.Header("content-security-policy");
  const std::string nonce = NonceOf(policy);
  ASSERT_FALSE(nonce.empty()) << policy;
  EXPECT_EQ(policy, "default-src 'none'; script-src 'nonce-" + nonce + "'; frame-ancestors 'none'");
  EXPECT_NE(own.body.find("<script type=\"text/javascript\" nonce=\"" + nonce + "\">alert(\""),
            std::string::npos)
      << own.body;
  EXPECT_EQ(own.Header("x-content-type-options"), "nosniff");

  THttpResponse other = book.Post(broken, "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.Header("content-security-policy"), kSandbox);
  EXPECT_EQ(other.body.find("<script"), std::string::npos) << other.body;
  EXPECT_NE(other.body.find("Invalid escape sequence"), std::string::npos) << other.body;
}

// Texts of `words` words of `size` bytes each, apart by one blank ("+").
std::string Words(int words, int size = 3) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (i > 0) text += '+';
    text += std::string(static_cast<std::size_t>(size), static_cast<char>('a' + i % 26));
  }
  return text;
}

TEST(AnswerPolicyHttp, SearchLimitsAnswerAtOnceAndFollowTheSettings) {
  struct Case {
    std::string Text;  // encoded
    bool Refused;
  };
  const struct {
    const char* Settings;
    std::vector<Case> Cases;
  } installations[] = {
      {"",
       {
           {std::string(1000, 'a'), false},  // 1,000 bytes: the default limit
           {std::string(1001, 'a'), true},
           {std::string(998, '+') + "%00%00", false},  // bytes as decoded
           {std::string(999, '+') + "%00%00", true},
           {Words(32), false},  // 32 words: the default limit
           {Words(33), true},
           {Words(32) + "+*", true},        // a lone star is a word of a search
           {Words(31) + "+ab*cd", false},   // and a star inside a word joins it
           {"a%22b+c%00d+" + Words(30), false},  // dropped characters do not end a word
           {std::string(200, '+') + Words(32) + std::string(200, '-'), false},
       }},
      {"[Installation]\nMaxSearchLength=10\nMaxSearchWords=2\n",
       {{"ab+cd", false}, {"ab+cd+ef", true}, {"abcdefghij", false}, {"abcdefghijk", true}}},
      {"[Installation]\nMaxSearchLength=0\nMaxSearchWords=0\n", {{Words(300, 5), false}}},
  };
  for (const auto& installation : installations) {
    TPolicySite book(installation.Settings);
    ASSERT_TRUE(book.started) << book.server.Stderr();
    const std::string sid = book.NewSession();
    for (const Case& c : installation.Cases) {
      THttpResponse r = book.Search(sid, c.Text);
      EXPECT_EQ(r.status, 200);
      const std::string what = installation.Settings + c.Text.substr(0, 40);
      if (c.Refused) {
        EXPECT_EQ(r.body, kSearchTooLongAnswer) << what;
        EXPECT_EQ(r.Header("content-type"), kText) << what;
      } else {
        EXPECT_NE(r.body, kSearchTooLongAnswer) << what;
      }
    }
  }
}

TEST(AnswerPolicyHttp, SearchLimitSettingsAreWholeNumbers) {
  TSite site;
  const std::string ini = site.Folder() + "/DorvBook.ini";
  site.WriteFile("DorvBook.ini", "[Installation]\n");
  TDorvBookSettings defaults = ReadDorvBookSettings(ini);
  EXPECT_EQ(defaults.MaxSearchLength, 1000u);
  EXPECT_EQ(defaults.MaxSearchWords, 32u);
  site.WriteFile("DorvBook.ini", "[Installation]\nMaxSearchLength=64\nMaxSearchWords=0\n");
  TDorvBookSettings set = ReadDorvBookSettings(ini);
  EXPECT_EQ(set.MaxSearchLength, 64u);
  EXPECT_EQ(set.MaxSearchWords, 0u);
  for (const char* bad : {"MaxSearchLength=-1", "MaxSearchLength=10k", "MaxSearchWords=x",
                          "MaxSearchWords=99999999999"}) {
    site.WriteFile("DorvBook.ini", std::string("[Installation]\n") + bad + "\n");
    try {
      ReadDorvBookSettings(ini);
      ADD_FAILURE() << bad << " is accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(std::string(bad).substr(0, 14)), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace dorv
