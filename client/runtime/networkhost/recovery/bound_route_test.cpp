/*
 * Pins the identifier rules, the desired route and table row rules, and the exact JSON text of a
 * bound route. The Route and Row helpers build the inputs, so each case shows just the values that
 * matter to it.
 */
#include "client/runtime/networkhost/recovery/bound_route.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/networkhost/recovery/test_support.h"

namespace vantora::networkhost::recovery {
namespace {

using testing::kTunnelID;
using testing::Route;
using testing::Row;

TEST(InterfaceIDTest, NormaliseThenValidate) {
  // Covers all three steps at once: outer spaces, doubled braces and upper case.
  EXPECT_EQ(normalizeInterfaceID(" {{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}} "), kTunnelID);
  EXPECT_TRUE(validInterfaceID(kTunnelID));
  // In order: empty, all zero, upper case, too short, first hyphen missing, and a letter that is
  // not hex.
  for (std::string_view bad :
       {"", "00000000-0000-0000-0000-000000000000", "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE",
        "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee", "aaaaaaaabbbb-cccc-dddd-eeeeeeeeeeeee",
        "gaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}) {
    EXPECT_FALSE(validInterfaceID(bad)) << bad;
  }
  EXPECT_TRUE(validInterfaceIndex(1));
  EXPECT_TRUE(validInterfaceIndex(4294967295LL));
  EXPECT_FALSE(validInterfaceIndex(0));
  EXPECT_FALSE(validInterfaceIndex(-1));
  // One above the 32-bit maximum; it would wrap to 0 if the index were narrowed before the check.
  EXPECT_FALSE(validInterfaceIndex(4294967296LL));
  EXPECT_TRUE(interfaceIdentityMatches("", ""));
  EXPECT_TRUE(interfaceIdentityMatches("", kTunnelID));
  // Together with the line before it, this shows that the wildcard belongs to the desired side
  // alone.
  EXPECT_FALSE(interfaceIdentityMatches(kTunnelID, ""));
  EXPECT_TRUE(interfaceIdentityMatches(kTunnelID, "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"));
}

TEST(BoundRouteTest, DesiredRouteRule) {
  // After three valid routes, each case breaks one rule: index 0, host bits set, a tunnel with a
  // gateway, an unknown owner, a malformed identifier, then a gateway that is multicast, of the
  // other family, or unspecified.
  struct Case {
    BoundRoute route;
    bool valid;
  } cases[] = {
      {Route("0.0.0.0/1", kOwnerTunnel, 12, kTunnelID), true},
      {Route("0.0.0.0/1", kOwnerTunnel, 12, ""), true},
      {Route("203.0.113.5/32", kOwnerEndpointBypass, 7, "", "192.168.1.1"), true},
      {Route("0.0.0.0/1", kOwnerTunnel, 0, kTunnelID), false},
      {Route("10.1.2.3/8", kOwnerTunnel, 12, kTunnelID), false},
      {Route("0.0.0.0/1", kOwnerTunnel, 12, kTunnelID, "10.0.0.1"), false},
      {Route("0.0.0.0/1", "lab", 12, kTunnelID), false},
      {Route("0.0.0.0/1", kOwnerTunnel, 12, "not-a-guid"), false},
      {Route("203.0.113.5/32", kOwnerEndpointBypass, 7, "", "224.0.0.1"), false},
      {Route("203.0.113.5/32", kOwnerEndpointBypass, 7, "", "fe80::1"), false},
      {Route("203.0.113.5/32", kOwnerEndpointBypass, 7, "", "0.0.0.0"), false},
  };
  for (const Case& c : cases) {
    // The route is printed as JSON on failure, since the loop gives no other hint of which case
    // broke.
    EXPECT_EQ(static_cast<bool>(validateBoundRoute(c.route)), c.valid)
        << BoundRouteJSON(c.route).Dump().value();
  }
}

TEST(BoundRouteTest, TableRowRule) {
  EXPECT_TRUE(validateExistingRoute(Row("10.1.2.3/8", 3, "")));
  EXPECT_FALSE(validateExistingRoute(Row("10.0.0.0/8", 0, "")));
  EXPECT_FALSE(validateExistingRoute(Row("10.0.0.0/8", 3, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee")));
  EXPECT_FALSE(validateExistingRoute(Row("10.0.0.0/8", 3, "", "0.0.0.0")));
  EXPECT_FALSE(validateExistingRoute(Row("10.0.0.0/8", 3, "", "2001:db8::1")));
}

TEST(BoundRouteTest, JSONFormRoundTrips) {
  // The zone in fe80::1%7 must survive both directions, and only the outer gateway is set, so
  // mixing up the two gateways would show.
  const BoundRoute route = Route("fe80::/64", kOwnerEndpointBypass, 7, kTunnelID, "fe80::1%7");
  const std::string json = BoundRouteJSON(route).Dump().value();
  // Compared as text, so member order and the omitted inner interface fields are part of what is
  // fixed here.
  EXPECT_EQ(json, R"({"route":{"destination":"fe80::/64","owner":"endpoint_bypass","gateway":""},)"
                  R"("interfaceIndex":7,"interfaceId":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",)"
                  R"("gateway":"fe80::1%7"})");
  EXPECT_EQ(DecodeBoundRoute(nlohmann::json::parse(json)).value(), route);
  // The extra member `x` sits in the inner route, which shows that strictness reaches nested
  // objects and fails the whole decode.
  EXPECT_FALSE(DecodeBoundRoute(nlohmann::json::parse(
      R"({"route":{"destination":"0.0.0.0/1","owner":"tunnel","gateway":"","x":1},)"
      R"("interfaceIndex":7,"gateway":""})")));
}

}  // namespace
}  // namespace vantora::networkhost::recovery
