/*
 * Answers a request for a file in one pass: Locate maps the URL path to a real path inside the
 * folder, then Serve opens it, checks the conditional headers and works out which bytes to send.
 * No content is read here; a reply with a body hands an open descriptor, offset and length to the
 * caller, who must close it. Replies without a body leave the descriptor at -1.
 */
#include "host/StaticFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "host/HttpText.h"
#include "platform/os/OsFindFile.h"

namespace dorv::host {
namespace {

// The separator after the root matters: with root "/srv/files", "/srv/files2/a" shares the prefix
// but is outside. The root itself does not count as within.
bool Within(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

}  // namespace

TStaticFiles::TStaticFiles(std::string root, std::string textCharset)
    : root_(std::move(root)),
      textType_("text/plain; charset=" + (textCharset.empty() ? "utf-8" : textCharset)) {}

// Walks the path one segment at a time, replacing each requested name by the entry found on disk,
// so later lookups run in the real folder. *real is set only when the result is 0.
unsigned TStaticFiles::Locate(std::string_view path, std::string* real) const {
  char buf[PATH_MAX];
  // The root is resolved too, since it may itself be reached through a link and would then never
  // match the resolved target. The copy is needed because buf is reused for that target.
  if (realpath(root_.c_str(), buf) == nullptr) return 404;
  std::string realRoot = buf;
  std::string current = realRoot;
  std::vector<std::string> segments = SplitPath(path);
  if (segments.empty()) return 403;  // the folder itself: no listings
  for (const std::string& seg : segments) {
    // A segment is one folder entry, whatever bytes it holds: only "." and ".." are refused.
    if (seg == "." || seg == "..") return 403;
    std::string name = os::TOsFindFile::RequestedEntry(current, seg);
    if (name.empty()) return 404;
    current += "/" + name;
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
  // O_NONBLOCK: a FIFO in the folder must not hold the thread until a writer comes.
  int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // errno must be read before any other call can change it.
    reply.status = errno == EACCES ? 403 : 404;
    return reply;
  }
  struct stat st;
  // Checks the opened descriptor, not the path, so the type, size and times belong to the very
  // file that will be sent.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    reply.status = 403;  // folders and devices are never served
    return reply;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::time_t mtime = st.st_mtim.tv_sec;
  // The tag uses nanoseconds, so two writes within one second still differ, which Last-Modified in
  // whole seconds cannot show.
  const std::string etag = MakeEtag(
      size, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  const std::string lastModified = FormatHttpDate(mtime);
  reply.headers.emplace_back("ETag", etag);
  reply.headers.emplace_back("Last-Modified", lastModified);
  // Ends a reply that sends no file content. The early callers have not yet stored fd in the
  // reply, so it stays -1.
  auto finish = [&](unsigned status) {
    close(fd);
    reply.status = status;
    return reply;
  };

  std::time_t since = 0;
  // An entity tag takes precedence: the date is looked at only when If-Match is absent. A date
  // that does not parse is ignored.
  if (std::string_view v = header("If-Match"); !v.empty()) {
    if (!EtagListMatches(v, etag, false)) return finish(412);
  } else if (std::string_view u = header("If-Unmodified-Since");
             !u.empty() && ParseHttpDate(u, &since) && mtime > since) {
    return finish(412);
  }
  // The same precedence holds here: a tag list that does not match sends the file even if the date
  // alone would give 304.
  if (std::string_view v = header("If-None-Match"); !v.empty()) {
    if (EtagListMatches(v, etag, true)) return finish(304);
  } else if (std::string_view m = header("If-Modified-Since");
             !m.empty() && ParseHttpDate(m, &since) && mtime <= since) {
    return finish(304);
  }

  std::string_view type = MediaTypeFor(real);
  // textType_ is a member, so the view stays valid until it is copied into the header.
  if (type.starts_with("text/plain;")) type = textType_;
  reply.headers.emplace_back("Content-Type", std::string(type));
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // From here the descriptor belongs to the reply, and the plain returns below leave it open.
  reply.fd = fd;
  reply.status = 200;
  reply.offset = 0;
  reply.length = size;

  std::string_view range = header("Range");
  // HEAD gets the full length and an open descriptor as well, so the caller must close it though
  // no body is sent.
  if (range.empty() || head) return reply;
  if (std::string_view ifRange = header("If-Range"); !ifRange.empty()) {
    bool isTag = ifRange.front() == '"' || ifRange.substr(0, 2) == "W/";
    std::time_t date = 0;
    // A date must equal the file's time exactly; a later one does not count as current. Otherwise
    // a resumed download could join pieces of two versions.
    bool current = isTag ? (ifRange == etag) : (ParseHttpDate(ifRange, &date) && date == mtime);
    if (!current) return reply;  // changed since: send it whole
  }
  TByteRange r;
  switch (ParseRange(range, size, &r)) {
    case TRangeResult::kIgnore:
      return reply;
    case TRangeResult::kUnsatisfiable:
      // finish closes the file, so the reply must first give up the descriptor and the length set
      // above.
      reply.fd = -1;
      reply.length = 0;
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return finish(416);
    case TRangeResult::kSatisfiable:
      // For "bytes=200-299" of a 1000-byte file, the offset is 200, the length 100 and the header
      // "bytes 200-299/1000".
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
