/*
 * Drives RecoverOwnedNetwork over journal files in a temporary folder and pins both the report and
 * what stays on disk. A Journals object owns the lifecycle and the journals, and its Deps() wraps
 * those same objects in a new dependency set for a run, so a second run starts from what the first
 * one left. A test writes the journals a crash would leave, changes what it needs in that set,
 * runs, and then compares the blocker, the error and the files. A phase report that is absent
 * shows that the run stopped before that phase. Several tests end by taking a lifecycle turn
 * themselves, since a blocked run has to give its turn back too.
 */
#include "client/runtime/networkhost/coordinator/owned_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/coordinator/filter_absence.h"
#include "client/runtime/networkhost/coordinator/test_support.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/test_support.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::coordinator {
namespace {

using fs::TestTempDir;
using inventory::InterfaceSnapshot;
using recovery::testing::kTunnelID;
using recovery::testing::kUplinkID;

using testing::kAdapterName;
using testing::kTunnelIndex;
using testing::LiveInterface;
using testing::UnreachableDNS;

// The journals of one data folder and the machine they describe.
struct Journals {
  // Opening the journals writes no record; tests add records through Begin or WriteIntent, so a
  // new Journals stands for a machine with nothing to recover.
  explicit Journals(const std::filesystem::path& dir)
      : routes(recovery::RecoveryJournal::New(dir / "network.recovery.json").value()),
        dns4(dns::NewDNSRecoveryJournal(dir / std::string(dns::kIPv4JournalName)).value()),
        dns6(dns::NewDNSRecoveryJournal(dir / std::string(dns::kIPv6JournalName)).value()),
        filter(filter::TrafficFilterJournal::New(dir / std::string(filter::kEgressJournalName))
                   .value()) {}

  // The struct is built anew on each call, so an edit to one set does not reach the next, while
  // the lifecycle and journals behind it stay shared.
  OwnedNetworkRecoveryDependencies Deps(std::vector<InterfaceSnapshot> interfaces) const {
    OwnedNetworkRecoveryDependencies deps;
    deps.Lifecycle = lifecycle;
    deps.Routes = routes;
    // An empty table: the journaled routes are already gone from the machine.
    deps.RouteRead = std::make_shared<recovery::testing::FixedRouteTable>(
        std::vector<inventory::ExistingRoute>{});
    // The list is captured by copy because the lambda outlives this call's parameter.
    deps.Interfaces = [interfaces](const Context&) {
      return Result<std::vector<InterfaceSnapshot>>(interfaces);
    };
    auto mutator = std::make_shared<UnreachableDNS>();
    // The order matters to the tests: they edit index 0 as IPv4 and index 1 as IPv6.
    deps.DNS = {{std::string(dns::kFamilyIPv4), dns4, mutator},
                {std::string(dns::kFamilyIPv6), dns6, mutator}};
    deps.Filter = filter;
    // This is the real audit, not a stub, so filter objects that a test installs decide its
    // answer.
    deps.FilterAbsent = SnapshotDynamicTrafficFilterAbsence;
    return deps;
  }

  // One lifecycle for the whole test: a session registered on it by the test is what a later run
  // meets.
  std::shared_ptr<ownership::NetworkLifecycle> lifecycle = ownership::NewNetworkLifecycle();
  std::shared_ptr<recovery::RecoveryJournal> routes;
  std::shared_ptr<dns::DNSRecoveryJournal> dns4;
  std::shared_ptr<dns::DNSRecoveryJournal> dns6;
  std::shared_ptr<filter::TrafficFilterJournal> filter;
};

// The journal files of a folder with their bytes; temporary files left by a killed writer are
// not journals.
std::map<std::string, std::string> JournalFiles(const TestTempDir& dir) {
  // Keyed by name, so two snapshots compare equal exactly when the same files hold the same bytes,
  // whatever order the folder lists them in.
  std::map<std::string, std::string> files;
  for (const std::string& name : dir.Names()) {
    if (!name.starts_with(".")) files[name] = TestTempDir::Read(dir / name);
  }
  return files;
}

// The lifecycle's token is free again: a turn is granted well within the bound.
void ExpectLifecycleFree(ownership::NetworkLifecycle& lifecycle) {
  // The timeout turns a turn that was never released into a test failure instead of a hang. An
  // ASSERT here leaves only this helper, so the calling test goes on after it.
  ScopedContext bounded = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto lease = lifecycle.Begin(bounded.ctx, ownership::kLifecycleRecover);
  ASSERT_TRUE(lease) << lease.error().Text();
  (*lease)->Release();
}

class OwnedRecoveryTest : public ::testing::Test {
 protected:
  // The managed profile session a crash left: the adapter intent bound to the tunnel adapter
  // and the three routes journaled.
  void WriteProfileSession() {
    const std::filesystem::path& path = journals_.routes->Path();
    // Begin yields the intent that the checkpoint then binds to the adapter's index and ID, so the
    // order of the two calls is fixed.
    recovery::AdapterIntent intent = recovery::beginAdapterIntent(path, kAdapterName).value();
    ASSERT_TRUE(recovery::checkpointAdapterIntent(
        Context::Background(), path, intent, LiveInterface(kTunnelIndex, kTunnelID, kAdapterName)));
    ASSERT_TRUE(journals_.routes->Begin(recovery::testing::ProfileRecord()));
  }

  OwnedNetworkRecoveryResult Recover(const OwnedNetworkRecoveryDependencies& deps) {
    // Restoring is allowed here, so a blocked run in these tests cannot be put down to a withheld
    // permission.
    return RecoverOwnedNetwork(Context::Background(), deps, /*allowDNSRestore=*/true);
  }

  platform::machine_test::TempMachineRoot machine_;
  TestTempDir dir_;
  // Must stay declared after dir_: members are initialized in declaration order and this one takes
  // its path from dir_.
  Journals journals_{dir_.path()};
  // The tunnel adapter is gone; the uplink remains.
  std::vector<InterfaceSnapshot> uplink_only_ = {LiveInterface(7, kUplinkID, "Ethernet")};
};

// The whole JSON is compared, so the missing "dns" and "blocker" keys count as much as the values.
// "cleared" is false beside the state "clear" because there was no journal to remove.
TEST_F(OwnedRecoveryTest, NoJournalIsClearWithARoutesReportAndNoDNS) {
  OwnedNetworkRecoveryResult result = Recover(journals_.Deps(uplink_only_));
  ASSERT_TRUE(result.status) << result.status.error().Text();
  EXPECT_EQ(OwnedNetworkRecoveryReportJSON(result.report).value(),
            R"({"schema":1,"scope":"owned_network_recovery","state":"clear",)"
            R"("routes":{"schema":1,"scope":"absent_tun_lab_recovery","state":"clear",)"
            R"("cleared":false,"adapterCleared":false}})");
  ExpectLifecycleFree(*journals_.lifecycle);
}

TEST_F(OwnedRecoveryTest, RefusesBadDependenciesBeforeTakingTheLifecycle) {
  // A registered session: a run that got as far as the lifecycle would stop there instead.
  auto connect = journals_.lifecycle->Begin(Context::Background(), ownership::kLifecycleConnect);
  ASSERT_TRUE(connect);
  // The registration outlasts the release of the turn below, and it is what keeps the lifecycle
  // busy for the rest of the test.
  ASSERT_TRUE((*connect)->RegisterSession("tx-live"));
  (*connect)->Release();

  using Edit = std::function<void(OwnedNetworkRecoveryDependencies&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string_view blocker;
  } cases[] = {
      {"no lifecycle", [](auto& d) { d.Lifecycle = nullptr; }, "recovery_dependency_missing"},
      {"no route reader", [](auto& d) { d.RouteRead = nullptr; }, "recovery_dependency_missing"},
      {"no interfaces", [](auto& d) { d.Interfaces = nullptr; }, "recovery_dependency_missing"},
      {"no DNS target", [](auto& d) { d.DNS.clear(); }, "recovery_dependency_missing"},
      {"three DNS targets", [](auto& d) { d.DNS.push_back(d.DNS[0]); },
       "recovery_dependency_missing"},
      {"two ipv4 targets", [](auto& d) { d.DNS[1].Family = "ipv4"; }, "recovery_targets_invalid"},
      {"another family", [](auto& d) { d.DNS[1].Family = "IPv6"; }, "recovery_targets_invalid"},
      {"target without mutator", [](auto& d) { d.DNS[0].Mutator = nullptr; },
       "recovery_targets_invalid"},
      {"target without journal", [](auto& d) { d.DNS[1].Journal = nullptr; },
       "recovery_targets_invalid"},
      {"filter without audit", [](auto& d) { d.FilterAbsent = nullptr; }, "filter_audit_missing"},
      {"audit without filter", [](auto& d) { d.Filter = nullptr; }, "filter_path_missing"},
      {"DNS journal on the route journal's path",
       [this](auto& d) {
         // The name differs from network.recovery.json only in letter case, which Windows file
         // names ignore, so both journals would land in one file.
         d.DNS[1].Journal = dns::NewDNSRecoveryJournal(dir_ / "NETWORK.recovery.json").value();
       },
       "recovery_paths_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each case, so the previous edit is gone and a single fault is left to name the
    // blocker.
    OwnedNetworkRecoveryDependencies deps = journals_.Deps(uplink_only_);
    c.edit(deps);
    OwnedNetworkRecoveryResult result = Recover(deps);
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.report.State, "blocked");
    EXPECT_EQ(result.report.Blocker, c.blocker);
    // For the path clash only the blocker is pinned, not the kind of error.
    if (c.blocker != "recovery_paths_invalid") {
      EXPECT_TRUE(result.status.error().Is(journal::ErrRecoveryInvalid));
    }
  }

  // The control: with unedited dependencies the run does reach the lifecycle and stops at the
  // session, so the blockers above were found before it.
  OwnedNetworkRecoveryResult busy = Recover(journals_.Deps(uplink_only_));
  EXPECT_EQ(busy.report.Blocker, "lifecycle_not_exclusive");
  EXPECT_TRUE(busy.status.error().Is(ownership::ErrNetworkLifecycleBusy));
}

TEST_F(OwnedRecoveryTest, ABusyLifecycleReadsNoJournal) {
  // If the run read this text before asking for its turn, it would stop on the journal and name
  // another blocker.
  TestTempDir::Write(journals_.routes->Path(), "not a journal");
  auto connect = journals_.lifecycle->Begin(Context::Background(), ownership::kLifecycleConnect);
  ASSERT_TRUE((*connect)->RegisterSession("tx-live"));
  (*connect)->Release();
  OwnedNetworkRecoveryResult result = Recover(journals_.Deps(uplink_only_));
  EXPECT_EQ(result.report.Blocker, "lifecycle_not_exclusive");
  EXPECT_FALSE(result.report.Routes.has_value());
}

// The route journal supplies the scope for the DNS phase. Without it the run stops before either
// phase and leaves the DNS journal byte for byte as it was.
TEST_F(OwnedRecoveryTest, ADNSJournalWithoutARouteJournalHasNoScope) {
  const dns::DNSRecoveryRecord record = testing::TunnelDNSRecord(dns::kStageIntent);
  ASSERT_TRUE(journals_.dns4->Begin(record));
  const auto before = JournalFiles(dir_);

  OwnedNetworkRecoveryResult result = Recover(journals_.Deps(uplink_only_));
  ASSERT_FALSE(result.status);
  EXPECT_TRUE(result.status.error().Is(journal::ErrRecoveryInvalid));
  EXPECT_EQ(result.report.Blocker, "dns_scope_checkpoint_missing");
  EXPECT_FALSE(result.report.DNS.has_value());
  EXPECT_FALSE(result.report.Routes.has_value());
  EXPECT_EQ(JournalFiles(dir_), before);
  ExpectLifecycleFree(*journals_.lifecycle);
}

TEST_F(OwnedRecoveryTest, InstalledFilterObjectsKeepOnlyTheFilterJournal) {
  WriteProfileSession();
  filter::TrafficFilterRecoveryRecord record = testing::OwnModeRecord();
  // Puts the filter record under the same transaction as the journaled routes, so all the journals
  // describe one session.
  record.scope.transaction_id = recovery::testing::ProfileRecord().id;
  ASSERT_TRUE(journals_.filter->WriteIntent(record));
  platform::WfpSessionOptions options;
  options.name = "egress filter of the crashed session";
  // Objects of a dynamic session live only as long as the session, so holding it open keeps them
  // installed and closing it removes them.
  options.dynamic = true;
  auto leftover = platform::WfpSession::Open(options).value();
  // Provider, then sublayer, then filter: each one refers by key to those added before it.
  ASSERT_TRUE(leftover->AddProvider(testing::Provider(record.provider)));
  ASSERT_TRUE(leftover->AddSublayer(testing::Sublayer(record.sublayer, record.provider)));
  ASSERT_TRUE(
      leftover->AddFilter(testing::Rule(record.rules[0], record.sublayer, record.provider)));

  OwnedNetworkRecoveryResult first = Recover(journals_.Deps(uplink_only_));
  ASSERT_FALSE(first.status);
  EXPECT_EQ(first.report.Blocker, "filter_retirement_unconfirmed");
  EXPECT_TRUE(first.status.error().Is(crashguard::ErrTrafficFilterUnconfirmed));
  ASSERT_TRUE(first.report.Routes.has_value());
  EXPECT_EQ(first.report.Routes->state, "clear");
  EXPECT_TRUE(first.report.Routes->cleared);
  // Names() also lists dot files, so this shows that the route and adapter journals are gone and
  // no temporary file stayed behind.
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{std::string(filter::kEgressJournalName)});

  // Closing the session takes the objects away, so the second run can prove their absence. It
  // needs no route journal for that, unlike a leftover DNS journal.
  ASSERT_TRUE(leftover->Close());
  OwnedNetworkRecoveryResult second = Recover(journals_.Deps(uplink_only_));
  ASSERT_TRUE(second.status) << second.status.error().Text();
  EXPECT_EQ(second.report.State, "clear");
  EXPECT_FALSE(second.report.Routes->cleared);  // only the filter was left
  EXPECT_TRUE(dir_.Names().empty());
}

TEST_F(OwnedRecoveryTest, ARecordedAdapterStillPresentBlocksAndKeepsEveryJournal) {
  WriteProfileSession();
  const auto before = JournalFiles(dir_);
  std::vector<InterfaceSnapshot> both = uplink_only_;
  both.push_back(LiveInterface(kTunnelIndex, kTunnelID, kAdapterName));
  // The reconciliation waits for the adapter to go; the run's context bounds the wait.
  ManualClock clock;
  ScopedContext bounded = WithTimeout(Context::Background(clock), std::chrono::seconds(40));
  OwnedNetworkRecoveryResult result;
  // The run blocks until the manual clock moves, so it needs its own thread. The result is read
  // only after join().
  std::jthread run([&] {
    result = RecoverOwnedNetwork(bounded.ctx, journals_.Deps(both), /*allowDNSRestore=*/false);
  });
  // Advancing earlier could expire the deadline before the run reached the adapter wait, and it
  // might then stop at another step.
  ASSERT_TRUE(clock.WaitForTimers(2));  // the deadline and the first 250 ms wait
  clock.Advance(std::chrono::seconds(40));
  run.join();
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.report.Blocker, "route_adapter_recovery_incomplete");
  // The outer blocker names the step that failed, and the one in the route report gives the
  // reason.
  EXPECT_EQ(result.report.Routes->blocker, "recorded_adapter_present");
  EXPECT_EQ(JournalFiles(dir_), before);
  ExpectLifecycleFree(*journals_.lifecycle);
}

// A tunnel adapter whose DNS setting is back to what it was before the takeover; on its first
// read another writer rewrites the route journal.
class RestoredDNSWithRival final : public dns::DNSMutator {
 public:
  RestoredDNSWithRival(std::filesystem::path route_path, std::string rival)
      : route_path_(std::move(route_path)), rival_(std::move(rival)) {}
  Status CompareAndSetDNS(const Context&, const dns::DNSConfiguration&,
                          const dns::DNSConfiguration&) override {
    return dns::ErrDNSApplyUncertain;  // nothing is to be written
  }
  Result<dns::DNSConfiguration> ReadDNS(const Context&,
                                        const dns::DNSConfiguration& selector) override {
    // Only the first read writes, so the rewrite falls inside the DNS phase, after the run has
    // started, and later reads leave the file alone.
    if (!rewritten_) TestTempDir::Write(route_path_, rival_);
    rewritten_ = true;
    dns::DNSConfiguration live = testing::TunnelDNSRecord(dns::kStageIntent).Plan.Before;
    live.Family = selector.Family;
    return live;
  }

 private:
  std::filesystem::path route_path_;
  std::string rival_;
  bool rewritten_ = false;
};

TEST_F(OwnedRecoveryTest, ARouteJournalRewrittenDuringTheDNSPhaseStopsTheRun) {
  WriteProfileSession();
  ASSERT_TRUE(journals_.dns4->Begin(testing::TunnelDNSRecord(dns::kStageIntent)));
  // A well-formed record with another transaction ID, so the run has to notice the change itself
  // and cannot rely on a decoding error.
  const std::string rival =
      recovery::EncodeRecoveryRecord(
          recovery::testing::ProfileRecord("tx-fedcba9876543210fedcba9876543210"))
          .value();
  OwnedNetworkRecoveryDependencies deps = journals_.Deps(uplink_only_);
  // Only the IPv4 target is replaced. IPv6 has no journal here and keeps the mutator that fails on
  // every call.
  deps.DNS[0].Mutator = std::make_shared<RestoredDNSWithRival>(journals_.routes->Path(), rival);
  // The tunnel adapter is still there as far as DNS is concerned.
  deps.InactiveDNS = [](const Context&, const dns::DNSConfiguration&) {
    return Result<dns::InactiveDNSSnapshot>(dns::InactiveDNSSnapshot{});
  };
  OwnedNetworkRecoveryResult result = Recover(deps);
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.report.Blocker, "network_journal_changed");
  EXPECT_TRUE(result.status.error().Is(journal::ErrRecoveryStale));
  ASSERT_TRUE(result.report.DNS.has_value());
  EXPECT_EQ(result.report.DNS->State, "clear");
  EXPECT_FALSE(result.report.Routes.has_value());
  // The other writer's record and the adapter intent both survive: the run must not clear a
  // journal that is no longer the one it started from.
  EXPECT_EQ(TestTempDir::Read(journals_.routes->Path()), rival);
  EXPECT_TRUE(std::filesystem::exists(recovery::AdapterIntentPath(journals_.routes->Path())));
  ExpectLifecycleFree(*journals_.lifecycle);
}

}  // namespace
}  // namespace vantora::networkhost::coordinator
