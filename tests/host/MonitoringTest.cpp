// The server's monitoring side as an operator meets it: the metrics listener's counters follow
// the requests made, /healthz follows the module, SIGHUP moves the logs to fresh files, and
// page texts carry the installation's encoding.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/ServerMetrics.h"
#include "tests/host/ServerHarness.h"

namespace dorv::host::test {
namespace {

using namespace std::chrono_literals;

// The value of the metric line that begins with `series` (name and labels), or -1.
double Metric(const std::string& text, const std::string& series) {
  std::size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
    at += series.size();
  }
  return -1;
}

std::string Scrape(const TServer& server, const std::string& path = "/metrics") {
  return Request(server.MetricsPort(), "GET", path).body;
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = ReadTextFile(path), line;
  for (char c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    lines.push_back(line);
    line.clear();
  }
  return lines;
}

class Monitoring : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.WriteFile("files/book/a.txt", "page");
    ASSERT_TRUE(server_.Start(site_, {"--metrics-port", "0"})) << server_.Stderr();
  }
  TSite site_;
  TServer server_;
};

TEST_F(Monitoring, CountsRequestsByKindAndStatusAndFollowsTheSearches) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  EXPECT_EQ(Request(server_.Port(), "GET", "/DorvGuide/Files/book/a.txt").status, 200);
  EXPECT_EQ(Request(server_.Port(), "GET", "/DorvGuide/sync").status, 200);
  EXPECT_EQ(Request(server_.Port(), "GET", "/DorvGuide/sync?OPER=SEARCHBOOK&SEARCHSTRING=a").status,
            200);
  EXPECT_EQ(Request(server_.Port(), "POST", "/DorvGuide/echo", form, "OPER=SEARCHBOOK").status, 200);
  EXPECT_EQ(Request(server_.Port(), "GET", "/elsewhere").status, 404);
  EXPECT_EQ(Request(server_.Port(), "GET", "/DorvGuide/Files/none.txt").status, 404);

  std::string text = Scrape(server_);
  EXPECT_EQ(Metric(text, "dorvbook_requests_total{kind=\"file\",status=\"200\"}"), 1) << text;
  EXPECT_EQ(Metric(text, "dorvbook_requests_total{kind=\"file\",status=\"404\"}"), 1);
  EXPECT_EQ(Metric(text, "dorvbook_requests_total{kind=\"page\",status=\"200\"}"), 1);
  EXPECT_EQ(Metric(text, "dorvbook_requests_total{kind=\"search\",status=\"200\"}"), 2);
  EXPECT_EQ(Metric(text, "dorvbook_requests_total{kind=\"other\",status=\"404\"}"), 1);
  EXPECT_EQ(Metric(text, "dorvbook_search_seconds_count"), 2);
  EXPECT_EQ(Metric(text, "dorvbook_search_seconds_bucket{le=\"+Inf\"}"), 2);
  EXPECT_GT(Metric(text, "dorvbook_search_seconds_sum"), 0);
  // The module's own lines pass through; the build is named.
  EXPECT_EQ(Metric(text, "test_module_requests_total"), 3);
  EXPECT_NE(text.find("\ndorvbook_build_info{version=\""), std::string::npos);
  EXPECT_NE(Request(server_.MetricsPort(), "GET", "/metrics").Header("content-type").find("text/plain"),
            std::string::npos);

  // A connection held open shows; the next searches move the counter and the histogram on.
  TClient held(server_.Port());
  ASSERT_TRUE(held.Send("GET /DorvGuide/sync?oper=x HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(held.Receive().status, 200);
  for (int i = 0; i < 3; ++i)
    Request(server_.Port(), "GET", "/DorvGuide/sync?OPER=SEARCHBOOK&SEARCHSTRING=b");
  text = Scrape(server_);
  EXPECT_EQ(Metric(text, "dorvbook_requests_total{kind=\"search\",status=\"200\"}"), 6);
  EXPECT_EQ(Metric(text, "dorvbook_search_seconds_count"), 6);
  // The closed connections of the other requests are counted out as the server sees them go.
  double open = Metric(text, "dorvbook_connections_open");
  for (int i = 0; i < 100 && open != 1; ++i) {
    std::this_thread::sleep_for(20ms);
    open = Metric(Scrape(server_), "dorvbook_connections_open");
  }
  EXPECT_EQ(open, 1);
}

TEST_F(Monitoring, MetricsAreServedOnTheirOwnLoopbackPortOnly) {
  EXPECT_EQ(Request(server_.Port(), "GET", "/metrics").status, 404);
  EXPECT_EQ(Request(server_.Port(), "GET", "/healthz").status, 404);
  EXPECT_EQ(Request(server_.MetricsPort(), "GET", "/DorvGuide/sync").status, 404);
  EXPECT_EQ(Request(server_.MetricsPort(), "POST", "/metrics").status, 405);

  // Never the readers' port.
  const std::string command = std::string(DORV_SERVER_PATH) + " --port 18080 --metrics-port 18080 " +
                              "--module " + site_.ModulePath() + " 2>/dev/null";
  int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
}

TEST_F(Monitoring, HealthFollowsTheModule) {
  THttpResponse health = Request(server_.MetricsPort(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(Request(server_.Port(), "GET", "/DorvGuide/stop-serving").status, 200);
  EXPECT_EQ(Request(server_.MetricsPort(), "GET", "/healthz").status, 503);
  // The host's own counters are still there for a module that stopped serving.
  EXPECT_EQ(Metric(Scrape(server_), "dorvbook_requests_total{kind=\"page\",status=\"200\"}"), 1);
}

TEST(MonitoringHealth, AStoppingServerIsUnhealthyWhileItDrains) {
  TSite site;
  TServer server;
  ASSERT_TRUE(server.Start(site, {"--metrics-port", "0", "--shutdown-timeout", "2"}));
  EXPECT_EQ(Request(server.MetricsPort(), "GET", "/healthz").status, 200);
  // A request the module never completes keeps the server in its grace time after SIGTERM.
  TClient held(server.Port());
  ASSERT_TRUE(held.Send("GET /DorvGuide/hang HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  server.Terminate();
  int status = 200;
  for (int i = 0; i < 100 && status == 200; ++i) {
    std::this_thread::sleep_for(20ms);
    status = Request(server.MetricsPort(), "GET", "/healthz").status;
  }
  EXPECT_EQ(status, 503);
  EXPECT_EQ(held.Receive().status, 503);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(MonitoringLogs, SighupMovesTheAccessAndErrorLogsToFreshFiles) {
  TSite site;
  TServer server;
  const std::string access = site.Folder() + "/access.log";
  const std::string errors = site.Folder() + "/error.log";
  ASSERT_TRUE(server.Start(site, {"--access-log", access, "--error-log", errors}));
  EXPECT_EQ(Request(server.Port(), "GET", "/DorvGuide/sync?before").status, 200);
  // The line is written when the request completes, which may be just after the client has
  // its answer.
  for (int i = 0; i < 500 && Lines(access).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(std::rename(access.c_str(), (access + ".1").c_str()), 0);
  ASSERT_EQ(std::rename(errors.c_str(), (errors + ".1").c_str()), 0);
  server.Signal(SIGHUP);
  // Opening the logs again makes the files anew.
  for (int i = 0; i < 500 && !(std::filesystem::exists(access) && std::filesystem::exists(errors));
       ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Request(server.Port(), "GET", "/DorvGuide/sync?after").status, 200);
  server.Terminate();
  EXPECT_EQ(server.Wait(), 0);

  std::vector<std::string> old = Lines(access + ".1");
  ASSERT_EQ(old.size(), 1u);
  EXPECT_NE(old[0].find("?before"), std::string::npos);
  std::vector<std::string> fresh = Lines(access);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find("?after"), std::string::npos) << fresh[0];
  // The server's messages after the signal ("stopping") go to the new error log.
  EXPECT_NE(ReadTextFile(errors).find("dorvbook-server: stopping"), std::string::npos);
  EXPECT_EQ(ReadTextFile(errors + ".1").find("stopping"), std::string::npos);
}

TEST(MonitoringText, PageTextsCarryTheInstallationsEncoding) {
  struct TCase {
    const char* settings;  // DorvBook.ini; null: none
    const char* type;
  } cases[] = {
      {nullptr, "text/plain; charset=windows-1252"},
      {"[book]\nencoding=windows-1252\n", "text/plain; charset=windows-1252"},
      {"[book]\nencoding=UTF-8\n", "text/plain; charset=utf-8"},
  };
  for (const TCase& c : cases) {
    TSite site;
    site.WriteFile("files/book/txt/p1.txt", "caf\xe9");
    site.WriteFile("files/page.html", "<p>");
    if (c.settings != nullptr) site.WriteFile("DorvBook.ini", c.settings);
    TServer server;
    ASSERT_TRUE(server.Start(site));
    EXPECT_EQ(Request(server.Port(), "GET", "/DorvGuide/Files/book/txt/p1.txt").Header("content-type"),
              c.type);
    EXPECT_EQ(Request(server.Port(), "GET", "/DorvGuide/Files/page.html").Header("content-type"),
              "text/html; charset=utf-8");
  }
}

TEST(MonitoringText, SearchRequestsAreToldByTheirOperField) {
  struct TCase {
    const char* query;
    const char* type;
    const char* body;
    bool search;
  } cases[] = {
      {"OPER=SEARCHBOOK&IW_SessionID=s", "", "", true},
      {"a=1&oper", "", "", true},
      {"OPERATOR=1", "", "", false},
      {"", "application/x-www-form-urlencoded; charset=UTF-8", "IW_SessionID=s&OPER=SEARCHBOOK", true},
      {"", "text/plain", "OPER=SEARCHBOOK", false},
      {"x=1", "application/x-www-form-urlencoded", "OPER=SEARCHBOOK", false},  // query first
      {"", "", "", false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(IsSearchRequest(c.query, c.type, c.body), c.search) << c.query << " | " << c.body;
}

}  // namespace
}  // namespace dorv::host::test
