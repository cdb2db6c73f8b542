// TWebStaticFiles maps URL paths below the internal files URL to regular files inside the internal
// files folder, as the host server's own handler does: each name matched exactly, else ignoring
// case, else as the Windows-1252 form of a UTF-8 name (os::TOsFindFile::RequestedEntry). Nothing
// outside the folder is ever given out: no directory, no path with "." or ".." components, no
// symbolic link that leaves the folder, and never one of the listed protected files (the module,
// its error file, its settings). Immutable after construction; any thread may call Resolve.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dorv {

class TWebStaticFiles {
 public:
  // `root`: the folder; an empty or missing folder serves nothing.
  TWebStaticFiles(std::string root, std::vector<std::string> protectedFiles);

  // The file for `relativeUrl` (decoded, '/'-separated, below the files URL), or nullopt.
  std::optional<std::string> Resolve(const std::string& relativeUrl) const;

  const std::string& Root() const { return root_; }

 private:
  std::string root_;  // canonical, without a trailing '/'
  std::vector<std::string> protected_;
};

// Content type for a file name, by its extension.
std::string ContentTypeForFile(const std::string& name);

}  // namespace dorv
