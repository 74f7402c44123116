/*
 * Checks listing, driver-key lookup and removal of network devices against a seeded machine held
 * in a temporary root. Each fixture seeds interfaces through NetSeed, and the tests then go
 * through the same Context that the seed was applied to. The first group compares device lists and
 * key lookups, including injected faults and rejected seeds. The second removes devices and moves
 * a hand-driven clock forward to see when the matching interface goes. Device and interface are
 * looked up separately there, because one can outlast the other.
 */
#include "client/runtime/platform/devices/net_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/support/due_time_clock.h"

namespace vantora::platform {
namespace {

using net_test::NetSeed;

class NetDevicesTest : public ::testing::Test {
 protected:
  // Interface 7 is present, interface 12 is absent, and the extra device 0099 has no interface of
  // its own. Together they separate the full list from the present-only one.
  void SetUp() override {
    ASSERT_TRUE(NetSeed()
                    .Interface({.index = 7, .name = "eth0"})
                    .Interface({.index = 12,
                                .name = "wg0",
                                .guid = "0b9c8d7e-0000-4000-8000-00000000beef",
                                .presence = "absent"})
                    .Device("ROOT\\NET\\0099", "{11111111-2222-4333-8444-555555555555}", false)
                    .Apply(ctx_));
  }

  // Keeps the order NetDevices returned, which the tests compare as well. A failed listing is
  // recorded as a test failure and yields an empty vector, so an expected empty result cannot hide
  // an error.
  std::vector<std::string> Ids(bool present_only) {
    std::vector<std::string> out;
    Result<std::vector<NetDevice>> devices = NetDevices(ctx_, present_only);
    EXPECT_TRUE(devices) << devices.error().Text();
    if (devices) {
      for (const NetDevice& d : *devices) out.push_back(d.instance_id);
    }
    return out;
  }

  machine_test::TempMachineRoot root_;
  Context ctx_ = Context::Background();
};

TEST_F(NetDevicesTest, DevicesCarryTheirInterfaceGuid) {
  EXPECT_EQ(Ids(false),
            (std::vector<std::string>{"ROOT\\NET\\0099", "ROOT\\NET\\0007", "ROOT\\NET\\0012"}));
  // Only 0007 passes the filter: 0099 and 0012 were seeded as not present.
  EXPECT_EQ(Ids(true), std::vector<std::string>{"ROOT\\NET\\0007"});

  // The present device names the interface at index 7, in the registry's braced upper case.
  Result<std::vector<NetDevice>> present = NetDevices(ctx_, true);
  ASSERT_TRUE(present);
  Result<NetDriverKey> key = NetDriverKey::Open(ctx_, (*present)[0]);
  ASSERT_TRUE(key);
  Result<std::string> id = key->NetCfgInstanceId(ctx_);
  ASSERT_TRUE(id);
  std::string guid = InterfaceByIndex(ctx_, 7)->guid;
  // The cast to unsigned char is required because std::toupper is undefined for negative char
  // values other than EOF.
  for (char& c : guid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*id, "{" + guid + "}");
}

TEST_F(NetDevicesTest, MissingDriverKeyOrValueIsNotFound) {
  // Seeding replaces the whole table, so the three devices from SetUp give way to these two. The
  // first has no driver key at all; the second has a key but no NetCfgInstanceId value.
  ASSERT_TRUE(SeedDevices(ctx_, nlohmann::json::parse(R"({"devices": [
      {"instanceId": "PCI\\A", "present": true, "driverKey": false},
      {"instanceId": "PCI\\B", "present": true}]})")));
  Result<std::vector<NetDevice>> devices = NetDevices(ctx_, false);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_TRUE(NetDriverKey::Open(ctx_, (*devices)[0]).error().HasWinCode(win::kErrorFileNotFound));
  Result<NetDriverKey> key = NetDriverKey::Open(ctx_, (*devices)[1]);
  ASSERT_TRUE(key);
  // Opening the key succeeds here and only reading the value fails, with the same code as a
  // missing key or an unknown device.
  EXPECT_TRUE(key->NetCfgInstanceId(ctx_).error().HasWinCode(win::kErrorFileNotFound));
  EXPECT_TRUE(
      NetDriverKey::Open(ctx_, {"PCI\\GONE", true}).error().HasWinCode(win::kErrorFileNotFound));
}

TEST_F(NetDevicesTest, FaultsAndChangesBetweenTheTwoCounts) {
  // The device leaves between the count of all devices and the count of present ones.
  ASSERT_TRUE(AddFaultRule(
      MutateRule(std::string(kOpDevicesEnumerate), 2, R"({"devices": {"devices": []}})")));
  // The rule is set to act on the second enumeration: this first call still sees all three
  // devices, and the next one gets an empty table.
  EXPECT_EQ(Ids(false).size(), 3u);
  EXPECT_TRUE(Ids(true).empty());

  // Windows code 5 is access denied. The device is seeded and present, so the refusal can only
  // come from the rule.
  ASSERT_TRUE(AddFaultRule(FailRule(std::string(kOpDevicesDriverKey), 5)));
  Result<NetDriverKey> opened = NetDriverKey::Open(ctx_, {"ROOT\\NET\\0007", true});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().HasWinCode(win::kErrorAccessDenied));
}

TEST_F(NetDevicesTest, MalformedSeedsAndTablesAreRefused) {
  // The row lacks an instanceId, and the whole seed is refused.
  EXPECT_TRUE(SeedDevices(ctx_, nlohmann::json::parse(R"({"devices": [{"present": true}]})"))
                  .error()
                  .HasWinCode(win::kErrorInvalidParameter));
  EXPECT_EQ(Ids(false).size(), 3u);  // the table was left as it was
}

// Uninstalling: the device leaves the table at once and its interface as the device's row says.
class NetDeviceUninstallTest : public ::testing::Test {
 protected:
  // The digits are the interface index padded to four places, so index 20 belongs to
  // ROOT\NET\0020.
  static constexpr std::string_view kDelayed = "ROOT\\NET\\0020";
  static constexpr std::string_view kAtRestart = "ROOT\\NET\\0021";
  static constexpr std::string_view kAtOnce = "ROOT\\NET\\0022";

  void SetUp() override {
    ASSERT_TRUE(NetSeed()
                    .Interface({.index = 20, .leave_after_ms = 300})
                    .Interface({.index = 21, .leaves_at_restart = true})
                    .Interface({.index = 22})
                    .Apply(ctx_));
  }
  // Reads the interface table, while Known reads the device table.
  bool Listed(uint32_t index) { return InterfaceByIndex(ctx_, index).has_value(); }
  bool Known(std::string_view id) {
    Result<std::vector<NetDevice>> devices = NetDevices(ctx_, false);
    EXPECT_TRUE(devices) << devices.error().Text();
    // The test of `devices` comes first so that a failed result is never dereferenced.
    return devices && std::ranges::any_of(*devices, [&](const NetDevice& d) {
             return d.instance_id == id;
           });
  }

  machine_test::TempMachineRoot root_;
  // Must be declared before ctx_, which is built from it; members are initialised in declaration
  // order.
  vantora::testing::DueTimeClock clock_;
  Context ctx_ = Context::Background(clock_);
};

TEST_F(NetDeviceUninstallTest, InterfaceLeavesAfterItsDelayOnTheCallersClock) {
  Result<DeviceUninstall> removed = UninstallNetDevice(ctx_, {std::string(kDelayed), true});
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_FALSE(removed->restart_required);
  EXPECT_FALSE(Known(kDelayed));
  EXPECT_TRUE(Listed(20));
  // The seeded delay is 300 ms: at 299 the interface must still be listed, and one more
  // millisecond reaches the due time.
  clock_.Advance(std::chrono::milliseconds(299));
  EXPECT_TRUE(Listed(20));
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(Listed(20));
  // Interface 21 was not uninstalled, so the passing time must leave it alone.
  EXPECT_TRUE(Listed(21));

  // Without a delay the interface is gone when the call returns; so through the class installer.
  ASSERT_TRUE(RemoveNetDeviceWithClassInstaller(ctx_, {std::string(kAtOnce), true}));
  EXPECT_FALSE(Listed(22));
  EXPECT_FALSE(Known(kAtOnce));
  // A device that is no longer there.
  EXPECT_TRUE(UninstallNetDevice(ctx_, {std::string(kAtOnce), true})
                  .error()
                  .HasWinCode(win::kErrorNoSuchDevinst));
}

TEST_F(NetDeviceUninstallTest, RemovalAtTheRestartKeepsDeviceAndInterface) {
  Result<DeviceUninstall> removed = UninstallNetDevice(ctx_, {std::string(kAtRestart), true});
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_TRUE(removed->restart_required);
  // Even an hour on the clock removes nothing, since this departure waits for a restart and not
  // for a time.
  clock_.Advance(std::chrono::hours(1));
  EXPECT_TRUE(Known(kAtRestart));
  EXPECT_TRUE(Listed(21));
  // Asked again, the removal is already pending.
  EXPECT_TRUE(UninstallNetDevice(ctx_, {std::string(kAtRestart), true})
                  .error()
                  .HasWinCode(win::kErrorDeletePending));

  ASSERT_TRUE(AddFaultRule(FailRule(std::string(kOpDevicesClassRemove), 5)));
  EXPECT_TRUE(RemoveNetDeviceWithClassInstaller(ctx_, {std::string(kAtOnce), true})
                  .error()
                  .HasWinCode(win::kErrorAccessDenied));
  // The failed class removal must leave the device in the table.
  EXPECT_TRUE(Known(kAtOnce));
}

// Uninstalling schedules interface 20 to leave after 300 ms. A second machine root with its own
// interface 20 is then put in place before that time, and the clock passes it. The interface must
// survive there, and also in the first machine once `other` is destroyed.
TEST_F(NetDeviceUninstallTest, ADepartureDueAfterTheMachineChangedTouchesNeither) {
  ASSERT_TRUE(UninstallNetDevice(ctx_, {std::string(kDelayed), true}));
  {
    machine_test::TempMachineRoot other;
    ASSERT_TRUE(NetSeed().Interface({.index = 20}).Apply(ctx_));
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(Listed(20));
  }
  EXPECT_TRUE(Listed(20));
}

}  // namespace
}  // namespace vantora::platform
