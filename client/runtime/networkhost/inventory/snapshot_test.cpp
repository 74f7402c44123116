/*
 * Runs the interface snapshots against seeded interface and device tables. Each test seeds the
 * tables first, then adds fault rules or cancels a context where it needs a failure, and then
 * takes the snapshot. The expected rows and error texts pin down normalization, table order,
 * presence labels and the step at which a failure is reported.
 */
#include "client/runtime/networkhost/inventory/snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/seed_test_support.h"
#include "client/runtime/networkhost/inventory/test_support.h"
#include "client/runtime/platform/devices/net_devices.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::inventory {
namespace {

using nlohmann::json;
using testing::Braced;
using testing::Device;
using testing::kGuidA;
using testing::kGuidB;
using testing::kGuidC;
using testing::Nic;
using testing::SeedMachine;

constexpr std::string_view kGuidD = "11111111-2222-3333-4444-555555555555";

// GoogleTest builds a new fixture object for each test, so every test gets its own root_ and
// context.
class SnapshotTest : public ::testing::Test {
 protected:
  platform::machine_test::TempMachineRoot root_;
  Context ctx_ = Context::Background();
};

TEST_F(SnapshotTest, ListsEveryInterfaceUnderItsCanonicalIdentifier) {
  // Interface 7 is seeded with a braced upper-case GUID and expected back in the lower-case form
  // without braces. The other two are seeded in canonical form already.
  SeedMachine(json::array({Nic(7, Braced(kGuidA),
                               {{"alias", "Ethernet 2"},
                                {"description", "Адаптер Ethernet"},
                                {"type", 6},
                                {"operStatus", 1}}),
                           Nic(30, kGuidC, {{"type", 53}, {"operStatus", 2}}),
                           Nic(40, kGuidB, {{"presence", "absent"}})}),
              json::array(), json::array(), json::array());
  auto rows = SnapshotInterfaces(ctx_);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  InterfaceSnapshot want;
  want.Index = 7;
  want.ID = std::string(kGuidA);
  want.Alias = "Ethernet 2";
  want.Description = "Адаптер Ethernet";
  want.Type = 6;
  want.OperStatus = 1;
  EXPECT_EQ((*rows)[0], want);
  EXPECT_EQ((*rows)[1].ID, kGuidC);
  EXPECT_EQ((*rows)[1].Type, 53u);
  EXPECT_EQ((*rows)[1].OperStatus, 2u);
  // A row kept for an adapter that is gone is still a row of the table.
  EXPECT_EQ((*rows)[2].Index, 40);
  EXPECT_EQ((*rows)[2].ID, kGuidB);
  // SnapshotInterfaces never sets the presence label, not even for a row seeded as absent.
  EXPECT_TRUE((*rows)[2].PnPState.empty());

  auto id = InterfaceID(ctx_, 30);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, kGuidC);
  // No seeded row has index 31, so the lookup must fail instead of returning empty text.
  EXPECT_TRUE(InterfaceID(ctx_, 31).error().Is(ErrInterfaceIdentityUnavailable));
}

TEST_F(SnapshotTest, AnInvalidGuidFailsTheWholeSnapshot) {
  // Row 7 is valid, yet the caller gets no partial list, only the error that names index 9.
  SeedMachine(json::array({Nic(7, kGuidA), Nic(9, "00000000-0000-0000-0000-000000000000")}),
              json::array(), json::array(), json::array());
  auto rows = SnapshotInterfaces(ctx_);
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(rows.error().Is(ErrInterfaceIdentityUnavailable));
  EXPECT_EQ(rows.error().Text(), "interface_identity_unavailable: index 9 has invalid GUID");
}

TEST_F(SnapshotTest, TableErrorsAndEndedContextsComeBackAsTheyAre) {
  // The seeded interface and device are both valid, so the failures below come from the fault
  // rules and the cancelled context.
  SeedMachine(json::array({Nic(7, kGuidA)}), json::array(), json::array(),
              json::array({Device("PCI\\VEN_8086\\0001", Braced(kGuidA))}));
  ASSERT_TRUE(platform::AddFaultRule(
                  platform::FailRule(std::string(platform::kOpInterfaces), win::kErrorAccessDenied))
                  .has_value());
  auto failed = SnapshotInterfaces(ctx_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().HasWinCode(win::kErrorAccessDenied)) << failed.error().Text();

  // The device list is read after the interface table, and its error passes through CountDevices
  // without an added prefix.
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule(std::string(platform::kOpDevicesEnumerate),
                                                        win::kErrorAccessDenied))
                  .has_value());
  auto no_devices = SnapshotLabInterfaces(ctx_);
  ASSERT_FALSE(no_devices.has_value());
  EXPECT_TRUE(no_devices.error().HasWinCode(win::kErrorAccessDenied)) << no_devices.error().Text();

  ScopedContext cancelled = WithCancel(ctx_);
  cancelled.cancel.Cancel();
  // Both functions share one signature, so one loop covers them. The context has ended before the
  // call, so the first check in SnapshotInterfaces returns the error before any table is read.
  for (auto* snapshot : {&SnapshotInterfaces, &SnapshotLabInterfaces}) {
    auto result = (*snapshot)(cancelled.ctx);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "context canceled");
  }
}

TEST_F(SnapshotTest, PresenceComesFromTheDevicesCarryingTheIdentifier) {
  // The counts of all and of present devices are 1 and 1 for interface 7, 1 and 0 for 8, 2 and 1
  // for 9, 0 and 0 for 10, and 2 and 2 for 11. The second device of interface 9 has spaces and an
  // extra brace around its GUID, and must still normalize to the same identifier to be counted
  // with the first.
  SeedMachine(json::array({Nic(7, kGuidA), Nic(8, kGuidB, {{"presence", "absent"}}), Nic(9, kGuidC),
                           Nic(10, kGuidD), Nic(11, "22222222-2222-3333-4444-555555555555")}),
              json::array(), json::array(),
              json::array({
                  Device("PCI\\VEN_8086\\0007", Braced(kGuidA)),
                  // The device was removed; the interface row stays.
                  Device("PCI\\VEN_8086\\0008", Braced(kGuidB), false),
                  // Two devices of the class carry one identifier, one of them present.
                  Device("PCI\\VEN_8086\\0009", Braced(kGuidC)),
                  Device("ROOT\\NET\\0009", "  {" + std::string(kGuidC) + "}}", false),
                  // Two present devices with one identifier.
                  Device("PCI\\VEN_8086\\0011", "{22222222-2222-3333-4444-555555555555}"),
                  Device("ROOT\\NET\\0011", "{22222222-2222-3333-4444-555555555555}"),
                  // Interface 10 has no device at all.
              }));
  auto rows = SnapshotLabInterfaces(ctx_);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  // Pairs of index and label let one comparison check both the labels and the order of the rows.
  std::vector<std::pair<int64_t, std::string>> states;
  for (const InterfaceSnapshot& row : *rows) states.emplace_back(row.Index, row.PnPState);
  // Rows kept for adapters that are gone come last in the table.
  EXPECT_EQ(states,
            (std::vector<std::pair<int64_t, std::string>>{
                {7, "present"}, {9, "unknown"}, {10, "unknown"}, {11, "unknown"}, {8, "absent"}}));
}

TEST_F(SnapshotTest, DeviceListFailures) {
  struct Case {
    std::string name;
    json device;
    std::string fault_op;  // fails every call with 5 when set
    std::string error_prefix;
  };
  // The prefix tells which step of CountDevices failed: opening the driver key or reading the
  // value from it. A value that was read but is no GUID gives the identity error without a prefix.
  // The first three cases fail through the seeded device itself, the last two through a fault rule
  // on a device that is otherwise valid.
  const Case cases[] = {
      {"identifier that is no GUID", Device("ROOT\\NET\\0001", "{not-a-guid}"), "",
       "interface_identity_unavailable"},
      {"no driver key",
       {{"instanceId", "ROOT\\NET\\0001"}, {"present", true}, {"driverKey", false}},
       "",
       "pnp driver key: "},
      {"no identifier value",
       {{"instanceId", "ROOT\\NET\\0001"}, {"present", true}},
       "",
       "pnp interface id: "},
      {"unreadable identifier value", Device("ROOT\\NET\\0001", Braced(kGuidA)),
       std::string(platform::kOpDevicesInstanceId), "pnp interface id: "},
      {"unreadable driver key", Device("ROOT\\NET\\0001", Braced(kGuidA)),
       std::string(platform::kOpDevicesDriverKey), "pnp driver key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedMachine(json::array({Nic(7, kGuidA)}), json::array(), json::array(),
                json::array({c.device}));
    // Drops the rule of the previous case, which could otherwise still act on this one and hide
    // the failure it is meant to show.
    ASSERT_TRUE(platform::ClearFaultRules().has_value());
    if (!c.fault_op.empty()) {
      ASSERT_TRUE(
          platform::AddFaultRule(platform::FailRule(c.fault_op, win::kErrorAccessDenied, 1, 0))
              .has_value());
    }
    auto rows = SnapshotLabInterfaces(ctx_);
    ASSERT_FALSE(rows.has_value());
    // A result of 0 from rfind with start position 0 means that the text begins with the prefix.
    // What follows it is left open, since it comes from the wrapped error.
    EXPECT_EQ(rows.error().Text().rfind(c.error_prefix, 0), 0u) << rows.error().Text();
  }
}

}  // namespace
}  // namespace vantora::networkhost::inventory
