// Test support: an installation folder in a temporary directory with the test module, a
// dorvbook-server process started on a free port over it, and a raw-socket HTTP client that
// sends exactly the bytes a test gives.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace dorv::host::test {

struct THttpResponse {
  int status = 0;                              // 0 when no response arrived
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Parses one response from the front of `data`; returns the bytes used, 0 when incomplete.
std::size_t ParseResponse(const std::string& data, bool headRequest, THttpResponse* out);

class TSite {
 public:
  TSite();  // temporary folder with the test module as TestExtension.so and a files/ folder
  ~TSite();
  TSite(const TSite&) = delete;
  TSite& operator=(const TSite&) = delete;

  const std::string& Folder() const { return folder_; }
  std::string ModulePath() const { return folder_ + "/TestExtension.so"; }
  std::string ModuleLog() const { return folder_ + "/module.log"; }
  void WriteFile(const std::string& relative, const std::string& content) const;

 private:
  std::string folder_;
};

class TServer {
 public:
  TServer() = default;
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // Starts the server on port 0 with the extra arguments; false when it did not come up
  // (then ExitStatus() tells why).
  bool Start(const TSite& site, const std::vector<std::string>& args = {},
             const std::vector<std::string>& env = {});
  int Port() const { return port_; }
  // The monitoring listener's port when started with --metrics-port, else 0.
  int MetricsPort() const { return metricsPort_; }
  // Sends `signal` to the server.
  void Signal(int signal) const;
  // Sends SIGTERM; Wait() returns the exit status (-1 when killed by a signal).
  void Terminate() const;
  int Wait();
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int metricsPort_ = 0;
  int exitStatus_ = -1;
  std::string stderrPath_;
};

// One client connection with a receive time-out.
class TClient {
 public:
  // Connects to `address` (numeric IPv4 or IPv6), which is then also the connection's source
  // unless `source` names another local address.
  explicit TClient(int port, double timeoutSeconds = 20, const std::string& address = "127.0.0.1",
                   const std::string& source = "");
  ~TClient();
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Ends the sending side (the server reads the end of the stream); receiving goes on.
  void FinishSending();
  // Reads one response (by Content-Length, or to the end of the stream).
  THttpResponse Receive(bool headRequest = false);
  // True when the server closed the connection (or reset it) before the time-out.
  bool WaitClosed();
  // Like WaitClosed, and *rest gets every byte that arrived after the last Receive.
  bool ReadToClose(std::string* rest);

 private:
  int fd_ = -1;
  std::string buffer_;
};

// A whole request on a new connection: "GET <target> HTTP/1.1" with Host and Connection:
// close plus the extra header lines ("Name: value\r\n" each) and body.
THttpResponse Request(int port, const std::string& method, const std::string& target,
                      const std::string& extraHeaders = "", const std::string& body = "");

std::string ReadTextFile(const std::string& path);

// An IPv4 address of this machine that is not loopback, or "" when it has none: connections
// to it come from it, so a test can be a client that is neither loopback nor a proxy.
std::string OtherLocalAddress();

}  // namespace dorv::host::test
