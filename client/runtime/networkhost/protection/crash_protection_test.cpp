// The crash protection over the real parts: the owner lease and the journals in a data folder,
// the emulated filtering platform, and a host process killed while it holds the overlay.
#include "client/runtime/networkhost/protection/crash_protection.h"

#include <gtest/gtest.h>

#include <memory>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/filter/coexistence.h"
#include "client/runtime/networkhost/filter/priority.h"
#include "client/runtime/networkhost/protection/test_support.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"

namespace vantora::networkhost::protection {
namespace {

using testing::kEngine;
using testing::kTunLuid;

using crashguard::ErrTrafficFilterUnconfirmed;
using platform::WfpFilter;
using platform::wfp_test::WfpDump;

// Builds a request for one TCP endpoint (protocol 6, port 8443) with direct, LAN, routed prefixes
// and services left at their empty defaults. The overlay size then depends on the LUID alone: with
// luid 0 it is one endpoint rule plus two DHCP rules, 3 in all; with a tunnel LUID the IPv4 and
// IPv6 tunnel rules bring it to 5. The tests below rely on both numbers.
PermitRequest Request(std::string_view endpoint, uint64_t luid = kTunLuid) {
  PermitRequest request;
  request.binary = kEngine;
  request.endpoints = {{netaddr::Address::Parse(endpoint).value(), 8443, 6}};
  request.luid = luid;
  return request;
}

// Checks the error by identity through Is, so wrapped errors with extra text still match. The
// ASSERT leaves this helper, not the calling test, and keeps s.error() from being read on a
// success.
void ExpectFails(const Status& s, const Error& want) {
  ASSERT_FALSE(s) << "expected " << want.Text();
  EXPECT_TRUE(s.error().Is(want)) << s.error().Text();
}

// Overlay rules in the store (the guard's sublayer, not its four persistent rules).
std::vector<WfpFilter> OverlayInStore() {
  std::vector<WfpFilter> out;
  for (const WfpFilter& filter : crashguard::testing::StoreNow().filters) {
    // The persistent flag is what tells the two groups apart: the guard's rules carry it so that
    // they outlive the process, while overlay rules belong to the dynamic session and lack it.
    if ((filter.flags & platform::kWfpFlagPersistent) == 0) out.push_back(filter);
  }
  return out;
}

// A foreign sublayer of the guard's weight holding a hard permit on the IPv4 connect layer.
void AddCompetitor(uint8_t n) {
  auto session = platform::WfpSession::Open({.name = "foreign product"});
  ASSERT_TRUE(session);
  platform::WfpSublayer sublayer;
  // Sublayer and filter keys come from the same ForeignKey sequence, so the filter uses n + 100 to
  // stay clear of the sublayers. For n = 1 the sublayer has key 1 and the filter key 101, and the
  // cleanup in the competing-filter test deletes by those same numbers.
  sublayer.key = crashguard::testing::ForeignKey(n);
  sublayer.name = "foreign " + std::to_string(n);
  sublayer.flags = platform::kWfpFlagPersistent;
  sublayer.weight = 0xFFFF;
  ASSERT_TRUE((*session)->AddSublayer(sublayer));
  ASSERT_TRUE((*session)->AddFilter(crashguard::testing::ForeignFilter(
      n + 100, sublayer.key, platform::kWfpActionPermit, platform::kWfpFlagClearActionRight)));
}

// Gives each test its own machine root and its own ProgramData folder, so lease, journals and
// filter store start out empty. Members go in reverse order: the environment override is dropped
// before the folder it points to. Protection objects are locals of the test bodies because their
// callbacks capture this fixture and must not outlive it.
class CrashProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    crashguard::testing::MakeDataFolder(temp_.path() / "ProgramData");
    env_ = std::make_unique<vantora::testing::ScopedEnv>("ProgramData",
                                                         (temp_.path() / "ProgramData").string());
  }

  std::filesystem::path DataFolder() const { return temp_.path() / "ProgramData" / "Vantora"; }

  // Constructs the protection with an absence check that succeeds and counts its calls, which lets
  // a test prove whether an operation consulted it. The report log can be replaced only once New
  // has returned, so log_ holds reports from later operations, not from the start-up recovery.
  Result<std::unique_ptr<VuruCrashProtection>> Make(bool strict) {
    auto made = VuruCrashProtection::New(
        ctx_,
        [this](const Context&) -> Status {
          ++absence_checks_;
          return OkStatus();
        },
        strict);
    if (made) (*made)->report_log = [this](std::string_view line) { log_.emplace_back(line); };
    return made;
  }

  // Reads the guard journal from disk through a separate handle, so it shows what a later host
  // would find rather than what the protection object remembers. An empty journal and one that
  // fails to open or load both come back as nullopt.
  std::optional<crashguard::CrashGuardRecord> Journaled() const {
    auto journal =
        crashguard::CrashGuardJournal::Open(DataFolder() / crashguard::kCrashGuardJournalName);
    if (!journal) return std::nullopt;
    auto loaded = (*journal)->Load();
    return loaded ? *loaded : std::nullopt;
  }

  platform::machine_test::TempMachineRoot root_;
  fs::TestTempDir temp_;
  std::unique_ptr<vantora::testing::ScopedEnv> env_;
  Context ctx_ = Context::Background();
  int absence_checks_ = 0;
  std::vector<std::string> log_;
};

// Walks one strict session from Arm to Release, checking at each step the journal, the filter
// store and the verdict for simulated connections.
TEST_F(CrashProtectionTest, StrictArmJournalsTheGuardAndTheOverlayOpensOnlyTheEngineAndTunnel) {
  auto made = Make(true);
  ASSERT_TRUE(made) << made.error().Text();
  VuruCrashProtection& p = **made;
  std::vector<std::string> stages;
  p.trace_connect = [&](std::string_view stage, std::chrono::nanoseconds) {
    stages.emplace_back(stage);
  };
  ASSERT_TRUE(p.Arm(ctx_));
  // Starting up with nothing journaled does not ask for the engine's absence; the single call
  // counted here comes from Arm.
  EXPECT_EQ(absence_checks_, 1);
  EXPECT_TRUE(p.Required());
  EXPECT_TRUE(p.Pending());
  EXPECT_TRUE(p.Active());
  const auto record = Journaled();
  ASSERT_TRUE(record);
  // The expected rules are compiled from the journaled record, not from the object in memory.
  // Equality therefore proves that the journal describes exactly what is installed, which recovery
  // after a crash depends on.
  EXPECT_EQ(crashguard::testing::AsCompiled(crashguard::testing::StoreNow()),
            crashguard::testing::DumpOf(crashguard::compileCrashGuardPolicy(*record).value()));

  // LUID 0 stands for the time before the tunnel exists: one endpoint rule and the two DHCP rules,
  // no tunnel rules.
  ASSERT_TRUE(p.PermitWithCoexistence(ctx_, Request("203.0.113.9", 0)));
  EXPECT_EQ(OverlayInStore().size(), 3u);
  // The second permit replaces the first instead of adding to it. Were the old rules kept, the
  // store would hold 3 + 5 = 8.
  ASSERT_TRUE(p.PermitWithCoexistence(ctx_, Request("203.0.113.9")));
  EXPECT_EQ(OverlayInStore().size(), 5u);
  // Each successful permit passes through six stages in this order, from begin to the check after
  // the commit. The prefix follows the LUID: bootstrap for the call with 0, tun for the call with
  // a tunnel.
  EXPECT_EQ(stages, (std::vector<std::string>{
                        "bootstrap_wfp_begin", "bootstrap_wfp_before", "bootstrap_wfp_write",
                        "bootstrap_wfp_candidate", "bootstrap_wfp_commit", "bootstrap_wfp_after",
                        "tun_wfp_begin", "tun_wfp_before", "tun_wfp_write", "tun_wfp_candidate",
                        "tun_wfp_commit", "tun_wfp_after"}));
  ASSERT_TRUE(p.Verify(ctx_));
  EXPECT_TRUE(p.Active());

  // The endpoint rule demands the engine's path and its service user together with address, port
  // and protocol. The second attempt keeps the same destination but changes path and user, so the
  // guard's block applies to it.
  platform::wfp_test::WfpConnectAttempt engine;
  engine.app_path = kEngine;
  engine.user_sddl = ServiceUserSddl(kEngineServiceName).value();
  engine.remote = netaddr::Address::Parse("203.0.113.9").value();
  engine.remote_port = 8443;
  platform::wfp_test::WfpConnectAttempt other = engine;
  other.app_path = "/usr/bin/curl";
  other.user_sddl.clear();
  EXPECT_TRUE(platform::wfp_test::ClassifyWfp(engine).value().permitted);
  EXPECT_FALSE(platform::wfp_test::ClassifyWfp(other).value().permitted);

  // The overlay goes on its own; the guard stays until released.
  ASSERT_TRUE(p.CloseOverlay(ctx_));
  EXPECT_TRUE(OverlayInStore().empty());
  EXPECT_TRUE(p.Active());
  // The same attempt that was permitted a moment ago is now blocked: without the overlay nothing
  // outweighs the guard, and the engine has no exemption of its own in it.
  EXPECT_FALSE(platform::wfp_test::ClassifyWfp(engine).value().permitted);
  ASSERT_TRUE(p.Release(ctx_));
  EXPECT_FALSE(p.Pending());
  EXPECT_FALSE(p.Active());
  EXPECT_FALSE(Journaled());
  // An empty dump means that the provider and sublayer went as well, not just the rules.
  EXPECT_EQ(crashguard::testing::StoreNow(), WfpDump{});
}

// Proves the crash promise end to end: a child process arms, opens the overlay and is killed, then
// the parent looks at what is left and recovers from it.
TEST_F(CrashProtectionTest, KilledHostLeavesTheGuardBlockingWithoutItsOverlay) {
  ASSERT_TRUE(crashguard::testing::RunInAChildAndKillIt([this] {
    auto made = Make(true);
    if (!made || !(*made)->Arm(ctx_)) return false;
    if (!(*made)->PermitWithCoexistence(ctx_, Request("203.0.113.9"))) return false;
    (*made).release();  // killed while it holds everything
    // Confirms that the full overlay was installed before the kill. Without this, the parent would
    // find no overlay rules even if the child had never opened any.
    return OverlayInStore().size() == 5;
  }));

  const auto record = Journaled();
  ASSERT_TRUE(record);
  // The store matches the guard compiled from the journal and nothing more: the dynamic session
  // died with the child and took its five rules along.
  EXPECT_EQ(crashguard::testing::AsCompiled(crashguard::testing::StoreNow()),
            crashguard::testing::DumpOf(crashguard::compileCrashGuardPolicy(*record).value()));

  // That New succeeds also shows that the owner lease did not stay behind with the dead process.
  auto made = Make(true);
  ASSERT_TRUE(made) << made.error().Text();
  VuruCrashProtection& p = **made;
  EXPECT_TRUE(p.Pending());
  EXPECT_TRUE(p.Active());
  // Arm refuses to build over a guard left by another host. It is called twice to show that a
  // refusal does not use up the pending state; Release is what clears the way.
  ExpectFails(p.Arm(ctx_), journal::ErrRecoveryPending);
  ExpectFails(p.Arm(ctx_), journal::ErrRecoveryPending);
  ASSERT_TRUE(p.Release(ctx_));
  EXPECT_FALSE(Journaled());
  ASSERT_TRUE(p.Arm(ctx_));
  EXPECT_TRUE(p.Active());
  // Arming after a release writes a fresh record instead of reusing the one just retired.
  EXPECT_NE(*Journaled(), *record);
}

// A host that stops in strict mode leaves its guard; the host after it (an update) takes that
// guard over for its session instead of lifting it and arming another: the journaled record
// and the guard's rules stay the same throughout, and the new session's overlay opens on it.
TEST_F(CrashProtectionTest, ALaterHostTakesOverTheGuardWithoutLiftingIt) {
  {
    // The first host lives in its own scope, so its lease is closed and the object destroyed
    // before the second host asks for the same lease.
    auto first = Make(true);
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_TRUE((*first)->Arm(ctx_));
    ASSERT_TRUE((*first)->PermitWithCoexistence(ctx_, Request("203.0.113.9")));
    ASSERT_TRUE((*first)->Close());
  }
  const auto record = Journaled();
  ASSERT_TRUE(record);
  // Taken after Close, when the overlay is already gone, so this snapshot is the guard alone and
  // can be compared as a whole after the adoption.
  const WfpDump guard = crashguard::testing::AsCompiled(crashguard::testing::StoreNow());

  auto made = Make(true);
  ASSERT_TRUE(made) << made.error().Text();
  VuruCrashProtection& p = **made;
  ASSERT_TRUE(p.Pending());
  // Not for a session that is not strict.
  p.SetStrictMode(false);
  // The refusal must leave the guard untouched, as adoption is accepted only for a guard that
  // nothing has altered since start-up; the successful AdoptGuard below depends on it.
  ExpectFails(p.AdoptGuard(ctx_), journal::ErrRecoveryPending);
  p.SetStrictMode(true);
  const int checks = absence_checks_;
  // The counter is read just before this call, so the difference of one belongs to AdoptGuard
  // itself, whatever start-up did.
  ASSERT_TRUE(p.AdoptGuard(ctx_));
  EXPECT_EQ(absence_checks_, checks + 1);
  EXPECT_TRUE(p.Active());
  EXPECT_TRUE(p.Required());
  // An unchanged record together with unchanged rules rules out a lift followed by a new Arm,
  // which would have written a different record.
  EXPECT_EQ(Journaled(), record);
  EXPECT_EQ(crashguard::testing::AsCompiled(crashguard::testing::StoreNow()), guard);
  ASSERT_TRUE(p.PermitWithCoexistence(ctx_, Request("198.51.100.20")));
  EXPECT_EQ(OverlayInStore().size(), 5u);
  ASSERT_TRUE(p.Verify(ctx_));

  // Released, nothing is left to take over.
  ASSERT_TRUE(p.Release(ctx_));
  ExpectFails(p.AdoptGuard(ctx_), journal::ErrRecoveryPending);
  EXPECT_EQ(crashguard::testing::StoreNow(), WfpDump{});
}

// Follows one competing filter through Permit and Verify to pin down two things: what a failure
// does to the overlay and the active state, and when a report is logged again.
TEST_F(CrashProtectionTest, CompetingFilterBeforeCommitKeepsTheOverlayAndIsReportedOnce) {
  auto made = Make(true);
  ASSERT_TRUE(made) << made.error().Text();
  VuruCrashProtection& p = **made;
  ASSERT_TRUE(p.Arm(ctx_));
  ASSERT_TRUE(p.PermitWithCoexistence(ctx_, Request("203.0.113.9")));
  const std::vector<WfpFilter> overlay = OverlayInStore();
  EXPECT_EQ(p.ProtectionDetails(), std::nullopt);

  AddCompetitor(1);
  // Two identical failures produce one log line, since the second report equals the one remembered
  // from the first.
  for (int call = 0; call < 2; ++call) {
    Status s = p.PermitWithCoexistence(ctx_, Request("198.51.100.20"));
    ExpectFails(s, filter::ErrVuruPriorityConflict);
    EXPECT_EQ(filter::VuruFailureCode(s.error()), filter::kCompetingFilterFailureCode);
  }
  // Whole filters are compared, keys included. Each compiled rule gets a new random key, so
  // equality means that the original rules stayed in place and were not replaced by similar ones.
  EXPECT_EQ(OverlayInStore(), overlay);
  // A permit that fails before its commit leaves protection active, because the old overlay still
  // stands. A failed Verify further down does turn it off, since that call judges the state
  // itself.
  EXPECT_TRUE(p.Active());
  const auto details = p.ProtectionDetails();
  ASSERT_TRUE(details);
  EXPECT_TRUE(details->starts_with(R"({"kind":"wfp_priority_conflict")")) << *details;
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], std::string(kUnconfirmedLogPrefix) + *details);

  // The same report from Verify is not logged again; a different one is.
  ExpectFails(p.Verify(ctx_), filter::ErrVuruPriorityConflict);
  EXPECT_FALSE(p.Active());
  EXPECT_EQ(log_.size(), 1u);
  // A second foreign sublayer changes the text of the report, and a changed text counts as a new
  // report: the log grows from 1 to 2.
  AddCompetitor(2);
  ExpectFails(p.Verify(ctx_), filter::ErrVuruPriorityConflict);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_NE(p.ProtectionDetails(), details);

  // A success clears the report, so the next one is logged again.
  auto session = platform::WfpSession::Open({.name = "foreign product"});
  ASSERT_TRUE(session);
  for (uint8_t n : {1, 2}) {
    // The filter goes first because the filtering platform refuses to delete a sublayer that still
    // has filters in it.
    ASSERT_TRUE((*session)->DeleteFilter(crashguard::testing::ForeignKey(n + 100)));
    ASSERT_TRUE((*session)->DeleteSublayer(crashguard::testing::ForeignKey(n)));
  }
  ASSERT_TRUE(p.Verify(ctx_));
  EXPECT_EQ(p.ProtectionDetails(), std::nullopt);
  AddCompetitor(1);
  ExpectFails(p.Verify(ctx_), filter::ErrVuruPriorityConflict);
  EXPECT_EQ(log_.size(), 3u);
  // The text equals the very first report, yet it was logged as the third line. So the comparison
  // is with the last remembered report, which the successful Verify had cleared.
  EXPECT_EQ(p.ProtectionDetails(), details);
}

// The endpoint count must be checked before the platform is touched. Faults on open and begin act
// as a tripwire for that order.
TEST_F(CrashProtectionTest, EndpointCountOutOfRangeOpensNoTransaction) {
  auto made = Make(true);
  ASSERT_TRUE(made) << made.error().Text();
  VuruCrashProtection& p = **made;
  ASSERT_TRUE(p.Arm(ctx_));
  const WfpDump before = crashguard::testing::StoreNow();
  // Any session or transaction the call opened would fail with the injected code.
  for (std::string_view op : {platform::kOpWfpOpen, platform::kOpWfpBegin}) {
    ASSERT_TRUE(platform::AddFaultRule(crashguard::testing::FailOn(op, "", 1, 0)));
  }
  for (size_t count : {size_t{0}, size_t{129}}) {
    SCOPED_TRACE(count);
    PermitRequest request = Request("203.0.113.9");
    // Repeats one valid endpoint, so the count is the sole reason for refusal; 0 and 129 both lie
    // outside the accepted range.
    request.endpoints.assign(count, request.endpoints[0]);
    // ErrRecoveryInvalid instead of the injected code shows that neither an open nor a begin was
    // reached.
    ExpectFails(p.PermitWithCoexistence(ctx_, request), journal::ErrRecoveryInvalid);
  }
  ASSERT_TRUE(platform::ClearFaultRules());
  EXPECT_EQ(crashguard::testing::StoreNow(), before);
  EXPECT_TRUE(p.Active());
}

TEST_F(CrashProtectionTest, StartupWithAnUnjournaledGuard) {
  // Installs a complete guard straight through the backend without writing a journal, which leaves
  // product rules in the store that no record accounts for.
  ASSERT_TRUE(crashguard::NewNativeCrashGuardBackend()->InstallAtomic(
      ctx_, crashguard::testing::GoodRecord()));

  // Strict: refused, and the owner lease is free again.
  auto strict = Make(true);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().Is(ErrTrafficFilterUnconfirmed)) << strict.error().Text();
  {
    ownership::NetworkOwnerAcquisition again = ownership::AcquireNetworkOwnerLeaseContext(ctx_);
    ASSERT_TRUE(again.ok());
    // Closed at once, or the next Make would find the lease taken.
    ASSERT_TRUE(again.lease->Close());
  }

  // Non-strict: the product's objects are wiped first, so it comes up idle.
  auto loose = Make(false);
  ASSERT_TRUE(loose) << loose.error().Text();
  EXPECT_FALSE((*loose)->Pending());
  EXPECT_FALSE((*loose)->Active());
  EXPECT_EQ(crashguard::testing::StoreNow(), WfpDump{});
  // In non-strict mode Arm, Verify and Permit succeed without installing anything, so Active stays
  // false and the store stays empty throughout.
  ASSERT_TRUE((*loose)->Arm(ctx_));
  EXPECT_FALSE((*loose)->Active());
  EXPECT_FALSE((*loose)->Required());
  EXPECT_TRUE((*loose)->Verify(ctx_));
  EXPECT_TRUE((*loose)->PermitWithCoexistence(ctx_, Request("203.0.113.9")));
  EXPECT_EQ(crashguard::testing::StoreNow(), WfpDump{});
  // Nothing pending: Release does nothing, not even the absence check.
  const int checks = absence_checks_;
  EXPECT_TRUE((*loose)->Release(ctx_));
  EXPECT_EQ(absence_checks_, checks);
  // The mode changes only at the next Arm.
  (*loose)->SetStrictMode(true);
  // Required reports the mode of the current session, not the requested one; the request takes
  // effect with the Arm that follows.
  EXPECT_FALSE((*loose)->Required());
  ASSERT_TRUE((*loose)->Arm(ctx_));
  EXPECT_TRUE((*loose)->Required());
  EXPECT_TRUE((*loose)->Active());
}

// A non-strict start whose wipe cannot delete one of the guard's rules: the guard stays, so its
// journal must stay too, or the next start would meet a guard that no journal names.
TEST_F(CrashProtectionTest, PartialWipeKeepsTheGuardJournal) {
  const crashguard::CrashGuardRecord record = crashguard::testing::GoodRecord();
  // Guard and journal are written with the same record, the state that a strict host leaves behind
  // when it stops.
  ASSERT_TRUE(crashguard::NewNativeCrashGuardBackend()->InstallAtomic(ctx_, record));
  {
    auto journal =
        crashguard::CrashGuardJournal::Open(DataFolder() / crashguard::kCrashGuardJournalName);
    ASSERT_TRUE(journal);
    ASSERT_TRUE((*journal)->WriteIntent(record));
  }
  // The fault names one rule of the guard and hits each attempt to delete it, so a retry within
  // the same start cannot get round it.
  ASSERT_TRUE(platform::AddFaultRule(
      crashguard::testing::FailOn(platform::kOpWfpDelete, record.rules[2], 1, /*every call*/ 0)));

  auto loose = Make(false);
  ASSERT_FALSE(loose);
  EXPECT_TRUE(loose.error().Is(ErrTrafficFilterUnconfirmed)) << loose.error().Text();
  EXPECT_NE(loose.error().Text().find("product firewall objects remain"), std::string::npos)
      << loose.error().Text();
  EXPECT_EQ(Journaled(), record);
  // Partial, not absent: some of the guard's objects were removed and others remain. The journal
  // must still name them for a later start to identify and finish the wipe.
  EXPECT_EQ(crashguard::NewNativeCrashGuardBackend()->Inspect(ctx_, record).value(),
            crashguard::kInventoryOwnedPartial);

  // Once the rule can go, the same start wipes the guard and only then drops its journal.
  ASSERT_TRUE(platform::ClearFaultRules());
  auto again = Make(false);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE((*again)->Pending());
  EXPECT_EQ(Journaled(), std::nullopt);
  EXPECT_EQ(crashguard::testing::StoreNow(), WfpDump{});
}

TEST_F(CrashProtectionTest, ConstructionWithoutAbsenceCheckTouchesNothing) {
  auto made = VuruCrashProtection::New(ctx_, nullptr, true);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Is(journal::ErrRecoveryInvalid));
  // The missing lock file shows that the argument check comes before the lease, the first thing
  // New would otherwise create on disk.
  EXPECT_FALSE(std::filesystem::exists(DataFolder() / ownership::kNetworkOwnerLockName));
}

// Close ends this host's part without lifting protection: the overlay goes, the journaled guard
// stays, and the object is of no further use for a session.
TEST_F(CrashProtectionTest, CloseKeepsTheGuardAndItsResult) {
  auto made = Make(true);
  ASSERT_TRUE(made) << made.error().Text();
  VuruCrashProtection& p = **made;
  ASSERT_TRUE(p.Arm(ctx_));
  ASSERT_TRUE(p.PermitWithCoexistence(ctx_, Request("203.0.113.9")));
  ASSERT_TRUE(p.Close());
  EXPECT_TRUE(p.Close());
  EXPECT_TRUE(OverlayInStore().empty());
  EXPECT_TRUE(Journaled());
  // The guard is still pending after Close, so Arm refuses just as it would in a new host.
  ExpectFails(p.Arm(ctx_), journal::ErrRecoveryPending);
  // Strict Verify without the lease.
  ExpectFails(p.Verify(ctx_), journal::ErrRecoveryBlocked);
}

// Once closing the overlay's session has failed, it is unknown whether its permits are still open.
// The object remembers this uncertainty, and later operations refuse instead of assuming either
// outcome.
TEST_F(CrashProtectionTest, OverlayThatCouldNotBeClosedBlocksArmAndRelease) {
  auto made = Make(true);
  ASSERT_TRUE(made) << made.error().Text();
  VuruCrashProtection& p = **made;
  ASSERT_TRUE(p.Arm(ctx_));
  ASSERT_TRUE(p.PermitWithCoexistence(ctx_, Request("203.0.113.9")));
  ASSERT_TRUE(platform::AddFaultRule(crashguard::testing::FailOn(platform::kOpWfpClose, "")));
  Status closed = p.CloseOverlay(ctx_);
  ASSERT_FALSE(closed);
  // The first failure carries the platform's own code. Later calls report the unconfirmed state,
  // because they answer from the remembered uncertainty.
  EXPECT_TRUE(closed.error().HasWinCode(crashguard::testing::kInjectedCode));
  EXPECT_FALSE(p.Active());
  ExpectFails(p.CloseOverlay(ctx_), ErrTrafficFilterUnconfirmed);
  ExpectFails(p.PermitWithCoexistence(ctx_, Request("203.0.113.9")), ErrTrafficFilterUnconfirmed);
  ExpectFails(p.Verify(ctx_), ErrTrafficFilterUnconfirmed);
  ExpectFails(p.Arm(ctx_), journal::ErrRecoveryPending);
  // The overlay is still installed (its session never closed), so the guard cannot be retired
  // whole: Release says so and the guard stays pending.
  ExpectFails(p.Release(ctx_), ErrTrafficFilterUnconfirmed);
  EXPECT_TRUE(p.Pending());
  EXPECT_TRUE(Journaled());
  ExpectFails(p.Arm(ctx_), journal::ErrRecoveryPending);
}

// Installed rules alone are not enough for Verify: it also wants the journal to hold the record.
// Without the journal a crash would leave a guard that the next strict start refuses.
TEST_F(CrashProtectionTest, VerifyAfterTheJournalWasRemovedIsStale) {
  auto made = Make(true);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE((*made)->Arm(ctx_));
  std::filesystem::remove(DataFolder() / crashguard::kCrashGuardJournalName);
  ExpectFails((*made)->Verify(ctx_), journal::ErrRecoveryStale);
  EXPECT_FALSE((*made)->Active());
}

}  // namespace
}  // namespace vantora::networkhost::protection
