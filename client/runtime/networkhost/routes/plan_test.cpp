/*
 * Checks plan building and the check made before binding against each other. MustPlan builds from
 * text and Listed reduces the routes to destination and owner pairs, which makes order, masking
 * and dropped repeats visible in one comparison. Refused inputs are tried on the builder directly.
 * The binding check is tried on a good plan that is then altered in one respect per case.
 */
#include "client/runtime/networkhost/routes/plan.h"

#include <gtest/gtest.h>

#include "client/runtime/networkhost/inventory/test_support.h"
#include "client/runtime/networkhost/routes/errors.h"

namespace vantora::networkhost::routes {
namespace {

using inventory::testing::Addr;
using inventory::testing::Pfx;

// Keeps the plan's order, since the position of the endpoint route is part of what is tested.
std::vector<std::pair<std::string, std::string>> Listed(const RoutePlan& plan) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const RouteSpec& r : plan.Routes) out.emplace_back(r.Destination.ToString(), r.Owner);
  return out;
}

// A failed build is recorded here and yields an empty plan, so the inputs must be ones the builder
// accepts.
RoutePlan MustPlan(std::string_view endpoint, std::string_view tunnel,
                   const std::vector<std::string_view>& routes) {
  std::vector<netaddr::Prefix> prefixes;
  for (std::string_view r : routes) prefixes.push_back(Pfx(r));
  auto plan = BuildRoutePlan(Addr(endpoint), Pfx(tunnel), prefixes);
  EXPECT_TRUE(plan.has_value()) << plan.error().Text();
  return plan.value_or(RoutePlan{});
}

TEST(RoutePlanTest, WorkedExample) {
  // The two /1 prefixes together cover all of IPv4, and each is more specific than a /0 default
  // route, so longest-prefix matching prefers them. The endpoint's /32 is more specific still.
  RoutePlan plan = MustPlan("203.0.113.5", "198.18.97.1/30", {"0.0.0.0/1", "128.0.0.0/1"});
  EXPECT_EQ(plan.Endpoint, Addr("203.0.113.5"));
  EXPECT_EQ(plan.Tunnel->ToString(), "198.18.97.0/30");
  EXPECT_EQ(Listed(plan),
            (std::vector<std::pair<std::string, std::string>>{{"203.0.113.5/32", "endpoint_bypass"},
                                                              {"0.0.0.0/1", "tunnel"},
                                                              {"128.0.0.0/1", "tunnel"}}));
  // Interface and gateway stay unset at this stage, and the binding check below would refuse the
  // plan otherwise.
  for (const RouteSpec& r : plan.Routes) {
    EXPECT_TRUE(r.InterfaceName.empty());
    EXPECT_EQ(r.InterfaceIndex, 0);
    EXPECT_FALSE(r.Gateway.has_value());
  }
  EXPECT_TRUE(validateRoutePlanForBinding(plan).has_value());
}

TEST(RoutePlanTest, RoutesAreMaskedAndRepeatsDropped) {
  // Four requests leave two tunnel routes: the second /8 equals the first once masked, and the /32
  // repeats the endpoint route already in the plan.
  RoutePlan plan = MustPlan("203.0.113.5", "198.18.97.1/30",
                            {"10.1.2.3/8", "10.9.9.9/8", "203.0.113.5/32", "192.0.2.0/24"});
  EXPECT_EQ(Listed(plan),
            (std::vector<std::pair<std::string, std::string>>{{"203.0.113.5/32", "endpoint_bypass"},
                                                              {"10.0.0.0/8", "tunnel"},
                                                              {"192.0.2.0/24", "tunnel"}}));
  // With nothing to steer, the plan still holds the endpoint route and is not an error.
  EXPECT_EQ(
      Listed(MustPlan("203.0.113.5", "198.18.97.1/30", {})),
      (std::vector<std::pair<std::string, std::string>>{{"203.0.113.5/32", "endpoint_bypass"}}));
}

TEST(RoutePlanTest, ZonedEndpointGetsAHostRouteWithoutZone) {
  // The zone %5 belongs to the address and has no place in a route destination, so the /128 must
  // come out without it.
  RoutePlan plan = MustPlan("fe80::1%5", "fd00::1/64", {"::/1"});
  EXPECT_EQ(plan.Routes[0].Destination.ToString(), "fe80::1/128");
  EXPECT_EQ(plan.Tunnel->ToString(), "fd00::/64");
}

TEST(RoutePlanTest, RefusedInputs) {
  struct Case {
    std::string name;
    std::optional<netaddr::Address> endpoint;
    std::optional<netaddr::Prefix> tunnel;
    std::vector<netaddr::Prefix> routes;
    std::string_view error;
  };
  // The builder checks the endpoint, then the tunnel, then their families, so each case passes the
  // checks ahead of the one it names. An IPv4-mapped IPv6 endpoint does not count as IPv4 and
  // mismatches an IPv4 tunnel. In the last case the first route is fine, and the second still
  // fails the whole plan.
  const Case cases[] = {
      {"unset endpoint", std::nullopt, Pfx("198.18.97.1/30"), {}, kEndpointUnspecified},
      {"0.0.0.0", Addr("0.0.0.0"), Pfx("198.18.97.1/30"), {}, kEndpointUnspecified},
      {"::", Addr("::"), Pfx("fd00::/64"), {}, kEndpointUnspecified},
      {"multicast", Addr("224.0.0.1"), Pfx("198.18.97.1/30"), {}, kEndpointUnspecified},
      {"IPv6 multicast", Addr("ff02::1"), Pfx("fd00::/64"), {}, kEndpointUnspecified},
      {"unset tunnel", Addr("203.0.113.5"), std::nullopt, {}, kTunnelPrefixInvalid},
      {"tunnel /0", Addr("203.0.113.5"), Pfx("10.0.0.0/0"), {}, kTunnelPrefixInvalid},
      {"tunnel 0.0.0.0/30", Addr("203.0.113.5"), Pfx("0.0.0.0/30"), {}, kTunnelPrefixInvalid},
      {"IPv6 tunnel", Addr("203.0.113.5"), Pfx("fd00::/64"), {}, kTunnelFamilyMismatch},
      {"mapped endpoint",
       Addr("::ffff:203.0.113.5"),
       Pfx("198.18.97.1/30"),
       {},
       kTunnelFamilyMismatch},
      {"IPv6 route",
       Addr("203.0.113.5"),
       Pfx("198.18.97.1/30"),
       {Pfx("0.0.0.0/1"), Pfx("::/0")},
       kTunnelFamilyMismatch},
  };
  for (const Case& c : cases) {
    auto plan = BuildRoutePlan(c.endpoint, c.tunnel, c.routes);
    // Stops on an unexpected success, because there is no error to read on the next line.
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error().Text(), c.error) << c.name;
  }
}

TEST(RoutePlanTest, BindingRefusesPlansBuildingNeverMakes) {
  const RoutePlan good = MustPlan("203.0.113.5", "198.18.97.1/30", {"0.0.0.0/1", "128.0.0.0/1"});
  struct Case {
    std::string name;
    std::function<void(RoutePlan&)> change;
    std::string_view error;
  };
  // Wrong families give two different errors. A tunnel prefix that disagrees with the endpoint
  // fails the plan as a whole, while a single IPv6 tunnel route reports the mismatch itself.
  // Removing the endpoint route leaves only valid tunnel routes, so that case is caught by the
  // count at the end. Owners are compared exactly, so "Tunnel" is as unknown as "lab".
  const Case cases[] = {
      {"endpoint route second", [](RoutePlan& p) { std::swap(p.Routes[0], p.Routes[1]); },
       kRoutePlanInvalid},
      {"interface name", [](RoutePlan& p) { p.Routes[1].InterfaceName = "eth0"; },
       kRoutePlanInvalid},
      {"interface index", [](RoutePlan& p) { p.Routes[1].InterfaceIndex = 4; }, kRoutePlanInvalid},
      {"gateway", [](RoutePlan& p) { p.Routes[0].Gateway = Addr("192.168.1.1"); },
       kRoutePlanInvalid},
      {"not masked", [](RoutePlan& p) { p.Routes[1].Destination = Pfx("10.1.2.3/8"); },
       kRoutePlanInvalid},
      {"unknown owner", [](RoutePlan& p) { p.Routes[2].Owner = "lab"; }, kRoutePlanInvalid},
      {"owner in another case", [](RoutePlan& p) { p.Routes[2].Owner = "Tunnel"; },
       kRoutePlanInvalid},
      {"no endpoint route", [](RoutePlan& p) { p.Routes.erase(p.Routes.begin()); },
       kRoutePlanInvalid},
      {"endpoint route for another host",
       [](RoutePlan& p) { p.Routes[0].Destination = Pfx("203.0.113.6/32"); }, kRoutePlanInvalid},
      {"no routes", [](RoutePlan& p) { p.Routes.clear(); }, kRoutePlanInvalid},
      {"endpoint unset", [](RoutePlan& p) { p.Endpoint.reset(); }, kRoutePlanInvalid},
      {"tunnel of the other family", [](RoutePlan& p) { p.Tunnel = Pfx("fd00::/64"); },
       kRoutePlanInvalid},
      {"IPv6 tunnel route",
       [](RoutePlan& p) { p.Routes.push_back({.Destination = Pfx("::/0"), .Owner = "tunnel"}); },
       kTunnelFamilyMismatch},
  };
  for (const Case& c : cases) {
    // Each case alters a fresh copy, so changes do not pile up and the error comes from that one
    // change.
    RoutePlan plan = good;
    c.change(plan);
    Status s = validateRoutePlanForBinding(plan);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().Text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vantora::networkhost::routes
