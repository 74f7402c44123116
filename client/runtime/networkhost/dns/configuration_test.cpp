/*
 * Checks the validation rules and the two equalities for DNS settings, mainly through tables of
 * named cases. Each row starts from a setting built by the shared test helpers and usually changes
 * one thing, so a failure points at one rule. The configuration table covers the strict rules for
 * settings that can be recorded, and the snapshot test shows which of those are relaxed for
 * observed server lists. The equality table runs both comparisons in both directions.
 */
#include "client/runtime/networkhost/dns/configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/dns/test_support.h"

namespace vantora::networkhost::dns {
namespace {

using testing::Config;
using testing::Servers;

struct ConfigCase {
  std::string name;
  DNSConfiguration row;
  bool valid;
};

// The base setting passes validation, as the "static ipv4" case shows for the same kind of row, so
// the id alone decides the result.
DNSConfiguration WithID(std::string id) {
  DNSConfiguration c = Config(kFamilyIPv4, kOriginStatic, {"192.0.2.53"});
  c.InterfaceID = std::move(id);
  return c;
}

// Takes 64 bits so that -1 and 4294967296, one past the largest valid index, reach the validator
// unchanged.
DNSConfiguration WithIndex(int64_t index) {
  DNSConfiguration c = Config(kFamilyIPv4, kOriginStatic, {"192.0.2.53"});
  c.InterfaceIndex = index;
  return c;
}

// The tunnel's IPv4 setting with servers 10.0.0.1 to 10.0.0.<count>.
DNSConfiguration Numbered(std::string_view origin, int count) {
  DNSConfiguration c = Config(kFamilyIPv4, origin);
  for (int i = 1; i <= count; ++i) c.Servers.push_back(Servers({"10.0.0." + std::to_string(i)})[0]);
  return c;
}

TEST(DNSConfigurationTest, Validity) {
  // Limits are tested on both sides: eight servers pass and nine fail for either origin, and index
  // 4294967295 passes while 4294967296 fails. An empty list is valid only for an automatic
  // setting.
  const std::vector<ConfigCase> cases = {
      {"static ipv4", Config(kFamilyIPv4, kOriginStatic, {"192.0.2.53", "198.51.100.53"}), true},
      {"static ipv6", Config(kFamilyIPv6, kOriginStatic, {"2001:db8::53"}), true},
      {"automatic without servers", Config(kFamilyIPv6, kOriginAutomatic), true},
      {"automatic with eight", Numbered(kOriginAutomatic, 8), true},
      {"static with eight", Numbered(kOriginStatic, 8), true},
      {"automatic with nine", Numbered(kOriginAutomatic, 9), false},
      {"static with nine", Numbered(kOriginStatic, 9), false},
      {"static without servers", Config(kFamilyIPv4, kOriginStatic), false},
      {"origin in capitals", Config(kFamilyIPv4, "Static", {"192.0.2.53"}), false},
      {"family in capitals", Config("IPv4", kOriginStatic, {"192.0.2.53"}), false},
      {"unknown origin", Config(kFamilyIPv4, "dhcp", {"192.0.2.53"}), false},
      {"repeated server", Config(kFamilyIPv4, kOriginStatic, {"192.0.2.53", "192.0.2.53"}), false},
      {"0.0.0.0", Config(kFamilyIPv4, kOriginStatic, {"0.0.0.0"}), false},
      {"::", Config(kFamilyIPv6, kOriginStatic, {"::"}), false},
      {"multicast ipv4", Config(kFamilyIPv4, kOriginStatic, {"224.0.0.251"}), false},
      {"multicast ipv6", Config(kFamilyIPv6, kOriginAutomatic, {"ff02::fb"}), false},
      {"ipv6 under ipv4", Config(kFamilyIPv4, kOriginStatic, {"2001:db8::53"}), false},
      {"ipv4 under ipv6", Config(kFamilyIPv6, kOriginStatic, {"192.0.2.53"}), false},
      {"ipv4-mapped", Config(kFamilyIPv6, kOriginStatic, {"::ffff:192.0.2.1"}), false},
      {"zoned", Config(kFamilyIPv6, kOriginStatic, {"fe80::1%eth0"}), false},
      {"link-local without zone", Config(kFamilyIPv6, kOriginStatic, {"fe80::1"}), true},
      {"upper-case id", WithID("3F2504E0-4F89-11D3-9A0C-0305E82C3301"), false},
      {"braced id", WithID("{3f2504e0-4f89-11d3-9a0c-0305e82c3301}"), false},
      {"all-zero id", WithID("00000000-0000-0000-0000-000000000000"), false},
      {"id with a hyphen moved", WithID("3f2504e04-f89-11d3-9a0c-0305e82c3301"), false},
      {"id one short", WithID("3f2504e0-4f89-11d3-9a0c-0305e82c330"), false},
      {"id not hex", WithID("3f2504e0-4f89-11d3-9a0c-0305e82c330g"), false},
      {"empty id", WithID(""), false},
      {"index 0", WithIndex(0), false},
      {"index -1", WithIndex(-1), false},
      {"index 4294967295", WithIndex(4294967295), true},
      {"index 4294967296", WithIndex(4294967296), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = validateDNSConfiguration(c.row);
    EXPECT_EQ(static_cast<bool>(s), c.valid);
    // Whichever rule refuses the row, the caller sees the same error, so the table needs no error
    // column.
    if (!s) {
      EXPECT_EQ(s.error().Text(), "dns_snapshot_invalid");
    }
  }
}

TEST(DNSConfigurationTest, SnapshotTakesMappedAndZonedAndAnyNumber) {
  // A snapshot is what the system reports, before any decision about ownership: the limits of a
  // configuration that can be recorded do not apply.
  EXPECT_TRUE(
      validateDNSSnapshot({testing::kTunnelIndex, "ipv4", Numbered(kOriginAutomatic, 12).Servers}));
  // Both servers count as IPv6 here, though validateDNSConfiguration refuses each of them: the
  // first as IPv4-mapped, the second for its zone.
  EXPECT_TRUE(validateDNSSnapshot({1, "ipv6", Servers({"::ffff:192.0.2.1", "fe80::1%eth0"})}));
  EXPECT_TRUE(validateDNSSnapshot({1, "ipv6", {}}));
  // A repeat is refused in a snapshot too; each server is compared with all those before it.
  EXPECT_FALSE(validateDNSSnapshot({1, "ipv6", Servers({"fe80::1%eth0", "fe80::1%eth0"})}));
  // The mapped form is not IPv4, even though it carries an IPv4 address.
  EXPECT_FALSE(validateDNSSnapshot({1, "ipv4", Servers({"::ffff:192.0.2.1"})}));
  EXPECT_FALSE(validateDNSSnapshot({1, "ipv6", Servers({"::ffff:224.0.0.1"})}));
  // An empty server list is fine by itself, so the index and the family word are what fail in
  // these two.
  EXPECT_FALSE(validateDNSSnapshot({0, "ipv4", {}}));
  EXPECT_FALSE(validateDNSSnapshot({1, "", {}}));
}

// The two expected results are separate because rows may share an identity yet differ in
// configuration. The reverse can't happen: sameDNSConfiguration checks identity first.
struct SameCase {
  std::string name;
  DNSConfiguration a, b;
  bool identity, configuration;
};

TEST(DNSConfigurationTest, Equalities) {
  // Differs from the helper's setting only in the letter case of its id. Validation would refuse
  // it, but the equalities don't validate their arguments.
  DNSConfiguration upper_id = Config(kFamilyIPv4, kOriginStatic, {"192.0.2.53"});
  upper_id.InterfaceID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  DNSConfiguration other_index = Config(kFamilyIPv4, kOriginStatic, {"192.0.2.53"});
  other_index.InterfaceIndex = 18;
  // Server order and number matter only between static rows: swapping .53 and .54 keeps the
  // identity but breaks the configuration, while two automatic rows with different servers match
  // on both. Letter case is ignored for the interface id alone, not for family or origin words.
  const std::vector<SameCase> cases = {
      {"identical static", Config("ipv4", "static", {"192.0.2.53", "192.0.2.54"}),
       Config("ipv4", "static", {"192.0.2.53", "192.0.2.54"}), true, true},
      {"static in another order", Config("ipv4", "static", {"192.0.2.53", "192.0.2.54"}),
       Config("ipv4", "static", {"192.0.2.54", "192.0.2.53"}), true, false},
      {"static one more", Config("ipv4", "static", {"192.0.2.53"}),
       Config("ipv4", "static", {"192.0.2.53", "192.0.2.54"}), true, false},
      {"automatic with other servers", Config("ipv4", "automatic", {"192.168.1.1"}),
       Config("ipv4", "automatic", {"10.0.0.1", "10.0.0.2"}), true, true},
      {"automatic against static", Config("ipv4", "automatic", {"192.0.2.53"}),
       Config("ipv4", "static", {"192.0.2.53"}), true, false},
      {"interface id case ignored", Config("ipv4", "static", {"192.0.2.53"}), upper_id, true, true},
      {"other index", Config("ipv4", "static", {"192.0.2.53"}), other_index, false, false},
      {"other family", Config("ipv4", "automatic"), Config("ipv6", "automatic"), false, false},
      {"family case counts", Config("ipv4", "automatic"), Config("IPV4", "automatic"), false,
       false},
      {"origin case counts", Config("ipv4", "automatic"), Config("ipv4", "Automatic"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each comparison is also made with its arguments swapped, since callers may pass the two
    // settings in either order and must get the same answer.
    EXPECT_EQ(sameDNSIdentity(c.a, c.b), c.identity);
    EXPECT_EQ(sameDNSIdentity(c.b, c.a), c.identity);
    EXPECT_EQ(sameDNSConfiguration(c.a, c.b), c.configuration);
    EXPECT_EQ(sameDNSConfiguration(c.b, c.a), c.configuration);
  }
}

}  // namespace
}  // namespace vantora::networkhost::dns
