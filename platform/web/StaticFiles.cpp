/*
 * Turns a URL path into the canonical path of a servable file, or nothing. The constructor fixes
 * the canonical root and the protected paths; Resolve then walks the URL one folder entry at a
 * time, resolves links in the result and tests where it really ended up. The content type is
 * chosen separately, from the name alone.
 */
#include "platform/web/StaticFiles.h"

#include <filesystem>

#include "platform/os/OsFindFile.h"
#include "platform/web/FieldList.h"

namespace dorv {

namespace fs = std::filesystem;

TWebStaticFiles::TWebStaticFiles(std::string root, std::vector<std::string> protectedFiles) {
  std::error_code ec;
  if (!root.empty()) {
    fs::path canonical = fs::canonical(root, ec);
    if (!ec && fs::is_directory(canonical, ec)) root_ = canonical.string();
  }
  for (const std::string& p : protectedFiles) {
    // Resolve compares canonical paths as text, so links are resolved here too. weakly_canonical
    // also accepts a file that does not exist yet; on an error the path is kept as given.
    fs::path c = fs::weakly_canonical(p, ec);
    protected_.push_back(ec ? p : c.string());
  }
}

std::optional<std::string> TWebStaticFiles::Resolve(const std::string& relativeUrl) const {
  if (root_.empty()) return std::nullopt;
  std::string path = root_;
  std::size_t pos = 0;
  int components = 0;
  while (pos <= relativeUrl.size()) {
    std::size_t end = relativeUrl.find('/', pos);
    if (end == std::string::npos) end = relativeUrl.size();
    std::string part = relativeUrl.substr(pos, end - pos);
    pos = end + 1;
    // Empty parts are skipped, so "a//b" and "/a/b/" both resolve like "a/b".
    if (part.empty()) continue;
    // A part is one folder entry, whatever bytes it holds ("a..b", "back\slash"): only the
    // dot names and a NUL, which no name holds, are refused.
    if (part == "." || part == ".." || part.find('\0') != std::string::npos) return std::nullopt;
    std::string name = os::TOsFindFile::RequestedEntry(path, part);
    if (name.empty()) return std::nullopt;
    // The path is built from the entry's own name, which may be spelled differently from the
    // requested part.
    path += "/" + name;
    ++components;
  }
  if (components == 0) return std::nullopt;  // the folder itself: no listings

  std::error_code ec;
  // The checks below need the real location, which is known only after the links are followed.
  fs::path full = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  std::string text = full.string();
  // The character after the root must be a slash: with the root /srv/files, the path /srv/files2/a
  // shares the prefix but has '2' there and is refused. The length test comes first, so that index
  // exists.
  if (text.size() <= root_.size() + 1 || text.compare(0, root_.size(), root_) != 0 ||
      text[root_.size()] != '/') {
    return std::nullopt;  // a link that leaves the folder
  }
  if (!fs::is_regular_file(full, ec)) return std::nullopt;
  for (const std::string& p : protected_) {
    if (p == text) return std::nullopt;
  }
  return text;
}

std::string ContentTypeForFile(const std::string& name) {
  // Only the text after the last dot counts: "a.tar.gz" gives "gz", which is not listed and falls
  // to the generic type, as does a name without a dot.
  std::size_t dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  struct Entry {
    const char* ext;
    const char* type;
  };
  static const Entry kTypes[] = {
      {"pdf", "application/pdf"},       {"html", "text/html"},
      {"htm", "text/html"},             {"css", "text/css"},
      {"js", "text/javascript"},        {"txt", "text/plain; charset=windows-1252"},
      {"png", "image/png"},             {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},           {"gif", "image/gif"},
      {"svg", "image/svg+xml"},         {"ico", "image/x-icon"},
      {"json", "application/json"},     {"xml", "application/xml"},
  };
  for (const Entry& e : kTypes) {
    if (SameText(ext, e.ext)) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace dorv
