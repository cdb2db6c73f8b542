/*
 * Turns addresses into one 16-byte form, matches them against a list of prefix ranges, and uses
 * both to find a request's client behind proxies. Add fills the list and the Contains overloads
 * compare bytes against it. ClientAddress walks the forwarded list from its right end, where the
 * nearest hop wrote, and stops at the first address outside the ranges. Text goes through
 * inet_pton, so host names never match.
 */
#include "host/ForwardedFor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace dorv::host {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An X-Forwarded-For entry without its port: "[::1]:80" -> "::1", "10.0.0.1:80" -> "10.0.0.1".
std::string_view StripPort(std::string_view entry) {
  // The brackets settle where the address ends: in "[::1]:80" the ']' is at 4, so three characters
  // from 1 give "::1". An empty result means malformed, as for "[::1" or "[::1]x".
  if (!entry.empty() && entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {};
    return entry.substr(1, close - 1);
  }
  // Two or more colons mean a bare IPv6 address such as "::1", which is returned whole.
  std::size_t colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos)
    return entry.substr(0, colon);  // one colon: IPv4 with a port
  return entry;
}

}  // namespace

bool TTrustedProxies::Parse(std::string_view text, TBytes* bytes, bool* ipv4) {
  // The strict bound leaves room for the NUL that inet_pton needs, since a view need not end in
  // one.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char buffer[INET6_ADDRSTRLEN];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  in_addr v4{};
  if (inet_pton(AF_INET, buffer, &v4) == 1) {
    bytes->fill(0);
    (*bytes)[10] = 0xff;
    (*bytes)[11] = 0xff;
    std::memcpy(bytes->data() + 12, &v4, 4);
    *ipv4 = true;
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buffer, &v6) == 1) {
    std::memcpy(bytes->data(), &v6, 16);
    *ipv4 = false;
    return true;
  }
  return false;
}

bool TTrustedProxies::Add(std::string_view text) {
  std::string_view address = text;
  int bits = 0;
  bool hasLength = false;
  if (std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    std::string_view length = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bits);
    if (ec != std::errc() || end != length.data() + length.size() || length.empty()) return false;
    hasLength = true;
  }
  TRange range{};
  bool ipv4 = false;
  if (!Parse(address, &range.bytes, &ipv4)) return false;
  const int width = ipv4 ? 32 : 128;
  if (!hasLength) bits = width;
  // from_chars accepts a minus sign, so "/-1" gets as far as this check.
  if (bits < 0 || bits > width) return false;
  range.bits = ipv4 ? bits + 96 : bits;
  ranges_.push_back(range);
  return true;
}

bool TTrustedProxies::Contains(const TBytes& bytes) const {
  for (const TRange& r : ranges_) {
    int full = r.bits / 8, rest = r.bits % 8;
    if (std::memcmp(bytes.data(), r.bytes.data(), full) != 0) continue;
    // A full 128-bit range has no byte 16 to look at, so the partial byte is read only when bits
    // remain.
    if (rest != 0) {
      std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
      if ((bytes[full] & mask) != (r.bytes[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

bool TTrustedProxies::Contains(std::string_view address) const {
  TBytes bytes;
  bool ipv4 = false;
  return Parse(address, &bytes, &ipv4) && Contains(bytes);
}

bool AddressBytes(const sockaddr* address, std::array<std::uint8_t, 16>* bytes) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    bytes->fill(0);
    (*bytes)[10] = 0xff;
    (*bytes)[11] = 0xff;
    std::memcpy(bytes->data() + 12, &v4->sin_addr, 4);
    return true;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    // Only the address is copied; port and scope id play no part in comparisons.
    std::memcpy(bytes->data(), &v6->sin6_addr, 16);
    return true;
  }
  return false;
}

bool IsLoopback(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::uint8_t kIpv6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Mapped IPv4 is decided by its first octet alone, at byte 12.
  if (std::memcmp(bytes.data(), kMapped, 12) == 0) return bytes[12] == 127;
  return std::memcmp(bytes.data(), kIpv6, 16) == 0;
}

bool TTrustedProxies::Contains(const sockaddr* address) const {
  TBytes bytes;
  return AddressBytes(address, &bytes) && Contains(bytes);
}

std::string ClientAddress(const TTrustedProxies& trusted, std::string_view peer,
                          std::string_view forwardedFor, bool* malformed) {
  std::string client(peer);
  // Captures client by reference, so it returns the last hop accepted before the bad entry.
  auto fail = [&] {
    if (malformed != nullptr) *malformed = true;
    return client;
  };
  // A peer that does not parse as an address also counts as untrusted, and its header is ignored.
  if (trusted.Empty() || !trusted.Contains(peer)) return client;
  std::size_t end = forwardedFor.size();
  bool more = !forwardedFor.empty();
  while (more) {
    std::size_t comma = end == 0 ? std::string_view::npos : forwardedFor.rfind(',', end - 1);
    std::size_t begin = comma == std::string_view::npos ? 0 : comma + 1;
    std::string_view entry = Trim(forwardedFor.substr(begin, end - begin));
    more = comma != std::string_view::npos;
    // Moved before the checks below, so that skipping an empty entry still makes progress.
    end = more ? comma : 0;
    if (entry.empty()) continue;  // "a,,b": an empty element of the list
    std::string_view address = StripPort(entry);
    char buffer[INET6_ADDRSTRLEN];
    if (address.empty() || address.size() >= sizeof buffer) return fail();
    std::memcpy(buffer, address.data(), address.size());
    buffer[address.size()] = '\0';
    // The address in its canonical form: the log never carries what a client typed around it.
    char canonical[INET6_ADDRSTRLEN];
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, buffer, &v4) == 1)
      inet_ntop(AF_INET, &v4, canonical, sizeof canonical);
    else if (inet_pton(AF_INET6, buffer, &v6) == 1)
      inet_ntop(AF_INET6, &v6, canonical, sizeof canonical);
    else
      return fail();
    // Set before the trust test: if every entry is trusted, the left-most one is the result.
    client = canonical;
    if (!trusted.Contains(client)) return client;
  }
  return client;
}

}  // namespace dorv::host
