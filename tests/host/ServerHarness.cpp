/*
 * Runs a real server process over a temporary site folder and talks to it through plain sockets.
 * TServer::Start forks the server and learns its port from the line it prints; TClient then
 * connects to that port and uses ParseResponse to cut responses out of the bytes it buffers.
 * Declare the TSite before the TServer, because the server's stderr file lies in the site folder
 * and the server's destructor still reads it. That destructor also turns a bad exit status into a
 * test failure.
 */
#include "tests/host/ServerHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dorv::host::test {
namespace fs = std::filesystem;

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Nothing is written to *out until the head and the whole body are present, so a caller can retry
// with a longer buffer.
std::size_t ParseResponse(const std::string& data, bool headRequest, THttpResponse* out) {
  std::size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  THttpResponse r;
  std::istringstream lines(data.substr(0, end));
  std::string line;
  std::getline(lines, line);
  // "HTTP/1.1 200" is 12 characters with the code at offset 9, so this length check covers the
  // substr below.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return 0;
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
  }
  std::size_t bodyStart = end + 4;
  std::size_t length = 0;
  // These answers end at the blank line even if they carry a Content-Length; waiting for that many
  // bytes would stall a HEAD request.
  bool noBody = headRequest || r.status == 304 || r.status == 204 || r.status / 100 == 1;
  if (!noBody && r.headers.count("content-length"))
    length = std::stoull(r.headers["content-length"]);
  // With the blank line at offset 40 the body starts at 44, so a Content-Length of 10 needs 54
  // bytes.
  if (data.size() < bodyStart + length) return 0;
  r.body = data.substr(bodyStart, length);
  *out = std::move(r);
  return bodyStart + length;
}

TSite::TSite() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/dorv-host-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = tmpl;
  fs::copy_file(DORV_TEST_MODULE_PATH, ModulePath());
  fs::create_directories(folder_ + "/files");
}

TSite::~TSite() {
  // The error_code overload reports file errors here instead of throwing them out of a destructor.
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

// The path must not start with a slash, since operator/ would then drop folder_ altogether.
void TSite::WriteFile(const std::string& relative, const std::string& content) const {
  fs::path p = fs::path(folder_) / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TServer::~TServer() {
  if (pid_ > 0) {
    // Every server a test leaves running must still stop cleanly (and, in a sanitizer
    // build, without a report).
    Terminate();
    int status = Wait();
    EXPECT_EQ(status, 0) << Stderr();
  }
  // Also covers a server the test already waited for; one that was never started keeps -1 and is
  // skipped.
  if (exitStatus_ == 0) {
    std::string err = Stderr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  }
  if (!stderrPath_.empty()) unlink(stderrPath_.c_str());
}

bool TServer::Start(const TSite& site, const std::vector<std::string>& args,
                    const std::vector<std::string>& env) {
  int out[2];
  if (pipe(out) != 0) return false;
  stderrPath_ = site.Folder() + "/server.stderr";
  std::vector<std::string> argv = {DORV_SERVER_PATH, "--port", "0"};
  if (std::find(args.begin(), args.end(), "--module") == args.end())
    argv.insert(argv.end(), {"--module", site.ModulePath()});
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    // Stderr goes to a file, not a pipe, so the server cannot block on output nobody is reading.
    int err = open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    close(out[0]);
    // putenv keeps the pointer it is given, hence a copy that is not freed.
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    setenv("DORV_TEST_MODULE_LOG", site.ModuleLog().c_str(), 1);
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execv(cargs[0], cargs.data());
    // _exit leaves the forked copy of the test process without running its exit handlers or
    // flushing its inherited buffers.
    _exit(127);
  }
  // While the parent held this end open, read would not report end of file after the server died.
  close(out[1]);
  std::string text;
  pollfd p{out[0], POLLIN, 0};
  // The start line, and with a monitoring listener the line naming its port.
  const bool monitored = std::find(args.begin(), args.end(), "--metrics-port") != args.end();
  // If the first line has no " at http", the start has failed and no metrics line is waited for.
  auto complete = [&] {
    if (text.find('\n') == std::string::npos) return false;
    return !monitored || text.find("/metrics\n") != std::string::npos ||
           text.find(" at http") == std::string::npos;
  };
  while (!complete() && poll(&p, 1, 20000) > 0) {
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // "dorvbook-server: serving <folder> at http://127.0.0.1:<port>/DorvGuide/" ([::1] for IPv6)
  std::size_t at = text.find(" at http");
  std::size_t host = at == std::string::npos ? at : text.find("//", at);
  std::size_t colon = host;
  if (host != std::string::npos)
    colon = text.compare(host + 2, 1, "[") == 0 ? text.find("]:", host) + 1 : text.find(':', host);
  if (colon == std::string::npos) {
    Wait();
    return false;
  }
  port_ = std::atoi(text.c_str() + colon + 1);
  // "dorvbook-server: metrics at http://127.0.0.1:<port>/metrics"
  if (std::size_t m = text.find("metrics at http"); m != std::string::npos)
    metricsPort_ = std::atoi(text.c_str() + text.find(':', text.find("//", m)) + 1);
  return port_ > 0 && (!monitored || metricsPort_ > 0);
}

void TServer::Signal(int signal) const {
  // After Wait() pid_ is -1, and kill(-1, ...) would signal every process this user may signal.
  if (pid_ > 0) kill(pid_, signal);
}

void TServer::Terminate() const {
  if (pid_ > 0) kill(pid_, SIGTERM);
}

// Reaps the child once; later calls return the stored status, and clearing pid_ keeps a reused
// process id from being signalled.
int TServer::Wait() {
  if (pid_ <= 0) return exitStatus_;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exitStatus_;
}

std::string TServer::Stderr() const {
  return ReadTextFile(stderrPath_);
}

TClient::TClient(int port, double timeoutSeconds, const std::string& address,
                 const std::string& source) {
  sockaddr_storage to{}, from{};
  socklen_t length = 0;
  // Tries IPv4, then IPv6. The shared length ends up as the destination's and also serves bind, so
  // source and address must be of the same family.
  auto fill = [&](const std::string& text, std::uint16_t p, sockaddr_storage* out) -> bool {
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(p);
      length = sizeof *v4;
      return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(p);
      length = sizeof *v6;
      return true;
    }
    return false;
  };
  if (!source.empty() && !fill(source, 0, &from)) return;
  if (!fill(address, static_cast<std::uint16_t>(port), &to)) return;
  fd_ = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Splits the seconds for timeval: 1.5 becomes 1 s and 500000 µs.
  timeval tv{static_cast<time_t>(timeoutSeconds),
             static_cast<suseconds_t>((timeoutSeconds - static_cast<long>(timeoutSeconds)) * 1e6)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if ((!source.empty() && bind(fd_, reinterpret_cast<sockaddr*>(&from), length) != 0) ||
      connect(fd_, reinterpret_cast<sockaddr*>(&to), length) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

TClient::~TClient() {
  if (fd_ >= 0) close(fd_);
}

bool TClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void TClient::FinishSending() {
  shutdown(fd_, SHUT_WR);
}

THttpResponse TClient::Receive(bool headRequest) {
  THttpResponse r;
  for (;;) {
    if (std::size_t used = ParseResponse(buffer_, headRequest, &r); used > 0) {
      // Without a Content-Length the parser reports an empty body, so the result is not final and
      // reading goes on until the stream ends.
      bool toEnd = !headRequest && r.headers.count("content-length") == 0 && r.status != 304;
      if (!toEnd) {
        // Bytes beyond this response stay buffered for the next Receive.
        buffer_.erase(0, used);
        return r;
      }
    }
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  // The stream ended: a response without a length runs to the end.
  std::size_t end = buffer_.find("\r\n\r\n");
  // Parsing the head as a HEAD answer ignores Content-Length, so a body cut short by a close or
  // time-out is still returned with its status.
  if (end != std::string::npos && ParseResponse(buffer_.substr(0, end + 4), true, &r) > 0)
    r.body = buffer_.substr(end + 4);
  buffer_.clear();
  return r;
}

// Discards whatever arrives; a time-out makes recv fail with an errno other than ECONNRESET and
// gives false.
bool TClient::WaitClosed() {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

bool TClient::ReadToClose(std::string* rest) {
  *rest = std::move(buffer_);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  buffer_.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    rest->append(buf, static_cast<std::size_t>(n));
  }
}

THttpResponse Request(int port, const std::string& method, const std::string& target,
                      const std::string& extraHeaders, const std::string& body) {
  TClient client(port);
  if (!client.Connected()) return {};
  // "Connection: close" lets Receive find the end of a response that has no length.
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders;
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (!client.Send(req)) return {};
  return client.Receive(method == "HEAD");
}

std::string OtherLocalAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // The top byte in host order is the first number of the address, so all of 127.x.x.x is
    // skipped.
    if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace dorv::host::test
