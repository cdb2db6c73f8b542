/*
 * Turns numeric client addresses into 16 bytes in network order and formats their group as text.
 * IPv4 is stored behind a fixed 12-byte prefix, which is also how the other functions recognise
 * it.
 */
#include "platform/os/ClientAddress.h"

#include <arpa/inet.h>

#include <cstring>

namespace dorv::os {
namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool ParseAddress(std::string_view text, TAddressBytes* bytes) {
  char buffer[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buffer) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  in_addr v4{};
  if (inet_pton(AF_INET, buffer, &v4) == 1) {
    std::memcpy(bytes->data(), kMappedPrefix, 12);
    std::memcpy(bytes->data() + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buffer, &v6) == 1) {
    std::memcpy(bytes->data(), &v6, 16);
    return true;
  }
  return false;
}

bool IsIpv4(const TAddressBytes& bytes) {
  return std::memcmp(bytes.data(), kMappedPrefix, 12) == 0;
}

TAddressBytes AddressGroup(const TAddressBytes& bytes) {
  TAddressBytes group = bytes;
  // An IPv4 address sits in the low bytes, so clearing them would merge all IPv4 clients.
  if (!IsIpv4(bytes)) std::memset(group.data() + 8, 0, 8);
  return group;
}

std::string FormatAddressGroup(const TAddressBytes& bytes) {
  if (IsIpv4(bytes)) {
    return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." +
           std::to_string(bytes[14]) + "." + std::to_string(bytes[15]);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int k = 0; k < 4; ++k) {
    const unsigned word = (unsigned{bytes[2 * k]} << 8) | bytes[2 * k + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (word >> shift) & 0xf;
      // Skips leading zeros but keeps the last digit: 0x0db8 gives "db8", 0 gives "0".
      if (digit == 0 && !started && shift > 0) continue;
      started = true;
      text += kHex[digit];
    }
    text += ':';
  }
  return text + ":/64";
}

std::string ClientGroup(std::string_view address) {
  TAddressBytes bytes;
  if (!ParseAddress(address, &bytes)) return {};
  // No AddressGroup call is needed, as the IPv6 text uses only the first eight bytes.
  return FormatAddressGroup(bytes);
}

}  // namespace dorv::os
