#include "client/runtime/engine/xraytun/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace vantora::engine {
namespace {

std::string AddressOrNone(std::string_view text) {
  auto a = ParseIpAddress(text);
  return a ? IpAddressText(*a) : "none";
}

TEST(XrayTunIp, CanonicalAddressTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"192.0.2.01", "none"},  // leading zeros are ambiguous
      {"192.0.2", "none"},
      {"fe80::1%eth0", "none"},
      {std::string("1.2.3.4\0x", 9), "none"},
      {"", "none"},
      {"example.org", "none"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AddressOrNone(in), want) << in;
}

TEST(XrayTunIp, PrefixesKeepHostBits) {
  auto p = ParseIpPrefix("192.0.2.7/24");
  ASSERT_TRUE(p);
  EXPECT_EQ(IpPrefixText(*p), "192.0.2.7/24");
  EXPECT_EQ(IpPrefixText(*ParseIpPrefix("2001:DB8::/32")), "2001:db8::/32");
  for (const char* bad : {"192.0.2.0/33", "192.0.2.0/", "192.0.2.0/024", "192.0.2.0/+4",
                          "2001:db8::/129", "192.0.2.0", "x/8"}) {
    EXPECT_FALSE(ParseIpPrefix(bad)) << bad;
  }
  EXPECT_TRUE(ParseIpPrefix("0.0.0.0/0"));
}

TEST(XrayTunIp, SplitHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"example.org:443", true, "example.org", "443"},
      {"[2001:db8::1]:443", true, "2001:db8::1", "443"},
      {"example.org:", true, "example.org", ""},
      {"example.org", false, "", ""},
      {"2001:db8::1", false, "", ""},
      {"[2001:db8::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"a[b:80", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    auto split = SplitHostPort(c.in);
    ASSERT_EQ(split.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

}  // namespace
}  // namespace vantora::engine
