// Text-level pieces of HTTP that the host server needs and that do not touch a socket:
// URL path normalisation, Range headers, HTTP dates, entity tags and media types.
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::host {

// Resolves "." and ".." segments of an already percent-decoded path and folds repeated
// separators. '/' is the one separator: a '\' is a byte of a name, as in a Linux file name.
// The result starts with '/' and keeps a trailing '/' when the input had one. Returns false
// when ".." would climb above the root or the path does not start with '/'.
bool NormaliseUrlPath(std::string_view decoded, std::string& out);

// Splits a normalised path into its non-empty segments.
std::vector<std::string> SplitPath(std::string_view path);

// True when path equals prefix or continues it at a segment boundary, compared ignoring
// ASCII case. On success *rest receives the part after the prefix (empty or starting with '/').
bool MatchPrefix(std::string_view path, std::string_view prefix, std::string_view* rest);

struct TByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t Length() const { return last - first + 1; }
};

enum class TRangeResult {
  kIgnore,         // no usable Range: serve the whole representation
  kSatisfiable,    // one range, in *range
  kUnsatisfiable,  // 416
};

// Reads a "bytes=" Range header against a representation of `size` bytes. A header with
// several ranges or with a syntax error is ignored, as HTTP allows.
TRangeResult ParseRange(std::string_view header, std::uint64_t size, TByteRange* range);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::time_t t);
// Accepts the IMF-fixdate, RFC 850 and asctime forms.
bool ParseHttpDate(std::string_view text, std::time_t* t);

// Strong entity tag of a file from its size and modification time, quotes included.
std::string MakeEtag(std::uint64_t size, std::int64_t mtimeNanoseconds);
// Tests an If-Match / If-None-Match list ("*" or comma-separated tags). Weak comparison
// ignores a W/ prefix on either side.
bool EtagListMatches(std::string_view list, std::string_view etag, bool weak);

// Media type for a file name by its extension; "application/octet-stream" when unknown.
std::string_view MediaTypeFor(std::string_view fileName);

// ASCII case-insensitive equality.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// A whole answer that the server writes to a socket itself, bypassing the HTTP library: status
// line, Date, Server, Connection: close, a plain-text body and its length.
std::string ClosingAnswer(unsigned status, std::string_view reason, std::string_view body,
                          std::string_view serverSoftware, std::time_t now);

}  // namespace dorv::host
