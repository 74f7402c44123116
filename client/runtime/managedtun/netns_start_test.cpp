// A managed start on the kernel's tables of a network namespace of the test's own: the engine
// double (a real program) brings its tun link up, the pipeline waits for it, journals it and puts
// the leased routes on it; Close takes the routes, the link and both journals away again. The
// health check and the data-plane probe need a far side, which this namespace has not: they pass
// here and are proved against real peers elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/managedtun/native.h"
#include "client/runtime/managedtun/test_support.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/platform/iphelper/netns_test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/engines/engines_fixture.h"
#include "testing/support/root.h"

namespace vantora::managedtun {
namespace {

namespace fsys = std::filesystem;
namespace vt = vantora::testing;
using platform::net_test::TestNamespace;

// An endpoint the namespace reaches through its uplink's default route.
constexpr char kKernelEndpoint[] = "203.0.113.20";

class ManagedNetnsStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    ns_ = std::make_unique<TestNamespace>();
    ASSERT_TRUE(vt::InstallTestEngines(engines_).has_value());
    std::ofstream(engines_ / "mihomo.double.json")
        << nlohmann::json{{"machine_root", root_.path().string()}}.dump();
  }
  void TearDown() override { ns_.reset(); }

  // The managed links of the namespace, as `ip -o -4 addr` lines.
  std::vector<std::string> ManagedLinks() const {
    std::vector<std::string> out;
    std::istringstream lines(ns_->Ip("-o -4 addr show"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" VNL") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::string Routes(const std::string& link) const {
    return ns_->Ip("-4 route show dev " + link);
  }
  bool Journals() const {
    return fsys::exists(journal_) ||
           fsys::exists(networkhost::recovery::AdapterIntentPath(journal_));
  }

  platform::machine_test::TempMachineRoot root_;
  std::unique_ptr<TestNamespace> ns_;
  fs::TestTempDir dir_;
  fsys::path engines_ = dir_.path() / "engines";
  fsys::path journal_ = dir_.path() / "network.recovery.json";
};

TEST_F(ManagedNetnsStartTest, TheLinkItsAddressAndTheHalfRoutesLiveExactlyAsLongAsTheSession) {
  Result<std::vector<int>> port = reserveManagedPorts(1);
  ASSERT_TRUE(port.has_value());
  ManagedStart started = startManagedProfile(
      Context::Background(),
      testing::ManagedProfile("mihomo", "https://health.example.com/generate_204"),
      *netaddr::Address::Parse(kKernelEndpoint), (*port)[0], engines_, dir_.path() / "work",
      journal_, testing::PassingProbesTable());
  ASSERT_TRUE(started.error.has_value()) << started.error.error().Text();

  const std::vector<std::string> links = ManagedLinks();
  ASSERT_EQ(links.size(), 1u);
  std::smatch link;
  ASSERT_TRUE(std::regex_search(links[0], link, std::regex(" (VNL[0-9a-f]{10}) +inet ")))
      << links[0];
  EXPECT_NE(links[0].find("inet 198.18.97.1/30"), std::string::npos) << links[0];
  const std::string routes = Routes(link[1]);
  EXPECT_NE(routes.find("0.0.0.0/1"), std::string::npos) << routes;
  EXPECT_NE(routes.find("128.0.0.0/1"), std::string::npos) << routes;
  EXPECT_NE(ns_->Ip("-4 route show " + std::string(kKernelEndpoint)).find("uplink0"),
            std::string::npos);
  EXPECT_TRUE(fsys::exists(journal_));
  EXPECT_TRUE(fsys::exists(networkhost::recovery::AdapterIntentPath(journal_)));

  ASSERT_TRUE(started.session->Close(Context::Background()).has_value());
  EXPECT_FALSE(Journals());
  EXPECT_TRUE(ManagedLinks().empty());
  EXPECT_EQ(ns_->Ip("-4 route show 0.0.0.0/1"), "");
  EXPECT_EQ(ns_->Ip("-4 route show 128.0.0.0/1"), "");
  EXPECT_EQ(ns_->Ip("-4 route show " + std::string(kKernelEndpoint)), "");
}

// Someone else's address inside the managed range refuses the start before anything changes.
TEST_F(ManagedNetnsStartTest, AnAddressInTheManagedRangeRefusesTheStart) {
  ns_->Ip("addr add 198.18.97.2/30 dev vtun0");
  Result<std::vector<int>> port = reserveManagedPorts(1);
  ASSERT_TRUE(port.has_value());
  ManagedDependencies deps = testing::PassingProbesTable();
  deps.ready = [] { return OkStatus(); };  // the preflight would name the overlap first
  ManagedStart started = startManagedProfile(
      Context::Background(),
      testing::ManagedProfile("mihomo", "https://health.example.com/generate_204"),
      *netaddr::Address::Parse(kKernelEndpoint), (*port)[0], engines_, dir_.path() / "work",
      journal_, deps);
  ASSERT_FALSE(started.error.has_value());
  EXPECT_EQ(started.error.error().Text(), kManagedTunSubnetOccupied);
  EXPECT_FALSE(started.session);
  EXPECT_FALSE(Journals());
  EXPECT_TRUE(ManagedLinks().empty());
}

}  // namespace
}  // namespace vantora::managedtun
