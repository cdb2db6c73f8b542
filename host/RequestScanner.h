// TRequestScanner reads the bytes a client sends on one connection the way the HTTP library
// will read them, request after request (request line, header lines, the body framed by
// Content-Length or chunked coding), and stops at the first byte of a request that the library
// would read leniently where a proxy in front of the server may read it otherwise: a folded
// header line, a control byte other than HTAB in a header, a bare CR, a header line without a
// colon or with whitespace in its name, a Content-Length that is not plain digits (or
// overflows, or differs from an earlier one), Content-Length beside Transfer-Encoding, a
// transfer coding other than one chunked, and a chunk line or trailer line that does not end in
// CR LF. The library never gets the refused request whole, so it can neither answer it nor read
// its body as another request. Header lines themselves may end in a bare LF, as the library
// reads them. One instance per connection, used on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorv::host {

class TRequestScanner {
 public:
  // Scans the next bytes of the stream. Returns how many of them may be handed to the library:
  // all of them, or fewer when a request is refused (then Refusal() is set and later calls
  // return 0).
  std::size_t Scan(std::string_view bytes);

  // 0 while every request read so far is acceptable; else the status to answer with (400, or
  // 501 for a transfer coding the server does not know).
  unsigned Refusal() const { return refusal_; }
  // Requests whose last byte has been scanned (the refused one is not among them).
  std::uint64_t RequestsEnded() const { return ended_; }
  // Whether the refusal came in the refused request's body: its headers were handed on whole.
  bool RefusedInBody() const { return refusedInBody_; }

 private:
  enum class TState {
    kRequestStart,  // between requests: empty lines may come
    kRequestStartCr,
    kRequestLine,
    kRequestLineCr,
    kLineStart,  // at the start of a header line, or of the empty line ending them
    kName,
    kValue,
    kValueCr,
    kEndCr,       // the empty line's CR
    kLengthBody,  // bytes framed by Content-Length
    kChunkSize,
    kChunkExtension,
    kChunkSizeCr,
    kChunkData,
    kChunkDataCr,
    kChunkDataLf,
    kTrailerStart,
    kTrailer,
    kTrailerCr,
    kTrailerEndCr,
    kRefused,
  };

  void BeginRequest();
  bool EndHeaderLine();  // false: refused
  bool EndHeaders();     // false: refused; else the state moves on to the body or the next request
  void EndRequest();

  TState state_ = TState::kRequestStart;
  unsigned refusal_ = 0;
  bool refusedInBody_ = false;
  std::uint64_t ended_ = 0;

  // The header line being read: its name (lower case, kept only while short enough to be one of
  // the two framing headers), which framing header it is, and then such a header's value.
  enum class THeader { kOther, kLength, kCoding };
  char name_[17] = {};
  std::size_t nameLength_ = 0;  // one more than fits: longer than either framing header
  THeader header_ = THeader::kOther;
  std::string value_;
  bool valueTooLong_ = false;

  // The framing headers of the request.
  int lengths_ = 0;
  std::uint64_t length_ = 0;
  int codingLines_ = 0;
  std::string codings_;  // every Transfer-Encoding line, joined by commas

  std::uint64_t remaining_ = 0;  // body or chunk bytes still to come
  int chunkDigits_ = 0;
};

}  // namespace dorv::host
