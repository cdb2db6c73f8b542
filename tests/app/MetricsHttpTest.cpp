// The real module's metrics through dorvbook-server's monitoring listener: live sessions, a
// session refused at the cap, the book's pages, the searches, and the health check.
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
  site.WriteFile("DorvBook.ini", "[Installation]\nMaxSessions=1\n");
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

  THttpResponse page = Request(server.Port(), "GET", "/DorvGuide/");
  ASSERT_EQ(page.status, 200);
  const std::string mark = "var WebSessionID = \"";
  std::size_t at = page.body.find(mark);
  ASSERT_NE(at, std::string::npos) << page.body;
  at += mark.size();
  const std::string sid = page.body.substr(at, page.body.find('"', at) - at);
  EXPECT_EQ(Request(server.Port(), "GET", "/DorvGuide/").status, 503);  // over MaxSessions
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  for (int i = 0; i < 2; ++i) {
    THttpResponse answer = Request(server.Port(), "POST", "/DorvGuide/", form,
                                   "OPER=SEARCHBOOK&IW_SessionID=" + sid + "&SEARCHSTRING=harbour");
    EXPECT_NE(answer.body.find("01-harbour.pdf"), std::string::npos) << answer.body;
  }

  text = scrape();
  EXPECT_EQ(Metric(text, "dorvbook_sessions_live"), 1) << text;
  EXPECT_EQ(Metric(text, "dorvbook_sessions_refused_total{reason=\"cap\"}"), 1);
  EXPECT_EQ(Metric(text, "dorvbook_sessions_refused_total{reason=\"rate\"}"), 0);
  EXPECT_EQ(Metric(text, "dorvbook_sessions_ended_total{reason=\"timeout\"}"), 0);
  EXPECT_EQ(Metric(text, "dorvbook_requests_total{kind=\"page\",status=\"200\"}"), 1);
  EXPECT_EQ(Metric(text, "dorvbook_requests_total{kind=\"page\",status=\"503\"}"), 1);
  EXPECT_EQ(Metric(text, "dorvbook_requests_total{kind=\"search\",status=\"200\"}"), 2);
  EXPECT_EQ(Metric(text, "dorvbook_search_seconds_count"), 2);
}

}  // namespace
}  // namespace dorv
