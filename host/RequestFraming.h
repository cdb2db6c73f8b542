// TRequestFraming judges how a request's headers frame its body before the body is read, so
// that a request can never be read one way here and another way by a proxy in front of the
// server (request smuggling). The HTTP library parses the headers and takes the first
// Content-Length and Transfer-Encoding it finds; this check sees every header line as the
// library parsed it and refuses what the library would otherwise read leniently. (On plain
// connections TRequestScanner has already read the raw bytes; this check is what TLS
// connections get.) One instance per request, fed on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dorv::host {

class TRequestFraming {
 public:
  // Each header line in arrival order, names as sent.
  void Add(std::string_view name, std::string_view value);

  struct TVerdict {
    unsigned status = 0;       // 0: acceptable; else 400 or 501, answered with a close
    bool closeAfter = false;   // the answer must close the connection
  };
  // `protocol` is the request line's version, "HTTP/1.1" or "HTTP/1.0".
  TVerdict Judge(std::string_view protocol) const;

 private:
  bool badName_ = false;  // whitespace in a field name, e.g. before the colon
  int hosts_ = 0;
  int lengths_ = 0;
  bool lengthsDiffer_ = false;
  std::string firstLength_;
  int codingLines_ = 0;
  std::string codings_;  // every Transfer-Encoding line, joined by commas
};

// The status for a request's Transfer-Encoding lines joined by commas: 0 when they name chunked
// once and nothing else, 501 for a coding the server does not know, else 400.
unsigned TransferCodingStatus(std::string_view codings);

}  // namespace dorv::host

namespace dorv::host {

enum class TRequestLineState {
  kPartial,   // a request line may still follow from these bytes
  kComplete,  // a whole request line, well formed
  kInvalid,   // no request line begins like this
};

// Judges the first bytes a client sent: empty lines, then method SP target SP HTTP/d.d and a
// line end. Runs of spaces or tabs count as one separator, as HTTP allows recipients to read
// them. Version numbers are checked for form only.
TRequestLineState CheckRequestLine(std::string_view bytes);

}  // namespace dorv::host
