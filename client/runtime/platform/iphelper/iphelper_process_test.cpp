// The network tables shared by several processes: changes made by concurrent writers are all
// kept, a watch wakes on another process's change, and the vantora-machine views show and seed
// the tables.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::platform {
namespace {

using machine_test::ProgramResult;
using machine_test::RunningProgram;
using machine_test::RunProgram;
using nlohmann::json;

// Runs the tool to its end and returns its exit code and output. The program name goes in first
// because argv[0] is not an argument; args starts at argv[1].
ProgramResult Tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"vantora-machine"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(VANTORA_MACHINE_TOOL, argv);
}

// Gives each test a temporary machine root whose tables hold interfaces 7 and 12 and no routes.
// The test process and the tool's processes then work on the same tables.
class NetProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_test::NetSeed()
                    .Interface({.index = 7, .name = "eth0", .alias = "Ethernet"})
                    .Interface({.index = 12, .name = "vantora0", .type = kIfTypePropVirtual})
                    .Apply(ctx_));
  }

  machine_test::TempMachineRoot root_;
  Context ctx_ = Context::Background();
};

// All twelve processes are started before the first Wait, so that their writes can overlap.
// Waiting inside the loops would run them one after another and test nothing.
TEST_F(NetProcessTest, ConcurrentWritersLoseNoRoute) {
  constexpr int kWriters = 8;
  std::vector<std::unique_ptr<RunningProgram>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<RunningProgram>(
        VANTORA_MACHINE_TOOL,
        std::vector<std::string>{"vantora-machine", "net", "route", "add",
                                 "10." + std::to_string(i) + ".0.0/16", "7"}));
  }
  // The same route from several processes at once: exactly one of them adds it.
  std::vector<std::unique_ptr<RunningProgram>> rivals;
  for (int i = 0; i < 4; ++i) {
    rivals.push_back(std::make_unique<RunningProgram>(
        VANTORA_MACHINE_TOOL,
        std::vector<std::string>{"vantora-machine", "net", "route", "add", "0.0.0.0/1", "12"}));
  }
  for (auto& writer : writers) {
    ProgramResult result = writer->Wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  int added = 0;
  for (auto& rival : rivals) {
    ProgramResult result = rival->Wait();
    if (result.exit_code == 0) {
      ++added;
    } else {
      // 5010 is the Windows code for an object that already exists. A rival that fails for another
      // reason, such as a lock it could not get, fails the test.
      EXPECT_NE(result.err.find("(code 5010)"), std::string::npos) << result.err;
    }
  }
  EXPECT_EQ(added, 1);

  Result<std::vector<ForwardRow>> table = ForwardTable(ctx_, IpFamily::kIpv4);
  ASSERT_TRUE(table);
  // Eight separate routes and the one that the rivals fought over make 9.
  EXPECT_EQ(table->size(), static_cast<size_t>(kWriters + 1));
}

TEST_F(NetProcessTest, WatchWakesOnAnotherProcessChange) {
  // Opened before the tool runs. The change is over by the time Wait is called, and the watch must
  // still report it.
  Result<NetChangeWatch> watch = NetChangeWatch::Open(NetTable::kRoutes);
  ASSERT_TRUE(watch);
  ProgramResult add = Tool({"net", "route", "add", "0.0.0.0/1", "12", "lifetime", "30"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  // The limit turns a missed change into a failure instead of a hang.
  ScopedContext bounded = WithTimeout(Context::Background(), std::chrono::seconds(30));
  EXPECT_TRUE(watch->Wait(bounded.ctx));

  // Interface, destination and next hop are what the lookup needs; the lifetime is left to be read
  // from the result.
  Result<ForwardRow> got = GetRoute(ctx_, [] {
    ForwardRow key = InitializeForwardRow();
    key.interface_index = 12;
    key.destination = *IpPrefixRow::From(*netaddr::Prefix::Parse("0.0.0.0/1"));
    key.next_hop = SockAddrInet::Unspecified(IpFamily::kIpv4);
    return key;
  }());
  ASSERT_TRUE(got) << got.error().Text();
  // The lifetime runs on real time here, so some of the 30 seconds may be used up and only a range
  // can be checked.
  EXPECT_LE(got->valid_lifetime, 30u);
  EXPECT_GE(got->valid_lifetime, 1u);
}

TEST_F(NetProcessTest, ToolShowsAndSeedsTheTables) {
  const std::string seed_path = (root_.path() / "seed.json").native();
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the tool reads it.
  std::ofstream(seed_path) << R"({
    "interfaces": [{"index": 3, "name": "eth3", "alias": "Ethernet 3", "ipv4": {"metric": 10}},
                   {"index": 9, "name": "wg0", "presence": "absent"}],
    "addresses": [{"index": 3, "address": "192.168.50.2/24"}],
    "routes": [{"destination": "0.0.0.0/0", "index": 3, "nextHop": "192.168.50.1"}]})";
  ProgramResult seeded = Tool({"net", "seed", seed_path});
  ASSERT_EQ(seeded.exit_code, 0) << seeded.err;

  ProgramResult shown = Tool({"net", "show"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  json view = json::parse(shown.out);
  // Seeding replaces the tables: 3 and 9 are there, while 7 and 12 from SetUp are gone.
  ASSERT_EQ(view["interfaces"].size(), 2u);
  EXPECT_EQ(view["interfaces"][0]["alias"], "Ethernet 3");
  EXPECT_EQ(view["interfaces"][0]["ipv4"]["metric"], 10);
  EXPECT_EQ(view["interfaces"][1]["presence"], "absent");
  // The seed gives no status for this interface. 6 is the Windows value for "not present" and
  // follows from its absence.
  EXPECT_EQ(view["interfaces"][1]["operStatus"], 6);
  EXPECT_EQ(view["addresses"][0]["address"], "192.168.50.2/24");
  EXPECT_EQ(view["routes"][0]["nextHop"], "192.168.50.1");
  // The seed names the route's interface by index alone, so the LUID has been filled in from the
  // interface.
  EXPECT_EQ(view["routes"][0]["luid"], InterfaceByIndex(ctx_, 3)->luid);

  // What the tool shows is what the port reads.
  Result<json> dump = DumpNet(ctx_);
  ASSERT_TRUE(dump);
  EXPECT_EQ(*dump, view);

  ProgramResult routes = Tool({"net", "show", "routes"});
  EXPECT_EQ(json::parse(routes.out), view["routes"]);

  // The seed already holds this route, so adding it again must fail with the same code as in the
  // rivals' case.
  ProgramResult bad = Tool({"net", "route", "add", "0.0.0.0/0", "3", "via", "192.168.50.1"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("(code 5010)"), std::string::npos) << bad.err;

  ProgramResult devices = Tool({"devices", "show", "present"});
  ASSERT_EQ(devices.exit_code, 0) << devices.err;
  json present = json::parse(devices.out);
  // Seeding the tables alone makes no devices; the seed in SetUp made two, both present.
  ASSERT_EQ(present.size(), 2u);
  // The instance id carries the interface index padded to four digits, so 7 becomes 0007.
  EXPECT_EQ(present[0]["instanceId"], "ROOT\\NET\\0007");
}

}  // namespace
}  // namespace vantora::platform
