// TStaticFiles serves the files below one folder of the installation (its files/ folder):
// it maps a URL path to a file, matching each name exactly, else ignoring case, else as the
// Windows-1252 form of a UTF-8 name (how a UTF-8 book's pages name their PDFs), refuses
// anything that would leave the folder or is not a regular file, and answers conditional and
// Range requests. It keeps no state beyond the folder and may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/ExtensionRequest.h"

namespace dorv::host {

// What the server should send for a static request.
struct TStaticReply {
  unsigned status = 404;
  int fd = -1;               // open file when the body comes from it; the caller owns it
  std::uint64_t offset = 0;  // first byte of the body in the file
  std::uint64_t length = 0;  // body length
  THeaderList headers;
};

class TStaticFiles {
 public:
  // root: absolute folder; it need not exist. textCharset: the charset .txt files are
  // served with (the installation's book encoding); empty: utf-8.
  explicit TStaticFiles(std::string root, std::string textCharset = {});

  // Looks up a header of the request by name (ignoring case); empty when absent.
  using THeaderLookup = std::function<std::string_view(std::string_view)>;

  // path: the normalised path below the root, "" or starting with '/'.
  TStaticReply Serve(std::string_view method, std::string_view path,
                     const THeaderLookup& header) const;

  const std::string& Root() const { return root_; }

 private:
  // Finds the file for the path segments, each name matched as TOsFindFile::RequestedEntry
  // says.
  // Returns 0 with the real path, or the status to answer.
  unsigned Locate(std::string_view path, std::string* real) const;

  std::string root_;
  std::string textType_;  // Content-Type of .txt files
};

}  // namespace dorv::host
