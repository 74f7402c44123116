/*
 * Pins down the texts that addresses and prefixes are read from and written back as. Addresses go
 * through parsing and HostPrefixText in one table, with refusals shown as "none"; prefixes go
 * through ParseConfigPrefix directly.
 */
#include "client/runtime/engine/xraytun/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace vantora::engine {
namespace {

// The texts the generator writes for the addresses a configuration may hold.
std::string AddressOrNone(std::string_view text) {
  auto a = netaddr::Address::Parse(text);
  return a ? HostPrefixText(*a) : "none";
}

TEST(XrayTunIp, CanonicalAddressTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7", "192.0.2.7/32"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1/128"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1/128"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1/128"},  // a single zero group stays
      {"::", "::/128"},
      {"::1", "::1/128"},
      {"fe80::", "fe80::/128"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1/128"},
      {"::192.0.2.1", "::c000:201/128"},
      {"192.0.2.01", "none"},  // leading zeros are ambiguous
      {"192.0.2", "none"},
      {"fe80::1%eth0", "none"},
      {"1:2:3:4:5:6:7:1.2.3.4", "none"},
      {"12345::", "none"},
      {std::string("1.2.3.4\0x", 9), "none"},
      {"", "none"},
      {"example.org", "none"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AddressOrNone(in), want) << in;
}

TEST(XrayTunIp, PrefixesKeepHostBits) {
  auto p = ParseConfigPrefix("192.0.2.7/24");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ToString(), "192.0.2.7/24");
  EXPECT_EQ(ParseConfigPrefix("2001:DB8::/32")->ToString(), "2001:db8::/32");
  // Lengths stop at 32 and 128, and must be present as plain digits without sign or leading zero.
  for (const char* bad : {"192.0.2.0/33", "192.0.2.0/", "192.0.2.0/024", "192.0.2.0/+4",
                          "2001:db8::/129", "192.0.2.0", "x/8", "fe80::%1/64"}) {
    EXPECT_FALSE(ParseConfigPrefix(bad)) << bad;
  }
  EXPECT_TRUE(ParseConfigPrefix("0.0.0.0/0"));
}

}  // namespace
}  // namespace vantora::engine
