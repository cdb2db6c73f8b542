// Client groups: the unit in which the server counts and tells apart the clients of requests.
// An IPv4 address is a group of its own; an IPv6 address belongs to its /64, the block one
// site or one subscriber line is given, so that one client cannot pass for many by taking
// addresses from its own block. IPv4-mapped IPv6 addresses are their IPv4 address. Pure
// functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorv::os {

// An address as 16 bytes, IPv4 in the mapped form ::ffff:a.b.c.d.
using TAddressBytes = std::array<std::uint8_t, 16>;

// Parses a numeric IPv4 ("192.0.2.1") or IPv6 ("2001:db8::1") address. False for anything
// else (names, ports, brackets, zone suffixes).
bool ParseAddress(std::string_view text, TAddressBytes* bytes);

// Whether the bytes hold an IPv4 address (the mapped form).
bool IsIpv4(const TAddressBytes& bytes);

// The group of an address: itself for IPv4, the /64 for IPv6 (its low 64 bits cleared).
TAddressBytes AddressGroup(const TAddressBytes& bytes);

// The group's text: IPv4 dotted ("192.0.2.1"); IPv6 as its first four 16-bit groups in lower-case
// hexadecimal without leading zeros and "::/64" ("2001:db8:0:1::/64").
std::string FormatAddressGroup(const TAddressBytes& bytes);

// The group of a numeric address as text; "" when `address` is not one.
std::string ClientGroup(std::string_view address);

}  // namespace dorv::os
