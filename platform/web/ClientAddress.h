// The client a request counts for when the framework admits new web sessions: one IPv4 address,
// or one IPv6 /64 network (a single line or household usually holds a whole /64, so counting
// its addresses one by one would give one client thousands of quotas).
#pragma once

#include <string>
#include <string_view>

namespace dorv {

// The client group of a peer address: IPv4 in dotted form ("192.0.2.7"), an IPv4-mapped IPv6
// address as its IPv4 address, other IPv6 as its /64 network, the network's four groups in
// lower-case hexadecimal ("2001:db8:0:1::/64", "fe80:0:0:0::/64"), as the host writes it. A zone
// ("%eth0") and brackets are dropped. Text that is no numeric address is returned as given, so
// such peers still count apart from each other.
std::string ClientGroupOfAddress(std::string_view address);

}  // namespace dorv
