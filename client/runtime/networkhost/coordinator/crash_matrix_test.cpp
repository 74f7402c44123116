// A writer killed with SIGKILL at every file operation of writing each journal (and of a whole
// DNS takeover, rolled back or not), then one recovery run: it either clears everything, giving
// the tunnel its DNS servers back, or stops with the blocker that writer's state calls for, and
// leaves every journal byte for byte as the killed writer left it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "client/runtime/internal/fs/killed_writer_test_support.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/coordinator/filter_absence.h"
#include "client/runtime/networkhost/coordinator/owned_recovery.h"
#include "client/runtime/networkhost/coordinator/test_support.h"
#include "client/runtime/networkhost/dns/apply_set.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/dns/inactive_system.h"
#include "client/runtime/networkhost/dns/system_mutator.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/test_support.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::coordinator {
namespace {

using fs::TestTempDir;
using fs::testing::KillWriterAt;
using inventory::InterfaceSnapshot;
using recovery::testing::kTunnelID;
using recovery::testing::kUplinkID;

using testing::kAdapterName;
using testing::kTunnelIndex;
using testing::LiveInterface;

// One data folder: the journals of a managed profile session, written step by step.
struct Folder {
  TestTempDir dir;
  std::filesystem::path route_path = dir / "network.recovery.json";
  std::shared_ptr<recovery::RecoveryJournal> routes =
      recovery::RecoveryJournal::New(route_path).value();
  std::shared_ptr<dns::DNSRecoveryJournal> dns4 =
      dns::NewDNSRecoveryJournal(dir / std::string(dns::kIPv4JournalName)).value();
  std::shared_ptr<dns::DNSRecoveryJournal> dns6 =
      dns::NewDNSRecoveryJournal(dir / std::string(dns::kIPv6JournalName)).value();
  std::shared_ptr<filter::TrafficFilterJournal> filter =
      filter::TrafficFilterJournal::New(dir / std::string(filter::kEgressJournalName)).value();

  Status BeginAdapter() {
    auto intent = recovery::beginAdapterIntent(route_path, kAdapterName);
    if (!intent) return intent.error();
    return OkStatus();
  }
  Status BindAdapter() {
    auto intent = recovery::loadAdapterIntent(route_path);
    if (!intent) return intent.error();
    auto bound =
        recovery::checkpointAdapterIntent(Context::Background(), route_path, **intent,
                                          LiveInterface(kTunnelIndex, kTunnelID, kAdapterName));
    if (!bound) return bound.error();
    return OkStatus();
  }
  Status BeginRoutes() { return routes->Begin(recovery::testing::ProfileRecord()); }
  Status BeginDNS() { return dns4->Begin(testing::TunnelDNSRecord(dns::kStageIntent)); }
  Status BeginFilter() {
    filter::TrafficFilterRecoveryRecord record = testing::OwnModeRecord();
    record.scope.transaction_id = recovery::testing::ProfileRecord().id;
    return filter->WriteIntent(record);
  }

  // What a restarted host's recovery finds of the routes: the tunnel adapter and its routes are
  // gone, the uplink is there.
  OwnedNetworkRecoveryDependencies AdapterGone() const {
    OwnedNetworkRecoveryDependencies deps;
    deps.Lifecycle = ownership::NewNetworkLifecycle();
    deps.Routes = routes;
    deps.RouteRead = std::make_shared<recovery::testing::FixedRouteTable>(
        std::vector<inventory::ExistingRoute>{});
    deps.Interfaces = [](const Context&) {
      return Result<std::vector<InterfaceSnapshot>>({LiveInterface(7, kUplinkID, "Ethernet")});
    };
    return deps;
  }

  // The session's DNS takeover of both families through the system DNS mutator, as the managed
  // start applies it; with `undo` the session's steps are then rolled back as its stop does.
  Status TakeOverDNS(bool undo) {
    auto mutator = std::make_shared<dns::SystemDNSMutator>();
    const dns::DNSRecoveryScope scope{recovery::testing::ProfileRecord().id,
                                      std::string(kTunnelID), kTunnelIndex};
    const std::vector<dns::DNSApplyTarget> targets = {
        {{std::string(dns::kFamilyIPv4), dns4, mutator}, {*netaddr::Address::Parse("127.0.0.1")}},
        {{std::string(dns::kFamilyIPv6), dns6, mutator}, {*netaddr::Address::Parse("fd00::53")}}};
    auto ready = [](const Context&, const dns::DNSRecoveryScope&, const dns::DNSFamily&,
                    const std::vector<netaddr::Address>&) { return OkStatus(); };
    dns::DNSApplySetResult out = dns::ApplyDNSSet(Context::Background(), scope, targets, ready,
                                                  dns::HeldLifecycleAcquire());
    // A set that failed on its own and undid itself completely did what it should.
    if (!out.status) return out.report.RecoveryClear ? OkStatus() : out.status;
    if (!undo) return OkStatus();
    for (auto step = out.report.Steps.rbegin(); step != out.report.Steps.rend(); ++step) {
      if (Status s = (*step)->Rollback(Context::Background()); !s) return s;
    }
    return OkStatus();
  }

  // The recovery of a restarted host whose tunnel adapter still carries its DNS setting: the
  // system DNS mutator and inactive reader on the emulated machine, restore allowed, as
  // vantora-guard runs it.
  OwnedNetworkRecoveryResult RecoverWithSystemDNS() const {
    OwnedNetworkRecoveryDependencies deps = AdapterGone();
    auto mutator = std::make_shared<dns::SystemDNSMutator>();
    deps.DNS = {{std::string(dns::kFamilyIPv4), dns4, mutator},
                {std::string(dns::kFamilyIPv6), dns6, mutator}};
    deps.InactiveDNS = dns::SnapshotInactiveDNS;
    return RecoverOwnedNetwork(Context::Background(), deps, /*allowDNSRestore=*/true);
  }

  std::map<std::string, std::string> Journals() const {
    std::map<std::string, std::string> files;
    for (const std::string& name : dir.Names()) {
      if (!name.starts_with(".")) files[name] = TestTempDir::Read(dir / name);
    }
    return files;
  }

  // The recovery of a restarted host: the tunnel adapter and its routes are gone, and the
  // vanished adapter left the DNS setting it had before the takeover.
  OwnedNetworkRecoveryResult Recover() const {
    OwnedNetworkRecoveryDependencies deps = AdapterGone();
    deps.DNS = {{std::string(dns::kFamilyIPv4), dns4, std::make_shared<testing::UnreachableDNS>()}};
    deps.InactiveDNS = [](const Context&, const dns::DNSConfiguration& selector) {
      return Result<dns::InactiveDNSSnapshot>(dns::InactiveDNSSnapshot{
          .InterfaceAbsent = true, .ConfigurationPresent = true, .Configuration = selector});
    };
    deps.Filter = filter;
    deps.FilterAbsent = SnapshotDynamicTrafficFilterAbsence;
    return RecoverOwnedNetwork(Context::Background(), deps, /*allowDNSRestore=*/false);
  }
};

TEST(CrashMatrixTest, EveryKilledWriteIsRecoveredOrKeptWhole) {
  platform::machine_test::TempMachineRoot machine;
  struct Kind {
    const char* name;
    // The journals written whole before the writer that is killed.
    std::vector<Status (Folder::*)()> before;
    Status (Folder::*write)();
    // What recovery may stop at, given the step the writer reached.
    std::set<std::string> blockers;
  } kinds[] = {
      // An unbound adapter intent is a creation still in doubt: recovery must wait for it.
      {"adapter intent", {}, &Folder::BeginAdapter, {"route_adapter_recovery_incomplete"}},
      {"adapter binding",
       {&Folder::BeginAdapter},
       &Folder::BindAdapter,
       {"route_adapter_recovery_incomplete"}},
      {"route journal", {&Folder::BeginAdapter, &Folder::BindAdapter}, &Folder::BeginRoutes, {}},
      {"DNS journal",
       {&Folder::BeginAdapter, &Folder::BindAdapter, &Folder::BeginRoutes},
       &Folder::BeginDNS,
       {}},
      {"egress filter journal",
       {&Folder::BeginAdapter, &Folder::BindAdapter, &Folder::BeginRoutes},
       &Folder::BeginFilter,
       {}},
  };
  for (const Kind& kind : kinds) {
    bool killed = true;
    for (int step = 1; killed; ++step) {
      SCOPED_TRACE(::testing::Message() << kind.name << ", killed at file operation " << step);
      Folder folder;
      for (auto prepare : kind.before) ASSERT_TRUE((folder.*prepare)());
      killed = KillWriterAt(step, [&] { return (folder.*kind.write)(); });
      const auto left = folder.Journals();

      OwnedNetworkRecoveryResult result = folder.Recover();
      if (result.status) {
        EXPECT_EQ(result.report.State, "clear");
        EXPECT_TRUE(folder.Journals().empty());
      } else {
        EXPECT_TRUE(kind.blockers.contains(result.report.Blocker))
            << result.report.Blocker << ": " << result.status.error().Text();
        EXPECT_EQ(folder.Journals(), left);
      }
      ASSERT_LT(step, 200) << "the writer never finished";
    }
  }
}

TEST(CrashMatrixTest, EveryKilledDNSTakeoverGivesTheServersBackOrKeepsItsJournals) {
  platform::machine_test::TempMachineRoot machine;
  ASSERT_TRUE(platform::net_test::NetSeed()
                  .Interface({.index = 7, .guid = std::string(kUplinkID), .alias = "Ethernet"})
                  .Interface({.index = kTunnelIndex,
                              .guid = std::string(kTunnelID),
                              .alias = std::string(kAdapterName)})
                  .Apply(Context::Background()));
  struct Kind {
    const char* name;
    bool undo;              // the session's stop rolls the committed set back
    bool ipv6_write_fails;  // the set fails on its second family and rolls itself back
  } kinds[] = {
      // Its steps up to the commit are those of the set that commits and stays.
      {"apply set, then the session's rollback", true, false},
      {"apply set failing on IPv6, rolling back", false, true},
  };
  for (const Kind& kind : kinds) {
    int restored = 0, blocked = 0;
    bool killed = true;
    for (int step = 1; killed; ++step) {
      SCOPED_TRACE(::testing::Message() << kind.name << ", killed at file operation " << step);
      ASSERT_TRUE(testing::SetTunnelNameServer(dns::kFamilyIPv4, "192.168.1.1"));
      ASSERT_TRUE(testing::SetTunnelNameServer(dns::kFamilyIPv6, ""));
      Folder folder;
      ASSERT_TRUE(folder.BeginAdapter());
      ASSERT_TRUE(folder.BindAdapter());
      ASSERT_TRUE(folder.BeginRoutes());
      if (kind.ipv6_write_fails) {
        ASSERT_TRUE(platform::AddFaultRule(platform::FailRule(
            std::string(platform::kOpSetInterfaceDns), 5, /*nth=*/2)));
      }
      killed = KillWriterAt(step, [&] { return folder.TakeOverDNS(kind.undo); });
      ASSERT_TRUE(platform::ClearFaultRules());
      const auto left = folder.Journals();
      const std::string v4 = testing::TunnelNameServer(dns::kFamilyIPv4);
      const std::string v6 = testing::TunnelNameServer(dns::kFamilyIPv6);

      OwnedNetworkRecoveryResult result = folder.RecoverWithSystemDNS();
      if (result.status) {
        ++restored;
        // Every server the tunnel had before the takeover is back, and nothing is journaled.
        EXPECT_EQ(testing::TunnelNameServer(dns::kFamilyIPv4), "192.168.1.1");
        EXPECT_EQ(testing::TunnelNameServer(dns::kFamilyIPv6), "");
        EXPECT_TRUE(folder.Journals().empty());
      } else {
        ++blocked;
        // Only a change nobody can prove stops recovery, and then nothing is touched.
        EXPECT_EQ(result.report.Blocker, "dns_recovery_incomplete")
            << result.status.error().Text();
        EXPECT_TRUE(result.status.error().Is(dns::ErrDNSApplyUncertain))
            << result.status.error().Text();
        EXPECT_EQ(folder.Journals(), left);
        EXPECT_EQ(testing::TunnelNameServer(dns::kFamilyIPv4), v4);
        EXPECT_EQ(testing::TunnelNameServer(dns::kFamilyIPv6), v6);
      }
      ASSERT_LT(step, 2000) << "the writer never finished";
    }
    EXPECT_GT(restored, 0) << kind.name;
    EXPECT_GT(blocked, 0) << kind.name << ": a write killed before it was confirmed";
  }
}

}  // namespace
}  // namespace vantora::networkhost::coordinator
