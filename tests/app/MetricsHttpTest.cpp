// The real module's metrics through dorvbook-server's monitoring listener: live sessions, a
// session ended for a new one and one by the back button, sessions refused at the cap and by
// the rate, the book's pages, the searches, and the health check.
#include <gtest/gtest.h>

#include <string>

#include "tests/host/ServerHarness.h"

namespace dorv {
namespace {

using host::test::Request;
using host::test::THttpResponse;
using host::test::TServer;
using host::test::TSite;

double Metric(const std::string& text, const std::string& series) {
  std::size_t at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

TEST(ModuleMetrics, ReportSessionsRefusalsPagesAndSearches) {
  TSite site;
  site.WriteFile("Templates/WebMainForm.html",
                 "<html><body><form action=\"{%FormAction%}\"></form></body></html>");
  // One session at most; one client (this test) may start three in a row, and hardly more.
  site.WriteFile("DorvBook.ini",
                 "[Installation]\nMaxSessions=1\nMaxSessionsPerClient=0\n"
                 "NewSessionsPerClient=0.001\nNewSessionsBurst=3\n");
  site.WriteFile("files/book/txt/01-harbour.txt", "The harbour lies below the old town.\n");
  site.WriteFile("files/book/txt/02-house.txt", "House of the harbour master.\n");
  site.WriteFile("files/book/txt/more/03-hill.txt", "The hill.\n");
  TServer server;
  ASSERT_TRUE(server.Start(site, {"--metrics-port", "0"})) << server.Stderr();
  auto scrape = [&] { return Request(server.MetricsPort(), "GET", "/metrics").body; };

  std::string text = scrape();
  EXPECT_EQ(Metric(text, "dorvbook_sessions_live"), 0) << text;
  EXPECT_EQ(Metric(text, "dorvbook_book_pages"), 3);
  EXPECT_EQ(Request(server.MetricsPort(), "GET", "/healthz").body, "ok");

  auto newSession = [&] {
    THttpResponse page = Request(server.Port(), "GET", "/DorvGuide/");
    const std::string mark = "var WebSessionID = \"";
    std::size_t at = page.body.find(mark);
    if (page.status != 200 || at == std::string::npos) return std::string();
    at += mark.size();
    return page.body.substr(at, page.body.find('"', at) - at);
  };
  ASSERT_FALSE(newSession().empty());
  // The first session never searched: it ends to make room for the second.
  const std::string sid = newSession();
  ASSERT_FALSE(sid.empty());
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  for (int i = 0; i < 2; ++i) {
    THttpResponse answer = Request(server.Port(), "POST", "/DorvGuide/", form,
                                   "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=harbour");
    EXPECT_NE(answer.body.find("01-harbour.pdf"), std::string::npos) << answer.body;
  }
  // The second one searched just now and stays: the third is refused, the fourth is one too many.
  EXPECT_EQ(Request(server.Port(), "GET", "/DorvGuide/").status, 503);
  EXPECT_EQ(Request(server.Port(), "GET", "/DorvGuide/").status, 429);

  text = scrape();
  EXPECT_EQ(Metric(text, "dorvbook_sessions_live"), 1) << text;
  EXPECT_EQ(Metric(text, "dorvbook_sessions_ended_total{reason=\"evicted\"}"), 1);
  EXPECT_EQ(Metric(text, "dorvbook_sessions_ended_total{reason=\"quota\"}"), 0);
  EXPECT_EQ(Metric(text, "dorvbook_sessions_ended_total{reason=\"timeout\"}"), 0);
  EXPECT_EQ(Metric(text, "dorvbook_sessions_refused_total{reason=\"cap\"}"), 1);
  EXPECT_EQ(Metric(text, "dorvbook_sessions_refused_total{reason=\"rate\"}"), 1);
  EXPECT_EQ(Metric(text, "dorvbook_sessions_refused_total{reason=\"memory\"}"), 0);
  EXPECT_EQ(Metric(text, "dorvbook_requests_total{kind=\"page\",status=\"200\"}"), 2);
  EXPECT_EQ(Metric(text, "dorvbook_requests_total{kind=\"page\",status=\"503\"}"), 1);
  EXPECT_EQ(Metric(text, "dorvbook_requests_total{kind=\"page\",status=\"429\"}"), 1);
  EXPECT_EQ(Metric(text, "dorvbook_requests_total{kind=\"search\",status=\"200\"}"), 2);
  EXPECT_EQ(Metric(text, "dorvbook_search_seconds_count"), 2);

  // The back button ends the session.
  EXPECT_EQ(Request(server.Port(), "GET", "/DorvGuide/EXEC/0/" + sid).status, 302);
  text = scrape();
  EXPECT_EQ(Metric(text, "dorvbook_sessions_ended_total{reason=\"back\"}"), 1) << text;
  EXPECT_EQ(Metric(text, "dorvbook_sessions_live"), 0);
}

}  // namespace
}  // namespace dorv
