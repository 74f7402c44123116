/*
 * Exercises the admission decision at two levels. The first tests pass hand-made rows and errors
 * to the lower-case functions, so each outcome is reached without a machine; the fixture tests
 * then seed a simulated machine and go through the entry points that read it. The exact JSON text
 * is compared as well, which pins field order and the empty list. Where a list of blockers is
 * expected, its order matters too, because the report keeps codes in the order they were added.
 */
#include "client/runtime/networkhost/managed/admission.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/seed_test_support.h"
#include "client/runtime/networkhost/inventory/test_support.h"
#include "client/runtime/networkhost/routes/errors.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::managed {
namespace {

using inventory::ExistingRoute;
using inventory::InterfaceSnapshot;
using inventory::testing::Address;
using inventory::testing::kGuidA;
using inventory::testing::kGuidB;
using inventory::testing::kGuidC;
using inventory::testing::Nic;
using inventory::testing::Route;
using inventory::testing::RouteRow;
using inventory::testing::SeedMachine;
using nlohmann::json;

// Sets just the three fields that the default-route check reads; the others keep their defaults.
InterfaceSnapshot Interface(int64_t index, std::string_view id, uint32_t type) {
  return {.Index = index, .ID = std::string(id), .Type = type};
}

// Gives success the empty string, so one comparison covers both admitted and refused cases, and a
// failure prints the code that came instead.
std::string Code(const Status& status) {
  return status ? "" : std::string(status.error().Code());
}

TEST(CompetingDefaultTunnel, DecidesFromTheDefaultRoutes) {
  // One ordinary interface (type 6, Ethernet) and one of each type the check counts as a tunnel,
  // 53 and 131. Their mere presence must not refuse: the first case is admitted with this same
  // list.
  const std::vector<InterfaceSnapshot> machine = {Interface(7, kGuidA, 6),
                                                  Interface(30, kGuidB, 53),
                                                  Interface(31, kGuidC, 131)};
  struct Case {
    const char* name;
    std::vector<InterfaceSnapshot> interfaces;
    std::vector<ExistingRoute> routes;
    std::string_view code;  // "" for admitted
  };
  // The cases with a bad interface row keep a good default route through interface 7, so the
  // refusal can come from the row alone. In "type 53 after the uplink" the good route comes first,
  // which proves that the check does not stop at the first usable one. The case with braces,
  // spaces and upper case is admitted because both identities are normalized before they are
  // compared.
  const Case cases[] = {
      {"ethernet uplink", machine, {Route("0.0.0.0/0", 7, "192.168.1.1", std::string(kGuidA))},
       ""},
      {"no IPv4 default", machine, {Route("192.168.1.0/24", 7, "", std::string(kGuidA))},
       routes::kRouteUplinkUnavailable},
      {"IPv6 default only", machine, {Route("::/0", 7, "", std::string(kGuidA))},
       routes::kRouteUplinkUnavailable},
      {"type 53 after the uplink",
       machine,
       {Route("0.0.0.0/0", 7, "192.168.1.1", std::string(kGuidA)),
        Route("0.0.0.0/0", 30, "", std::string(kGuidB))},
       kCompetingTunnelDefaultRoute},
      {"type 131", machine, {Route("0.0.0.0/0", 31, "", std::string(kGuidC))},
       kCompetingTunnelDefaultRoute},
      {"half routes on a tunnel are no default",
       machine,
       {Route("0.0.0.0/0", 7, "192.168.1.1", std::string(kGuidA)),
        Route("0.0.0.0/1", 30, "", std::string(kGuidB))},
       ""},
      {"type not reported",
       {Interface(7, kGuidA, 0)},
       {Route("0.0.0.0/0", 7, "192.168.1.1", std::string(kGuidA))},
       kDefaultInterfaceTypeUnknown},
      {"route without interface id", machine, {Route("0.0.0.0/0", 7, "192.168.1.1", "")},
       inventory::kInterfaceIdentityUnavailable},
      {"route names another interface's id",
       machine,
       {Route("0.0.0.0/0", 7, "192.168.1.1", std::string(kGuidB))},
       inventory::kInterfaceIdentityUnavailable},
      {"route's index has no row", machine,
       {Route("0.0.0.0/0", 9, "192.168.1.1", std::string(kGuidA))},
       inventory::kInterfaceIdentityUnavailable},
      {"index 0 on an interface without default route",
       {Interface(7, kGuidA, 6), Interface(0, kGuidB, 6)},
       {Route("0.0.0.0/0", 7, "192.168.1.1", std::string(kGuidA))},
       inventory::kInterfaceIdentityUnavailable},
      {"all-zero interface id",
       {Interface(7, kGuidA, 6), Interface(8, "00000000-0000-0000-0000-000000000000", 6)},
       {Route("0.0.0.0/0", 7, "192.168.1.1", std::string(kGuidA))},
       inventory::kInterfaceIdentityUnavailable},
      {"index used twice",
       {Interface(7, kGuidA, 6), Interface(7, kGuidB, 6)},
       {Route("0.0.0.0/0", 7, "192.168.1.1", std::string(kGuidA))},
       inventory::kInterfaceIdentityUnavailable},
      {"identity in upper case, braces and spaces",
       {Interface(7, " {6B29FC40-CA47-1067-B31D-00DD010662DA} ", 6)},
       {Route("0.0.0.0/0", 7, "192.168.1.1", std::string(kGuidA))},
       ""},
      {"default route with a multicast gateway",
       machine,
       {Route("0.0.0.0/0", 7, "224.0.0.1", std::string(kGuidA))},
       inventory::kRouteSnapshotInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Code(checkCompetingDefaultTunnel(c.routes, c.interfaces)), c.code);
  }
}

TEST(ManagedAdmission, BlockersFromTheThreeResults) {
  inventory::Report preflight;
  // Four entries of which two survive: AddBlocker skips the empty code and the second
  // "administrator_required".
  preflight.Blockers = {"administrator_required", "", "administrator_required",
                        "lab_address_conflict_or_inventory_failed"};
  struct Case {
    const char* name;
    std::optional<Error> competing;
    std::optional<Error> ipv6;
    std::vector<std::string> added;
  };
  // The competing tunnel error is wrapped in context to show that matching looks through the
  // wrapping. With both inventories unreadable, each check maps to the same code and the second is
  // dropped, so one entry is expected. An invalid route row has no code of its own in the report
  // and counts as an unavailable inventory.
  const Case cases[] = {
      {"clean", std::nullopt, std::nullopt, {}},
      {"competing tunnel",
       Error::Context("checking", ErrCompetingTunnelDefaultRoute),
       std::nullopt,
       {"competing_tunnel_default_route"}},
      {"no uplink", routes::ErrRouteUplinkUnavailable, std::nullopt, {"ipv4_uplink_unavailable"}},
      {"type unknown", ErrDefaultInterfaceTypeUnknown, std::nullopt,
       {"default_route_interface_type_unknown"}},
      {"identity", inventory::ErrInterfaceIdentityUnavailable, std::nullopt,
       {"interface_identity_unavailable"}},
      {"IPv6 egress", std::nullopt, inventory::ErrUnmanagedIPv6Egress, {"unmanaged_ipv6_egress"}},
      {"both inventories unreadable", Error::Win(13, "table"), Error("context canceled"),
       {"route_inventory_unavailable"}},
      {"snapshot row invalid and IPv6", inventory::ErrRouteSnapshotInvalid,
       inventory::ErrUnmanagedIPv6Egress,
       {"route_inventory_unavailable", "unmanaged_ipv6_egress"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedAdmissionReport report = inspectManagedAdmission(preflight, c.competing, c.ipv6);
    // Preflight codes come first, then the competing-tunnel result, then the IPv6 result. Even the
    // "clean" case is not ready, since the two preflight codes remain.
    std::vector<std::string> want = {"administrator_required",
                                     "lab_address_conflict_or_inventory_failed"};
    want.insert(want.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(report.Blockers, want);
    EXPECT_FALSE(report.AdmissionReady);
    EXPECT_FALSE(report.VPNEnabled);
  }
}

TEST(ManagedAdmission, Documents) {
  // With no blockers from any of the three sources the report keeps its defaults, so this also
  // pins the schema number and the scope.
  ManagedAdmissionReport report = inspectManagedAdmission({}, std::nullopt, std::nullopt);
  EXPECT_EQ(*ManagedAdmissionReportJSON(report).Dump(),
            R"({"schema":1,"scope":"managed_tun_admission","admissionReady":true,)"
            R"("vpnEnabled":false,"blockers":[]})");
  // Added twice on purpose: the second call finds the code already listed, and the document shows
  // it once. The first call is what turned admissionReady to false.
  report.AddBlocker("host_stopping");
  report.AddBlocker("host_stopping");
  EXPECT_EQ(*ManagedAdmissionReportJSON(report).Dump(),
            R"({"schema":1,"scope":"managed_tun_admission","admissionReady":false,)"
            R"("vpnEnabled":false,"blockers":["host_stopping"]})");
}

class AdmissionMachineTest : public ::testing::Test {
 protected:
  // An Ethernet uplink with the IPv4 default route, a TUN adapter of another product (type 53)
  // and `routes` besides.
  void Seed(json extra_routes) {
    // The uplink route goes in front of the extra ones, so a tunnel's default route is met after a
    // good one has been accepted.
    json routes = json::array({RouteRow("0.0.0.0/0", 7, "192.168.1.1")});
    // Moving the elements out is fine because the array was taken by value and is not used again.
    for (json& route : extra_routes) routes.push_back(std::move(route));
    // The type 53 adapter is part of every machine seeded here, with an address but no route
    // unless the test adds one.
    SeedMachine(json::array({Nic(7, kGuidA, {{"type", 6}}), Nic(30, kGuidB, {{"type", 53}})}),
                json::array({Address(7, "192.168.1.10/24"), Address(30, "10.8.0.2/24")}),
                routes, json::array());
  }

  platform::machine_test::TempMachineRoot root_;
  Context ctx_ = Context::Background();
};

// Admitted although a tunnel adapter exists, because it holds no default route. The report also
// shows that neither the preflight nor the IPv6 check adds a blocker on this seed, so the tests
// below that use it can expect exact lists.
TEST_F(AdmissionMachineTest, AReadyMachineIsAdmittedWithTheExactReport) {
  Seed(json::array());
  EXPECT_TRUE(CheckCompetingDefaultTunnel(ctx_).has_value());
  EXPECT_EQ(*ManagedAdmissionReportJSON(InspectManagedAdmission(ctx_)).Dump(),
            R"({"schema":1,"scope":"managed_tun_admission","admissionReady":true,)"
            R"("vpnEnabled":false,"blockers":[]})");
}

TEST_F(AdmissionMachineTest, AnotherTunnelHoldingTheDefaultRouteIsNamed) {
  // Two default routes now exist, through 7 and through 30. The one through type 53 refuses,
  // whatever the other one offers.
  Seed(json::array({RouteRow("0.0.0.0/0", 30, "")}));
  EXPECT_EQ(Code(CheckCompetingDefaultTunnel(ctx_)), kCompetingTunnelDefaultRoute);
  EXPECT_EQ(InspectManagedAdmission(ctx_).Blockers,
            std::vector<std::string>{"competing_tunnel_default_route"});
}

TEST_F(AdmissionMachineTest, NoDefaultRouteAndAnIPv6EgressAreBothNamed) {
  // The single route, 2000::/3, is not an IPv4 default, so no uplink is found, yet it is enough
  // for the IPv6 check to fail. Neither failure hides the other.
  SeedMachine(json::array({Nic(7, kGuidA, {{"type", 6}, {"ipv6", {{"metric", 5}}}})}),
              json::array({Address(7, "192.168.1.10/24")}),
              json::array({RouteRow("2000::/3", 7, "fe80::1%7")}), json::array());
  // The check's own code and the blocker differ here: route_uplink_unavailable from the check
  // becomes ipv4_uplink_unavailable in the report.
  EXPECT_EQ(Code(CheckCompetingDefaultTunnel(ctx_)), routes::kRouteUplinkUnavailable);
  EXPECT_EQ(InspectManagedAdmission(ctx_).Blockers,
            (std::vector<std::string>{"ipv4_uplink_unavailable", "unmanaged_ipv6_egress"}));
}

TEST_F(AdmissionMachineTest, AnUnreadableRouteTableIsOneInventoryBlocker) {
  Seed(json::array());
  // The rule has to outlast one read, since the direct check and the report each read the route
  // table again.
  ASSERT_TRUE(platform::AddFaultRule(
                  platform::FailRule(std::string(platform::kOpForwardTable), win::kErrorAccessDenied,
                                     /*nth=*/1, /*count=*/10))
                  .has_value());
  EXPECT_FALSE(CheckCompetingDefaultTunnel(ctx_).has_value());
  // The failed read matches none of the named errors and falls to the inventory code. Should the
  // IPv6 check fail on the same table, its equal code is dropped, so the list has one entry either
  // way.
  EXPECT_EQ(InspectManagedAdmission(ctx_).Blockers,
            std::vector<std::string>{"route_inventory_unavailable"});
}

}  // namespace
}  // namespace vantora::networkhost::managed
