// Admission of new readers through the real host server and module: a client that floods the
// main page (4,000 page loads on 32 connections) does not lock other readers out, under each of
// the limits that can stop it, and a reader who searched before the flood keeps the session.
// Clients differ by their loopback source address (127.0.0.x), or behind a trusted proxy by the
// forwarded address: the host names the client in CLIENT_GROUP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/ServerHarness.h"

namespace dorv {
namespace {

using host::test::ParseResponse;
using host::test::THttpResponse;
using host::test::TServer;
using host::test::TSite;

// A kept-alive connection to the server on 127.0.0.1 from a chosen loopback source address.
class TSourceClient {
 public:
  TSourceClient(int port, const std::string& source) : port_(port), source_(source) { Connect(); }
  ~TSourceClient() { Close(); }
  TSourceClient(const TSourceClient&) = delete;
  TSourceClient& operator=(const TSourceClient&) = delete;

  // One request on the connection (a new one when the server closed the last); status 0 when
  // no answer came.
  THttpResponse Send(const std::string& method, const std::string& target,
                     const std::string& body = "", const std::string& extraHeaders = "") {
    std::string request =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
    if (!body.empty()) {
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) Connect();
      THttpResponse r;
      if (fd_ >= 0 && SendAll(request) && Receive(&r)) {
        if (r.Header("connection") == "close") Close();
        return r;
      }
      Close();  // closed while idle: try once more on a new connection
    }
    return {};
  }

 private:
  void Connect() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source_.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      Close();
    }
    buffer_.clear();
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool SendAll(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Receive(THttpResponse* r) {
    for (;;) {
      if (std::size_t used = ParseResponse(buffer_, false, r); used > 0) {
        buffer_.erase(0, used);
        return true;
      }
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  int port_;
  std::string source_;
  int fd_ = -1;
  std::string buffer_;
};

// A reader at one source address (or, through a proxy there, at the forwarded address): opens
// the main page, then searches in its session.
class TReader {
 public:
  TReader(int port, const std::string& source, const std::string& forwardedFor = "")
      : client_(port, source),
        headers_(forwardedFor.empty() ? "" : "X-Forwarded-For: " + forwardedFor + "\r\n") {}
  int Open() {
    THttpResponse page = client_.Send("GET", "/DorvGuide/", "", headers_);
    const std::string mark = "var WebSessionID = \"";
    std::size_t at = page.body.find(mark);
    if (page.status == 200 && at != std::string::npos) {
      at += mark.size();
      sid_ = page.body.substr(at, page.body.find('"', at) - at);
    }
    return page.status;
  }
  std::string Search(const std::string& text) {
    return client_.Send("POST", "/DorvGuide/",
                        "OPER=SEARCHBOOK&IW_SessionID=" + sid_ + "&SEARCHSTRING=" + text,
                        headers_)
        .body;
  }

 private:
  TSourceClient client_;
  std::string headers_;
  std::string sid_;
};

// `loads` page loads from `source` on `connections` connections (with `extraHeaders`): the
// answers per status.
std::map<int, int> Flood(int port, const std::string& source, int loads, int connections,
                         const std::string& extraHeaders = "") {
  std::map<int, int> statuses;
  std::mutex mutex;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      TSourceClient client(port, source);
      std::map<int, int> mine;
      while (next.fetch_add(1) < loads) {
        ++mine[client.Send("GET", "/DorvGuide/", "", extraHeaders).status];
      }
      std::lock_guard<std::mutex> guard(mutex);
      for (auto [status, count] : mine) statuses[status] += count;
    });
  }
  for (auto& t : threads) t.join();
  return statuses;
}

std::string Figures(const std::map<int, int>& statuses) {
  std::string text;
  for (auto [status, count] : statuses) {
    text += (text.empty() ? "" : ", ") + std::to_string(count) + " x " + std::to_string(status);
  }
  return text;
}

void WriteSite(const TSite& site, const std::string& settings) {
  site.WriteFile("Templates/WebMainForm.html",
                 "<!DOCTYPE html><html><head><title>t</title></head><body><form "
                 "action=\"{%FormAction%}\"></form></body></html>");
  site.WriteFile("DorvBook.ini", settings);
  site.WriteFile("files/book/txt/01-harbour.txt", "The harbour lies below the old town.\n");
  site.WriteFile("files/book/txt/02-house.txt", "House of the harbour master, a red door.\n");
  site.WriteFile("files/book/txt/03-cafe.txt", "A cafe by the car park serves tea.\n");
}

constexpr const char* kEnded = "Your search session has ended. Reload the page to search again.";

bool IsResultList(const std::string& answer) {
  return answer.rfind("<ul >\r\n", 0) == 0 && answer.find("OpenPdfByFileName('01-harbour.pdf')") !=
                                                   std::string::npos;
}

TEST(AdmissionHttp, AFloodFromOneClientLocksNoOtherReaderOut) {
  constexpr int kLoads = 4000;
  constexpr int kConnections = 32;
  const struct {
    const char* Name;
    const char* Settings;
    // The flood's excess gets 429 and its sessions live on; otherwise every load gets a page
    // and the flood's own first session ends to make room.
    bool FloodRateLimited;
  } cases[] = {
      {"defaults", "", true},
      {"per-client cap", "NewSessionsPerClient=0\n", false},
      {"session cap", "NewSessionsPerClient=0\nMaxSessionsPerClient=0\nMaxSessions=200\n", false},
      {"book memory cap",
       "NewSessionsPerClient=0\nMaxSessionsPerClient=0\nMaxSessions=0\nMaxBookMemory=1M\n", false},
      {"shared book, session cap",
       "NewSessionsPerClient=0\nMaxSessionsPerClient=0\nMaxSessions=200\n[book]\nshared=true\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSite site;
    WriteSite(site, std::string("[Installation]\n") + c.Settings);
    TServer server;
    ASSERT_TRUE(server.Start(site)) << server.Stderr();

    TReader early(server.Port(), "127.0.0.3");
    ASSERT_EQ(early.Open(), 200);
    ASSERT_TRUE(IsResultList(early.Search("harbour")));

    TReader floodFirst(server.Port(), "127.0.0.2");
    ASSERT_EQ(floodFirst.Open(), 200);

    const std::map<int, int> statuses = Flood(server.Port(), "127.0.0.2", kLoads, kConnections);
    std::printf("[ flood ] %s: %s\n", c.Name, Figures(statuses).c_str());
    int answered = 0;
    for (auto [status, count] : statuses) answered += count;
    EXPECT_EQ(answered, kLoads);
    EXPECT_EQ(statuses.count(503), 0u) << Figures(statuses);
    if (c.FloodRateLimited) {
      EXPECT_GT(statuses.count(429) ? statuses.at(429) : 0, kLoads / 2) << Figures(statuses);
    } else {
      EXPECT_EQ(statuses.count(200) ? statuses.at(200) : 0, kLoads) << Figures(statuses);
    }

    const std::string first = floodFirst.Search("harbour");
    if (c.FloodRateLimited) {
      EXPECT_TRUE(IsResultList(first)) << first;
    } else {
      EXPECT_EQ(first, kEnded);
    }

    TReader late(server.Port(), "127.0.0.4");
    EXPECT_EQ(late.Open(), 200);
    EXPECT_TRUE(IsResultList(late.Search("harbour")));
    EXPECT_TRUE(IsResultList(early.Search("harbour")));
  }
}

// Behind a trusted proxy the clients are the forwarded ones, IPv6 by their /64: a client
// flooding through the proxy is limited alone, and other clients of the same proxy go on.
TEST(AdmissionHttp, ThroughATrustedProxyTheForwardedClientsCountApart) {
  TSite site;
  WriteSite(site, "[Installation]\n");
  TServer server;
  ASSERT_TRUE(server.Start(site, {"--trusted-proxy", "127.0.0.5"})) << server.Stderr();
  const std::string proxy = "127.0.0.5";

  TReader early(server.Port(), proxy, "198.51.100.1");
  ASSERT_EQ(early.Open(), 200);
  ASSERT_TRUE(IsResultList(early.Search("harbour")));

  const std::map<int, int> statuses = Flood(server.Port(), proxy, 4000, 32,
                                            "X-Forwarded-For: 2001:db8:0:1::5\r\n");
  std::printf("[ flood ] through the proxy as 2001:db8:0:1::5: %s\n", Figures(statuses).c_str());
  EXPECT_EQ(statuses.count(503), 0u) << Figures(statuses);
  EXPECT_GT(statuses.count(429) ? statuses.at(429) : 0, 3000) << Figures(statuses);

  // Another address of the flooding /64 is the same client; another /64 and an IPv4 client
  // are not.
  TReader sameNetwork(server.Port(), proxy, "2001:db8:0:1::6");
  EXPECT_EQ(sameNetwork.Open(), 429);
  TReader otherNetwork(server.Port(), proxy, "2001:db8:0:2::6");
  EXPECT_EQ(otherNetwork.Open(), 200);
  EXPECT_TRUE(IsResultList(otherNetwork.Search("harbour")));
  TReader other(server.Port(), proxy, "203.0.113.9");
  EXPECT_EQ(other.Open(), 200);
  EXPECT_TRUE(IsResultList(other.Search("harbour")));
  EXPECT_TRUE(IsResultList(early.Search("harbour")));
}

}  // namespace
}  // namespace dorv
