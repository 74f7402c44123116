/*
 * Exercises Prefix through parsing, masking, containment, overlap, ordering and hashing, mostly
 * with tables of text. MustPrefix and MustAddress turn that text into values, so the tests for the
 * later operations also depend on the parsers. Expected results are largely compared as canonical
 * text, which makes ToString part of what is checked. Many rows sit on either side of a bit or
 * length boundary, where a wrong mask would show.
 */
#include "client/runtime/internal/netaddr/prefix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace vantora::netaddr {
namespace {

Prefix MustPrefix(std::string_view text, PrefixParseOptions options = {}) {
  auto p = Prefix::Parse(text, options);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error().Text());
  return p.value_or(Prefix());
}

Address MustAddress(std::string_view text) {
  // Zones are allowed here so that tests can pass a zoned address to Make and Contains;
  // Prefix::Parse would refuse one.
  auto a = Address::Parse(text, {.allow_zone = true});
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(Address());
}

TEST(PrefixTest, ParsesToCanonicalText) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7/32", "192.0.2.7/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"192.0.2.128/25", "192.0.2.128/25"},
      {"::/0", "::/0"},
      {"::1/128", "::1/128"},
      {"2001:0DB8:0:0::/48", "2001:db8::/48"},
      {"fe80::/10", "fe80::/10"},
      {"::ffff:192.0.2.0/120", "::ffff:192.0.2.0/120"},
  };
  for (const auto& [input, canonical] : cases) {
    SCOPED_TRACE(input);
    auto p = Prefix::Parse(input);
    // ASSERT ends the test before p is dereferenced without a value.
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->ToString(), canonical);
    EXPECT_TRUE(p->IsMasked());
  }
  // A mapped address keeps its IPv6 family, so its length counts from the start of 128 bits: 96
  // bits of mapping plus 24 of IPv4 make 120.
  Prefix mapped = MustPrefix("::ffff:192.0.2.0/120");
  EXPECT_EQ(mapped.family(), Family::kIPv6);
  EXPECT_EQ(mapped.bits(), 120);
}

TEST(PrefixTest, RefusesMalformedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7/24", "host bits set behind the mask"},
      {"2001:db8::1/64", "host bits set behind the mask"},
      {"0.0.0.1/0", "host bits set behind the mask"},
      {"192.0.2.0/33", "length out of range"},
      {"::/129", "length out of range"},
      {"10.0.0.0/08", "leading zero in length"},
      {"::/00", "leading zero in length"},
      {"10.0.0.0/", "length is not a decimal number"},
      {"10.0.0.0/-1", "length is not a decimal number"},
      {"10.0.0.0/+8", "length is not a decimal number"},
      {"10.0.0.0/ 8", "length is not a decimal number"},
      {"10.0.0.0/0008", "length is not a decimal number"},
      {"10.0.0.0", "no \"/\""},
      {"fe80::%eth0/64", "zone not allowed"},
      {"10.0.0.0/8/8", "invalid IP address \"10.0.0.0/8\": unexpected text after IPv4 address"},
      {"/8", "invalid IP address \"\": empty or non-decimal IPv4 field"},
      {"010.0.0.0/8", "invalid IP address \"010.0.0.0\": leading zero in IPv4 field"},
  };
  for (const auto& [input, why] : cases) {
    auto p = Prefix::Parse(input);
    ASSERT_FALSE(p.has_value()) << "accepted " << input;
    EXPECT_TRUE(p.error().Is(kInvalidPrefix)) << input;
    // Pins the whole message. The inputs must stay within the 80 bytes that PrefixError quotes, or
    // the text would end in "...".
    EXPECT_EQ(p.error().Text(), "invalid IP prefix \"" + input + "\": " + why);
  }
}

TEST(PrefixTest, HostBitsKeptWhenAskedAndMaskedOnRequest) {
  const PrefixParseOptions keep{.allow_host_bits = true};
  // Lengths that end inside a byte test the partial mask. For /36 on 2001:db8:1234::1, byte 4 is
  // 0x12 and keeps 36 - 32 = 4 bits, giving 0x10 and so the group 1000. For /113, byte 14 keeps
  // one bit, giving 8000.
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7/24", "192.0.2.0/24"},
      {"255.255.255.255/0", "0.0.0.0/0"},
      {"255.255.255.255/1", "128.0.0.0/1"},
      {"10.1.2.255/31", "10.1.2.254/31"},
      {"10.1.2.255/32", "10.1.2.255/32"},
      {"2001:db8::ffff/113", "2001:db8::8000/113"},
      {"2001:db8:1234::1/36", "2001:db8:1000::/36"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/127",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"},
  };
  for (const auto& [input, masked] : cases) {
    SCOPED_TRACE(input);
    Prefix p = MustPrefix(input, keep);
    // Parsing must leave the host bits in place. It also shows the input is canonical, which the
    // text comparison with masked below relies on.
    EXPECT_EQ(p.ToString(), input);
    EXPECT_EQ(p.Masked().ToString(), masked);
    EXPECT_TRUE(p.Masked().IsMasked());
    EXPECT_EQ(p.IsMasked(), input == masked);
  }
}

TEST(PrefixTest, MakeChecksLengthAndZone) {
  // Unlike Parse with default options, Make accepts host bits and keeps them.
  EXPECT_EQ(Prefix::Make(MustAddress("10.0.0.1"), 8)->ToString(), "10.0.0.1/8");
  EXPECT_TRUE(Prefix::Make(MustAddress("10.0.0.1"), 33).error().Is(kInvalidPrefix));
  EXPECT_TRUE(Prefix::Make(MustAddress("10.0.0.1"), -1).error().Is(kInvalidPrefix));
  // The upper bound is inclusive and depends on the family: 128 passes for IPv6, while 33 is
  // already too long for IPv4 above.
  EXPECT_TRUE(Prefix::Make(MustAddress("::"), 128).has_value());
  EXPECT_FALSE(Prefix::Make(MustAddress("::"), 129).has_value());
  EXPECT_FALSE(Prefix::Make(MustAddress("fe80::1%eth0"), 64).has_value());
}

TEST(PrefixTest, Contains) {
  struct Case {
    std::string prefix, address;
    bool contains;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"192.0.2.0/25", "192.0.2.127", true},
      {"192.0.2.0/25", "192.0.2.128", false},
      {"192.0.2.7/32", "192.0.2.7", true},
      {"192.0.2.7/32", "192.0.2.6", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::", false},
      {"::/0", "1.2.3.4", false},
      {"::/0", "::ffff:1.2.3.4", true},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "::ffff:10.9.9.9", true},
      {"fe80::/10", "fe80::1%eth0", true},
      {"fe80::/10", "fec0::1", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
      {"::1/128", "::1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustPrefix(c.prefix).Contains(MustAddress(c.address)), c.contains)
        << c.prefix << " contains " << c.address;
  }
  // An unmasked prefix contains what its network contains.
  Prefix iface = MustPrefix("192.0.2.7/24", {.allow_host_bits = true});
  // /24 compares the first three bytes, so the 7 in the prefix's own address plays no part.
  EXPECT_TRUE(iface.Contains(MustAddress("192.0.2.200")));
  EXPECT_FALSE(iface.Contains(MustAddress("192.0.3.7")));
}

TEST(PrefixTest, Overlaps) {
  struct Case {
    std::string a, b;
    bool overlaps;
  };
  // The /8 and /16 pair appears in both orders because the result must not depend on which side is
  // shorter. The two /25 halves share 24 bits and part at the 25th.
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},           {"10.1.0.0/16", "10.0.0.0/8", true},
      {"10.0.0.0/8", "11.0.0.0/8", false},           {"0.0.0.0/0", "192.0.2.1/32", true},
      {"192.0.2.0/25", "192.0.2.128/25", false},     {"::/0", "0.0.0.0/0", false},
      {"2001:db8::/32", "2001:db8:ffff::/48", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustPrefix(c.a).Overlaps(MustPrefix(c.b)), c.overlaps) << c.a << " " << c.b;
  }
}

TEST(PrefixTest, OrderingEqualityAndHashing) {
  // Written in the expected order: IPv4 before IPv6, then by address, with the shorter length
  // first when addresses are equal.
  std::vector<Prefix> sorted = {MustPrefix("0.0.0.0/0"),   MustPrefix("10.0.0.0/8"),
                                MustPrefix("10.0.0.0/16"), MustPrefix("10.1.0.0/16"),
                                MustPrefix("::/0"),        MustPrefix("2001:db8::/32")};
  // Starts from the reverse order, so the sort has to move elements to pass.
  std::vector<Prefix> shuffled(sorted.rbegin(), sorted.rend());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);

  std::unordered_set<Prefix> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  // Another spelling of a stored prefix must be found, since hash and equality work on the parsed
  // value and not the text.
  EXPECT_TRUE(set.contains(MustPrefix("2001:DB8:0::/32")));
  EXPECT_FALSE(set.contains(MustPrefix("10.0.0.0/9")));
  // Host bits make a different value until masked.
  Prefix loose = MustPrefix("10.0.0.1/8", {.allow_host_bits = true});
  EXPECT_NE(loose, MustPrefix("10.0.0.0/8"));
  EXPECT_EQ(loose.Masked(), MustPrefix("10.0.0.0/8"));
}

}  // namespace
}  // namespace vantora::netaddr
