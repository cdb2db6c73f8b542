/*
 * Finds, reads and renames files for the framework, reporting failure by an empty result.
 */
#include "platform/web/FileNames.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/web/FieldList.h"

namespace dorv {

namespace fs = std::filesystem;

std::string FindEntryNoCase(const std::string& dir, const std::string& name) {
  std::error_code ec;
  fs::path exact = fs::path(dir) / name;
  if (fs::exists(exact, ec)) return exact.string();
  // Reached when the exact spelling is absent; a folder that cannot be listed counts as having no
  // match.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (SameText(it->path().filename().string(), name)) return it->path().string();
  }
  return std::string();
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // An empty file sets the fail bit on out, not on in, so it yields an empty string rather than
  // nullopt.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  std::size_t slash = path.find_last_of('/');
  std::size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "/srv/app.d/mod" with ".ini" becomes
  // "/srv/app.d/mod.ini".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ext;
  return path.substr(0, dot) + ext;
}

std::string ExtractFilePath(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace dorv
