/*
 * Reduces a peer address to a group key by trying it as IPv4, then as IPv6, after brackets and
 * zone are cut off.
 */
#include "platform/web/ClientAddress.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace dorv {

std::string ClientGroupOfAddress(std::string_view address) {
  std::string text(address);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (std::size_t zone = text.find('%'); zone != std::string::npos) text.erase(zone);

  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char out[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : text;
  }
  in6_addr v6{};
  // Returns the untouched argument, not the trimmed copy.
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(address);
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(v6.s6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    char out[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : text;
  }
  // The network half as four groups of lower-case hexadecimal, as the host writes it.
  std::string group;
  for (int i = 0; i < 4; ++i) {
    char part[8];
    // Bytes 0x0D and 0xB8 join to "db8:"; %x drops leading zeros.
    std::snprintf(part, sizeof part, "%x:", (v6.s6_addr[2 * i] << 8) | v6.s6_addr[2 * i + 1]);
    group += part;
  }
  return group + ":/64";
}

}  // namespace dorv
