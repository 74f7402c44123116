/*
 * Tests uplink choice and plan binding with hand-made route tables and three fixed interfaces.
 * Plan builds a small plan, Resolve runs the choice against the fixed interfaces, and Chosen turns
 * the result into one line of text, so a table row can expect a winner or an error in the same
 * way. The binding tests start from an accepted binding and change one thing at a time, or feed a
 * resolved binding straight into BindRoutePlan.
 */
#include "client/runtime/networkhost/routes/binding.h"

#include <gtest/gtest.h>

#include "client/runtime/networkhost/inventory/test_support.h"
#include "client/runtime/networkhost/routes/errors.h"

namespace vantora::networkhost::routes {
namespace {

using inventory::ExistingRoute;
using inventory::InterfaceSnapshot;
using inventory::testing::Addr;
using inventory::testing::Iface;
using inventory::testing::kGuidA;
using inventory::testing::kGuidB;
using inventory::testing::kGuidC;
using inventory::testing::Pfx;
using inventory::testing::Route;

constexpr int64_t kTunnel = 30;

// The middle ID is given in braces on purpose: a test below expects it back without them.
const std::vector<InterfaceSnapshot> kInterfaces = {
    Iface(7, std::string(kGuidA)),
    Iface(8, "{" + std::string(kGuidB) + "}"),
    Iface(kTunnel, std::string(kGuidC)),
};

RoutePlan Plan(std::string_view endpoint = "203.0.113.5") {
  // The tunnel address and the routed prefix follow the endpoint's family, so an IPv6 endpoint
  // gets an IPv6 plan.
  auto plan =
      BuildRoutePlan(Addr(endpoint), Pfx(Addr(endpoint).Is4() ? "198.18.97.1/30" : "fd00::/64"),
                     {Pfx(Addr(endpoint).Is4() ? "0.0.0.0/1" : "::/1")});
  EXPECT_TRUE(plan.has_value());
  // EXPECT does not stop the test, so a failed build hands on an empty plan instead of reading a
  // missing value.
  return plan.value_or(RoutePlan{});
}

Result<RouteBinding> Resolve(const std::vector<ExistingRoute>& routes,
                             const RoutePlan& plan = Plan()) {
  return ResolveRouteBinding(plan, routes, kInterfaces, kTunnel);
}

// Which row won, told by its interface and gateway.
std::string Chosen(const Result<RouteBinding>& binding) {
  // The error text shares the string form of a winner, which lets one column of the table hold
  // both outcomes.
  if (!binding) return "error " + binding.error().Text();
  return std::to_string(binding->UplinkInterfaceIndex) + " via " +
         (binding->UplinkGateway ? binding->UplinkGateway->ToString() : "link");
}

TEST(RouteBindingTest, UplinkChoice) {
  // The expected text names interface and gateway together, because some cases offer two rows on
  // the same interface that differ only in gateway.
  struct Case {
    std::string name;
    std::vector<ExistingRoute> routes;
    std::string chosen;
  };
  const Case cases[] = {
      {"a /24 beats every default route",
       {Route("0.0.0.0/0", 7, "192.168.1.1", "", 0, 1),
        Route("203.0.113.0/24", 8, "10.0.0.1", "", 4000000000u, 4000000000u)},
       "8 via 10.0.0.1"},
      {"metric sum 35 beats 50",
       {Route("0.0.0.0/0", 7, "192.168.1.1", "", 25, 25),
        Route("0.0.0.0/0", 8, "10.0.0.1", "", 10, 25)},
       "8 via 10.0.0.1"},
      {"metric sums do not overflow",
       {Route("0.0.0.0/0", 7, "192.168.1.1", "", 4294967295u, 1),
        Route("0.0.0.0/0", 8, "10.0.0.1", "", 4294967295u, 0)},
       "8 via 10.0.0.1"},
      {"smaller interface index",
       {Route("0.0.0.0/0", 8, "10.0.0.1", "", 10, 25),
        Route("0.0.0.0/0", 7, "192.168.1.1", "", 10, 25)},
       "7 via 192.168.1.1"},
      {"gateway text order, byte by byte",
       {Route("0.0.0.0/0", 7, "9.0.0.1", "", 10, 25),
        Route("0.0.0.0/0", 7, "10.0.0.1", "", 10, 25)},
       "7 via 10.0.0.1"},
      {"a gateway beats on link",
       {Route("0.0.0.0/0", 7, "", "", 10, 25), Route("0.0.0.0/0", 7, "10.0.0.1", "", 10, 25)},
       "7 via 10.0.0.1"},
      {"on link alone", {Route("203.0.113.0/24", 7, "", "", 10, 25)}, "7 via link"},
      {"the tunnel interface is never chosen",
       {Route("203.0.113.5/32", kTunnel, ""), Route("0.0.0.0/0", 7, "192.168.1.1", "", 50, 50)},
       "7 via 192.168.1.1"},
      {"rows that do not reach the endpoint are passed over",
       {Route("10.0.0.0/8", 8, ""), Route("::/0", 8, "fe80::1%8"),
        Route("0.0.0.0/0", 7, "192.168.1.1")},
       "7 via 192.168.1.1"},
      {"row's own GUID in braces and upper case",
       {Route("0.0.0.0/0", 7, "192.168.1.1", "{6B29FC40-CA47-1067-B31D-00DD010662DA}")},
       "7 via 192.168.1.1"},
      {"any invalid row fails, even one that cannot be chosen",
       {Route("0.0.0.0/0", 7, "192.168.1.1"), Route("10.0.0.0/8", 0, "")},
       "error route_snapshot_invalid"},
      {"a candidate on an unknown interface fails the choice",
       {Route("0.0.0.0/0", 7, "192.168.1.1"), Route("0.0.0.0/0", 9, "10.0.0.1")},
       "error interface_identity_unavailable"},
      {"a candidate whose GUID differs from its interface's fails the choice",
       {Route("0.0.0.0/0", 7, "192.168.1.1"),
        Route("0.0.0.0/0", 8, "10.0.0.1", std::string(kGuidA), 100, 100)},
       "error interface_identity_unavailable"},
      {"no route outside the tunnel",
       {Route("0.0.0.0/0", kTunnel, ""), Route("10.0.0.0/8", 7, "")},
       "error route_uplink_unavailable"},
      {"empty table", {}, "error route_uplink_unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(Chosen(Resolve(c.routes)), c.chosen) << c.name;
}

TEST(RouteBindingTest, BindingCarriesTheLookedUpIdentities) {
  // The row has no interface ID of its own, so the one in the result must come from the interface
  // list.
  auto binding = Resolve({Route("0.0.0.0/0", 8, "10.0.0.1")});
  ASSERT_TRUE(binding.has_value()) << binding.error().Text();
  EXPECT_EQ(binding->UplinkInterfaceID, kGuidB);  // normalised from the braced row
  EXPECT_FALSE(binding->UplinkOnLink);
  EXPECT_EQ(binding->TunnelInterfaceIndex, kTunnel);
  EXPECT_EQ(binding->TunnelInterfaceID, kGuidC);
}

// With a zone on the endpoint, neither the default route nor the fe80::/64 row counts as
// containing it, although the address bits would fit both. The outcome is a missing uplink, not a
// bad plan.
TEST(RouteBindingTest, ZonedEndpointHasNoUplink) {
  auto binding =
      Resolve({Route("::/0", 7, "fe80::1%7"), Route("fe80::/64", 7, "")}, Plan("fe80::1%7"));
  ASSERT_FALSE(binding.has_value());
  EXPECT_TRUE(binding.error().Is(ErrRouteUplinkUnavailable));
}

TEST(RouteBindingTest, UnknownTunnelInterface) {
  // Index 31 is not in the interface list, while the route itself is a valid uplink. The failure
  // therefore comes from the tunnel lookup.
  auto binding =
      ResolveRouteBinding(Plan(), {Route("0.0.0.0/0", 7, "192.168.1.1")}, kInterfaces, 31);
  ASSERT_FALSE(binding.has_value());
  EXPECT_TRUE(binding.error().Is(ErrInterfaceIdentityUnavailable));
}

TEST(RouteBindingTest, InvalidPlanIsRefusedBeforeTheTable) {
  RoutePlan plan = Plan();
  // Binding expects a plan whose routes are not yet tied to an interface; an index already set
  // makes it invalid.
  plan.Routes[1].InterfaceIndex = 7;
  // This row is invalid too, with interface index 0. Getting the plan's error shows that the plan
  // is checked before the rows.
  auto binding = Resolve({Route("10.0.0.0/8", 0, "")}, plan);
  ASSERT_FALSE(binding.has_value());
  EXPECT_TRUE(binding.error().Is(ErrRoutePlanInvalid));
}

TEST(RouteBindingTest, WorkedExampleBound) {
  auto plan = BuildRoutePlan(Addr("203.0.113.5"), Pfx("198.18.97.1/30"),
                             {Pfx("0.0.0.0/1"), Pfx("128.0.0.0/1")});
  ASSERT_TRUE(plan.has_value());
  auto binding = Resolve({Route("0.0.0.0/0", 7, "192.168.1.1", "", 25, 25)}, *plan);
  ASSERT_TRUE(binding.has_value()) << binding.error().Text();
  auto bound = BindRoutePlan(*plan, *binding);
  ASSERT_TRUE(bound.has_value()) << bound.error().Text();
  // One endpoint route plus the two half defaults that were passed in.
  ASSERT_EQ(bound->size(), 3u);
  // The endpoint route comes first and is the one that takes the uplink's interface and gateway.
  EXPECT_EQ((*bound)[0].Route, plan->Routes[0]);
  EXPECT_EQ((*bound)[0].InterfaceIndex, 7);
  EXPECT_EQ((*bound)[0].InterfaceID, kGuidA);
  EXPECT_EQ((*bound)[0].Gateway, Addr("192.168.1.1"));
  // The remaining routes belong to the tunnel and must not inherit the uplink's gateway.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ((*bound)[i].Route, plan->Routes[i]);
    EXPECT_EQ((*bound)[i].InterfaceIndex, kTunnel);
    EXPECT_EQ((*bound)[i].InterfaceID, kGuidC);
    EXPECT_FALSE((*bound)[i].Gateway.has_value());
  }
}

TEST(RouteBindingTest, BindRefusals) {
  // UplinkOnLink stays false here, so a case that removes the gateway without setting the flag
  // must be refused.
  const RouteBinding good = {.UplinkInterfaceIndex = 7,
                             .UplinkInterfaceID = std::string(kGuidA),
                             .UplinkGateway = Addr("192.168.1.1"),
                             .TunnelInterfaceIndex = kTunnel,
                             .TunnelInterfaceID = std::string(kGuidC)};
  struct Case {
    std::string name;
    // Edits a copy of the accepted binding, so an expected error can be traced to that single
    // change.
    std::function<void(RouteBinding&)> change;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"as resolved", [](RouteBinding&) {}, ""},
      {"no GUIDs at all",
       [](RouteBinding& b) {
         // Both IDs are cleared together, which also checks that two empty IDs are not taken for
         // the same interface.
         b.UplinkInterfaceID.clear();
         b.TunnelInterfaceID.clear();
       },
       ""},
      {"on link without gateway",
       [](RouteBinding& b) {
         // Gateway and flag change as a pair; a later case drops just the gateway and is refused.
         b.UplinkGateway.reset();
         b.UplinkOnLink = true;
       },
       ""},
      {"equal indexes", [](RouteBinding& b) { b.TunnelInterfaceIndex = 7; },
       kRouteInterfaceInvalid},
      {"uplink index 0", [](RouteBinding& b) { b.UplinkInterfaceIndex = 0; },
       kRouteInterfaceInvalid},
      {"tunnel index beyond 32 bits", [](RouteBinding& b) { b.TunnelInterfaceIndex = 1LL << 32; },
       kRouteInterfaceInvalid},
      {"GUIDs equal but for case and braces",
       [](RouteBinding& b) { b.TunnelInterfaceID = "{6B29FC40-CA47-1067-B31D-00DD010662DA}"; },
       kRouteInterfaceInvalid},
      {"malformed uplink GUID", [](RouteBinding& b) { b.UplinkInterfaceID = "eth0"; },
       kRouteInterfaceInvalid},
      {"white space as tunnel GUID", [](RouteBinding& b) { b.TunnelInterfaceID = " "; },
       kRouteInterfaceInvalid},
      {"no gateway, not on link", [](RouteBinding& b) { b.UplinkGateway.reset(); },
       kRouteGatewayInvalid},
      {"gateway 0.0.0.0", [](RouteBinding& b) { b.UplinkGateway = Addr("0.0.0.0"); },
       kRouteGatewayInvalid},
      {"multicast gateway", [](RouteBinding& b) { b.UplinkGateway = Addr("239.1.1.1"); },
       kRouteGatewayInvalid},
      {"IPv6 gateway", [](RouteBinding& b) { b.UplinkGateway = Addr("fe80::1%7"); },
       kTunnelFamilyMismatch},
  };
  for (const Case& c : cases) {
    // A new copy per case keeps one case's change from leaking into the next.
    RouteBinding binding = good;
    c.change(binding);
    auto bound = BindRoutePlan(Plan(), binding);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed text only on failure, so error() is read only when there
      // is an error.
      EXPECT_TRUE(bound.has_value()) << c.name << ": " << bound.error().Text();
    } else {
      ASSERT_FALSE(bound.has_value()) << c.name;
      EXPECT_EQ(bound.error().Text(), c.error) << c.name;
    }
  }
}

TEST(RouteBindingTest, BoundRoutesCarryNormalisedGuids) {
  // The uplink ID has spaces around its braces and both IDs are in upper case. The binding is
  // built by hand, so BindRoutePlan itself has to normalise them.
  RouteBinding binding = {.UplinkInterfaceIndex = 7,
                          .UplinkInterfaceID = " {6B29FC40-CA47-1067-B31D-00DD010662DA} ",
                          .UplinkOnLink = true,
                          .TunnelInterfaceIndex = kTunnel,
                          .TunnelInterfaceID = "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}"};
  auto bound = BindRoutePlan(Plan(), binding);
  ASSERT_TRUE(bound.has_value()) << bound.error().Text();
  EXPECT_EQ((*bound)[0].InterfaceID, kGuidA);
  // An on-link uplink gives the endpoint route no gateway, and the call still succeeds.
  EXPECT_FALSE((*bound)[0].Gateway.has_value());
  EXPECT_EQ((*bound)[1].InterfaceID, kGuidC);
}

}  // namespace
}  // namespace vantora::networkhost::routes
