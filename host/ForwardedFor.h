// The client address of a request that came through reverse proxies. A proxy appends the
// address it received the request from to X-Forwarded-For, so the list is only as true as the
// proxies that wrote it: the server believes an entry only when every hop to its right (and the
// connection's peer) is a proxy it was told to trust. TTrustedProxies is filled once at start
// and read from any thread afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace dorv::host {

class TTrustedProxies {
 public:
  // Adds a numeric address ("10.0.0.5", "::1") or a range in CIDR form ("10.0.0.0/8",
  // "fd00::/8"). Returns false for anything else.
  bool Add(std::string_view text);
  bool Empty() const { return ranges_.empty(); }
  // Whether a numeric address lies in one of the ranges; IPv4 addresses match in either
  // their plain or their IPv6-mapped form.
  bool Contains(std::string_view address) const;
  // The same for a socket address (AF_INET or AF_INET6); false for other families.
  bool Contains(const sockaddr* address) const;

 private:
  // Addresses are kept as 16 bytes, IPv4 in the mapped form ::ffff:a.b.c.d.
  using TBytes = std::array<std::uint8_t, 16>;
  struct TRange {
    TBytes bytes;
    int bits;  // leading bits that must match
  };
  static bool Parse(std::string_view text, TBytes* bytes, bool* ipv4);
  bool Contains(const TBytes& bytes) const;

  std::vector<TRange> ranges_;
};

// A socket address (AF_INET or AF_INET6) as 16 bytes, IPv4 in the mapped form ::ffff:a.b.c.d,
// so that one peer has one form whichever socket family it came through. False for other
// families.
bool AddressBytes(const sockaddr* address, std::array<std::uint8_t, 16>* bytes);

// Whether the bytes of AddressBytes name a loopback address (127.0.0.0/8, ::1).
bool IsLoopback(const std::array<std::uint8_t, 16>& bytes);

// The client address of a request whose connection comes from `peer`, with the
// X-Forwarded-For headers' values joined by commas in arrival order: the right-most entry that
// is not a trusted proxy, reached by walking left from the peer over trusted hops only. The peer
// itself when it is not trusted or the header is absent; when an entry is not an address, the
// last hop read before it, and *malformed (when given) is set.
std::string ClientAddress(const TTrustedProxies& trusted, std::string_view peer,
                          std::string_view forwardedFor, bool* malformed = nullptr);

}  // namespace dorv::host
