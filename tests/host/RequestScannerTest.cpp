/*
 * Runs byte streams, proper and malformed, through TRequestScanner and checks what it lets pass,
 * the status it refuses with and how many requests it saw end. ScanInPieces feeds one scanner a
 * stream cut into pieces and gathers the verdict in a TOutcome. The table test does this for every
 * row with three piece sizes; for the smaller ones it then scans the bytes handed on once more, to
 * show that they hold no refusal and no further request end.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/RequestScanner.h"

namespace dorv::host {
namespace {

struct TOutcome {
  std::size_t passed = 0;
  // Zero while nothing is refused, otherwise the HTTP status of the refusal, 400 or 501 in the
  // rows below.
  unsigned refusal = 0;
  std::uint64_t ended = 0;
  // Tells a refusal in the chunked framing or its trailers from one in the request line or
  // headers.
  bool inBody = false;
};

// Scans `stream` in pieces of `step` bytes, as the library's reads may cut it.
TOutcome ScanInPieces(const std::string& stream, std::size_t step) {
  // One scanner serves the whole stream, since a line cut between two pieces can be judged only
  // from state kept across Scan calls.
  TRequestScanner scanner;
  TOutcome out;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    const std::string_view piece = std::string_view(stream).substr(at, step);
    const std::size_t passed = scanner.Scan(piece);
    out.passed += passed;
    // A short count means the scanner stopped inside this piece. Feeding it more would leave a
    // gap, and passed would no longer be the length of a prefix of the stream.
    if (passed < piece.size()) break;
  }
  out.refusal = scanner.Refusal();
  out.ended = scanner.RequestsEnded();
  out.inBody = scanner.RefusedInBody();
  return out;
}

// Every stream is scanned whole and a byte at a time: the library may read it either way, and
// the verdict, the requests counted and the bytes handed on must not depend on it.
TEST(RequestScanner, RefusesLenientFramingWhereverTheReadsCutTheStream) {
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /a HTTP/1.1\r\nHost: x\r\n";
  struct TCase {
    const char* what;
    // A std::string because one stream holds a NUL, which would end a C string; that row states
    // its length, 12, for the same reason.
    std::string stream;
    unsigned refusal;
    std::uint64_t ended;
    // Differing lengths are refused at the second length line, after the 19 bytes of the first. A
    // length together with chunked is refused at the blank line that ends the headers, after lines
    // of 19 and 28 bytes, hence 47.
    std::size_t passed;  // bytes handed on when scanned whole (up to the refused line); npos: all
    bool inBody = false;
  } cases[] = {
      {"two plain requests", "\r\n" + get + get, 0, 2, std::string::npos},
      {"bare LF line ends in headers", "GET /a HTTP/1.1\nHost: x\n\n", 0, 1, std::string::npos},
      {"a length body", post + "Content-Length: 005\r\n\r\nhello" + get, 0, 2, std::string::npos},
      {"the same length twice", post + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nhi", 0, 1,
       std::string::npos},
      {"chunks, an extension and a trailer",
       post +
           "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n0123456789\r\n0\r\nT: "
           "1\r\n\r\n" +
           get,
       0, 2, std::string::npos},
      {"a body not yet complete", post + "Content-Length: 10\r\n\r\nhello", 0, 0,
       std::string::npos},
      {"obs-fold", get + post + "Content-Length: 57\r\n 0\r\n\r\n", 400, 1,
       get.size() + post.size() + 20},
      {"obs-fold with a tab", post + "X-A: a\r\n\tb\r\n\r\n", 400, 0, post.size() + 8},
      {"NUL in a value", post + std::string("X-A: a\0b\r\n\r\n", 12), 400, 0, post.size()},
      {"another control byte",
       post + "X-A: a\x1b"
              "b\r\n\r\n",
       400, 0, post.size()},
      {"DEL in a value", post + "X-A: \x7f\r\n\r\n", 400, 0, post.size()},
      {"a bare CR", post + "X-A: a\rb\r\n\r\n", 400, 0, post.size()},
      {"a control byte in the request line", "GET /a\x01 HTTP/1.1\r\n\r\n", 400, 0, 0},
      {"no colon", post + "Broken\r\n\r\n", 400, 0, post.size()},
      {"space before the colon", post + "Content-Length : 5\r\n\r\nhello", 400, 0, post.size()},
      {"a length with a sign", post + "Content-Length: +5\r\n\r\nhello", 400, 0, post.size()},
      {"a length with a letter", post + "Content-Length: 5x\r\n\r\nhello", 400, 0, post.size()},
      {"an empty length", post + "Content-Length: \r\n\r\n", 400, 0, post.size()},
      {"a list of lengths", post + "Content-Length: 5, 5\r\n\r\nhello", 400, 0, post.size()},
      {"differing lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400, 0,
       post.size() + 19},
      {"a length that overflows", post + "Content-Length: 18446744073709551616\r\n\r\n", 400, 0,
       post.size()},
      {"length and chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, 0,
       post.size() + 47},
      {"an unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n", 501, 0, post.size() + 25},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n", 400, 0,
       post.size() + 37},
      {"bare LF after a chunk size",
       post + "Transfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n", 400, 0, post.size() + 30,
       true},
      {"bare LF after chunk data", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\n0\r\n\r\n",
       400, 0, post.size() + 38, true},
      {"bare LF ending the trailers", post + "Transfer-Encoding: chunked\r\n\r\n0\r\n\n", 400, 0,
       post.size() + 33, true},
      {"a chunk size with a space",
       post + "Transfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n", 400, 0,
       post.size() + 30, true},
      {"a chunk size that overflows",
       post + "Transfer-Encoding: chunked\r\n\r\n1000000000000000\r\n", 400, 0, post.size() + 30,
       true},
  };
  for (const TCase& c : cases) {
    const std::size_t cut = c.passed == std::string::npos ? c.stream.size() : c.passed;
    // Single bytes split every CRLF and every number; pieces of seven put the cuts at varying
    // places in the lines.
    for (std::size_t step : {c.stream.size(), std::size_t{1}, std::size_t{7}}) {
      const TOutcome out = ScanInPieces(c.stream, step);
      EXPECT_EQ(out.refusal, c.refusal) << c.what << ", pieces of " << step;
      EXPECT_EQ(out.ended, c.ended) << c.what << ", pieces of " << step;
      EXPECT_EQ(out.inBody, c.inBody) << c.what << ", pieces of " << step;
      // The exact count holds for the whole scan alone, where no part of the refused line has gone
      // out in an earlier piece.
      if (step == c.stream.size()) {
        EXPECT_EQ(out.passed, cut) << c.what;
      } else {
        // Bytes of the refused line handed on before it went wrong cannot be taken back; the
        // library still never gets the line's end, so no request more ends in what it got.
        EXPECT_GE(out.passed, cut) << c.what << ", pieces of " << step;
        // The step exceeds the length of the prefix, so the prefix goes in as one piece.
        const TOutcome prefix = ScanInPieces(c.stream.substr(0, out.passed), out.passed + 1);
        EXPECT_EQ(prefix.refusal, 0u) << c.what << ", pieces of " << step;
        EXPECT_EQ(prefix.ended, c.ended) << c.what << ", pieces of " << step;
      }
    }
  }
}

}  // namespace
}  // namespace dorv::host
