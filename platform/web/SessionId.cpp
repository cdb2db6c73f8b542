/*
 * Draws 16 bytes from the system's random source and spells them as base32, five bits to a
 * character. The result is a session id behind the letter S or, with an empty prefix, a nonce. The
 * shape check looks only at length, prefix and alphabet, so passing it does not show that an id
 * was ever issued.
 */
#include "platform/web/SessionId.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/web/WebError.h"

namespace dorv {

namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t kRandomBytes = 16;

void FillRandom(unsigned char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // getrandom may deliver fewer bytes than asked, so each round continues at `done`.
    ssize_t n = getrandom(buffer + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EWebError(std::string("Cannot read the system random source: ") +
                         std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

// 128 random bits as 26 base32 characters, appended to `id` (a prefix).
std::string RandomText(std::string id) {
  unsigned char bytes[kRandomBytes];
  FillRandom(bytes, sizeof bytes);
  // 128 bits in groups of 5; the last group takes the 3 remaining bits.
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // At most 4 + 8 = 12 bits are pending here, so whatever shifts out of the 32-bit accumulator
    // has already been written.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      id.push_back(kBase32[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // 25 characters use 125 bits; the last 3 move up by 2, so the final character is one of only 8.
  if (bits > 0) id.push_back(kBase32[(acc << (5 - bits)) & 31]);
  return id;
}

}  // namespace

std::string NewSessionId() { return RandomText("S"); }

std::string NewNonce() { return RandomText(std::string()); }

bool IsSessionIdShape(const std::string& text) {
  if (text.size() != kSessionIdLength || text[0] != 'S') return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

}  // namespace dorv
