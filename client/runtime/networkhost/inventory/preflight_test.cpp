#include "client/runtime/networkhost/inventory/preflight.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/networkhost/inventory/seed_test_support.h"
#include "client/runtime/networkhost/inventory/test_support.h"
#include "client/runtime/platform/identity/test_support.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/support/root.h"

namespace vantora::networkhost::inventory {
namespace {

using nlohmann::json;
using testing::Address;
using testing::kGuidA;
using testing::kGuidB;
using testing::Nic;

class PreflightTest : public ::testing::Test {
 protected:
  // An uplink with the given local address and a second adapter with `other` (when set).
  void SeedAddresses(const std::string& address, const std::string& other = "") {
    json addresses = json::array({Address(7, address)});
    if (!other.empty()) addresses.push_back(Address(30, other));
    testing::SeedMachine(json::array({Nic(7, kGuidA, {{"ipv6", {{"metric", 25}}}}),
                                      Nic(30, kGuidB, {{"type", 53}})}),
                         addresses, json::array(), json::array());
  }
  std::string Document(const Report& report) { return *ReportJSON(report).Dump(); }

  platform::machine_test::TempMachineRoot root_;
  Context ctx_ = Context::Background();
};

TEST_F(PreflightTest, LabRangeAgainstLocalAddresses) {
  struct Case {
    std::string address;
    bool conflict;
  };
  const Case cases[] = {
      {"198.18.97.2/30", true},  {"198.18.0.5/15", true},   {"198.18.97.3/32", true},
      {"10.0.0.5/8", false},     {"198.18.97.4/30", false}, {"198.18.96.255/24", false},
      {"2001:db8::5/64", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    SeedAddresses("192.168.1.10/24", c.address);
    Report report = PreflightFor(ctx_, /*elevated=*/true);
    EXPECT_EQ(report.Ready, !c.conflict);
    EXPECT_EQ(report.Blockers,
              c.conflict ? std::vector<std::string>{std::string(kBlockerLabAddressConflict)}
                         : std::vector<std::string>{});
  }
}

TEST_F(PreflightTest, Documents) {
  SeedAddresses("192.168.1.10/24");
  EXPECT_EQ(Document(PreflightFor(ctx_, true)),
            R"({"schema":1,"platform":"windows","elevated":true,"ready":true,"blockers":[]})");
  EXPECT_EQ(Document(PreflightFor(ctx_, false)),
            R"({"schema":1,"platform":"windows","elevated":false,"ready":false,)"
            R"("blockers":["administrator_required"]})");
  SeedAddresses("192.168.1.10/24", "198.18.97.1/30");
  EXPECT_EQ(Document(PreflightFor(ctx_, false)),
            R"({"schema":1,"platform":"windows","elevated":false,"ready":false,)"
            R"("blockers":["administrator_required","lab_address_conflict_or_inventory_failed"]})");
}

TEST_F(PreflightTest, AnInventoryFailureIsABlocker) {
  for (std::string_view op : {platform::kOpInterfaces, platform::kOpUnicastAddresses}) {
    SCOPED_TRACE(op);
    SeedAddresses("192.168.1.10/24");
    ASSERT_TRUE(platform::ClearFaultRules().has_value());
    ASSERT_TRUE(platform::AddFaultRule(platform::FailRule(std::string(op), win::kErrorAccessDenied))
                    .has_value());
    EXPECT_EQ(PreflightFor(ctx_, true).Blockers,
              std::vector<std::string>{std::string(kBlockerLabAddressConflict)});
  }
}

// The rights are this process's own: root here, and a plain account in a child that dropped to
// it, which reads the same machine.
TEST_F(PreflightTest, ElevationIsThisProcesssOwn) {
  VANTORA_REQUIRE_ROOT();
  SeedAddresses("192.168.1.10/24");
  Report as_root = Preflight();
  EXPECT_TRUE(as_root.Elevated);
  EXPECT_TRUE(as_root.Ready);

  auto other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  int status = platform::testing::RunAs(*other, [] {
    Report report = Preflight();
    const bool expected = !report.Elevated && !report.Ready &&
                          report.Blockers == std::vector<std::string>{"administrator_required"};
    return expected ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vantora::networkhost::inventory
