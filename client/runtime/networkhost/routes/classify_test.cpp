/*
 * Exercises route classification with small hand-built tables. Want and Bypass build the wanted
 * routes, and Verdicts reduces a result to one line of text so that a table of cases can hold
 * successes and errors alike. Separate tests then look at what that text leaves out: the row
 * copied into a keep, the JSON of both kinds of verdict, and the identity comparison on its own.
 */
#include "client/runtime/networkhost/routes/classify.h"

#include <gtest/gtest.h>

#include "client/runtime/networkhost/inventory/test_support.h"
#include "client/runtime/networkhost/routes/errors.h"

namespace vantora::networkhost::routes {
namespace {

using inventory::ExistingRoute;
using inventory::testing::Addr;
using inventory::testing::kGuidA;
using inventory::testing::kGuidB;
using inventory::testing::OptAddr;
using inventory::testing::Pfx;
using inventory::testing::Route;

// The defaults give a valid tunnel route: an empty gateway text becomes no gateway, and an empty
// id ties the route to no interface GUID. Cases override one argument to break one rule.
BoundRoute Want(std::string_view destination, int64_t index, std::string_view gateway = "",
                std::string id = "", std::string owner = "tunnel") {
  return {.Route = {.Destination = Pfx(destination), .Owner = std::move(owner)},
          .InterfaceIndex = index,
          .InterfaceID = std::move(id),
          .Gateway = OptAddr(gateway)};
}

// Passes an empty GUID, so a row is matched by destination, index and gateway whatever GUID it
// carries.
BoundRoute Bypass(std::string_view destination, int64_t index, std::string_view gateway) {
  return Want(destination, index, gateway, "", "endpoint_bypass");
}

// "keep", "add" or "error <text>" per call.
std::string Verdicts(const std::vector<BoundRoute>& desired,
                     const std::vector<ExistingRoute>& table) {
  // Verdicts are joined by single spaces in the order of the wanted routes, so "keep add" also
  // checks that order. An empty text means success with nothing wanted.
  auto result = ClassifyRouteChanges(desired, table);
  if (!result) return "error " + result.error().Text();
  std::string out;
  for (const RouteMutation& m : *result) out += (out.empty() ? "" : " ") + m.Action;
  return out;
}

TEST(ClassifyTest, Verdicts) {
  // The same GUID as kGuidA in another spelling. The match works only if spelling differences are
  // removed before comparing.
  const std::string upper_braced = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  struct Case {
    std::string name;
    std::vector<BoundRoute> desired;
    std::vector<ExistingRoute> table;
    std::string verdicts;
  };
  // The GUID rule is one-sided: a wanted GUID must be found on the row, while an empty wanted GUID
  // accepts any row. Several error cases have an empty table, which shows that the fault lies in
  // the wanted route. The row with the short GUID has no wanted route, which shows that rows are
  // checked regardless. The two default-half routes on interfaces 12 and 13 are both added,
  // because the index is part of the identity and wanted routes are compared by identity, not by
  // destination alone.
  const Case cases[] = {
      {"same route, GUID in upper case and braces",
       {Want("0.0.0.0/1", 12, "", std::string(kGuidA))},
       {Route("0.0.0.0/1", 12, "", upper_braced)},
       "keep"},
      {"wanted GUID, row without one",
       {Want("0.0.0.0/1", 12, "", std::string(kGuidA))},
       {Route("0.0.0.0/1", 12, "")},
       "error route_conflict"},
      {"no wanted GUID, row with any",
       {Want("0.0.0.0/1", 12)},
       {Route("0.0.0.0/1", 12, "", std::string(kGuidB))},
       "keep"},
      {"other GUID on an identical row",
       {Want("0.0.0.0/1", 12, "", std::string(kGuidA))},
       {Route("0.0.0.0/1", 12, "", std::string(kGuidB))},
       "error route_conflict"},
      {"same host through another gateway",
       {Bypass("203.0.113.5/32", 7, "192.168.1.1")},
       {Route("203.0.113.5/32", 7, "192.168.1.254")},
       "error route_conflict"},
      {"a covering /24 is no conflict",
       {Bypass("203.0.113.5/32", 7, "192.168.1.1")},
       {Route("203.0.113.0/24", 7, "192.168.1.254")},
       "add"},
      {"same destination on another interface",
       {Want("0.0.0.0/1", 12)},
       {Route("0.0.0.0/1", 13, "")},
       "error route_conflict"},
      {"on link and through a gateway differ",
       {Bypass("203.0.113.5/32", 7, "")},
       {Route("203.0.113.5/32", 7, "192.168.1.1")},
       "error route_conflict"},
      {"gateway zone is part of the identity",
       {Bypass("2001:db8::5/128", 7, "fe80::1%7")},
       {Route("2001:db8::5/128", 7, "fe80::1%8")},
       "error route_conflict"},
      {"the first matching row is copied",
       {Bypass("203.0.113.5/32", 7, "192.168.1.1"), Want("0.0.0.0/1", 12)},
       {Route("203.0.113.5/32", 7, "192.168.1.1", "", 5),
        Route("203.0.113.5/32", 7, "192.168.1.1", "", 9)},
       "keep add"},
      {"duplicate wanted routes",
       {Want("0.0.0.0/1", 12), Want("0.0.0.0/1", 12)},
       {},
       "error route_duplicate"},
      {"same destination on two interfaces is no duplicate here",
       {Want("0.0.0.0/1", 12), Want("0.0.0.0/1", 13)},
       {},
       "add add"},
      {"row with index 0 fails every classification",
       {Want("0.0.0.0/1", 12)},
       {Route("192.0.2.0/24", 0, "")},
       "error route_snapshot_invalid"},
      {"row with a GUID of 35 characters",
       {},
       {Route("192.0.2.0/24", 3, "", std::string(kGuidA.substr(1)))},
       "error route_snapshot_invalid"},
      {"row with gateway 0.0.0.0",
       {Want("0.0.0.0/1", 12)},
       {Route("0.0.0.0/0", 3, "0.0.0.0")},
       "error route_snapshot_invalid"},
      {"unmasked row is accepted", {Want("0.0.0.0/1", 12)}, {Route("10.1.2.3/8", 3, "")}, "add"},
      {"tunnel route with a gateway",
       {Want("0.0.0.0/1", 12, "10.0.0.1")},
       {},
       "error route_snapshot_invalid"},
      {"unmasked wanted route", {Want("10.1.2.3/8", 12)}, {}, "error route_snapshot_invalid"},
      {"unknown owner", {Want("0.0.0.0/1", 12, "", "", "lab")}, {}, "error route_snapshot_invalid"},
      {"endpoint route through a multicast gateway",
       {Bypass("203.0.113.5/32", 7, "224.0.0.1")},
       {},
       "error route_snapshot_invalid"},
      {"endpoint route through an IPv6 gateway",
       {Bypass("203.0.113.5/32", 7, "fe80::1%7")},
       {},
       "error route_snapshot_invalid"},
      {"wanted index 0", {Want("0.0.0.0/1", 0)}, {}, "error route_snapshot_invalid"},
      {"malformed wanted GUID",
       {Want("0.0.0.0/1", 12, "", "eth0")},
       {},
       "error route_snapshot_invalid"},
      {"nothing wanted", {}, {Route("0.0.0.0/0", 3, "192.168.1.1")}, ""},
  };
  // EXPECT lets the remaining cases run after a failure, and the name tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(Verdicts(c.desired, c.table), c.verdicts) << c.name;
}

TEST(ClassifyTest, KeepCarriesTheRowAndJSON) {
  // Metric 5 and interface metric 25 play no part in matching. They are set so that the copied row
  // and its JSON can be seen to carry them.
  const ExistingRoute row = Route("203.0.113.5/32", 7, "192.168.1.1", "", 5, 25);
  auto result = ClassifyRouteChanges(
      {Bypass("203.0.113.5/32", 7, "192.168.1.1"), Want("0.0.0.0/1", 12)}, {row});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // Stops here if the count is wrong, because the lines below index both elements.
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0].Existing, row);
  EXPECT_FALSE((*result)[1].Existing.has_value());
  // Two gateways appear: the inner one is the plan's and stays empty, the outer one is the bound
  // 192.168.1.1. No "interfaceId" is written because neither the route nor the row has a GUID.
  EXPECT_EQ(*RouteMutationJSON((*result)[0]).Dump(),
            R"({"route":{"route":{"destination":"203.0.113.5/32","owner":"endpoint_bypass",)"
            R"("gateway":""},"interfaceIndex":7,"gateway":"192.168.1.1"},"action":"keep",)"
            R"("existing":{"destination":"203.0.113.5/32","interfaceIndex":7,)"
            R"("gateway":"192.168.1.1","metric":5,"interfaceMetric":25}})");
  // An added route has no row to show, so "existing" is missing altogether rather than null.
  EXPECT_EQ(*RouteMutationJSON((*result)[1]).Dump(),
            R"({"route":{"route":{"destination":"0.0.0.0/1","owner":"tunnel","gateway":""},)"
            R"("interfaceIndex":12,"gateway":""},"action":"add"})");
}

TEST(ClassifyTest, IdentityIgnoresTheGuid) {
  // Classifying this same pair gives a conflict, since ClassifyRouteChanges compares the GUIDs in
  // a separate step after the identity.
  BoundRoute wanted = Want("0.0.0.0/1", 12, "", std::string(kGuidA));
  ExistingRoute row = Route("0.0.0.0/1", 12, "", std::string(kGuidB));
  EXPECT_EQ(routeIdentityOf(wanted), routeIdentityOfExisting(row));
  // The wanted route has no gateway, and an absent gateway is not equal to a present one, so the
  // identities now differ.
  row.Gateway = Addr("10.0.0.1");
  EXPECT_FALSE(routeIdentityOf(wanted) == routeIdentityOfExisting(row));
}

}  // namespace
}  // namespace vantora::networkhost::routes
