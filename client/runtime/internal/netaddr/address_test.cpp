/*
 * Checks addresses mainly through their text: strings are parsed, then compared by canonical form,
 * bytes, classification, order and hash. Tables hold the accepted, refused and classified inputs,
 * with many rows placed just inside or just outside a range. Must supplies addresses that are
 * expected to parse, so the tests for the other methods rest on Parse working; AddressParseOptions
 * is passed only where a zone is meant to be accepted.
 */
#include "client/runtime/internal/netaddr/address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vantora::netaddr {
namespace {

Address Must(std::string_view text, AddressParseOptions options = {}) {
  auto a = Address::Parse(text, options);
  EXPECT_TRUE(a.has_value()) << text << ": " << (a ? "" : a.error().Text());
  return a.value_or(Address());
}

struct CanonicalCase {
  std::string input;
  std::string canonical;
};

TEST(AddressTest, ParsesToCanonicalText) {
  const CanonicalCase cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.0.2.1", "192.0.2.1"},
      {"10.0.100.0", "10.0.100.0"},
      {"1.20.9.199", "1.20.9.199"},
      // RFC 5952 section 4: lower case, no leading zeros, longest run, leftmost on ties.
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8::0:1", "2001:db8::1"},
      {"2001:0db8::0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:DB8::AAAA:Bb", "2001:db8::aaaa:bb"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // Only IPv4-mapped addresses are shown with a dotted quad.
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
      {"0:0:0:0:0:ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"::192.0.2.1", "::c000:201"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto a = Address::Parse(c.input);
    // Has to stop the test, because the lines below dereference the result. The remaining rows are
    // then not run.
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    EXPECT_EQ(a->ToString(), c.canonical);
    // The canonical text reads back as the same address.
    EXPECT_EQ(Must(c.canonical), *a);
  }
}

TEST(AddressTest, RefusesMalformedText) {
  const std::string cases[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "01.2.3.4",
      "1.2.3.04",
      "1.2.3.00",
      "256.1.1.1",
      "1.2.3.1000",
      "1..2.3",
      "1.2.3.4.",
      ".1.2.3.4",
      "1.2.3.-1",
      "+1.2.3.4",
      " 1.2.3.4",
      "1.2.3.4 ",
      "127.1",
      "0x7f.0.0.1",
      ":",
      ":::",
      "::::",
      ":1::",
      "1::2:",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1::2::3",
      "12345::",
      "g::",
      "::1.2.3",
      "::1.2.3.04",
      "::256.2.3.4",
      "1.2.3.4::",
      "::1.2.3.4:5",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:6::1.2.3.4",
      "[::1]",
      "::1/128",
      "fe80::1%eth0",  // zones need asking for
      std::string("1.2.3.4\0", 8),
  };
  for (const auto& text : cases) {
    auto a = Address::Parse(text);
    // The message is built only when the check fails, which is when there is an address to print.
    EXPECT_FALSE(a.has_value()) << "accepted \"" << text << "\" as " << a->ToString();
    // The check above does not stop the test, so error() is read only when there is one.
    if (!a) {
      EXPECT_TRUE(a.error().Is(kInvalidAddress)) << text;
    }
  }
}

TEST(AddressTest, ErrorNamesInputAndReason) {
  auto a = Address::Parse("192.168.01.1");
  ASSERT_FALSE(a.has_value());
  // Compares the whole message, so rewording any reason or the prefix in the parser has to be
  // matched here.
  EXPECT_EQ(a.error().Text(), "invalid IP address \"192.168.01.1\": leading zero in IPv4 field");
}

TEST(AddressTest, ZonesOnlyWhenAskedAndOnlyOnIPv6) {
  AddressParseOptions zoned{.allow_zone = true};
  Address a = Must("FE80::1%eth0", zoned);
  EXPECT_EQ(a.zone(), "eth0");
  EXPECT_EQ(a.ToString(), "fe80::1%eth0");
  // The zone takes part in equality: the same sixteen bytes with and without one are different
  // addresses.
  EXPECT_NE(a, Must("fe80::1"));
  EXPECT_EQ(a.WithoutZone(), Must("fe80::1"));
  EXPECT_EQ(Must("fe80::1%12", zoned).zone(), "12");

  // Refused even with zones allowed: a zone on IPv4, an empty zone, and zones holding '/', a
  // second '%', a space or brackets.
  for (std::string_view bad :
       {"1.2.3.4%eth0", "fe80::1%", "fe80::1%a/b", "fe80::1%a%b", "fe80::1%a b", "fe80::1%[x]"}) {
    EXPECT_FALSE(Address::Parse(bad, zoned).has_value()) << bad;
  }
  // The mapped form keeps no zone once it is IPv4.
  EXPECT_EQ(Must("::ffff:10.1.2.3%eth0", zoned).Unmap(), Must("10.1.2.3"));
}

TEST(AddressTest, BytesAndMapping) {
  Address v4 = Address::FromV4(0x7f000001);
  EXPECT_EQ(v4, Must("127.0.0.1"));
  EXPECT_EQ(v4.family(), Family::kIPv4);
  EXPECT_EQ(v4.BitLen(), 32);
  ASSERT_EQ(v4.Bytes().size(), 4u);
  EXPECT_EQ(v4.Bytes()[0], 127);

  // As16 adds the ::ffff: prefix and FromV6 keeps the result as IPv6, so the two values differ
  // until Unmap is called.
  Address mapped = Address::FromV6(v4.As16());
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.ToString(), "::ffff:127.0.0.1");
  EXPECT_NE(mapped, v4);
  EXPECT_EQ(mapped.Unmap(), v4);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_FALSE(Must("::127.0.0.1").Is4In6());
  EXPECT_EQ(Must("::1").Unmap(), Must("::1"));
  EXPECT_EQ(Address(), Must("0.0.0.0"));
}

// Multicast has no column here, so a row such as ff02::1 is false throughout; the Multicast test
// covers it.
struct ClassCase {
  std::string address;
  bool unspecified, loopback, priv, link_local;
};

TEST(AddressTest, Classification) {
  const ClassCase cases[] = {
      {"0.0.0.0", true, false, false, false},      {"::", true, false, false, false},
      {"127.0.0.1", false, true, false, false},    {"127.255.255.254", false, true, false, false},
      {"::1", false, true, false, false},          {"::ffff:127.0.0.1", false, true, false, false},
      {"::127.0.0.1", false, false, false, false}, {"10.0.0.1", false, false, true, false},
      {"172.16.0.1", false, false, true, false},   {"172.31.255.255", false, false, true, false},
      {"172.32.0.1", false, false, false, false},  {"172.15.255.255", false, false, false, false},
      {"192.168.1.1", false, false, true, false},  {"192.169.1.1", false, false, false, false},
      {"100.64.0.1", false, false, false, false},  {"::ffff:10.1.1.1", false, false, true, false},
      {"fc00::1", false, false, true, false},      {"fdff:ffff::1", false, false, true, false},
      {"fe00::1", false, false, false, false},     {"169.254.1.1", false, false, false, true},
      {"169.255.1.1", false, false, false, false}, {"fe80::1", false, false, false, true},
      {"febf:ffff::1", false, false, false, true}, {"fec0::1", false, false, false, false},
      {"ff02::1", false, false, false, false},     {"8.8.8.8", false, false, false, false},
      {"2001:db8::1", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Address a = Must(c.address);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsPrivate(), c.priv);
    EXPECT_EQ(a.IsLinkLocal(), c.link_local);
  }
}

TEST(AddressTest, Multicast) {
  const std::pair<std::string, bool> cases[] = {
      {"224.0.0.1", true},  {"239.255.255.255", true},  {"223.255.255.255", false},
      {"240.0.0.1", false}, {"ff02::1", true},          {"ff00::", true},
      {"fe80::1", false},   {"::ffff:224.0.0.1", true}, {"::224.0.0.1", false},
      {"0.0.0.0", false},
  };
  for (const auto& [text, multicast] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Must(text).IsMulticast(), multicast);
  }
}

TEST(AddressTest, OrderingEqualityAndHashing) {
  AddressParseOptions zoned{.allow_zone = true};
  std::vector<Address> sorted = {Must("0.0.0.0"),
                                 Must("9.255.255.255"),
                                 Must("10.0.0.0"),
                                 Must("255.255.255.255"),
                                 Must("::"),
                                 Must("::ffff:0.0.0.0"),
                                 Must("fe80::1"),
                                 Must("fe80::1%eth0", zoned),
                                 Must("fe80::1%eth1", zoned),
                                 Must("fe80::2")};
  std::vector<Address> shuffled(sorted.rbegin(), sorted.rend());
  // Makes the input more than a plain reversal of the expected order.
  std::swap(shuffled[1], shuffled[6]);
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);

  std::unordered_set<Address> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  EXPECT_TRUE(set.contains(Must("FE80:0::1")));
  EXPECT_FALSE(set.contains(Must("fe80::3")));
  // Two spellings of one address must hash alike, or lookups in unordered containers would miss.
  EXPECT_EQ(std::hash<Address>{}(Must("::1")), std::hash<Address>{}(Must("0::0:1")));
}

}  // namespace
}  // namespace vantora::netaddr
