/*
 * Builds one text line per request and appends it to a stream that several threads share. Write
 * assembles the line in a local string, masking the target and the referer before escaping them,
 * and holds the mutex just for the output. Open sets the stream without the lock, so it has to
 * finish before other threads write; Reopen swaps the stream under the lock.
 */
#include "host/AccessLog.h"

#include <ctime>

#include "host/HttpText.h"

namespace dorv::host {
namespace {

// Query fields whose values are credentials.
constexpr std::string_view kSecretFields[] = {"IW_SessionID"};

bool IsSecretField(std::string_view name) {
  for (std::string_view s : kSecretFields)
    if (EqualsIgnoreCase(name, s)) return true;
  return false;
}

void AppendEscaped(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  // Unsigned, so bytes from 0x80 up give table indexes 0 to 15. A quote comes out as \x22, and the
  // backslash is escaped too, so a literal \x22 sent by a client stays distinguishable.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      *out += "\\x";
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    } else {
      *out += static_cast<char>(c);
    }
  }
}

}  // namespace

// The framework's action paths carry the session too: ".../EXEC/<track>/<session>".
std::string MaskPath(std::string_view path) {
  std::string out;
  std::size_t pos = 0;
  int afterExec = -1;  // segments seen since an EXEC segment
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    if (afterExec == 1 && !seg.empty()) {
      out += '-';
    } else {
      out += seg;
    }
    // Empty segments do not advance the count, so doubled slashes cannot shift the masked place:
    // "/EXEC/3//abc/x" becomes "/EXEC/3//-/x".
    if (EqualsIgnoreCase(seg, "EXEC"))
      afterExec = 0;
    else if (afterExec >= 0 && !seg.empty())
      afterExec = afterExec == 1 ? -1 : afterExec + 1;
    if (end < path.size()) out += '/';
    pos = end + 1;
  }
  return out;
}

std::string MaskSecrets(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return MaskPath(target);
  std::string out = MaskPath(target.substr(0, q)) + '?';
  std::string_view query = target.substr(q + 1);
  std::size_t pos = 0;
  bool first = true;
  // With <= an empty last field still gets its turn, so "a=1&" keeps its trailing '&'.
  while (pos <= query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view field = query.substr(pos, end - pos);
    if (!first) out += '&';
    first = false;
    std::size_t eq = field.find('=');
    std::string_view name = field.substr(0, eq);
    // A field without '=' has no value to hide and is copied whole.
    if (eq != std::string_view::npos && IsSecretField(name)) {
      out += name;
      out += "=-";
    } else {
      out += field;
    }
    pos = end + 1;
  }
  return out;
}

TAccessLog::~TAccessLog() {
  if (ownsFile_ && file_ != nullptr) std::fclose(file_);
}

bool TAccessLog::Open(const std::string& path, std::string* error) {
  if (path == "-") {
    file_ = stdout;
    return true;
  }
  file_ = std::fopen(path.c_str(), "ae");
  if (file_ == nullptr) {
    *error = "cannot open the access log " + path;
    return false;
  }
  ownsFile_ = true;
  path_ = path;
  return true;
}

bool TAccessLog::Reopen(std::string* error) {
  if (!ownsFile_) return true;
  // Opened before the lock is taken, so a failure leaves the current stream untouched and writers
  // do not wait on the open.
  std::FILE* fresh = std::fopen(path_.c_str(), "ae");
  if (fresh == nullptr) {
    *error = "cannot open the access log " + path_ + " again; writing on to the old file";
    return false;
  }
  std::FILE* old;
  {
    std::lock_guard lock(mutex_);
    old = file_;
    file_ = fresh;
  }
  // Write uses the stream only under the mutex, so after the swap no thread can still hold the old
  // one.
  std::fclose(old);
  return true;
}

void TAccessLog::Write(std::string_view remoteAddress, std::string_view method,
                       std::string_view target, std::string_view protocol, unsigned status,
                       std::uint64_t bytes, std::string_view referer, std::string_view userAgent) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[64];
  std::strftime(when, sizeof when, "[%d/%b/%Y:%H:%M:%S %z]", &tm);
  std::string line;
  AppendEscaped(&line, remoteAddress);
  line += " - - ";
  line += when;
  line += " \"";
  AppendEscaped(&line, method);
  line += ' ';
  AppendEscaped(&line, MaskSecrets(target));
  line += ' ';
  AppendEscaped(&line, protocol);
  line += "\" ";
  line += std::to_string(status);
  line += ' ';
  line += bytes ? std::to_string(bytes) : "-";
  line += " \"";
  // The referer is a URL as well and may carry the same session.
  AppendEscaped(&line, referer.empty() ? "-" : MaskSecrets(referer));
  line += "\" \"";
  AppendEscaped(&line, userAgent.empty() ? "-" : userAgent);
  line += '"';
  if (!instance_.empty()) {
    line += " \"";
    AppendEscaped(&line, instance_);
    line += '"';
  }
  line += '\n';
  std::lock_guard lock(mutex_);
  if (file_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  // Flushed per line, so no buffered text is left for a later Reopen.
  std::fflush(file_);
}

}  // namespace dorv::host
