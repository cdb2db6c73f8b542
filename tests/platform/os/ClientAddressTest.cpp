#include <gtest/gtest.h>

#include "platform/os/ClientAddress.h"

namespace dorv::os {
namespace {

TEST(ClientAddress, GroupsIpv6ByItsSlash64AndKeepsIpv4Whole) {
  struct TCase {
    const char* address;
    const char* group;  // "" for not an address
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:198.51.100.4", "198.51.100.4"},  // IPv4-mapped is its IPv4 address
      {"2001:db8:0:1::5", "2001:db8:0:1::/64"},
      {"2001:DB8:0:1:ffff:ffff:ffff:ffff", "2001:db8:0:1::/64"},
      {"2001:0db8:00a0:0100::", "2001:db8:a0:100::/64"},
      {"fe80::1", "fe80:0:0:0::/64"},
      {"::1", "0:0:0:0::/64"},
      {"", ""},
      {"example.org", ""},
      {"[::1]", ""},
      {"192.0.2.7:80", ""},
      {"2001:db8::1%eth0", ""},
      {"1.2.3", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(ClientGroup(c.address), c.group) << c.address;
}

TEST(ClientAddress, AddressesOfOneSlash64ShareTheirGroupBytes) {
  TAddressBytes a, b, c, v4;
  ASSERT_TRUE(ParseAddress("2001:db8:1:2::a", &a));
  ASSERT_TRUE(ParseAddress("2001:db8:1:2:8000::b", &b));
  ASSERT_TRUE(ParseAddress("2001:db8:1:3::a", &c));
  ASSERT_TRUE(ParseAddress("10.0.0.1", &v4));
  EXPECT_EQ(AddressGroup(a), AddressGroup(b));
  EXPECT_NE(AddressGroup(a), AddressGroup(c));
  EXPECT_EQ(AddressGroup(v4), v4);
  EXPECT_TRUE(IsIpv4(v4));
  EXPECT_FALSE(IsIpv4(a));
}

}  // namespace
}  // namespace dorv::os
