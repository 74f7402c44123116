// Stop, shutdown, protection release and strict-mode changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/vuru/session_test_support.h"
#include "client/runtime/vuru/session/vuru_vpn.h"

namespace vantora::vuru {
namespace {

using test::ConnectRunner;
using test::FactoryDouble;
using test::Gate;
using test::ProtectionDouble;

// Every connect in these tests sends this same request, so where one is refused the cause lies in
// the controller's state and not in the request.
constexpr std::string_view kStopRequest = R"({"config":{}})";

class StopTest : public ::testing::Test {
 protected:
  // Copies the current `protection_` pointer into the options, so a test that wants another double
  // must replace the member before it calls this. The save hook writes to `saved_` through `this`;
  // that holds because each test's controller is a local that dies before the fixture.
  std::unique_ptr<VuruVPN> Make(bool strict = false) {
    VuruVPNOptions options;
    options.protection = protection_;
    options.strict_mode = strict;
    options.hooks.SaveSettings = [this](bool strict_mode) -> vantora::Status {
      saved_.push_back(strict_mode);
      return OkStatus();
    };
    return std::make_unique<VuruVPN>(options, factory_.Factory(), nullptr, clock_);
  }
  // A fatal assertion here returns from this helper only, so after a failed connect the calling
  // test still runs on and its later checks fail too.
  void Connect(VuruVPN& vpn) {
    ASSERT_TRUE(ConnectRunner(vpn, clock_, std::string(kStopRequest)).Wait().has_value());
  }
  // A context without a deadline of its own, on the manual clock: time in it moves only when the
  // clock is advanced.
  Context Ctx() { return Context::Background(clock_); }

  ManualClock clock_;
  std::shared_ptr<ProtectionDouble> protection_ = std::make_shared<ProtectionDouble>();
  FactoryDouble factory_;
  std::vector<bool> saved_;
};

TEST_F(StopTest, ConnectedSessionStopsOnlyByItsId) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    // Fresh doubles for each pass, put in place before Make reads them. The stop and release
    // counts below are exact, so counts carried over from the first pass would turn the expected 1
    // into 2.
    protection_ = std::make_shared<ProtectionDouble>();
    factory_ = FactoryDouble{};
    auto vpn = Make(strict);
    Connect(*vpn);
    const std::string id = vpn->Status().session_id;

    vantora::Status empty = vpn->Stop(Ctx(), "");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().Text(), "vuru_session_mismatch");
    // As long as a real id, which has 64 characters, so the refusal must come from comparing the
    // value and not from its length.
    vantora::Status other = vpn->Stop(Ctx(), std::string(64, '0'));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().Text(), "vuru_session_mismatch");
    // Both refused stops must leave the session as it was: still connected, with no stop sent to
    // the engine.
    EXPECT_EQ(vpn->Status().state, "connected");
    EXPECT_EQ(factory_.engine->stop_calls(), 0);

    ASSERT_TRUE(vpn->Stop(Ctx(), id).has_value());
    VuruVPNStatus s = vpn->Status();
    EXPECT_EQ(s.state, "idle");
    EXPECT_TRUE(s.session_id.empty());
    EXPECT_TRUE(s.cleanup_verified);
    EXPECT_FALSE(s.protection_active);
    EXPECT_EQ(factory_.engine->stop_calls(), 1);
    EXPECT_EQ(protection_->release_calls(), 1);  // a strict guard is lifted by a stop too
    EXPECT_FALSE(protection_->Pending());
    EXPECT_TRUE(vpn->Idle());
  }
}

TEST_F(StopTest, StopAfterAFailedConnectReleasesAndReturnsToIdle) {
  factory_.engine->start_error = Error("vuru_engine_start_failed");
  auto vpn = Make(/*strict=*/true);
  ASSERT_FALSE(ConnectRunner(*vpn, clock_, std::string(kStopRequest)).Wait().has_value());
  VuruVPNStatus failed = vpn->Status();
  EXPECT_EQ(failed.state, "protected");  // the strict guard holds after the failure
  // An empty id is refused here as well: "protected" is not one of the states in which a stop may
  // leave the id out.
  vantora::Status empty = vpn->Stop(Ctx(), "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "vuru_session_mismatch");

  ASSERT_TRUE(vpn->Stop(Ctx(), failed.session_id).has_value());
  EXPECT_EQ(vpn->Status().state, "idle");
  // The count covers the failed connect and the stop together, so the guard is lifted once over
  // the whole sequence.
  EXPECT_EQ(protection_->release_calls(), 1);
}

TEST_F(StopTest, StopWithoutAnySessionChangesNothing) {
  auto vpn = Make();
  // With no session there is nothing an empty id could mismatch, so the stop succeeds, and it must
  // not touch the protection.
  ASSERT_TRUE(vpn->Stop(Ctx(), "").has_value());
  EXPECT_EQ(vpn->Status().state, "idle");
  EXPECT_EQ(protection_->release_calls(), 0);
}

TEST_F(StopTest, StopDuringTheStartEndsTheConnectAndLeavesIdle) {
  auto gate = std::make_shared<Gate>();
  factory_.engine->start_gate = gate;  // held until the start context ends
  auto vpn = Make();
  ConnectRunner connect(*vpn, clock_, std::string(kStopRequest));
  // Waits until the connect is inside the engine's start, so the stop below meets a start in
  // progress and not one yet to begin or already over.
  gate->entered.Wait();
  // The id is published before the engine is up, which lets a caller name the session it wants to
  // end during the start.
  const std::string id = vpn->Status().session_id;
  ASSERT_EQ(id.size(), 64u);

  ASSERT_TRUE(vpn->Stop(Ctx(), id).has_value());
  vantora::Status connected = connect.WaitWithoutPump();
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().Text(), "vuru_connect_failed");
  VuruVPNStatus s = vpn->Status();
  EXPECT_EQ(s.state, "idle");
  // The connect's caller gets a failure code, but the status shows no error, because the session
  // ended on request.
  EXPECT_TRUE(s.error.empty());
  // The failing connect and the stop could each clean up; the engine must still be stopped exactly
  // once.
  EXPECT_EQ(factory_.engine->stop_calls(), 1);
  EXPECT_TRUE(vpn->Idle());
}

TEST_F(StopTest, StopThatCannotTakeTheLeaseInTimeIsPending) {
  auto gate = std::make_shared<Gate>();
  factory_.gate = gate;  // a step that does not watch the session's context
  auto vpn = Make();
  ConnectRunner connect(*vpn, clock_, std::string(kStopRequest));
  gate->entered.Wait();

  // The deadline is fixed at the clock's present time plus one second, so the single one-second
  // advance below reaches it exactly, even if the stopper thread has not begun its wait by then.
  ScopedContext stop_ctx = WithTimeout(Ctx(), std::chrono::seconds(1));
  DoneSignal stopped;
  vantora::Status stop = OkStatus();
  // The thread writes `stop` before it fires the signal, and the test reads it only after waiting
  // for that signal. Being declared last, the thread is also joined before the locals it refers to
  // are destroyed.
  std::jthread stopper([&] {
    stop = vpn->Stop(stop_ctx.ctx, "");  // an empty id is fine while preparing
    stopped.Fire();
  });
  // The stop ends the session whether or not its deadline has passed by then; only the wait for
  // the lease gives up.
  clock_.Advance(std::chrono::seconds(1));
  stopped.Wait();
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().Text(), "vuru_stop_pending");

  // The session was ended before the wait: the connect gives up at its next check.
  gate->open.Fire();
  ASSERT_FALSE(connect.WaitWithoutPump().has_value());
  EXPECT_EQ(vpn->Status().state, "idle");
  // The held step comes before the engine's start, so a connect that notices the ended session
  // afterwards must never reach that start.
  EXPECT_EQ(factory_.engine->start_calls(), 0);
}

TEST_F(StopTest, ShutdownStopsTheEngineKeepsAStrictGuardAndClosesForGood) {
  auto vpn = Make(/*strict=*/true);
  Connect(*vpn);
  ASSERT_TRUE(vpn->Shutdown(Ctx()).has_value());
  VuruVPNStatus s = vpn->Status();
  // The engine is down but the strict guard is still in force, so the state is "protected" and not
  // "idle", with the error telling why the session ended.
  EXPECT_EQ(s.state, "protected");
  EXPECT_EQ(s.error, "vuru_host_stopped");
  EXPECT_TRUE(s.protection_active);
  EXPECT_EQ(factory_.engine->stop_calls(), 1);
  // Closing the protection and releasing it are separate calls: shutdown makes the first and
  // leaves out the second, which is how the guard outlives the controller.
  EXPECT_EQ(protection_->release_calls(), 0);
  EXPECT_EQ(protection_->close_calls(), 1);

  // Lifts the guard directly on the double, past the controller, so that the refusals below come
  // from the shutdown and not from a guard still pending.
  protection_->Release(Ctx()).value();
  vantora::Status connect = vpn->Connect(Ctx(), kStopRequest);
  ASSERT_FALSE(connect.has_value());
  EXPECT_EQ(connect.error().Text(), "vuru_not_idle");
  vantora::Status strict = vpn->SetStrictMode(false);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().Text(), "host_stopping");
  // Even with the guard gone and the engine stopped, a controller that was shut down does not
  // report itself idle.
  EXPECT_FALSE(vpn->Idle());
}

TEST_F(StopTest, ReleaseProtectionLiftsAGuardLeftWithoutASession) {
  // The guard is in place before the controller is built, so the "protected" state below is read
  // from the protection without any connect.
  protection_->LeaveGuard(/*active=*/true);
  auto vpn = Make(/*strict=*/true);
  EXPECT_EQ(vpn->Status().state, "protected");
  ASSERT_TRUE(vpn->ReleaseProtection(Ctx()).has_value());
  EXPECT_EQ(vpn->Status().state, "idle");
  EXPECT_TRUE(vpn->Idle());
}

TEST_F(StopTest, ReleaseProtectionRefusesALiveSessionAndReportsAFailedRelease) {
  auto vpn = Make(/*strict=*/true);
  Connect(*vpn);
  vantora::Status live = vpn->ReleaseProtection(Ctx());
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().Text(), "vuru_session_active_or_recovery_required");
  EXPECT_EQ(protection_->release_calls(), 0);
  EXPECT_EQ(vpn->Status().state, "connected");

  auto guarded = std::make_shared<ProtectionDouble>();
  guarded->LeaveGuard(/*active=*/false);
  guarded->release_error = Error("filter engine busy");
  // Make hands this double to the second controller; the first one keeps the double it was built
  // with, so its live session plays no part in what follows.
  protection_ = guarded;
  auto left = Make();
  vantora::Status released = left->ReleaseProtection(Ctx());
  ASSERT_FALSE(released.has_value());
  // The caller sees the controller's fixed code and not the text of the protection's own error.
  EXPECT_EQ(released.error().Text(), "vuru_protection_release_unconfirmed");
  VuruVPNStatus s = left->Status();
  EXPECT_EQ(s.state, "recovery_required");
  EXPECT_EQ(s.error, "vuru_protection_unconfirmed");  // the guard is pending and not active
}

TEST_F(StopTest, StrictModeChangeWhileConnectedOnlyPersistsTheChoice) {
  auto vpn = Make();
  Connect(*vpn);
  ASSERT_TRUE(vpn->SetStrictMode(true).has_value());
  EXPECT_EQ(saved_, std::vector<bool>{true});
  VuruVPNStatus s = vpn->Status();
  EXPECT_EQ(s.state, "connected");
  EXPECT_FALSE(s.strict_mode);  // the running session keeps its mode
  // The one arming is the connect's own, as a session that is not strict arms the guard too; the
  // mode change adds none.
  EXPECT_EQ(protection_->arm_calls(), 1);
}

TEST_F(StopTest, OfflineTeardownNeedsAnAbsenceCheckAndReleasesTheGuard) {
  protection_->LeaveGuard(/*active=*/true);
  auto vpn = Make(/*strict=*/true);
  // A null check is refused outright: without one, nothing could prove that the session's
  // leftovers are gone.
  vantora::Status unchecked = vpn->PrepareUninstall(Ctx(), nullptr);
  ASSERT_FALSE(unchecked.has_value());
  EXPECT_EQ(unchecked.error().Text(), "vuru_uninstall_unconfirmed");

  int checks = 0;
  auto absent = [&](const Context&) -> vantora::Status {
    ++checks;
    return OkStatus();
  };
  // The kept guard means no release, yet the check still runs twice. The uninstall below adds two
  // more, and the refused call above added none, which gives the 4.
  ASSERT_TRUE(vpn->PrepareUpgrade(Ctx(), absent, /*keep_strict_guard=*/true).has_value());
  EXPECT_EQ(protection_->release_calls(), 0);
  // A controller already closed by the upgrade still accepts a second teardown, and this one lifts
  // the guard that the first kept.
  ASSERT_TRUE(vpn->PrepareUninstall(Ctx(), absent).has_value());
  EXPECT_EQ(protection_->release_calls(), 1);
  EXPECT_EQ(checks, 4);  // before and after the release, each time
  vantora::Status connect = vpn->Connect(Ctx(), kStopRequest);
  ASSERT_FALSE(connect.has_value());
  EXPECT_EQ(connect.error().Text(), "vuru_not_idle");
}

TEST_F(StopTest, LeftoverEngineIsRetiredBeforeTheFirstAttemptWithoutChecks) {
  struct Case {
    std::optional<Error> stop_error;
    const char* state;
    bool idle;
  };
  // The first case stops the leftover without trouble; in the second its stop fails, so the engine
  // must stay recorded and block a connect.
  for (const Case& c : {Case{std::nullopt, "idle", true},
                        Case{Error("adapter still present"), "recovery_required", false}}) {
    auto leftover = std::make_shared<test::EngineDouble>();
    leftover->stop_error = c.stop_error;
    protection_ = std::make_shared<ProtectionDouble>();
    protection_->LeaveGuard(/*active=*/true);  // a guard from a crash is not ours to lift here
    VuruVPNOptions options;
    options.protection = protection_;
    VuruVPN vpn(options, factory_.Factory(), leftover, clock_);
    EXPECT_EQ(vpn.RetireLeftover(Ctx()).has_value(), c.idle);
    EXPECT_EQ(leftover->stop_calls(), 1);
    EXPECT_EQ(protection_->release_calls(), 0);
    // Lifted on the double itself once the count is checked, so that the state read below depends
    // on the leftover engine alone.
    protection_->Release(Ctx()).value();

    VuruVPNStatus s = vpn.Status();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(vpn.Idle(), c.idle);
    // The cleanup belongs to no connect attempt: the diagnostics stay empty.
    EXPECT_EQ(s.diagnostics->attempt, 0u);
    EXPECT_TRUE(s.diagnostics->checks.empty());
    if (!c.idle) {
      EXPECT_EQ(s.error, "vuru_cleanup_unconfirmed");
      vantora::Status connect = vpn.Connect(Ctx(), kStopRequest);
      ASSERT_FALSE(connect.has_value());
      EXPECT_EQ(connect.error().Text(), "vuru_not_idle");
      leftover->stop_error.reset();  // a later stop retries the cleanup
      // The empty id is accepted in recovery_required, and the engine is still recorded, so this
      // stop can finish what the first try could not.
      ASSERT_TRUE(vpn.Stop(Ctx(), "").has_value());
      EXPECT_EQ(vpn.Status().state, "idle");
    }
  }
}

}  // namespace
}  // namespace vantora::vuru
