// The controller over the real parts: a lifecycle, the route journal gate, the guard journal in a
// data folder under the network owner lease, the owned backend and the emulated engine.
#include "client/runtime/networkhost/crashguard/controller.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/crashguard/owned_backend.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/recovery/test_support.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/support/root.h"

namespace vantora::networkhost::crashguard {
namespace {

using journal::ErrRecoveryBlocked;
using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryPending;
using platform::wfp_test::WfpDump;

// Checks the failure by error identity and prints its text when the identity differs. The ASSERT
// leaves this helper alone, so a calling test runs on after a failed check.
void ExpectFails(const Status& s, const Error& want) {
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(want)) << s.error().Text();
}

// Builds a controller over live parts and keeps a handle to each of them, so a test can hold the
// lifecycle, start a route record or look at the guard journal behind the controller's back.
// Members are destroyed in reverse order, so the controller goes before the parts, and the parts
// before the data folder and the machine root.
class CrashGuardControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    ASSERT_TRUE(data_.Take());
    lifecycle_ = ownership::NewNetworkLifecycle();
    route_journal_ = recovery::RecoveryJournal::New(data_.path() / "network.recovery.json").value();
    gate_ = std::make_shared<recovery::RecoveryGate>(
        recovery::RecoveryGate::New(route_journal_).value());
    journal_ = CrashGuardJournal::Open(data_.path() / kCrashGuardJournalName).value();
    backend_ = NewOwnedNativeCrashGuardBackend(data_.lease());
    auto built = CrashGuardController::New(lifecycle_, gate_, journal_, backend_);
    ASSERT_TRUE(built) << built.error().Text();
    controller_ = std::move(*built);
  }

  bool JournalOnDisk() const { return std::filesystem::exists(journal_->Path()); }
  // Asks a new plain backend instead of backend_. A failed inspection becomes a text that equals
  // none of the inventory words, so the comparing EXPECT fails and shows it.
  CrashGuardInventory Inventory() {
    return NewNativeCrashGuardBackend()->Inspect(ctx_, record_).value_or("inspection failed");
  }

  platform::machine_test::TempMachineRoot root_;
  testing::LeasedDataFolder data_;
  Context ctx_ = Context::Background();
  const CrashGuardRecord record_ = testing::GoodRecord();
  std::shared_ptr<ownership::NetworkLifecycle> lifecycle_;
  std::shared_ptr<recovery::RecoveryJournal> route_journal_;
  std::shared_ptr<recovery::RecoveryGate> gate_;
  std::shared_ptr<CrashGuardJournal> journal_;
  std::shared_ptr<CrashGuardBackend> backend_;
  std::unique_ptr<CrashGuardController> controller_;
};

TEST_F(CrashGuardControllerTest, ArmedGuardIsExactlyThePolicyAndBlocksAllButLoopback) {
  ASSERT_TRUE(controller_->Arm(ctx_, record_));
  EXPECT_EQ(journal_->Load().value(), record_);
  // Compares dumps of the store and of the compiled policy, so the result does not rest on the
  // backend's own inventory.
  EXPECT_EQ(testing::AsCompiled(testing::StoreNow()),
            testing::DumpOf(compileCrashGuardPolicy(record_).value()));
  EXPECT_TRUE(controller_->VerifyAfterCrash(ctx_));
  EXPECT_TRUE(controller_->VerifyBeforeTunnel(ctx_));

  using platform::kWfpLayerAleAuthConnectV4;
  using platform::kWfpLayerAleAuthConnectV6;
  struct Case {
    const char* name;
    platform::WfpGuid layer;
    std::string app_path;  // empty: a kernel-mode caller
    std::string remote;
    bool loopback;
    bool permitted;
    size_t rule;  // the deciding guard rule, by position in the record
  };
  const Case cases[] = {
      {"a program, IPv4", kWfpLayerAleAuthConnectV4, "/usr/bin/curl", "203.0.113.9", false, false,
       2},
      {"the product itself, IPv4", kWfpLayerAleAuthConnectV4, "/opt/vantora/vantora-core",
       "198.51.100.7", false, false, 2},
      {"a kernel-mode caller, IPv4", kWfpLayerAleAuthConnectV4, "", "192.0.2.1", false, false, 2},
      {"a program, IPv6", kWfpLayerAleAuthConnectV6, "/usr/bin/curl", "2001:db8::1", false, false,
       3},
      {"loopback, IPv4", kWfpLayerAleAuthConnectV4, "/usr/bin/curl", "127.0.0.1", true, true, 0},
      {"loopback, IPv6", kWfpLayerAleAuthConnectV6, "/usr/bin/curl", "::1", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::wfp_test::WfpConnectAttempt attempt;
    attempt.layer = c.layer;
    attempt.app_path = c.app_path;
    attempt.remote = netaddr::Address::Parse(c.remote).value();
    attempt.remote_port = 443;
    attempt.loopback = c.loopback;
    auto verdict = platform::wfp_test::ClassifyWfp(attempt);
    ASSERT_TRUE(verdict) << verdict.error().Text();
    EXPECT_EQ(verdict->permitted, c.permitted);
    ASSERT_TRUE(verdict->deciding);
    // A right verdict for the wrong reason would pass the check above; naming the rule also
    // catches an IPv6 attempt decided by an IPv4 rule.
    EXPECT_EQ(platform::WfpGuidText(verdict->deciding->key), record_.rules[c.rule]);
  }
}

TEST_F(CrashGuardControllerTest, ReleaseRefusesAnInexactPhraseBeforeTakingTheLifecycle) {
  ASSERT_TRUE(controller_->Arm(ctx_, record_));
  const WfpDump armed = testing::StoreNow();
  // Another network operation holds the lifecycle; a release that went for it would wait, and
  // with an ended context it reports that context's error instead.
  auto held = lifecycle_->Begin(ctx_, ownership::kLifecycleConnect);
  // The hold stays in scope to the end of the test, so each Release below meets a busy lifecycle.
  ASSERT_TRUE(held);
  ScopedContext ended = WithCancel(ctx_);
  // Cancelled before the loop, so a release that reaches the lifecycle returns instead of blocking
  // the test.
  ended.cancel.Cancel();
  struct Case {
    std::string phrase;
    bool wanted;
  };
  const std::string exact(kReleaseConfirmation);
  // The near misses differ from the phrase in letter case, by one trailing space, or are empty.
  // The exact phrase fails too, but later, at the lifecycle.
  const Case cases[] = {
      {"hpuoncd_aphaxjw_vsnhe_wbtfh", false},
      {exact + " ", false},
      {"", false},
      {exact, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phrase);
    Status released = controller_->Release(ended.ctx, c.phrase);
    ASSERT_FALSE(released);
    if (c.wanted) {
      EXPECT_FALSE(released.error().Is(ErrRecoveryInvalid)) << released.error().Text();
    } else {
      EXPECT_EQ(released.error().Text(), "recovery_record_invalid");
    }
  }
  EXPECT_EQ(testing::StoreNow(), armed);
  EXPECT_TRUE(JournalOnDisk());
}

TEST_F(CrashGuardControllerTest, ReleaseWaitsForTheRouteJournalThenRemovesGuardAndJournal) {
  ASSERT_TRUE(controller_->Arm(ctx_, record_));
  const WfpDump armed = testing::StoreNow();
  // A pending route record closes the recovery gate. The release must then fail before it touches
  // either the objects or the guard journal.
  ASSERT_TRUE(route_journal_->Begin(recovery::testing::ProfileRecord()));
  Status blocked = controller_->Release(ctx_, kReleaseConfirmation);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text(), "recovery_required");
  EXPECT_TRUE(blocked.error().Is(ErrRecoveryBlocked));
  EXPECT_EQ(testing::StoreNow(), armed);
  EXPECT_TRUE(JournalOnDisk());
  // Verification is not held back by the pending route record, though the release is.
  EXPECT_TRUE(controller_->VerifyAfterCrash(ctx_));

  // Takes the file away directly; the same gate and controller must notice this on the next call.
  std::filesystem::remove(route_journal_->Path());
  ASSERT_TRUE(controller_->Release(ctx_, kReleaseConfirmation));
  EXPECT_EQ(Inventory(), kInventoryAbsent);
  EXPECT_FALSE(JournalOnDisk());
  EXPECT_EQ(testing::StoreNow(), WfpDump{});
  // Nothing is left to release or verify.
  ExpectFails(controller_->Release(ctx_, kReleaseConfirmation), ErrRecoveryInvalid);
  // Without a journal there is no record to verify, which gives ErrRecoveryInvalid and not the
  // unconfirmed error of a journal whose guard is absent.
  ExpectFails(controller_->VerifyAfterCrash(ctx_), ErrRecoveryInvalid);
}

TEST_F(CrashGuardControllerTest, FailedInstallLeavesAPendingJournalThatReleaseClears) {
  // The provider and the sublayer are added, then the first rule fails.
  ASSERT_TRUE(platform::AddFaultRule(testing::FailOn(platform::kOpWfpAdd, record_.rules[0])));
  Status armed = controller_->Arm(ctx_, record_);
  ASSERT_FALSE(armed);
  EXPECT_TRUE(armed.error().HasWinCode(testing::kInjectedCode)) << armed.error().Text();
  ASSERT_TRUE(platform::ClearFaultRules());

  // The journal names a guard that may be installed; nothing claims one is in force.
  EXPECT_EQ(testing::StoreNow(), WfpDump{});
  // The journal is written before the objects, so it survives the failed install while the
  // provider and the sublayer are rolled back with the rule.
  EXPECT_TRUE(JournalOnDisk());
  ExpectFails(controller_->VerifyAfterCrash(ctx_), ErrTrafficFilterUnconfirmed);
  ExpectFails(controller_->VerifyBeforeTunnel(ctx_), ErrTrafficFilterUnconfirmed);
  // A pending journal blocks arming another record even though the store is empty.
  ExpectFails(controller_->Arm(ctx_, testing::OtherRecord()), ErrRecoveryPending);

  // With no objects left to delete, the release still has to clear the journal; arming the other
  // record afterwards shows that the place is free.
  ASSERT_TRUE(controller_->Release(ctx_, kReleaseConfirmation));
  EXPECT_FALSE(JournalOnDisk());
  ASSERT_TRUE(controller_->Arm(ctx_, testing::OtherRecord()));
}

TEST_F(CrashGuardControllerTest, FailedRetireKeepsGuardAndJournalForAnotherRelease) {
  ASSERT_TRUE(controller_->Arm(ctx_, record_));
  const WfpDump armed = testing::StoreNow();
  // Fails the deletion of one rule out of four. The whole retire must then be undone, so the store
  // equals the armed dump and not a guard with some rules missing.
  ASSERT_TRUE(platform::AddFaultRule(testing::FailOn(platform::kOpWfpDelete, record_.rules[2])));
  Status released = controller_->Release(ctx_, kReleaseConfirmation);
  ASSERT_FALSE(released);
  EXPECT_TRUE(released.error().HasWinCode(testing::kInjectedCode)) << released.error().Text();
  ASSERT_TRUE(platform::ClearFaultRules());

  EXPECT_EQ(testing::StoreNow(), armed);
  EXPECT_TRUE(JournalOnDisk());
  EXPECT_TRUE(controller_->VerifyAfterCrash(ctx_));
  ASSERT_TRUE(controller_->Release(ctx_, kReleaseConfirmation));
  EXPECT_EQ(testing::StoreNow(), WfpDump{});
  EXPECT_FALSE(JournalOnDisk());
}

TEST_F(CrashGuardControllerTest, ConflictAndOrphanAreLeftForAnAdministrator) {
  ASSERT_TRUE(controller_->Arm(ctx_, record_));
  ExpectFails(controller_->Arm(ctx_, testing::OtherRecord()), ErrRecoveryPending);
  // Someone else's rule lands in the guard's sublayer.
  const CrashGuardPolicy policy = compileCrashGuardPolicy(record_).value();
  {
    // The inner block closes this session before the dump. The filter stays in the store
    // afterwards, as the conflict below shows.
    auto session = platform::WfpSession::Open({.name = "foreign"});
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->AddFilter(
        testing::ForeignFilter(1, policy.sublayer.key, platform::kWfpActionPermit)));
  }
  const WfpDump conflicted = testing::StoreNow();
  ExpectFails(controller_->VerifyAfterCrash(ctx_), ErrTrafficFilterUnconfirmed);
  // A release does not delete around a conflict: it fails and leaves the store as it was, the
  // guard's own objects included.
  ExpectFails(controller_->Release(ctx_, kReleaseConfirmation), ErrTrafficFilterUnconfirmed);
  EXPECT_EQ(testing::StoreNow(), conflicted);
  EXPECT_TRUE(JournalOnDisk());

  // A wipe of the product's objects leaves the journal pending; the release then completes.
  ASSERT_TRUE(WipeNativeCrashGuards(ctx_));
  ASSERT_TRUE(controller_->Release(ctx_, kReleaseConfirmation));
  EXPECT_FALSE(JournalOnDisk());
}

TEST_F(CrashGuardControllerTest, VerificationsTakeTheirTurnWithARegisteredSession) {
  ASSERT_TRUE(controller_->Arm(ctx_, record_));
  {
    // The block ends the lifecycle hold while the registration of the session stays behind; that
    // remaining session is what the calls below react to.
    auto connect = lifecycle_->Begin(ctx_, ownership::kLifecycleConnect);
    ASSERT_TRUE(connect);
    ASSERT_TRUE((*connect)->RegisterSession("tx-session"));
  }
  EXPECT_TRUE(controller_->VerifyBeforeTunnel(ctx_));
  // The two verifications differ here: before a tunnel a registered session is accepted, after a
  // crash it is refused.
  Status after_crash = controller_->VerifyAfterCrash(ctx_);
  ASSERT_FALSE(after_crash);
  EXPECT_EQ(after_crash.error().Text(), "network_lifecycle_session_active");
  ExpectFails(controller_->Release(ctx_, kReleaseConfirmation), ownership::ErrNetworkLifecycleBusy);
  EXPECT_EQ(Inventory(), kInventoryComplete);
}

TEST_F(CrashGuardControllerTest, GuardJournalMayNotBeAJournalTheGateWatches) {
  // The first name differs from the route journal's in letter case alone; the second shows that
  // the gate also watches a journal named after it.
  for (std::string_view name : {"NETWORK.RECOVERY.JSON", "network.recovery.json.ADAPTER.json"}) {
    SCOPED_TRACE(name);
    // Opening succeeds for such a name; the refusal comes from New, which sees both the gate and
    // the journal.
    auto clashing = CrashGuardJournal::Open(data_.path() / name).value();
    auto built = CrashGuardController::New(lifecycle_, gate_, std::move(clashing), backend_);
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().Is(ErrRecoveryInvalid));
  }
  auto missing = CrashGuardController::New(lifecycle_, gate_, journal_, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrRecoveryInvalid));
}

}  // namespace
}  // namespace vantora::networkhost::crashguard
