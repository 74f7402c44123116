// The coordinator's DNS phase against the system DNS mutator: the interface's NameServer value
// in the emulated registry and the emulated interface table, as a restarted host finds them.
#include <gtest/gtest.h>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/coordinator/owned_recovery.h"
#include "client/runtime/networkhost/coordinator/test_support.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/dns/inactive_system.h"
#include "client/runtime/networkhost/dns/system_mutator.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::networkhost::coordinator {
namespace {

using fs::TestTempDir;
using recovery::testing::kTunnelID;
using recovery::testing::kUplinkID;

// Both tests put this value in the tunnel's NameServer before recovering: the first expects it to
// be gone afterwards, the second expects it untouched.
constexpr std::string_view kDesiredServer = "198.18.0.53";

// The takeover of a tunnel adapter that had no servers of its own (DHCP gave none).
dns::DNSRecoveryRecord AutomaticBeforeRecord() {
  // Only the before state differs from the shared intent-stage record. An automatic origin with an
  // empty server list means that writing it back leaves NameServer empty, which is what the first
  // test reads at its end.
  dns::DNSRecoveryRecord record = testing::TunnelDNSRecord(dns::kStageIntent);
  record.Plan.Before.Origin = std::string(dns::kOriginAutomatic);
  record.Plan.Before.Servers.clear();
  return record;
}

// SetUp prepares the adapters, the adapter intent and the route record. Each test then adds an
// IPv4 DNS record and a NameServer value, and Recover runs the whole coordinator over them, not
// just the DNS phase. The IPv6 journal stays empty throughout, so it shows how a family with
// nothing to recover is handled.
class DNSRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both adapters are still in the interface table that DNS reads.
    ASSERT_TRUE(platform::net_test::NetSeed()
                    .Interface({.index = 7, .guid = std::string(kUplinkID), .alias = "Ethernet"})
                    .Interface({.index = testing::kTunnelIndex,
                                .guid = std::string(kTunnelID),
                                .alias = std::string(testing::kAdapterName)})
                    .Apply(Context::Background()));
    // The DNS phase needs both a route record and a matching adapter intent. Without them the run
    // stops at dns_scope_checkpoint_missing before it looks at any DNS setting. The intent is
    // found through the route journal's path, so both must start from the same one.
    const std::filesystem::path& route_path = routes_->Path();
    auto intent = recovery::beginAdapterIntent(route_path, testing::kAdapterName);
    ASSERT_TRUE(intent);
    // Recovery takes the interface id and index of its DNS scope from the intent, so the tunnel's
    // interface has to be checkpointed into it.
    ASSERT_TRUE(recovery::checkpointAdapterIntent(
        Context::Background(), route_path, *intent,
        testing::LiveInterface(testing::kTunnelIndex, kTunnelID, testing::kAdapterName)));
    ASSERT_TRUE(routes_->Begin(recovery::testing::ProfileRecord()));
  }

  void SetNameServer(std::string_view value) {
    ASSERT_TRUE(testing::SetTunnelNameServer(dns::kFamilyIPv4, value));
  }
  std::string NameServer() { return testing::TunnelNameServer(dns::kFamilyIPv4); }

  OwnedNetworkRecoveryResult Recover() {
    // Filter and FilterAbsent both stay unset, which the coordinator accepts as a run without an
    // egress filter; setting just one of them would be refused.
    OwnedNetworkRecoveryDependencies deps;
    deps.Lifecycle = ownership::NewNetworkLifecycle();
    deps.Routes = routes_;
    // An empty table leaves no owned route for the route phase to wait on.
    deps.RouteRead = std::make_shared<recovery::testing::FixedRouteTable>(
        std::vector<inventory::ExistingRoute>{});
    // The route phase sees the tunnel adapter gone; DNS reads the machine's own table.
    deps.Interfaces = [](const Context&) {
      return Result<std::vector<inventory::InterfaceSnapshot>>(
          {testing::LiveInterface(7, kUplinkID, "Ethernet")});
    };
    auto mutator = std::make_shared<dns::SystemDNSMutator>();
    deps.DNS = {{std::string(dns::kFamilyIPv4), dns4_, mutator},
                {std::string(dns::kFamilyIPv6), dns6_, mutator}};
    // The seeded table still lists the tunnel, so the targets are meant to count as active and
    // take the restore path, not the retirement of inactive ones.
    deps.InactiveDNS = dns::SnapshotInactiveDNS;
    return RecoverOwnedNetwork(Context::Background(), deps, /*allowDNSRestore=*/true);
  }

  // Members are built in this order and destroyed in reverse: the machine root outlives the
  // journals, and the directory exists before the initialisers below use it.
  platform::machine_test::TempMachineRoot machine_;
  TestTempDir dir_;
  std::shared_ptr<recovery::RecoveryJournal> routes_ =
      recovery::RecoveryJournal::New(dir_ / "network.recovery.json").value();
  std::shared_ptr<dns::DNSRecoveryJournal> dns4_ =
      dns::NewDNSRecoveryJournal(dir_ / std::string(dns::kIPv4JournalName)).value();
  std::shared_ptr<dns::DNSRecoveryJournal> dns6_ =
      dns::NewDNSRecoveryJournal(dir_ / std::string(dns::kIPv6JournalName)).value();
};

TEST_F(DNSRestoreTest, AnAppliedTakeoverStillInForceIsWrittenBack) {
  SetNameServer(kDesiredServer);
  ASSERT_TRUE(dns4_->Begin(AutomaticBeforeRecord()));
  // This confirmation is the one difference in the journal between this test and the next, and it
  // is what permits the write-back.
  ASSERT_TRUE(dns4_->MarkApplied(Context::Background(), AutomaticBeforeRecord()));

  OwnedNetworkRecoveryResult result = Recover();
  ASSERT_TRUE(result.status) << result.status.error().Text() << " at " << result.report.Blocker;
  ASSERT_TRUE(result.report.DNS.has_value());
  // Both families count as completed, hence 2. IPv4 had a record, so it carries an id and was
  // restored and cleared; IPv6 had none, so it is clear without either.
  EXPECT_EQ(dns::DNSRecoverySetReportJSON(*result.report.DNS).Dump().value(),
            R"({"schema":1,"scope":"dns_recovery_set","state":"clear","completed":2,)"
            R"("families":[{"schema":1,"scope":"dns_recovery",)"
            R"("id":"tx-0123456789abcdef0123456789abcdef","state":"clear","restored":true,)"
            R"("cleared":true},{"schema":1,"scope":"dns_recovery","state":"clear",)"
            R"("restored":false,"cleared":false}]})");
  EXPECT_EQ(NameServer(), "");
  // An empty directory shows that the route journal and the adapter intent went as well as the DNS
  // record.
  EXPECT_TRUE(dir_.Names().empty());
}

TEST_F(DNSRestoreTest, AnUnconfirmedTakeoverIsNeverWrittenBack) {
  SetNameServer(kDesiredServer);
  ASSERT_TRUE(dns4_->Begin(AutomaticBeforeRecord()));
  // The raw bytes are kept so that even a rewrite of the same record in another form would show.
  const std::string journal = TestTempDir::Read(dns4_->Path());

  OwnedNetworkRecoveryResult result = Recover();
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.report.Blocker, "dns_recovery_incomplete");
  EXPECT_TRUE(result.status.error().Is(dns::ErrDNSApplyUncertain)) << result.status.error().Text();
  ASSERT_TRUE(result.report.DNS.has_value());
  EXPECT_EQ(result.report.DNS->State, "blocked");
  EXPECT_EQ(NameServer(), kDesiredServer);
  EXPECT_EQ(TestTempDir::Read(dns4_->Path()), journal);
  // A DNS failure ends the run before the route phase, so the route journal is still there for a
  // later attempt.
  EXPECT_TRUE(std::filesystem::exists(routes_->Path()));
}

}  // namespace
}  // namespace vantora::networkhost::coordinator
