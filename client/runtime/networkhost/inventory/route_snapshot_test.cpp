#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/seed_test_support.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/networkhost/inventory/test_support.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::inventory {
namespace {

using nlohmann::json;
using testing::kGuidA;
using testing::kGuidB;
using testing::Nic;
using testing::RouteRow;
using testing::SeedMachine;

class RouteSnapshotTest : public ::testing::Test {
 protected:
  // Two uplinks, index 7 (IPv4 metric 25) and index 8 (IPv4 metric 5, IPv6 metric 10), and
  // `routes`.
  void Seed(const json& routes) {
    SeedMachine(
        json::array({Nic(7, kGuidA),
                     Nic(8, kGuidB, {{"ipv4", {{"metric", 5}}}, {"ipv6", {{"metric", 10}}}})}),
        json::array(), routes, json::array());
  }

  platform::machine_test::TempMachineRoot root_;
  Context ctx_ = Context::Background();
};

TEST_F(RouteSnapshotTest, RowsCarryIdentityMetricsAndTheFixedOrder) {
  Seed(json::array({RouteRow("11.0.0.0/8", 8, "", {{"metric", 1}}),
                    RouteRow("0.0.0.0/0", 7, "192.168.1.1", {{"metric", 10}}),
                    RouteRow("100.0.0.0/8", 7, "", {{"protocol", 2}}),
                    RouteRow("::/0", 8, "fe80::1%8", {{"metric", 3}})}));
  // Rules that never fire count the calls: each table is read once for the whole snapshot, not
  // once per row or interface, and no interface is looked up alone.
  const std::string_view counted[] = {platform::kOpInterfaces, platform::kOpForwardTable,
                                      platform::kOpIpInterfaceTable, platform::kOpIpInterface,
                                      platform::kOpInterfaceEntry};
  for (std::string_view op : counted) {
    ASSERT_TRUE(
        platform::AddFaultRule(platform::FailRule(std::string(op), win::kErrorAccessDenied, 1000))
            .has_value());
  }
  auto routes = SnapshotRoutes(ctx_);
  ASSERT_TRUE(routes.has_value()) << routes.error().Text();
  auto rules = platform::ListFaultRules();
  ASSERT_TRUE(rules.has_value()) << rules.error().Text();
  std::map<std::string, uint64_t> calls;
  for (const platform::FaultRule& rule : *rules) calls[rule.op] = rule.seen;
  EXPECT_EQ(calls, (std::map<std::string, uint64_t>{{std::string(platform::kOpInterfaces), 1},
                                                    {std::string(platform::kOpForwardTable), 1},
                                                    {std::string(platform::kOpIpInterfaceTable), 1},
                                                    {std::string(platform::kOpIpInterface), 0},
                                                    {std::string(platform::kOpInterfaceEntry), 0}}));
  std::vector<std::string> docs;
  for (const ExistingRoute& row : *routes) docs.push_back(*ExistingRouteJSON(row).Dump());
  EXPECT_EQ(docs, (std::vector<std::string>{
                      R"({"destination":"0.0.0.0/0","interfaceIndex":7,)"
                      R"("interfaceId":"6b29fc40-ca47-1067-b31d-00dd010662da",)"
                      R"("gateway":"192.168.1.1","metric":10,"interfaceMetric":25,"protocol":"3"})",
                      R"({"destination":"100.0.0.0/8","interfaceIndex":7,)"
                      R"("interfaceId":"6b29fc40-ca47-1067-b31d-00dd010662da",)"
                      R"("gateway":"","interfaceMetric":25,"protocol":"2"})",
                      R"({"destination":"11.0.0.0/8","interfaceIndex":8,)"
                      R"("interfaceId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                      R"("gateway":"","metric":1,"interfaceMetric":5,"protocol":"3"})",
                      R"({"destination":"::/0","interfaceIndex":8,)"
                      R"("interfaceId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                      R"("gateway":"fe80::1%8","metric":3,"interfaceMetric":10,"protocol":"3"})",
                  }));
}

TEST_F(RouteSnapshotTest, UndecodableRowsFailTheSnapshot) {
  struct Case {
    std::string name;
    json route;
    std::string error;
  };
  const Case cases[] = {
      {"family 7",
       {{"destination", "10.0.0.0/8"}, {"index", 7}, {"family", 7}},
       "route destination family 7"},
      {"IPv4 length 33",
       {{"destination", "10.0.0.0/8"}, {"index", 7}, {"prefixLength", 33}},
       "route prefix length 33"},
      {"IPv6 on an interface without IPv6",
       {{"destination", "2001:db8::/32"}, {"index", 7}},
       "interface metric unavailable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed(json::array({c.route}));
    auto routes = SnapshotRoutes(ctx_);
    ASSERT_FALSE(routes.has_value());
    EXPECT_EQ(routes.error().Text().rfind(c.error, 0), 0u) << routes.error().Text();
  }
}

// The tables are read one after the other; what changes between the reads shows in the rows.
TEST_F(RouteSnapshotTest, InterfacesThatChangeBetweenTheReads) {
  // Interface 9 appears after the interface table was read: its route has no identifier.
  Seed(json::array({RouteRow("0.0.0.0/0", 7, "192.168.1.1")}));
  json later = {{"interfaces", json::array({Nic(7, kGuidA), Nic(9, testing::kGuidC)})},
                {"routes", json::array({RouteRow("0.0.0.0/0", 7, "192.168.1.1"),
                                        RouteRow("10.0.0.0/8", 9)})}};
  ASSERT_TRUE(platform::AddFaultRule(platform::MutateRule(std::string(platform::kOpForwardTable), 1,
                                                          json{{"seed", later}}.dump()))
                  .has_value());
  auto routes = SnapshotRoutes(ctx_);
  ASSERT_TRUE(routes.has_value()) << routes.error().Text();
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[1].InterfaceIndex, 9);
  EXPECT_EQ((*routes)[1].InterfaceID, "");
  EXPECT_EQ((*routes)[0].InterfaceID, kGuidA);

  // Interface 8 comes back under another index while its routes are read.
  ASSERT_TRUE(platform::ClearFaultRules().has_value());
  Seed(json::array({RouteRow("10.0.0.0/8", 8)}));
  ASSERT_TRUE(
      platform::AddFaultRule(platform::MutateRule(std::string(platform::kOpIpInterfaceTable), 1,
                                                  R"({"reindex_interface":{"index":8,"to":40}})"))
          .has_value());
  auto moved = SnapshotRoutes(ctx_);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().Is(ErrInterfaceIdentityUnavailable)) << moved.error().Text();
}

// Interface 8 leaves between the forward table read and the read of the interface metrics: its
// routes went with it and are left out, while any other miss or failure of that read still fails
// the snapshot: no entry for an interface the table still shows, a route that names the row kept
// for an adapter that is gone, and a failed read, whatever its code.
TEST_F(RouteSnapshotTest, AnInterfaceGoneBeforeItsMetricIsReadLeavesItsRoutesOut) {
  struct Case {
    std::string name;
    platform::FaultRule rule;
    std::string error;  // empty: the snapshot holds interface 7's route alone
    uint32_t code = 0;
  };
  // Interface 8 stays, but without IPv4.
  json without_ipv4 = Nic(8, kGuidB);
  without_ipv4.erase("ipv4");
  const json still_there = {
      {"seed", {{"interfaces", json::array({Nic(7, kGuidA), without_ipv4})}}}};
  const std::string op(platform::kOpIpInterfaceTable);
  const Case cases[] = {
      {"removed", platform::MutateRule(op, 1, R"({"remove_interface":{"index":8}})"), ""},
      {"removed, an absent row kept",
       platform::MutateRule(op, 1, R"({"remove_interface":{"index":8,"retain":true}})"),
       "interface metric unavailable: ", win::kErrorNotFound},
      {"no entry while it is there", platform::MutateRule(op, 1, still_there.dump()),
       "interface metric unavailable: ", win::kErrorNotFound},
      {"no such interface", platform::FailRule(op, win::kErrorFileNotFound, 1),
       "interface metric unavailable: ", win::kErrorFileNotFound},
      {"access denied", platform::FailRule(op, win::kErrorAccessDenied, 1),
       "interface metric unavailable: ", win::kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::ClearFaultRules().has_value());
    Seed(json::array({RouteRow("0.0.0.0/0", 7, "192.168.1.1"), RouteRow("10.0.0.0/8", 8),
                      RouteRow("11.0.0.0/8", 8)}));
    ASSERT_TRUE(platform::AddFaultRule(c.rule).has_value());
    auto routes = SnapshotRoutes(ctx_);
    if (!c.error.empty()) {
      ASSERT_FALSE(routes.has_value());
      EXPECT_EQ(routes.error().Text().rfind(c.error, 0), 0u) << routes.error().Text();
      EXPECT_TRUE(routes.error().HasWinCode(c.code)) << routes.error().Text();
      continue;
    }
    ASSERT_TRUE(routes.has_value()) << routes.error().Text();
    ASSERT_EQ(routes->size(), 1u);
    EXPECT_EQ((*routes)[0].InterfaceIndex, 7);
    EXPECT_EQ((*routes)[0].InterfaceMetric, 25u);
  }
}

TEST_F(RouteSnapshotTest, ForwardTableErrorComesBackAsItIs) {
  Seed(json::array({RouteRow("0.0.0.0/0", 7, "192.168.1.1")}));
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule(std::string(platform::kOpForwardTable),
                                                        win::kErrorNotEnoughMemory))
                  .has_value());
  auto routes = SnapshotRoutes(ctx_);
  ASSERT_FALSE(routes.has_value());
  EXPECT_TRUE(routes.error().HasWinCode(win::kErrorNotEnoughMemory)) << routes.error().Text();
}

TEST_F(RouteSnapshotTest, UnmanagedIPv6Egress) {
  struct Case {
    std::string destination;
    std::string next_hop;
    std::string_view error;  // empty: no egress
  };
  const Case cases[] = {
      {"::/0", "fe80::1%8", kUnmanagedIPv6Egress},
      {"::/1", "", kUnmanagedIPv6Egress},  // contains 2000::/3
      {"2001:db8::/32", "", kUnmanagedIPv6Egress},
      {"fe80::/64", "", ""},
      {"fd00::/8", "", ""},
      {"ff00::/8", "", ""},
      {"0.0.0.0/0", "192.168.1.1", ""},
      // Checked row by row before the egress test, also rows of the other family.
      {"0.0.0.0/0", "224.0.0.1", kRouteSnapshotInvalid},
      // A mapped unspecified next hop is no on-link marker: the row keeps it and is refused.
      {"::/0", "::ffff:0.0.0.0", kRouteSnapshotInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination + " via " + c.next_hop);
    Seed(json::array({RouteRow(c.destination, 8, c.next_hop)}));
    Status s = CheckUnmanagedIPv6Egress(ctx_);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Text();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace vantora::networkhost::inventory
