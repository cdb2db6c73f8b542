#include "host/StaticFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "host/HttpText.h"

namespace dorv::host {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The entry of a folder whose name equals `name` ignoring case; the first in byte order
// when several do, so the answer does not depend on directory order.
bool FindIgnoringCase(const std::string& folder, const std::string& name, std::string* found) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> matches;
  while (dirent* e = readdir(dir)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) matches.emplace_back(e->d_name);
  }
  closedir(dir);
  if (matches.empty()) return false;
  *found = *std::min_element(matches.begin(), matches.end());
  return true;
}

bool Within(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

}  // namespace

TStaticFiles::TStaticFiles(std::string root, std::string textCharset)
    : root_(std::move(root)),
      textType_("text/plain; charset=" + (textCharset.empty() ? "utf-8" : textCharset)) {}

unsigned TStaticFiles::Locate(std::string_view path, std::string* real) const {
  char buf[PATH_MAX];
  if (realpath(root_.c_str(), buf) == nullptr) return 404;
  std::string realRoot = buf;
  std::string current = realRoot;
  std::vector<std::string> segments = SplitPath(path);
  if (segments.empty()) return 403;  // the folder itself: no listings
  for (const std::string& seg : segments) {
    if (seg == "." || seg == "..") return 403;
    std::string candidate = current + "/" + seg;
    if (!Exists(candidate)) {
      std::string name;
      if (!FindIgnoringCase(current, seg, &name)) return 404;
      candidate = current + "/" + name;
    }
    current = std::move(candidate);
  }
  // Links may point anywhere: the real target must still be inside the folder.
  if (realpath(current.c_str(), buf) == nullptr) return 404;
  if (!Within(buf, realRoot)) return 403;
  *real = buf;
  return 0;
}

TStaticReply TStaticFiles::Serve(std::string_view method, std::string_view path,
                                 const THeaderLookup& header) const {
  TStaticReply reply;
  bool head = method == "HEAD";
  if (method != "GET" && !head) {
    reply.status = 405;
    reply.headers.emplace_back("Allow", "GET, HEAD");
    return reply;
  }
  std::string real;
  if (unsigned status = Locate(path, &real); status != 0) {
    reply.status = status;
    return reply;
  }
  int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reply.status = errno == EACCES ? 403 : 404;
    return reply;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    reply.status = 403;  // folders and devices are never served
    return reply;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::time_t mtime = st.st_mtim.tv_sec;
  const std::string etag = MakeEtag(
      size, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  const std::string lastModified = FormatHttpDate(mtime);
  reply.headers.emplace_back("ETag", etag);
  reply.headers.emplace_back("Last-Modified", lastModified);
  auto finish = [&](unsigned status) {
    close(fd);
    reply.status = status;
    return reply;
  };

  std::time_t since = 0;
  if (std::string_view v = header("If-Match"); !v.empty()) {
    if (!EtagListMatches(v, etag, false)) return finish(412);
  } else if (std::string_view u = header("If-Unmodified-Since");
             !u.empty() && ParseHttpDate(u, &since) && mtime > since) {
    return finish(412);
  }
  if (std::string_view v = header("If-None-Match"); !v.empty()) {
    if (EtagListMatches(v, etag, true)) return finish(304);
  } else if (std::string_view m = header("If-Modified-Since");
             !m.empty() && ParseHttpDate(m, &since) && mtime <= since) {
    return finish(304);
  }

  std::string_view type = MediaTypeFor(real);
  if (type.starts_with("text/plain;")) type = textType_;
  reply.headers.emplace_back("Content-Type", std::string(type));
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.fd = fd;
  reply.status = 200;
  reply.offset = 0;
  reply.length = size;

  std::string_view range = header("Range");
  if (range.empty() || head) return reply;
  if (std::string_view ifRange = header("If-Range"); !ifRange.empty()) {
    bool isTag = ifRange.front() == '"' || ifRange.substr(0, 2) == "W/";
    std::time_t date = 0;
    bool current = isTag ? (ifRange == etag) : (ParseHttpDate(ifRange, &date) && date == mtime);
    if (!current) return reply;  // changed since: send it whole
  }
  TByteRange r;
  switch (ParseRange(range, size, &r)) {
    case TRangeResult::kIgnore:
      return reply;
    case TRangeResult::kUnsatisfiable:
      reply.fd = -1;
      reply.length = 0;
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return finish(416);
    case TRangeResult::kSatisfiable:
      reply.status = 206;
      reply.offset = r.first;
      reply.length = r.Length();
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(r.first) + "-" +
                                                      std::to_string(r.last) + "/" +
                                                      std::to_string(size));
      return reply;
  }
  return reply;
}

}  // namespace dorv::host
