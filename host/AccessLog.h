// TAccessLog appends one line per answered request, in the combined log format, to a file
// (or stdout). The session identifier travels in the URL and would let anyone holding the
// log take over a session, so its value is masked; control characters and quotes in logged
// fields are escaped so a client cannot forge lines. A server with an instance tag ends each
// line with the tag in quotes, so the logs of several servers can be merged. Safe to use from
// any thread once opened.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace dorv::host {

class TAccessLog {
 public:
  TAccessLog() = default;
  TAccessLog(const TAccessLog&) = delete;
  TAccessLog& operator=(const TAccessLog&) = delete;
  ~TAccessLog();

  // "-" is stdout. Returns false with a message when the file cannot be opened.
  bool Open(const std::string& path, std::string* error);
  bool IsOpen() const { return file_ != nullptr; }
  // Opens the file again by its name, so that lines go to a new file once the old one was
  // renamed (log rotation); stdout stays. On failure the log goes on in the old file.
  bool Reopen(std::string* error);
  // The instance tag that ends every line; empty: none. Set before the first Write.
  void SetInstance(std::string instance) { instance_ = std::move(instance); }

  void Write(std::string_view remoteAddress, std::string_view method, std::string_view target,
             std::string_view protocol, unsigned status, std::uint64_t bytes,
             std::string_view referer, std::string_view userAgent);

 private:
  std::mutex mutex_;  // guards file_ once open
  std::FILE* file_ = nullptr;
  bool ownsFile_ = false;
  std::string path_;
  std::string instance_;
};

// The request target with the session identifier (the IW_SessionID query field, the
// segment after EXEC/<track>/ in a path) replaced by "-"; exposed for tests.
std::string MaskSecrets(std::string_view target);

}  // namespace dorv::host
