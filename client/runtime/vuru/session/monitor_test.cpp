// The health monitor: tolerated failed rounds, the reconnect ladder, the direct fallback and its
// background retries, the strict ladder, power events and retry requests, on virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/vuru/session_test_support.h"
#include "client/runtime/vuru/session/vuru_vpn.h"

namespace vantora::vuru {
namespace {

using std::chrono::seconds;
using test::ConnectRunner;
using test::EngineDouble;
using test::FactoryDouble;
using test::ProtectionDouble;
using test::RecordingClock;

constexpr std::string_view kMonitorRequest = R"({"config":{"log":{}}})";

// One call of the engine factory during a reconnect: when, and what the status said then.
struct Restart {
  Duration at;  // since the session connected
  int attempt;
  std::string state;
};

class MonitorTest : public ::testing::Test {
 protected:
  std::unique_ptr<VuruVPN> Make(bool strict) {
    VuruVPNOptions options;
    options.protection = protection_;
    options.strict_mode = strict;
    options.reconnect_attempts = 4;
    return std::make_unique<VuruVPN>(options, factory_.Factory(), nullptr, clock_);
  }
  // Connects, then records every later factory call.
  void Connect(VuruVPN& vpn) {
    ASSERT_TRUE(ConnectRunner(vpn, clock_, std::string(kMonitorRequest)).Wait().has_value());
    connected_at_ = clock_.Steady();
    factory_.on_call = [this, &vpn] {
      VuruVPNStatus s = vpn.Status();
      restarts_.push_back({clock_.Steady() - connected_at_, s.reconnect_attempt, s.state});
    };
  }
  // Engines whose start fails, for `n` further factory calls.
  void QueueFailingEngines(int n) {
    for (int i = 0; i < n; ++i) {
      auto engine = std::make_shared<EngineDouble>();
      engine->start_error = Error("vuru_engine_start_failed");
      factory_.next.push_back(engine);
    }
  }
  // Moves time on to a wait of the monitor, once that wait (and `pending` timers in all: the
  // ladder's budget beside a ladder wait) is all the session has pending.
  ::testing::AssertionResult AdvanceTo(Duration since_connected, size_t pending = 1) {
    ::testing::AssertionResult waited = WaitForWait(since_connected, pending);
    if (waited) clock_.Advance(connected_at_ + since_connected - clock_.Steady());
    return waited;
  }
  ::testing::AssertionResult WaitForWait(Duration since_connected, size_t pending = 1) {
    if (clock_.WaitForTimerAt(connected_at_ + since_connected, pending)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "no wait due at +" << std::chrono::duration<double>(since_connected).count()
           << "s with " << pending << " timer(s) pending; "
           << clock_.DescribePending(connected_at_);
  }

  // The engine exits and the four tries of the ladder fail (1, 2, 5 and 10 s apart, the last at
  // 18 s); returns once the session waits for its first background retry, at 48 s (30 s on).
  void RunLadderDown() {
    factory_.engine->Exit();  // no waiting for the next tick, no tolerated rounds
    for (Duration at : {seconds(1), seconds(3), seconds(8), seconds(18)}) {
      ASSERT_TRUE(AdvanceTo(at, /*pending=*/2)) << at.count();
    }
    ASSERT_TRUE(WaitForWait(seconds(48)));
  }

  RecordingClock clock_;
  std::shared_ptr<ProtectionDouble> protection_ = std::make_shared<ProtectionDouble>();
  FactoryDouble factory_;
  SteadyTime connected_at_;
  std::vector<Restart> restarts_;
};

TEST_F(MonitorTest, NonStrictLadderFallsBackToDirectAndRetriesOnItsSchedule) {
  auto vpn = Make(/*strict=*/false);
  Connect(*vpn);
  std::shared_ptr<EngineDouble> first = factory_.engine;
  QueueFailingEngines(9);
  RunLadderDown();
  // Direct traffic, then background retries 30, 60, 120, 300 and 300 s apart.
  VuruVPNStatus degraded = vpn->Status();
  EXPECT_EQ(degraded.state, "degraded");
  EXPECT_EQ(degraded.error, "vuru_fallback_direct");
  EXPECT_TRUE(degraded.fallback_direct);
  EXPECT_FALSE(degraded.protection_active);
  EXPECT_EQ(degraded.reconnect_attempt, 0);
  EXPECT_EQ(protection_->release_calls(), 1);
  EXPECT_EQ(first->health_calls(), 1);  // the exit needed no probe

  for (Duration at : {seconds(48), seconds(108), seconds(228), seconds(528), seconds(828)}) {
    ASSERT_TRUE(AdvanceTo(at)) << at.count();
  }
  ASSERT_TRUE(WaitForWait(seconds(1128)));
  const std::vector<Restart> want = {
      {seconds(1), 1, "reconnecting"},   {seconds(3), 2, "reconnecting"},
      {seconds(8), 3, "reconnecting"},   {seconds(18), 4, "reconnecting"},
      {seconds(48), 1, "reconnecting"},  {seconds(108), 2, "reconnecting"},
      {seconds(228), 3, "reconnecting"}, {seconds(528), 4, "reconnecting"},
      {seconds(828), 4, "reconnecting"},  // never above the ladder's length
  };
  ASSERT_EQ(restarts_.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(restarts_[i].at, want[i].at) << i;
    EXPECT_EQ(restarts_[i].attempt, want[i].attempt) << i;
    EXPECT_EQ(restarts_[i].state, want[i].state) << i;
  }
  EXPECT_EQ(vpn->Status().state, "degraded");
  EXPECT_EQ(protection_->arm_calls(), 1 + 5);  // the connect's, then one per background retry
}

TEST_F(MonitorTest, StrictLadderHoldsTheGuardAndClimbsAgain) {
  auto vpn = Make(/*strict=*/true);
  Connect(*vpn);
  QueueFailingEngines(5);
  RunLadderDown();
  VuruVPNStatus s = vpn->Status();
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.error, "vuru_reconnect_exhausted");
  EXPECT_EQ(s.error_message,
            "Не удалось восстановить защищённое соединение после серии попыток. Трафик "
            "заблокирован защитой.");
  EXPECT_TRUE(s.protection_active);
  EXPECT_TRUE(s.strict_mode);
  EXPECT_FALSE(s.fallback_direct);
  EXPECT_EQ(protection_->release_calls(), 0);

  // A whole new ladder 30 s later.
  ASSERT_TRUE(AdvanceTo(seconds(48)));
  ASSERT_TRUE(AdvanceTo(seconds(49), /*pending=*/2));
  ASSERT_TRUE(WaitForWait(seconds(51), /*pending=*/2));  // try 2 waits 2 s
  ASSERT_EQ(restarts_.size(), 5u);
  EXPECT_EQ(restarts_.back().at, seconds(49));
  EXPECT_EQ(restarts_.back().attempt, 1);
}

TEST_F(MonitorTest, TwoFailedRoundsAreToleratedAndAHealthyOneRecovers) {
  auto vpn = Make(/*strict=*/false);
  Connect(*vpn);
  std::shared_ptr<EngineDouble> engine = factory_.engine;
  engine->healthy_from_round = 4;  // the connect's round was the first; two more fail
  ASSERT_TRUE(AdvanceTo(seconds(5)));
  ASSERT_TRUE(WaitForWait(seconds(10)));
  VuruVPNStatus unhealthy = vpn->Status();
  EXPECT_EQ(unhealthy.state, "unhealthy");
  EXPECT_EQ(unhealthy.error, "vuru_health_retry");
  ASSERT_TRUE(AdvanceTo(seconds(10)));
  ASSERT_TRUE(AdvanceTo(seconds(15)));
  ASSERT_TRUE(WaitForWait(seconds(20)));
  VuruVPNStatus healthy = vpn->Status();
  EXPECT_EQ(healthy.state, "connected");
  EXPECT_TRUE(healthy.error.empty());
  EXPECT_EQ(engine->health_calls(), 4);
  EXPECT_TRUE(restarts_.empty());
}

TEST_F(MonitorTest, ThirdFailedRoundWithoutReconnectsEndsTheSession) {
  VuruVPNOptions options;
  options.protection = protection_;
  std::shared_ptr<EngineDouble> engine = factory_.engine;
  auto gate = std::make_shared<test::Gate>();
  engine->health_gate = gate;
  engine->health_gate_from_round = 4;
  VuruVPN vpn(options, factory_.Factory(), nullptr, clock_);
  Connect(vpn);
  engine->healthy_from_round = 1'000;  // the connect's round passed, every later one fails
  for (Duration at : {seconds(5), seconds(10), seconds(15)}) {
    ASSERT_TRUE(AdvanceTo(at)) << at.count();
  }
  // The monitor holds the lease in its third failed round; a release queued behind it sees the
  // status that round left, from inside the protection's release.
  gate->entered.Wait();
  VuruVPNStatus ended;
  protection_->on_release = [&] { ended = vpn.Status(); };
  std::jthread release(
      [&] { ASSERT_TRUE(vpn.ReleaseProtection(Context::Background()).has_value()); });
  gate->open.Fire();
  release.join();
  EXPECT_EQ(ended.state, "failed");
  EXPECT_EQ(ended.error, "vuru_health_failed");
  EXPECT_TRUE(ended.cleanup_verified);
  EXPECT_EQ(engine->stop_calls(), 1);
  EXPECT_TRUE(restarts_.empty());
}

TEST_F(MonitorTest, SuspendAndResumeRestartTheEngineWithoutProbingIt) {
  auto vpn = Make(/*strict=*/false);
  Connect(*vpn);
  std::shared_ptr<EngineDouble> old_engine = factory_.engine;
  factory_.next.push_back(std::make_shared<EngineDouble>());

  vpn->PowerEvent(/*suspend=*/true);
  VuruVPNStatus suspended = vpn->Status();
  EXPECT_EQ(suspended.state, "reconnecting");
  EXPECT_EQ(suspended.error, "vuru_power_recovery");
  EXPECT_EQ(suspended.error_message,
            "Не удалось подключиться. Попробуйте ещё раз.");  // not in the catalogue
  vpn->PowerEvent(/*suspend=*/false);
  vpn->PowerEvent(/*suspend=*/false);  // a second resume while the first is pending: ignored
  EXPECT_EQ(vpn->Status().state, "reconnecting");

  ASSERT_TRUE(AdvanceTo(seconds(1), /*pending=*/2));  // try 1 of the ladder
  ASSERT_TRUE(WaitForWait(seconds(5)));               // the next tick: idle again
  VuruVPNStatus s = vpn->Status();
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(old_engine->health_calls(), 1);  // only the connect's round
  EXPECT_EQ(old_engine->stop_calls(), 1);
  EXPECT_EQ(factory_.engine->start_calls(), 1);
  EXPECT_NE(factory_.engine, old_engine);
  ASSERT_EQ(restarts_.size(), 1u);
  EXPECT_EQ(restarts_[0].attempt, 1);
}

TEST_F(MonitorTest, RetryRequestAndConnectWakeADegradedSessionAtOnce) {
  auto vpn = Make(/*strict=*/false);
  Connect(*vpn);
  QueueFailingEngines(6);
  RunLadderDown();
  const std::string id = vpn->Status().session_id;

  ASSERT_TRUE(vpn->TriggerRetry().has_value());
  // The retry ran at once (still 18 s) and the next wait is the second delay.
  ASSERT_TRUE(WaitForWait(seconds(78)));
  ASSERT_EQ(restarts_.size(), 5u);
  EXPECT_EQ(restarts_.back().at, seconds(18));

  // A connect on a degraded session keeps it and only wakes its retry.
  ASSERT_TRUE(vpn->Connect(Context::Background(clock_), kMonitorRequest).has_value());
  ASSERT_TRUE(WaitForWait(seconds(138)));
  ASSERT_EQ(restarts_.size(), 6u);
  EXPECT_EQ(vpn->Status().session_id, id);
}

TEST_F(MonitorTest, StopEndsADegradedSessionByEmptyId) {
  auto vpn = Make(/*strict=*/false);
  Connect(*vpn);
  QueueFailingEngines(4);
  RunLadderDown();
  ASSERT_TRUE(vpn->Stop(Context::Background(clock_), "").has_value());
  EXPECT_EQ(vpn->Status().state, "idle");
  EXPECT_TRUE(vpn->Idle());
}

TEST_F(MonitorTest, ShortReconnectKeepsTheConnectedPeriodALongOneStartsAnew) {
  const WallTime connected_wall = clock_.Now();
  auto vpn = Make(/*strict=*/true);
  Connect(*vpn);
  const WallTime since = *vpn->Status().connected_since;
  EXPECT_EQ(since, connected_wall);

  // Back after one try, 1 s later: the same connected period goes on.
  factory_.next.push_back(std::make_shared<EngineDouble>());
  factory_.engine->Exit();
  ASSERT_TRUE(AdvanceTo(seconds(1), /*pending=*/2));
  ASSERT_TRUE(WaitForWait(seconds(5)));
  VuruVPNStatus kept = vpn->Status();
  EXPECT_EQ(kept.state, "connected");
  EXPECT_EQ(kept.connected_since, since);

  // Down for a whole ladder and the wait after it: the next healthy round starts a new period,
  // even when no status query saw the outage in between.
  factory_.on_call = nullptr;
  QueueFailingEngines(4);
  factory_.next.push_back(std::make_shared<EngineDouble>());
  factory_.engine->Exit();
  for (Duration at : {seconds(2), seconds(4), seconds(9), seconds(19)}) {
    ASSERT_TRUE(AdvanceTo(at, /*pending=*/2)) << at.count();
  }
  ASSERT_TRUE(WaitForWait(seconds(49)));
  VuruVPNStatus down = vpn->Status();
  EXPECT_EQ(down.state, "failed");
  EXPECT_EQ(down.connected_since, since);  // down for 18 s so far: within the grace
  ASSERT_TRUE(AdvanceTo(seconds(49)));
  ASSERT_TRUE(AdvanceTo(seconds(50), /*pending=*/2));
  ASSERT_TRUE(WaitForWait(seconds(55)));
  VuruVPNStatus anew = vpn->Status();
  EXPECT_EQ(anew.state, "connected");
  EXPECT_EQ(anew.connected_since, connected_wall + seconds(50));
}

TEST_F(MonitorTest, DegradedWithAGuardStillPresentIsReportedAsUnconfirmedRelease) {
  auto vpn = Make(/*strict=*/false);
  Connect(*vpn);
  QueueFailingEngines(4);
  RunLadderDown();
  protection_->LeaveGuard(/*active=*/true);
  VuruVPNStatus held = vpn->Status();
  EXPECT_EQ(held.state, "recovery_required");
  EXPECT_EQ(held.error, "vuru_protection_release_unconfirmed");
  EXPECT_FALSE(held.fallback_direct);
  EXPECT_FALSE(held.cleanup_verified);
  protection_->Release(Context::Background()).value();
  VuruVPNStatus direct = vpn->Status();
  EXPECT_EQ(direct.state, "degraded");
  EXPECT_TRUE(direct.fallback_direct);
}

TEST_F(MonitorTest, StrictModeOffWhileAStrictSessionIsDownFallsBackToDirect) {
  auto vpn = Make(/*strict=*/true);
  Connect(*vpn);
  QueueFailingEngines(5);
  RunLadderDown();
  ASSERT_EQ(vpn->Status().state, "failed");

  ASSERT_TRUE(vpn->SetStrictMode(false).has_value());
  VuruVPNStatus s = vpn->Status();
  EXPECT_EQ(s.state, "degraded");
  EXPECT_EQ(s.error, "vuru_fallback_direct");
  EXPECT_TRUE(s.fallback_direct);
  EXPECT_FALSE(s.protection_active);
  EXPECT_FALSE(s.strict_mode);
  EXPECT_EQ(protection_->release_calls(), 1);

  // The wait under way ends as planned; from then on the background schedule holds.
  ASSERT_TRUE(AdvanceTo(seconds(48)));
  ASSERT_TRUE(WaitForWait(seconds(108)));
  ASSERT_EQ(restarts_.size(), 5u);
  EXPECT_EQ(restarts_.back().at, seconds(48));
  EXPECT_EQ(restarts_.back().attempt, 1);
}

}  // namespace
}  // namespace vantora::vuru
