/*
 * Runs vuruRetiredResourcesAbsent over a table of made-up interface and route rows and compares
 * the error code with the one each case expects. Adapter, Ethernet and Route build the rows, so no
 * case touches the machine's real tables.
 */
#include "client/runtime/vuru/engine/retired.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/runtime/internal/netaddr/prefix.h"
#include "client/runtime/vuru/adapter/identity.h"

namespace vantora::vuru {
namespace {

using platform::ForwardRow;
using platform::InterfaceRow;

// The three LUIDs differ, so a route built with one of them can match only the interface meant for
// it.
constexpr uint64_t kUiLuid = 0x35000001000000;
constexpr uint64_t kOtherEngineLuid = 0x35000002000000;
constexpr uint64_t kEthernetLuid = 0x6000001000000;

// Builds a row whose GUID is the one derived from its alias, so it passes as the true owner of
// that name unless a case changes the GUID.
InterfaceRow Adapter(std::string alias, uint64_t luid, uint32_t index, uint32_t status) {
  InterfaceRow row;
  // Must come before the move below, which leaves the alias unspecified.
  row.guid = vuruAdapterGuid(alias);
  row.alias = std::move(alias);
  row.luid = luid;
  row.index = index;
  row.oper_status = status;
  return row;
}

// A bystander that is up: if the candidate rule ever picked it, the cases that expect success
// would fail with "vuru_adapter_not_down".
InterfaceRow Ethernet() {
  InterfaceRow row;
  row.alias = "Ethernet";
  row.guid = "6b29fc40-ca47-1067-b31d-00dd010662da";
  row.luid = kEthernetLuid;
  row.index = 7;
  row.oper_status = platform::kIfOperUp;
  return row;
}

// The check matches routes by interface and uses the prefix only in its error text, so the default
// serves every case here.
ForwardRow Route(uint64_t luid, uint32_t index, std::string_view prefix = "0.0.0.0/1") {
  ForwardRow row = platform::InitializeForwardRow();
  row.interface_luid = luid;
  row.interface_index = index;
  // Both results are dereferenced unchecked, so the prefix passed in has to be a valid one.
  row.destination = *platform::IpPrefixRow::From(*netaddr::Prefix::Parse(prefix));
  return row;
}

// In the orphan case the first route matches Ethernet by LUID and is passed over; the second,
// index 99, matches no row. Because the marker is owned and the owner LUID is 0, that gives
// "vuru_orphan_route_unknown". The two cases after it use the same route but drop the marker or
// supply a LUID, and both expect success.
TEST(RetiredResourcesTest, Cases) {
  const InterfaceRow ui_down = Adapter("VantoraVuru-ui", kUiLuid, 40, platform::kIfOperDown);
  struct Case {
    const char* name;
    std::string owner;
    uint64_t owner_luid;
    bool owns_marker;
    std::vector<InterfaceRow> interfaces;
    std::vector<ForwardRow> routes;
    std::string code;  // empty: absent
  } const cases[] = {
      {"adapter down, no routes",
       "VantoraVuru-ui",
       kUiLuid,
       true,
       {Ethernet(), ui_down},
       {Route(kEthernetLuid, 7)},
       ""},
      {"adapter not present or lower layer down",
       "VantoraVuru-ui",
       kUiLuid,
       true,
       {Adapter("VantoraVuru-ui", kUiLuid, 40, platform::kIfOperNotPresent),
        Adapter("VantoraVuru-x", kOtherEngineLuid, 41, 7)},
       {},
       ""},
      {"adapter still up",
       "VantoraVuru-ui",
       kUiLuid,
       true,
       {Ethernet(), Adapter("VantoraVuru-ui", kUiLuid, 40, platform::kIfOperUp)},
       {},
       "vuru_adapter_not_down"},
      {"route on the adapter",
       "VantoraVuru-ui",
       0,
       false,
       {Ethernet(), ui_down},
       {Route(kUiLuid, 40)},
       "vuru_routes_remain"},
      {"route on the owner LUID with the adapter gone",
       "VantoraVuru-ui",
       kUiLuid,
       false,
       {Ethernet()},
       {Route(kUiLuid, 40)},
       "vuru_routes_remain"},
      {"orphan route, marker owned, LUID never learned",
       "VantoraVuru-ui",
       0,
       true,
       {Ethernet()},
       {Route(kEthernetLuid, 7), Route(0x35000009000000, 99)},
       "vuru_orphan_route_unknown"},
      {"the same route without the marker is not this engine's concern",
       "VantoraVuru-ui",
       0,
       false,
       {Ethernet()},
       {Route(0x35000009000000, 99)},
       ""},
      {"with the LUID known an unknown interface's route is someone else's",
       "VantoraVuru-ui",
       kUiLuid,
       true,
       {Ethernet()},
       {Route(0x35000009000000, 99)},
       ""},
      {"empty owner selects every engine adapter",
       "",
       0,
       false,
       {Ethernet(), ui_down, Adapter("VantoraVuru-x", kOtherEngineLuid, 41, platform::kIfOperUp)},
       {},
       "vuru_adapter_not_down"},
      {"a named owner leaves another engine adapter alone",
       "VantoraVuru-ui",
       kUiLuid,
       true,
       {Ethernet(), ui_down, Adapter("VantoraVuru-x", kOtherEngineLuid, 41, platform::kIfOperUp)},
       {Route(kOtherEngineLuid, 41)},
       ""},
      {"an adapter that claims the name without owning it",
       "VantoraVuru-ui",
       kUiLuid,
       true,
       {[] {
         // Right name, LUID and status, so the GUID is the only thing wrong with this row. The
         // error expected comes from the candidate rule and reaches the caller unchanged.
         InterfaceRow fake = Adapter("VantoraVuru-ui", kUiLuid, 40, platform::kIfOperDown);
         fake.guid = "6b29fc40-ca47-1067-b31d-00dd010662da";
         return fake;
       }()},
       {},
       "vuru_adapter_ownership_ambiguous"},
  };
  for (const Case& c : cases) {
    Status s =
        vuruRetiredResourcesAbsent(c.owner, c.owner_luid, c.owns_marker, c.interfaces, c.routes);
    if (c.code.empty()) {
      // The message is built only when the expectation fails, so error() is not called on a
      // success.
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
    } else {
      // An assertion rather than an expectation, because the next line reads the error. A failure
      // here ends the whole test and skips the remaining cases.
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(s.error().Is(c.code)) << c.name << ": " << s.error().Text();
    }
  }
}

}  // namespace
}  // namespace vantora::vuru
