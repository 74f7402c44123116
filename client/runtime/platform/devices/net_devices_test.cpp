#include "client/runtime/platform/devices/net_devices.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::platform {
namespace {

using net_test::NetSeed;

class NetDevicesTest : public ::testing::Test {
 protected:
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
  EXPECT_EQ(Ids(true), std::vector<std::string>{"ROOT\\NET\\0007"});

  // The present device names the interface at index 7, in the registry's braced upper case.
  Result<std::vector<NetDevice>> present = NetDevices(ctx_, true);
  ASSERT_TRUE(present);
  Result<NetDriverKey> key = NetDriverKey::Open(ctx_, (*present)[0]);
  ASSERT_TRUE(key);
  Result<std::string> id = key->NetCfgInstanceId(ctx_);
  ASSERT_TRUE(id);
  std::string guid = InterfaceByIndex(ctx_, 7)->guid;
  for (char& c : guid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*id, "{" + guid + "}");
}

TEST_F(NetDevicesTest, MissingDriverKeyOrValueIsNotFound) {
  ASSERT_TRUE(SeedDevices(ctx_, nlohmann::json::parse(R"({"devices": [
      {"instanceId": "PCI\\A", "present": true, "driverKey": false},
      {"instanceId": "PCI\\B", "present": true}]})")));
  Result<std::vector<NetDevice>> devices = NetDevices(ctx_, false);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_TRUE(NetDriverKey::Open(ctx_, (*devices)[0]).error().HasWinCode(win::kErrorFileNotFound));
  Result<NetDriverKey> key = NetDriverKey::Open(ctx_, (*devices)[1]);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->NetCfgInstanceId(ctx_).error().HasWinCode(win::kErrorFileNotFound));
  EXPECT_TRUE(
      NetDriverKey::Open(ctx_, {"PCI\\GONE", true}).error().HasWinCode(win::kErrorFileNotFound));
}

TEST_F(NetDevicesTest, FaultsAndChangesBetweenTheTwoCounts) {
  // The device leaves between the count of all devices and the count of present ones.
  ASSERT_TRUE(AddFaultRule(
      MutateRule(std::string(kOpDevicesEnumerate), 2, R"({"devices": {"devices": []}})")));
  EXPECT_EQ(Ids(false).size(), 3u);
  EXPECT_TRUE(Ids(true).empty());

  ASSERT_TRUE(AddFaultRule(FailRule(std::string(kOpDevicesDriverKey), 5)));
  Result<NetDriverKey> opened = NetDriverKey::Open(ctx_, {"ROOT\\NET\\0007", true});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().HasWinCode(win::kErrorAccessDenied));
}

TEST_F(NetDevicesTest, MalformedSeedsAndTablesAreRefused) {
  EXPECT_TRUE(SeedDevices(ctx_, nlohmann::json::parse(R"({"devices": [{"present": true}]})"))
                  .error()
                  .HasWinCode(win::kErrorInvalidParameter));
  EXPECT_EQ(Ids(false).size(), 3u);  // the table was left as it was
}

}  // namespace
}  // namespace vantora::platform
