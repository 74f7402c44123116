/*
 * Checks the row rule, the JSON forms and the route order on rows built in memory, without reading
 * a system table. Rows come mostly from the Route helper, whose empty gateway text means an
 * on-link route. The JSON tests compare whole texts, so a change of field order fails them as well
 * as a change of value.
 */
#include "client/runtime/networkhost/inventory/rows.h"

#include <gtest/gtest.h>

#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/test_support.h"

namespace vantora::networkhost::inventory {
namespace {

using testing::kGuidA;
using testing::Pfx;
using testing::Route;

// A failed dump is recorded as a test failure and gives empty text, so the comparison in the
// caller still runs and shows what was expected.
std::string Dump(const json::Writer& w) {
  auto doc = w.Dump();
  EXPECT_TRUE(doc.has_value());
  return doc.value_or("");
}

TEST(RowsTest, TableRowRule) {
  struct Case {
    std::string name;
    ExistingRoute row;
    bool valid;
  };
  // The index cases sit on both sides of each limit: 0 is refused, and 4294967295 passes while
  // 4294967296 does not. The latter fits in the row only because InterfaceIndex has 64 bits.
  const Case cases[] = {
      {"on link", Route("0.0.0.0/0", 7, ""), true},
      {"gateway", Route("0.0.0.0/0", 7, "192.168.1.1", std::string(kGuidA)), true},
      {"braced upper-case GUID",
       Route("0.0.0.0/0", 7, "", "{6B29FC40-CA47-1067-B31D-00DD010662DA}"), true},
      {"host bits set", Route("10.1.2.3/8", 7, ""), true},
      {"highest index", Route("10.0.0.0/8", 4294967295LL, ""), true},
      {"IPv6 link-local next hop", Route("::/0", 7, "fe80::1%7"), true},
      {"index 0", Route("10.0.0.0/8", 0, ""), false},
      {"index beyond 32 bits", Route("10.0.0.0/8", 4294967296LL, ""), false},
      {"GUID of 35 characters", Route("10.0.0.0/8", 7, "", std::string(kGuidA.substr(1))), false},
      {"white space as GUID", Route("10.0.0.0/8", 7, "", "  "), false},
      {"gateway 0.0.0.0", Route("0.0.0.0/0", 7, "0.0.0.0"), false},
      {"gateway ::", Route("::/0", 7, "::"), false},
      {"multicast gateway", Route("0.0.0.0/0", 7, "224.0.0.1"), false},
      {"IPv6 gateway for IPv4", Route("0.0.0.0/0", 7, "2001:db8::1"), false},
      {"mapped gateway for IPv4", Route("0.0.0.0/0", 7, "::ffff:192.168.1.1"), false},
  };
  for (const Case& c : cases) {
    Status s = validateExistingRoute(c.row);
    EXPECT_EQ(s.has_value(), c.valid) << c.name;
    // The error may be read only when the status holds one, so valid rows skip this check.
    if (!s) {
      EXPECT_TRUE(s.error().Is(ErrRouteSnapshotInvalid)) << c.name;
    }
  }
}

TEST(RowsTest, MetricsAndProtocolAreNotExamined) {
  // Both metrics are at the top of their 32-bit range, and the protocol is text that no route
  // table would give.
  ExistingRoute row = Route("10.0.0.0/8", 7, "", "", 4294967295u, 4294967295u);
  row.Protocol = "not a number";
  EXPECT_TRUE(validateExistingRoute(row).has_value());
}

TEST(RowsTest, InterfaceJSONLeavesOutEmptyFields) {
  // Type and OperStatus keep their default of 0, which counts as empty, so neither appears.
  EXPECT_EQ(Dump(InterfaceSnapshotJSON({.Index = 3, .ID = std::string(kGuidA)})),
            R"({"index":3,"id":"6b29fc40-ca47-1067-b31d-00dd010662da"})");
  EXPECT_EQ(Dump(InterfaceSnapshotJSON({.Index = 12,
                                        .ID = std::string(kGuidA),
                                        .Alias = "Ethernet",
                                        .Description = "Адаптер \"1\"",
                                        .Type = 6,
                                        .OperStatus = 1,
                                        .PnPState = "absent"})),
            R"({"index":12,"id":"6b29fc40-ca47-1067-b31d-00dd010662da","alias":"Ethernet",)"
            R"("description":"Адаптер \"1\"","type":6,"operStatus":1,"pnpState":"absent"})");
}

TEST(RowsTest, RouteJSONAlwaysWritesTheGateway) {
  EXPECT_EQ(Dump(ExistingRouteJSON(Route("0.0.0.0/1", 12, ""))),
            R"({"destination":"0.0.0.0/1","interfaceIndex":12,"gateway":""})");
  // The zone %7 must survive in the gateway text, and both metrics are nonzero so that they are
  // written.
  ExistingRoute row = Route("fe80::/64", 7, "fe80::1%7", std::string(kGuidA), 5, 25);
  row.Protocol = "3";
  EXPECT_EQ(Dump(ExistingRouteJSON(row)),
            R"({"destination":"fe80::/64","interfaceIndex":7,)"
            R"("interfaceId":"6b29fc40-ca47-1067-b31d-00dd010662da","gateway":"fe80::1%7",)"
            R"("metric":5,"interfaceMetric":25,"protocol":"3"})");
}

TEST(RowsTest, SortOrder) {
  auto with_protocol = [](ExistingRoute row, std::string protocol) {
    row.Protocol = std::move(protocol);
    return row;
  };
  // Neighbours differ in the key under test. The row with metric 6 has an empty protocol yet
  // follows protocol "4", which shows that metric is compared before protocol. The ::/0 row is
  // last because a colon sorts after the digits.
  const std::vector<ExistingRoute> sorted = {
      Route("0.0.0.0/0", 7, "192.168.1.1"),
      Route("100.0.0.0/8", 7, ""),  // text order: before 11.0.0.0/8
      Route("11.0.0.0/8", 3, ""),
      Route("11.0.0.0/8", 7, "10.0.0.1"),  // text order: before 9.0.0.1
      with_protocol(Route("11.0.0.0/8", 7, "9.0.0.1", "", 5), "3"),
      with_protocol(Route("11.0.0.0/8", 7, "9.0.0.1", "", 5), "32"),
      with_protocol(Route("11.0.0.0/8", 7, "9.0.0.1", "", 5), "4"),
      Route("11.0.0.0/8", 7, "9.0.0.1", "", 6),
      Route("11.0.0.0/8", 7, ""),  // no gateway sorts as "invalid IP"
      Route("::/0", 7, "fe80::1%7"),
  };
  // Starting from the exact reverse means that a sort which does nothing cannot pass.
  std::vector<ExistingRoute> rows(sorted.rbegin(), sorted.rend());
  SortRoutes(rows);
  EXPECT_EQ(rows, sorted);
}

}  // namespace
}  // namespace vantora::networkhost::inventory
