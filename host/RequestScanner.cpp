/*
 * Runs a state machine over the stream and keeps its place in members, so a request may be split
 * anywhere between two Scan calls. The header states collect the values of the framing headers
 * only; EndHeaderLine takes each in as its line ends, and EndHeaders then chooses a length body, a
 * chunked body or none. Both body kinds count remaining_ down, and EndRequest leads back to the
 * start state, where the next request may follow in the same bytes. A refusal is final for the
 * connection.
 */
#include "host/RequestScanner.h"

#include "host/RequestFraming.h"

namespace dorv::host {
namespace {

// Longest value of a framing header looked at; longer ones are refused.
constexpr std::size_t kValueLimit = 256;

// CR, LF and NUL count as controls, so states that accept a line end must test for it first. HTAB
// and bytes from 0x80 up do not.
constexpr bool IsControl(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

// Bytes that may stand in a request line or a field value without ending or breaking it.
struct TPlainBytes {
  bool plain[256] = {};
  // Filled at compile time, which leaves SkipPlain one table lookup per byte.
  constexpr TPlainBytes() {
    for (int c = 0; c < 256; ++c) plain[c] = !IsControl(static_cast<unsigned char>(c));
  }
};
constexpr TPlainBytes kPlain;

// The first byte at or after `from` that is not plain.
std::size_t SkipPlain(std::string_view bytes, std::size_t from) {
  while (from < bytes.size() && kPlain.plain[static_cast<unsigned char>(bytes[from])]) ++from;
  return from;
}

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Plain decimal digits that fit 64 bits.
bool ParseLength(std::string_view text, std::uint64_t* value) {
  if (text.empty()) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests for overflow before it can happen. The largest value is 18446744073709551615: with n
    // at 1844674407370955161 a digit 5 still passes, while 6 lowers the quotient to
    // 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *value = n;
  return true;
}

}  // namespace

// Clears what the previous request on the connection left behind; otherwise its length would be
// compared with this one's.
void TRequestScanner::BeginRequest() {
  lengths_ = 0;
  length_ = 0;
  codingLines_ = 0;
  codings_.clear();
}

void TRequestScanner::EndRequest() {
  ++ended_;
  state_ = TState::kRequestStart;
}

bool TRequestScanner::EndHeaderLine() {
  if (header_ == THeader::kLength) {
    std::uint64_t n = 0;
    if (valueTooLong_ || !ParseLength(TrimBlanks(value_), &n)) return false;
    // Repeated lengths are compared as numbers: 007 after 7 passes, 8 after 7 is refused. A list
    // such as "7, 7" in one line has already failed on its comma.
    if (lengths_++ > 0 && n != length_) return false;
    length_ = n;
  } else if (header_ == THeader::kCoding) {
    if (valueTooLong_) {
      // Set before returning, since refuse in Scan fills in 400 only where no status has been
      // chosen.
      refusal_ = 501;
      return false;
    }
    // Joined lines are judged as one list, so two lines of "chunked" become "chunked,chunked" and
    // are refused for naming it twice.
    if (codingLines_++ > 0) codings_ += ',';
    codings_ += value_;
  }
  return true;
}

bool TRequestScanner::EndHeaders() {
  if (codingLines_ > 0) {
    // One framing only: a proxy that takes the length would read the rest of the stream as
    // another request.
    if (lengths_ > 0) return false;
    if (unsigned status = TransferCodingStatus(codings_); status != 0) {
      refusal_ = status;
      return false;
    }
    state_ = TState::kChunkSize;
    chunkDigits_ = 0;
    remaining_ = 0;
    return true;
  }
  // A missing length and a length of 0 both mean no body. The request then ends with its empty
  // line and is counted at once, not when another byte arrives.
  if (length_ > 0) {
    state_ = TState::kLengthBody;
    remaining_ = length_;
    return true;
  }
  EndRequest();
  return true;
}

std::size_t TRequestScanner::Scan(std::string_view bytes) {
  if (state_ == TState::kRefused) return 0;
  const std::size_t n = bytes.size();
  // A refusal returns this offset, which holds back the whole offending line. If the line began in
  // an earlier call, its first part has already been handed on and 0 holds back the rest.
  std::size_t lineStart = 0;  // where the line being read begins in `bytes` (0: before them)
  auto refuse = [&]() {
    if (refusal_ == 0) refusal_ = 400;
    // Relies on the order of TState: kLengthBody and the states after it belong to the body. It
    // must be read before state_ becomes kRefused, which also sorts after it.
    refusedInBody_ = state_ >= TState::kLengthBody;
    state_ = TState::kRefused;
    return lineStart;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    switch (state_) {
      case TState::kRequestStart:
        lineStart = i;
        if (c == '\n') break;
        if (c == '\r') {
          state_ = TState::kRequestStartCr;
          break;
        }
        if (IsControl(c)) return refuse();
        BeginRequest();
        state_ = TState::kRequestLine;
        break;
      case TState::kRequestStartCr:
        if (c != '\n') return refuse();
        state_ = TState::kRequestStart;
        break;
      case TState::kRequestLine:
        if (kPlain.plain[c]) {
          // The loop adds one itself, so i stops on the last plain byte. The current byte is
          // plain, so i never moves backwards.
          i = SkipPlain(bytes, i) - 1;
          break;
        }
        if (c == '\n') {
          state_ = TState::kLineStart;
        } else if (c == '\r') {
          state_ = TState::kRequestLineCr;
        } else if (IsControl(c)) {
          return refuse();
        }
        break;
      case TState::kRequestLineCr:
        if (c != '\n') return refuse();
        state_ = TState::kLineStart;
        break;
      case TState::kLineStart:
        lineStart = i;
        if (c == '\r') {
          state_ = TState::kEndCr;
          break;
        }
        if (c == '\n') {
          // EndHeaders sets the next state itself, so none is assigned here.
          if (!EndHeaders()) return refuse();
          break;
        }
        // A line that begins with whitespace continues the one before it (obs-fold).
        if (c == ' ' || c == '\t' || c == ':' || IsControl(c)) return refuse();
        nameLength_ = 0;
        state_ = TState::kName;
        // The byte that starts the line is also the first byte of the name.
        [[fallthrough]];
      case TState::kName:
        if (c == ':') {
          // name_ holds 17 bytes, the length of "transfer-encoding". An 18th byte makes
          // nameLength_ 18 and the view empty, so a longer name that merely starts like a framing
          // header matches neither.
          const std::string_view name(name_, nameLength_ <= sizeof name_ ? nameLength_ : 0);
          header_ = name == "content-length"      ? THeader::kLength
                    : name == "transfer-encoding" ? THeader::kCoding
                                                  : THeader::kOther;
          value_.clear();
          valueTooLong_ = false;
          state_ = TState::kValue;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || IsControl(c)) {
          return refuse();  // whitespace in the name, or a line without a colon
        } else if (nameLength_ < sizeof name_) {
          name_[nameLength_++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        } else {
          nameLength_ = sizeof name_ + 1;  // longer than "transfer-encoding"
        }
        break;
      case TState::kValue:
        if (kPlain.plain[c]) {
          const std::size_t end = SkipPlain(bytes, i);
          if (header_ != THeader::kOther) {
            // Cannot wrap below zero, because the append is capped at the room left. A value of
            // 300 bytes keeps 256 and sets valueTooLong_, even when it arrives in several pieces.
            const std::size_t room = kValueLimit - value_.size();
            if (end - i > room) valueTooLong_ = true;
            value_.append(bytes.substr(i, std::min(end - i, room)));
          }
          i = end - 1;
          break;
        }
        if (c == '\r') {
          state_ = TState::kValueCr;
          break;
        }
        if (c == '\n') {
          if (!EndHeaderLine()) return refuse();
          state_ = TState::kLineStart;
          break;
        }
        return refuse();  // a control byte
      case TState::kValueCr:
        if (c != '\n') return refuse();  // a bare CR
        if (!EndHeaderLine()) return refuse();
        state_ = TState::kLineStart;
        break;
      case TState::kEndCr:
        if (c != '\n' || !EndHeaders()) return refuse();
        break;
      case TState::kLengthBody: {
        // remaining_ is above zero in this state, so at least one byte is taken and i lands on the
        // last of them. With 10 bytes due and 4 in the buffer, 4 are taken and 6 stay due for the
        // next call.
        const std::uint64_t take = std::min<std::uint64_t>(remaining_, n - i);
        remaining_ -= take;
        i += static_cast<std::size_t>(take) - 1;
        if (remaining_ == 0) EndRequest();
        break;
      }
      case TState::kChunkSize:
        if (chunkDigits_ == 0) lineStart = i;
        if (int digit = HexDigit(c); digit >= 0) {
          // Fifteen hex digits fill at most 60 bits, so the multiplication below cannot overflow.
          // Leading zeros count towards the fifteen.
          if (++chunkDigits_ > 15) return refuse();  // no chunk is that large
          // For "1a" this gives 1, then 1 * 16 + 10 = 26.
          remaining_ = remaining_ * 16 + static_cast<unsigned>(digit);
        } else if (chunkDigits_ > 0 && c == ';') {
          state_ = TState::kChunkExtension;
        } else if (chunkDigits_ > 0 && c == '\r') {
          state_ = TState::kChunkSizeCr;
        } else {
          return refuse();  // a bare LF, whitespace, or no size
        }
        break;
      case TState::kChunkExtension:
        if (c == '\r') {
          state_ = TState::kChunkSizeCr;
        } else if (IsControl(c)) {
          return refuse();
        }
        break;
      case TState::kChunkSizeCr:
        if (c != '\n') return refuse();
        // A chunk of size 0 is the last one and has no data, so the trailer section follows
        // directly.
        state_ = remaining_ == 0 ? TState::kTrailerStart : TState::kChunkData;
        break;
      case TState::kChunkData: {
        const std::uint64_t take = std::min<std::uint64_t>(remaining_, n - i);
        remaining_ -= take;
        i += static_cast<std::size_t>(take) - 1;
        // The CR LF after the data is not part of the chunk's size and is checked by the next two
        // states.
        if (remaining_ == 0) state_ = TState::kChunkDataCr;
        break;
      }
      case TState::kChunkDataCr:
        lineStart = i;
        if (c != '\r') return refuse();
        state_ = TState::kChunkDataLf;
        break;
      case TState::kChunkDataLf:
        if (c != '\n') return refuse();
        state_ = TState::kChunkSize;
        // Both must be zero before the next size line: the digits are added onto remaining_, and a
        // zero count marks where the line starts.
        chunkDigits_ = 0;
        remaining_ = 0;
        break;
      case TState::kTrailerStart:
        lineStart = i;
        if (c == '\r') {
          state_ = TState::kTrailerEndCr;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == ':' || IsControl(c)) {
          return refuse();
        } else {
          state_ = TState::kTrailer;
        }
        break;
      case TState::kTrailer:
        if (c == '\r') {
          state_ = TState::kTrailerCr;
        } else if (c == '\n' || IsControl(c)) {
          return refuse();
        }
        break;
      case TState::kTrailerCr:
        if (c != '\n') return refuse();
        state_ = TState::kTrailerStart;
        break;
      case TState::kTrailerEndCr:
        if (c != '\n') return refuse();
        // Reached only after the empty line that closes the trailers, even when there are none.
        EndRequest();
        break;
      case TState::kRefused:
        return lineStart;
    }
  }
  // Nothing was refused, so all bytes may be handed on, even if they end in the middle of a line.
  return n;
}

}  // namespace dorv::host
