/*
 * Checks IpAddress from both sides: a table of texts goes through parse and out again as canonical
 * text, family and scope, while values built from a number or from sixteen raw bytes are compared
 * with parsed ones. Together the cases fix what counts as the same address: family, bytes and
 * scope all take part.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/ip_address.h"

namespace tessara {
namespace {

TEST(IpAddress, ReadsAndWritesBothFamilies) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
    bool v6;
    std::uint32_t scope;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", false, 0},
      {"255.255.255.255", "255.255.255.255", false, 0},
      {"FF18:0:0:0:0:83:0:1", "ff18::83:0:1", true, 0},
      {"fe80::1%3", "fe80::1", true, 3},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true, 0},  // first of two equal runs
      {"::", "::", true, 0},
      {"10.0.0.1%2", nullptr, false, 0},  // an IPv4 address has no scope
      {"fe80::1%", nullptr, false, 0},
      {"fe80::1%x", nullptr, false, 0},
      {"10.0.0", nullptr, false, 0},
      {"host.example", nullptr, false, 0},
      {"", nullptr, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = IpAddress::parse(c.text);
    // A refused row ends here, because the checks below dereference the parsed value.
    if (c.shown == nullptr) {
      EXPECT_FALSE(parsed);
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->to_string(), c.shown);
    EXPECT_EQ(parsed->is_v6(), c.v6);
    EXPECT_EQ(parsed->scope_id(), c.scope);
  }
}

TEST(IpAddress, KeepsTheIpv4ValueAndOrdersIpv4First) {
  const auto a = IpAddress::v4(0x0a000001);
  EXPECT_EQ(a.v4_host_order(), 0x0a000001u);
  EXPECT_EQ(a, *IpAddress::parse("10.0.0.1"));
  EXPECT_TRUE(IpAddress().is_unspecified());
  // The same sixteen bytes in the other family are another address.
  const auto v6_twin = IpAddress::v6(a.bytes());
  EXPECT_NE(a, v6_twin);
  EXPECT_EQ(v6_twin.v4_host_order(), 0u);
  // Family decides before value: the highest IPv4 address still sorts below ::1.
  EXPECT_LT(IpAddress::v4(0xffffffff), *IpAddress::parse("::1"));
  // With equal bytes the scope decides, and no scope counts as 0, so it sorts before 2.
  EXPECT_LT(*IpAddress::parse("fe80::1"), *IpAddress::parse("fe80::1%2"));
}

}  // namespace
}  // namespace tessara
