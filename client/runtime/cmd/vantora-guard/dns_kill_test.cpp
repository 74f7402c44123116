// vantora-guard -recover-network after a DNS takeover that was killed at each of its file
// operations that change a file, while the tunnel adapter still existed; the adapter then vanished
// with the crash, leaving its DNS setting in the registry. The guard either clears every journal
// with the servers the adapter had before the takeover, or blocks and keeps every journal byte for
// byte and the setting as the killed process left it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/guard/guard_test_support.h"
#include "client/runtime/internal/fs/killed_writer_test_support.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/coordinator/test_support.h"
#include "client/runtime/networkhost/crashguard/controller.h"
#include "client/runtime/networkhost/dns/apply_set.h"
#include "client/runtime/networkhost/dns/system_mutator.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "testing/support/root.h"

namespace vantora::guardtool {
namespace {

namespace fsys = std::filesystem;
namespace dns = networkhost::dns;
namespace recovery = networkhost::recovery;
using networkhost::crashguard::testing::GoodRecord;
using recovery::testing::kTunnelID;
using recovery::testing::kUplinkID;

using networkhost::coordinator::testing::kTunnelIndex;
using networkhost::coordinator::testing::SetTunnelNameServer;
using networkhost::coordinator::testing::TunnelNameServer;

constexpr std::string_view kAdapter = networkhost::coordinator::testing::kAdapterName;

void SeedInterfaces(bool with_tunnel) {
  platform::net_test::NetSeed seed;
  seed.Interface({.index = 7, .guid = std::string(kUplinkID), .alias = "Ethernet"});
  if (with_tunnel) {
    seed.Interface(
        {.index = kTunnelIndex, .guid = std::string(kTunnelID), .alias = std::string(kAdapter)});
  }
  ASSERT_TRUE(seed.Apply(Context::Background()));
}

std::map<std::string, std::string> Journals(const fsys::path& data) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fsys::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("network.dns.")) files[name] = fs::TestTempDir::Read(entry.path());
  }
  return files;
}

TEST(GuardDNSKillTest, RecoverNetworkGivesTheServersBackOrKeepsEveryJournal) {
  VANTORA_REQUIRE_ROOT();
  int cleared = 0, blocked = 0;
  bool killed = true;
  for (int step = 1; killed; ++step) {
    SCOPED_TRACE(::testing::Message() << "takeover killed at file operation " << step);
    testing::GuardMachine machine;
    const fsys::path& data = machine.data();
    testing::GuardMachine::InstallGuard(GoodRecord());
    machine.WriteGuardJournal(GoodRecord());
    SeedInterfaces(/*with_tunnel=*/true);
    ASSERT_TRUE(SetTunnelNameServer(dns::kFamilyIPv4, "192.168.1.1"));
    ASSERT_TRUE(SetTunnelNameServer(dns::kFamilyIPv6, ""));
    // The session's route journal and its bound adapter intent, as the managed start left them.
    const fsys::path route_path = data / recovery::kRecoveryJournalName;
    auto routes = recovery::RecoveryJournal::New(route_path).value();
    auto intent = recovery::beginAdapterIntent(route_path, kAdapter);
    ASSERT_TRUE(intent);
    ASSERT_TRUE(recovery::checkpointAdapterIntent(Context::Background(), route_path, *intent,
                                                  {.Index = kTunnelIndex,
                                                   .ID = std::string(kTunnelID),
                                                   .Alias = std::string(kAdapter),
                                                   .OperStatus = 1,
                                                   .PnPState = "present"}));
    ASSERT_TRUE(routes->Begin(recovery::testing::ProfileRecord()));

    killed = fs::testing::KillWriterAt(
        step,
        [&]() -> Status {
          auto mutator = std::make_shared<dns::SystemDNSMutator>();
          auto v4 = dns::NewDNSRecoveryJournal(data / dns::kIPv4JournalName);
          auto v6 = dns::NewDNSRecoveryJournal(data / dns::kIPv6JournalName);
          if (!v4 || !v6) return Error("journal");
          const std::vector<dns::DNSApplyTarget> targets = {
              {{"ipv4", *v4, mutator}, {*netaddr::Address::Parse("127.0.0.1")}},
              {{"ipv6", *v6, mutator}, {*netaddr::Address::Parse("fd00::53")}}};
          auto ready = [](const Context&, const dns::DNSRecoveryScope&, const dns::DNSFamily&,
                          const std::vector<netaddr::Address>&) { return OkStatus(); };
          return dns::ApplyDNSSet(
                     Context::Background(),
                     {recovery::testing::ProfileRecord().id, std::string(kTunnelID), kTunnelIndex},
                     targets, ready, dns::HeldLifecycleAcquire())
              .status;
        },
        fs::testing::Steps::kChanges);
    // The adapter went with the crash; its registry key stays.
    SeedInterfaces(/*with_tunnel=*/false);
    const auto left = Journals(data);
    const std::string v4 = TunnelNameServer(dns::kFamilyIPv4);
    const std::string v6 = TunnelNameServer(dns::kFamilyIPv6);

    const auto result = platform::machine_test::RunProgram(
        "/usr/bin/unshare",
        {"unshare", "--pid", "--fork", "--mount-proc", VANTORA_GUARD_BINARY, "-mode=release",
         "-confirmation=" + std::string(networkhost::crashguard::kReleaseConfirmation),
         "-recover-network"});
    if (result.exit_code == 0) {
      ++cleared;
      EXPECT_EQ(TunnelNameServer(dns::kFamilyIPv4), "192.168.1.1");
      EXPECT_EQ(TunnelNameServer(dns::kFamilyIPv6), "");
      EXPECT_TRUE(Journals(data).empty());
      EXPECT_FALSE(fsys::exists(route_path));
    } else {
      ++blocked;
      EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
      EXPECT_NE(result.out.find("owned_network_recovery_unconfirmed"), std::string::npos)
          << result.out;
      EXPECT_EQ(Journals(data), left);
      EXPECT_EQ(TunnelNameServer(dns::kFamilyIPv4), v4);
      EXPECT_EQ(TunnelNameServer(dns::kFamilyIPv6), v6);
      EXPECT_TRUE(fsys::exists(machine.GuardJournalPath()));
    }
    ASSERT_LT(step, 2000) << "the takeover never finished";
  }
  // Both outcomes happen: before the change the guard clears, after it the change is kept.
  EXPECT_GT(cleared, 0);
  EXPECT_GT(blocked, 0);
}

}  // namespace
}  // namespace vantora::guardtool
