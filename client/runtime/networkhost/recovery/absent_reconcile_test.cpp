/*
 * Drives the absent-adapter reconciliation against journals written to a temporary folder and
 * against route and interface tables held in memory. Each test journals a session, sets up the
 * rows a machine would show, runs one reconciliation and checks the blocker, the state and which
 * files are left. The fixture's interfaces_ and routes_ are read anew on each Run, so one test can
 * change the machine between runs without rebuilding anything. A blocked result must leave the
 * journals on disk, while a cleared one must leave the folder empty. The waiting tests call the
 * polling entry point directly, one of them on a manual clock.
 */
#include "client/runtime/networkhost/recovery/absent_reconcile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/recovery/test_support.h"

namespace vantora::networkhost::recovery {
namespace {

using fs::TestTempDir;
using testing::FixedRouteTable;
using testing::kTunnelID;
using testing::kUplinkID;
using testing::Row;

// Has to satisfy validAdapterName, VNL plus ten lower-case hex digits, because beginAdapterIntent
// refuses other names and the tests call value() on its result.
constexpr std::string_view kAdapterName = "VNL0123456789";

using inventory::InterfaceSnapshot;

// The defaults describe a live adapter: operational status 1 with its device present. Tests pass
// status 2 with "absent" for a row that Windows still lists although the device is gone.
InterfaceSnapshot Interface(int64_t index, std::string_view id, std::string_view alias,
                            uint32_t oper_status = 1, std::string_view pnp = "present") {
  return {.Index = index,
          .ID = std::string(id),
          .Alias = std::string(alias),
          .OperStatus = oper_status,
          .PnPState = std::string(pnp)};
}

class AbsentReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = RecoveryJournal::New(dir_ / "network.recovery.json").value();
    // The starting machine has just the uplink, so a session written by a test already counts as
    // gone unless the test adds rows.
    interfaces_ = {Interface(7, kUplinkID, "Ethernet")};
  }
  // A managed profile session: the adapter bound at index 12 and the three routes journaled.
  void WriteProfileSession(std::string_view bypass_stage = kStageApplied) {
    // The order matters: the checkpoint compares the file with the intent just begun, so the
    // intent must exist first. The bound intent then names index 12 and kTunnelID, which the tests
    // reuse for the recorded adapter's row.
    AdapterIntent intent = beginAdapterIntent(journal_->Path(), kAdapterName).value();
    InterfaceSnapshot adapter = Interface(12, kTunnelID, kAdapterName);
    ASSERT_TRUE(checkpointAdapterIntent(Context::Background(), journal_->Path(), intent, adapter));
    RecoveryRecord record = testing::ProfileRecord();
    // Checkpoint 0 belongs to the endpoint bypass, the first route of the profile shape; the
    // stages of the other two routes stay as ProfileRecord sets them.
    record.checkpoints[0].stage = std::string(bypass_stage);
    ASSERT_TRUE(journal_->Begin(record));
  }
  AbsentReconcileResult Run() {
    // The table is built from routes_ at the time of the call, so a route change made after one
    // Run is seen by the next.
    FixedRouteTable table(routes_);
    AbsentReconcileSources sources{journal_.get(), &table, [this](const Context&) {
                                     return Result<std::vector<InterfaceSnapshot>>(interfaces_);
                                   }};
    return ReconcileAbsentOwnedIPv4(Context::Background(), sources);
  }

  TestTempDir dir_;
  std::unique_ptr<RecoveryJournal> journal_;
  std::vector<InterfaceSnapshot> interfaces_;
  std::vector<inventory::ExistingRoute> routes_;
};

TEST_F(AbsentReconcileTest, NothingJournaledIsClear) {
  AbsentReconcileResult result = Run();
  ASSERT_TRUE(result.status);
  // With no journal the state is "clear" but cleared stays false, because nothing was removed. The
  // empty session id and blocker are left out of the JSON.
  EXPECT_EQ(AbsentReportJSON(result.report).value(),
            R"({"schema":1,"scope":"absent_tun_lab_recovery","state":"clear","cleared":false,)"
            R"("adapterCleared":false})");
}

TEST_F(AbsentReconcileTest, MissingTablesAreADependencyError) {
  // The journal is real but both tables are null. This must fail with an error, since an unread
  // table proves nothing about what is still on the machine.
  AbsentReconcileResult result =
      ReconcileAbsentOwnedIPv4(Context::Background(), {journal_.get(), nullptr, nullptr});
  ASSERT_FALSE(result.status);
  EXPECT_TRUE(result.status.error().Is(journal::ErrRecoveryInvalid));
  EXPECT_EQ(result.report.blocker, "recovery_dependency_missing");
  EXPECT_EQ(result.report.state, "blocked");
}

// An intent its writer never bound to an interface stays pending while an interface of its name
// (or any live managed adapter) is there, or a route record is beside it; once nothing of it is
// live it is removed.
TEST_F(AbsentReconcileTest, AnUnboundAdapterIntentIsRetiredOnceNoAdapterOfItsNameLives) {
  // An empty blocker means the run must clear the intent. The second row shows that the name is
  // matched without regard to case and that a device state of "unknown" does not count as gone,
  // even with status 2; the fifth differs by being "absent", and that one clears.
  struct Case {
    std::string_view name;
    std::vector<InterfaceSnapshot> extra;
    bool route_record;
    std::string_view blocker;  // empty: cleared
  } cases[] = {
      {"its adapter up", {Interface(12, kTunnelID, kAdapterName)}, false,
       "adapter_recovery_pending"},
      {"its name in another case", {Interface(12, kTunnelID, "vnl0123456789", 2, "unknown")},
       false, "adapter_recovery_pending"},
      {"another managed adapter",
       {Interface(30, "99999999-2222-3333-4444-555555555555", "VNLffffffffff")}, false,
       "lab_adapter_present"},
      {"a route record beside it", {}, true, "adapter_recovery_pending"},
      {"its adapter retained absent", {Interface(12, kTunnelID, kAdapterName, 2, "absent")}, false,
       ""},
      {"nothing of it", {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AdapterIntent intent = beginAdapterIntent(journal_->Path(), kAdapterName).value();
    if (c.route_record) {
      ASSERT_TRUE(journal_->Begin(testing::ProfileRecord()));
    }
    // Rebuilt for each case so that rows added by the previous case do not block this one.
    interfaces_ = {Interface(7, kUplinkID, "Ethernet")};
    interfaces_.insert(interfaces_.end(), c.extra.begin(), c.extra.end());
    AbsentReconcileResult result = Run();
    ASSERT_TRUE(result.status) << result.status.error().Text();
    EXPECT_EQ(result.report.blocker, c.blocker);
    if (c.blocker.empty()) {
      EXPECT_EQ(result.report.state, "clear");
      // Without a route record the session id reported is the intent's own, which
      // beginAdapterIntent generated.
      EXPECT_EQ(result.report.session_id, intent.id);
      EXPECT_TRUE(result.report.adapter_cleared);
      EXPECT_TRUE(dir_.Names().empty());
    } else {
      EXPECT_EQ(result.report.state, "blocked");
      EXPECT_TRUE(std::filesystem::exists(AdapterIntentPath(journal_->Path())));
    }
    // beginAdapterIntent creates its file once and fails on an existing one, so the blocked cases
    // must be cleaned up before the next iteration. Removing a file that is already missing is not
    // an error here.
    std::filesystem::remove(journal_->Path());
    std::filesystem::remove(AdapterIntentPath(journal_->Path()));
  }
}

TEST_F(AbsentReconcileTest, TheRecordedAdapterBlocksUntilItsDeviceIsGone) {
  WriteProfileSession();
  // Neither status 2 nor an unknown device is enough to clear the session; of these rows just the
  // last, down and with its device absent, lets it through.
  struct Case {
    uint32_t oper_status;
    std::string_view pnp;
    std::string_view blocker;  // empty: cleared
  } cases[] = {
      {1, "present", "recorded_adapter_present"},
      {2, "present", "recorded_adapter_present"},
      {6, "unknown", "recorded_adapter_present"},
      {2, "absent", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocker);
    interfaces_ = {Interface(7, kUplinkID, "Ethernet"),
                   Interface(12, kTunnelID, kAdapterName, c.oper_status, c.pnp)};
    AbsentReconcileResult result = Run();
    ASSERT_TRUE(result.status) << result.status.error().Text();
    EXPECT_EQ(result.report.scope, kScopeProfile);
    // With a route record present the report carries the record's id, not the one generated for
    // the adapter intent.
    EXPECT_EQ(result.report.session_id, "tx-0123456789abcdef0123456789abcdef");
    EXPECT_EQ(result.report.blocker, c.blocker);
    if (c.blocker.empty()) {
      EXPECT_TRUE(result.report.cleared);
      EXPECT_TRUE(result.report.adapter_cleared);
      EXPECT_TRUE(dir_.Names().empty());
    } else {
      // The two files are the route journal and the adapter intent beside it; a blocked run
      // removes neither.
      EXPECT_EQ(dir_.Names().size(), 2u);
    }
  }
}

TEST_F(AbsentReconcileTest, AnyLabAdapterAliveBlocks) {
  WriteProfileSession();
  // The recorded adapter is gone from the table, yet another one with the managed prefix, here in
  // lower case, still blocks the clearing.
  interfaces_.push_back(Interface(30, "99999999-2222-3333-4444-555555555555", "vnlffffffffff"));
  EXPECT_EQ(Run().report.blocker, "lab_adapter_present");
}

TEST_F(AbsentReconcileTest, AKeptEndpointBypassMayStay) {
  // The same live route is judged by its checkpoint stage: as kStageApplied it is a leftover that
  // blocks, as kStageKeep it may remain.
  const inventory::ExistingRoute bypass = Row("203.0.113.5/32", 7, kUplinkID, "192.168.1.1");
  routes_ = {bypass};
  WriteProfileSession(kStageApplied);
  EXPECT_EQ(Run().report.blocker, "profile_destination_present");
  // Both journals must go before WriteProfileSession can begin a new session on the same paths.
  std::filesystem::remove(journal_->Path());
  std::filesystem::remove(AdapterIntentPath(journal_->Path()));

  WriteProfileSession(kStageKeep);
  // The uplink's index now names another interface.
  interfaces_ = {Interface(7, "77777777-2222-3333-4444-555555555555", "Ethernet")};
  EXPECT_EQ(Run().report.blocker, "kept_endpoint_interface_changed");
  // Index 7 carries the recorded uplink identifier again, so the kept route still belongs to the
  // interface it was journaled for and the journals can be cleared while the route stays.
  interfaces_ = {Interface(7, kUplinkID, "Ethernet")};
  AbsentReconcileResult result = Run();
  ASSERT_TRUE(result.status);
  EXPECT_EQ(result.report.state, "clear");
  EXPECT_TRUE(dir_.Names().empty());
}

TEST_F(AbsentReconcileTest, ALabRecordWhileItsDestinationIsRouted) {
  RecoveryRecord lab = testing::ProfileRecord();
  // A single tunnel route with its one checkpoint replaces the three profile routes, which selects
  // the lab scope. No adapter intent is written in this test.
  lab.routes = {testing::Route("198.18.255.254/32", routes::kOwnerTunnel, 12, kTunnelID)};
  lab.checkpoints = {{std::string(kTunnelID), std::string(kStageApplied)}};
  ASSERT_TRUE(journal_->Begin(lab));
  // The live route to the destination runs over the uplink, not the journaled tunnel at index 12,
  // and it still blocks: the destination alone decides.
  routes_ = {Row("198.18.255.254/32", 7, kUplinkID)};
  AbsentReconcileResult result = Run();
  EXPECT_EQ(result.report.scope, kScopeTunLab);
  EXPECT_EQ(result.report.blocker, "lab_destination_present");

  // Two routes are neither the three of a profile nor the single lab route, so the run refuses the
  // record rather than guess its shape.
  RecoveryRecord two = testing::ProfileRecord("tx-two");
  two.routes.pop_back();
  two.checkpoints.pop_back();
  std::filesystem::remove(journal_->Path());
  ASSERT_TRUE(journal_->Begin(two));
  EXPECT_EQ(Run().report.blocker, "unsupported_recovery_scope");
}

TEST_F(AbsentReconcileTest, WaitingPollsUntilTheAdapterIsGone) {
  WriteProfileSession();
  ManualClock clock;
  std::atomic<bool> adapter_alive{true};
  std::atomic<int> snapshots{0};
  FixedRouteTable table({});
  AbsentReconcileSources sources{
      journal_.get(), &table, [&](const Context&) {
        ++snapshots;
        std::vector<InterfaceSnapshot> rows = {Interface(7, kUplinkID, "Ethernet")};
        if (adapter_alive) {
          rows.push_back(Interface(12, kTunnelID, kAdapterName));
        }
        return Result<std::vector<InterfaceSnapshot>>(rows);
      }};
  AbsentReconcileResult result;
  std::jthread waiter([&] {
    // The 40 seconds lie far beyond the two 250 ms steps taken below, so the wait ends because the
    // adapter disappears and not because the deadline passes.
    ScopedContext ctx = WithTimeout(Context::Background(clock), std::chrono::seconds(40));
    result = WaitReconcileAbsentOwnedIPv4(ctx.ctx, sources);
  });
  ASSERT_TRUE(clock.WaitForTimers(2));  // the deadline and the first 250 ms wait
  // One snapshot shows that a run blocked in its first pass stops there. Waiting for both timers
  // first ensures that the waiter has finished that run and is asleep.
  EXPECT_EQ(snapshots, 1);
  clock.Advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(clock.WaitForTimers(2));
  EXPECT_EQ(snapshots, 2);
  // Changed while the waiter sleeps, so the run started by the next advance is the first to see
  // the adapter gone.
  adapter_alive = false;
  clock.Advance(std::chrono::milliseconds(250));
  // The waiter writes result without a lock; joining it first makes the reads below free of a data
  // race.
  waiter.join();
  ASSERT_TRUE(result.status) << result.status.error().Text();
  EXPECT_TRUE(result.report.cleared);
  EXPECT_TRUE(dir_.Names().empty());
}

TEST_F(AbsentReconcileTest, ARecordChangedBeforeClearingStays) {
  WriteProfileSession();
  RecoveryRecord other = testing::ProfileRecord("tx-fedcba9876543210fedcba9876543210");
  const std::string rewritten = EncodeRecoveryRecord(other).value();
  // The record is swapped during the second interface read, when the run has already loaded the
  // original. Removal compares with that original, finds tx-fedc... instead and fails.
  int snapshots = 0;
  FixedRouteTable table({});
  AbsentReconcileSources sources{journal_.get(), &table, [&](const Context&) {
                                   // Another writer replaces the record while the second pass
                                   // inspects.
                                   if (++snapshots == 2)
                                     TestTempDir::Write(journal_->Path(), rewritten);
                                   return Result<std::vector<InterfaceSnapshot>>(interfaces_);
                                 }};
  AbsentReconcileResult result = ReconcileAbsentOwnedIPv4(Context::Background(), sources);
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.report.blocker, "journal_clear_failed");
  EXPECT_FALSE(result.report.cleared);
  EXPECT_EQ(TestTempDir::Read(journal_->Path()), rewritten);
  // The adapter intent must outlive a failed route journal removal, or the remaining record would
  // lose the identity of its adapter.
  EXPECT_TRUE(std::filesystem::exists(AdapterIntentPath(journal_->Path())));
}

TEST_F(AbsentReconcileTest, WaitingReturnsAtOnceOutsideTheProfileScope) {
  RecoveryRecord lab = testing::ProfileRecord();
  lab.routes = {testing::Route("198.18.255.254/32", routes::kOwnerTunnel, 12, kTunnelID)};
  lab.checkpoints = {{std::string(kTunnelID), std::string(kStageApplied)}};
  ASSERT_TRUE(journal_->Begin(lab));
  // The lab destination stays routed for good, so a wait that polled in this scope would never
  // return.
  FixedRouteTable table({Row("198.18.255.254/32", 7, kUplinkID)});
  AbsentReconcileSources sources{journal_.get(), &table, [this](const Context&) {
                                   return Result<std::vector<InterfaceSnapshot>>(interfaces_);
                                 }};
  // A context that never ends: only an immediate return ends the wait.
  AbsentReconcileResult result = WaitReconcileAbsentOwnedIPv4(Context::Background(), sources);
  ASSERT_TRUE(result.status);
  EXPECT_EQ(result.report.blocker, "lab_destination_present");
}

}  // namespace
}  // namespace vantora::networkhost::recovery
