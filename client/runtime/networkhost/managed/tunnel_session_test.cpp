/*
 * Checks how a TunnelSession lives and ends: a requested stop, an exited engine, lost routes or a
 * failed probe finishes it, and the recorded hook calls show how far its teardown went. Hooks
 * supplies the TunnelResources that a test may then alter, superviseTunnel or failedStartupTunnel
 * turns them into a session, and Latch holds a hook still while the test looks at the state in
 * between. The hook lambdas keep pointers to the test's own objects, so those are declared before
 * the session. Tests that depend on ticks move a clock by hand instead of sleeping.
 */
#include "client/runtime/networkhost/managed/tunnel_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/internal/journal/errors.h"
#include "testing/support/due_time_clock.h"

namespace vantora::networkhost::managed {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 60s;  // ends a wait for something that never happens

// A gate a hook can be held at until the test opens it.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Announces the arrival before it blocks, so WaitArrived can return while the hook is still
  // held. This wait has no time limit, so a test has to reach Open; once open, the latch stays
  // open and later arrivals pass straight through.
  void Arrive() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // False after 60 s, so a hook that is never reached fails the test instead of hanging it.
  bool WaitArrived() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return arrived_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool arrived_ = false;
};

// The hooks of a session, each recording its call; failures and waits set per test.
class Hooks {
 public:
  // Gives a copy taken under the lock, because the supervisor's teardown may still be recording
  // from its own thread while the test compares.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Record(std::string name) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(name));
  }

  // The native table's hooks: routes, engine, adapter, intent, recovery and health.
  TunnelResources Native() {
    TunnelResources r;
    r.closeRoutes = [this](const Context&) {
      Record("closeRoutes");
      routes::TransactionResult result;
      // The call is recorded before the failure is chosen, so a failing step still shows in Calls.
      if (fail_routes) result.error = Error("routes_stuck");
      return result;
    };
    r.stopEngine = [this](const Context&) -> Status {
      Record("stopEngine");
      // The engine counts as stopped even when the step then reports engine_stuck, so a second
      // stopEngine call in a test comes from the failed step and not from an engine that still
      // runs.
      engine_running = false;
      if (fail_engine) return Error("engine_stuck");
      return OkStatus();
    };
    r.engineRunning = [this] { return engine_running.load(); };
    r.adapterGone = [this](const Context&) -> Status {
      Record("adapterGone");
      return OkStatus();
    };
    r.clearIntent = [this]() -> Status {
      Record("clearIntent");
      return OkStatus();
    };
    r.checkRecovery = [this](const Context&) -> Status {
      Record("checkRecovery");
      return OkStatus();
    };
    r.health = [this](const Context& ctx) -> Status {
      Record("health");
      if (hold_health) {
        hold_health->Arrive();
        // Once let go, the hook looks at its context first: a caller that gave up gets its own
        // error, before fail_health or success can answer.
        if (ctx.Done()) return *ctx.Err();
      }
      if (fail_health) return Error("egress_gone");
      return OkStatus();
    };
    // The session receives a copy, yet a later Fire on routes_done still has to reach it; the lost
    // routes test depends on that.
    r.routesDone = routes_done;
    // A reason is ready even while routesDone has not fired, so a session that asked too early
    // would show lease_lost after an ordinary stop.
    r.routesErr = [] { return std::optional<Error>(Error("lease_lost")); };
    // Fresh by the system clock only. A test that gives the session another clock overwrites this
    // with that clock's time, since the age of the confirmation is measured there.
    r.healthConfirmed = Clock::System().Now();
    // An hour between checks keeps the monitor from adding health calls of its own to the recorded
    // list.
    r.healthEvery = std::chrono::hours(1);
    return r;
  }

  // Every optional hook as well, each recording its call.
  TunnelResources Full() {
    TunnelResources r = Native();
    auto step = [this](std::string name) {
      return [this, name](const Context&) -> Status {
        Record(name);
        return OkStatus();
      };
    };
    r.acquireCleanup = [this](const Context&) -> Result<std::function<void()>> {
      Record("acquireCleanup");
      // Recording the release lets a test prove that the lease is given back after the last step,
      // and also after a step that failed.
      return std::function<void()>([this] { Record("release"); });
    };
    r.restoreDNS = step("restoreDNS");
    r.stopResolver = step("stopResolver");
    r.closeStartupFilter = step("closeStartupFilter");
    r.stopTrafficFilter = step("stopTrafficFilter");
    return r;
  }

  std::atomic<bool> engine_running{true};
  std::atomic<bool> fail_routes{false};
  std::atomic<bool> fail_engine{false};
  std::atomic<bool> fail_health{false};
  // A plain pointer, not an atomic: set it before the session starts and clear it only after the
  // held probe has returned.
  Latch* hold_health = nullptr;
  DoneSignal routes_done;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// The 60 s bound runs on the context's default clock, not on the session's, so it still ends the
// wait when a test has stopped moving its own clock.
Status WaitDone(const TunnelSession& session) {
  ScopedContext bounded = WithTimeout(Context::Background(), kBound);
  return session.DoneSignalOf().Wait(bounded.ctx);
}

TEST(TunnelSession, ARequestedStopTearsDownInTheFixedOrder) {
  Hooks hooks;
  auto session = superviseTunnel(hooks.Full());
  EXPECT_EQ(engine::TunnelState(*session), "tun_proxy_ready");
  ASSERT_TRUE(session->Close(Context::Background()).has_value());
  // The lease is the outermost pair: taken before the first step, released after the last. The
  // intent goes only after the adapter is gone and both filters are closed. Neither checkRecovery
  // nor health appears, because a stop runs neither.
  EXPECT_EQ(hooks.Calls(),
            (std::vector<std::string>{"acquireCleanup", "restoreDNS", "stopResolver",
                                      "closeRoutes", "stopEngine", "adapterGone",
                                      "closeStartupFilter", "stopTrafficFilter", "clearIntent",
                                      "release"}));
  EXPECT_EQ(session->Err(), std::nullopt);
  EXPECT_EQ(engine::TunnelState(*session), "tun_stopped");
  // A clean teardown is not run again.
  ASSERT_TRUE(session->Close(Context::Background()).has_value());
  // Ten entries are the first teardown alone; a second run would add at least its own
  // acquireCleanup.
  EXPECT_EQ(hooks.Calls().size(), 10u);
}

TEST(TunnelSession, AnExitedEngineEndsTheSessionWithinATick) {
  testing::DueTimeClock clock;
  Hooks hooks;
  TunnelResources resources = hooks.Native();
  resources.healthConfirmed = clock.Now();
  auto session = superviseTunnel(resources, clock);
  // One tick with the engine running changes nothing.
  ASSERT_TRUE(clock.AdvanceTo(clock.Steady() + kEngineWatchTick, 2));
  // The supervisor has looked at the engine once it waits for its next tick.
  ASSERT_TRUE(clock.WaitForTimerAt(clock.Steady() + kEngineWatchTick, 2));
  EXPECT_FALSE(session->Stopping());
  // The flag drops while the supervisor waits for its next tick, so the 100 ms advance that
  // follows is the one that must notice it.
  hooks.engine_running = false;
  ASSERT_TRUE(clock.AdvanceTo(clock.Steady() + kEngineWatchTick, 2));
  ASSERT_TRUE(WaitDone(*session).has_value());
  ASSERT_TRUE(session->Err().has_value());
  EXPECT_EQ(session->Err()->Text(), kTunnelEngineExited);
  EXPECT_EQ(engine::TunnelState(*session), "tun_failed");
  // stopEngine runs although the engine has already exited. The lease, DNS and filter steps are
  // absent because Native sets no hooks for them.
  EXPECT_EQ(hooks.Calls(), (std::vector<std::string>{"closeRoutes", "stopEngine", "adapterGone",
                                                     "clearIntent"}));
}

TEST(TunnelSession, LostRoutesEndTheSessionWithTheirReason) {
  Hooks hooks;
  auto session = superviseTunnel(hooks.Native());
  hooks.routes_done.Fire();
  ASSERT_TRUE(WaitDone(*session).has_value());
  ASSERT_TRUE(session->Err().has_value());
  EXPECT_EQ(session->Err()->Text(), "lease_lost");
}

TEST(TunnelSession, AFailedProbeEndsTheSessionAndLaterProbesSaySo) {
  testing::DueTimeClock clock;
  Hooks hooks;
  TunnelResources resources = hooks.Native();
  resources.healthConfirmed = clock.Now();
  // The supervisor is held inside its engine check, so the probes below come before its
  // teardown begins.
  Latch tick;
  std::atomic<bool> hold_tick{true};
  resources.engineRunning = [&] {
    // The exchange holds only the first look at the engine. The ownership check in ProbeProxy
    // looks at it too and would otherwise block on the same latch.
    if (hold_tick.exchange(false)) tick.Arrive();
    return hooks.engine_running.load();
  };
  auto session = superviseTunnel(resources, clock);
  ASSERT_TRUE(clock.AdvanceTo(clock.Steady() + kEngineWatchTick, 2));
  ASSERT_TRUE(tick.WaitArrived());

  hooks.fail_health = true;
  Status failed = session->ProbeProxy(Context::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "egress_gone");
  EXPECT_FALSE(session->ProxyHealthy());
  // No teardown has begun, so the failure recorded by the first probe is what changes the answer:
  // egress_gone for the caller that met it, tunnel_probe_failed for the next one.
  Status before_teardown = session->ProbeProxy(Context::Background());
  ASSERT_FALSE(before_teardown.has_value());
  EXPECT_EQ(before_teardown.error().Text(), kTunnelProbeFailed);

  tick.Open();
  ASSERT_TRUE(WaitDone(*session).has_value());
  // Err keeps the text of the failure that ended the session, not the general one that later
  // probes get.
  EXPECT_EQ(session->Err()->Text(), "egress_gone");
  Status after = session->CheckSystemHealth(Context::Background());
  ASSERT_FALSE(after.has_value());
  // The session has no system health hook; once stopping, ownership fails first for ProbeProxy.
  EXPECT_EQ(after.error().Text(), kTunnelProbeUnavailable);
  Status probe_after = session->ProbeProxy(Context::Background());
  ASSERT_FALSE(probe_after.has_value());
  EXPECT_EQ(probe_after.error().Text(), journal::kRecoveryBlocked);
}

TEST(TunnelSession, AProbeWhoseCallerGivesUpRecordsNothing) {
  Hooks hooks;
  Latch held;
  hooks.hold_health = &held;
  auto session = superviseTunnel(hooks.Native());
  ScopedContext caller = WithCancel(Context::Background());
  std::jthread cancel([&] {
    // Cancel has to come before Open, so that the released hook finds its context ended and does
    // not return success. Open runs even when the arrival timed out, so nothing stays blocked on
    // the latch.
    if (held.WaitArrived()) caller.cancel.Cancel();
    held.Open();
  });
  Status given_up = session->ProbeProxy(caller.ctx);
  ASSERT_FALSE(given_up.has_value());
  EXPECT_EQ(given_up.error().Text(), kContextCanceled);
  cancel.join();
  // Nothing was recorded: the next probe runs and the session goes on.
  hooks.hold_health = nullptr;
  EXPECT_TRUE(session->ProbeProxy(Context::Background()).has_value());
  EXPECT_FALSE(session->Stopping());
  ASSERT_TRUE(session->Close(Context::Background()).has_value());
}

TEST(TunnelSession, AMonitorTickDuringACallersProbePassesWithoutRefreshing) {
  testing::DueTimeClock clock;
  Hooks hooks;
  Latch held;
  hooks.hold_health = &held;
  TunnelResources resources = hooks.Native();
  resources.healthEvery = 15s;
  resources.healthConfirmed = clock.Now();
  const WallTime confirmed = clock.Now();
  const SteadyTime start = clock.Steady();
  auto session = superviseTunnel(resources, clock);
  // The caller's probe runs on a clock of its own that never moves, so its 8 s bound stays out
  // of the way while the session's clock runs past the monitor's tick.
  ManualClock frozen;
  ScopedContext caller = WithCancel(Context::Background(frozen));
  std::jthread probing([&] {
    Status given_up = session->ProbeProxy(caller.ctx);
    EXPECT_EQ(given_up.error().Text(), kContextCanceled);
  });
  ASSERT_TRUE(held.WaitArrived());
  ASSERT_TRUE(clock.WaitForTimerAt(start + 15s, 2));
  clock.Advance(15s);
  // The monitor has taken its tick and waits for the next one.
  ASSERT_TRUE(clock.WaitForTimerAt(start + 30s, 2));
  // The one call is the caller's own; a second would mean that the monitor had entered the hook
  // beside it.
  EXPECT_EQ(std::ranges::count(hooks.Calls(), "health"), 1);
  // The caller gives up: nothing refreshed the health, and nothing ended the session.
  caller.cancel.Cancel();
  held.Open();
  probing.join();
  EXPECT_FALSE(session->Stopping());
  // These two ages show that the 15 s tick left the confirmation alone. Had it refreshed the time,
  // confirmed + 30s would be an age of only 15 s and still healthy.
  EXPECT_TRUE(session->proxyHealthyAt(confirmed + 29s));
  EXPECT_FALSE(session->proxyHealthyAt(confirmed + 30s));
  EXPECT_TRUE(session->Close(Context::Background()).has_value());
}

TEST(TunnelSession, HealthGoesStaleAfterThirtySeconds) {
  Hooks hooks;
  TunnelResources resources = hooks.Native();
  const WallTime confirmed = resources.healthConfirmed;
  auto session = superviseTunnel(resources);
  EXPECT_TRUE(session->proxyHealthyAt(confirmed));
  EXPECT_TRUE(session->proxyHealthyAt(confirmed + 29s));
  // The limit is exclusive: an age of 29 s is fresh, exactly 30 s is stale.
  EXPECT_FALSE(session->proxyHealthyAt(confirmed + 30s));
  EXPECT_FALSE(session->proxyHealthyAt(confirmed - 1s));  // the clock went back
  // The same instant passed above, so a fresh confirmation is not enough once the engine is down,
  // whether or not the supervisor has noticed yet.
  hooks.engine_running = false;
  EXPECT_FALSE(session->proxyHealthyAt(confirmed));
}

TEST(TunnelSession, AFailingEngineStopKeepsTheAdapterWaitAndRetriesOnClose) {
  Hooks hooks;
  hooks.fail_engine = true;
  auto session = superviseTunnel(hooks.Full());
  Status closed = session->Close(Context::Background());
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is("engine_stuck"));
  // After stopEngine fails, the adapter wait, both filters and the intent are left for a later
  // attempt, but the lease is released each time. Without that release the retry could not take
  // its turn. The first six calls are the supervisor's teardown, the next six the one Close runs
  // itself.
  EXPECT_EQ(hooks.Calls(),
            (std::vector<std::string>{"acquireCleanup", "restoreDNS", "stopResolver",
                                      "closeRoutes", "stopEngine", "release",
                                      // Close's own retry, from the lease on.
                                      "acquireCleanup", "restoreDNS", "stopResolver",
                                      "closeRoutes", "stopEngine", "release"}));
  EXPECT_TRUE(session->Err()->Is("engine_stuck"));
  hooks.fail_engine = false;
  EXPECT_TRUE(session->Close(Context::Background()).has_value());
  EXPECT_EQ(hooks.Calls().back(), "release");
  // Two failed rounds cleared nothing, so the single clearIntent belongs to the last Close, the
  // first teardown to get past the engine.
  EXPECT_EQ(std::ranges::count(hooks.Calls(), "clearIntent"), 1);
}

TEST(TunnelSession, FailingRoutesStillStopTheEngineButKeepTheIntent) {
  Hooks hooks;
  hooks.fail_routes = true;
  auto session = superviseTunnel(hooks.Full());
  Status closed = session->Close(Context::Background());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "routes_stuck");
  // A routes failure does not cut the teardown short as an engine failure does: the engine is
  // stopped and the adapter awaited. What follows is held back, so both filters and the intent
  // stay.
  const std::vector<std::string> once = {"acquireCleanup", "closeRoutes", "stopEngine",
                                         "adapterGone", "release"};
  std::vector<std::string> calls = hooks.Calls();
  // The DNS and resolver calls are dropped to leave only the steps this test is about; the first
  // five remaining entries are then the supervisor's round, and those of Close's retry come after
  // them.
  std::erase_if(calls, [](const std::string& c) { return c == "restoreDNS" || c == "stopResolver"; });
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5), once);
  EXPECT_EQ(std::ranges::count(hooks.Calls(), "clearIntent"), 0);
  EXPECT_EQ(std::ranges::count(hooks.Calls(), "closeStartupFilter"), 0);
}

TEST(TunnelSession, BrokenHookCombinationsTouchNothing) {
  struct Case {
    const char* name;
    std::function<void(TunnelResources&)> change;
  };
  // Each case starts from the full set and removes hooks until one forbidden combination is left,
  // such as a resolver stop with no DNS restore before it.
  const Case cases[] = {
      {"resolver without DNS restore", [](TunnelResources& r) { r.restoreDNS = nullptr; }},
      {"DNS restore without lease",
       [](TunnelResources& r) {
         r.acquireCleanup = nullptr;
         r.acquireStartupCleanup = nullptr;
       }},
      {"traffic filter without DNS restore",
       [](TunnelResources& r) {
         r.restoreDNS = nullptr;
         r.stopResolver = nullptr;
       }},
      {"startup filter without any lease",
       [](TunnelResources& r) {
         // The DNS, resolver and traffic filter hooks go as well, because they would break a rule
         // of their own; only the startup filter is left to need a lease.
         r.acquireCleanup = nullptr;
         r.restoreDNS = nullptr;
         r.stopResolver = nullptr;
         r.stopTrafficFilter = nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hooks hooks;
    TunnelResources resources = hooks.Full();
    c.change(resources);
    auto session = superviseTunnel(resources);
    Status closed = session->Close(Context::Background());
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().Text(), journal::kRecoveryInvalid);
    // Not even acquireCleanup was called, so the combination is refused before the lease is taken,
    // both by the supervisor's teardown and by Close's retry.
    EXPECT_EQ(hooks.Calls(), std::vector<std::string>{});
  }
}

TEST(TunnelSession, ALeaseWithoutReleaseIsRefused) {
  Hooks hooks;
  TunnelResources resources = hooks.Full();
  // The acquisition succeeds but hands back an empty function. Calling that would throw, and the
  // turn could not be given back, so the teardown has to stop here, before its first step.
  resources.acquireCleanup = [](const Context&) -> Result<std::function<void()>> {
    return std::function<void()>();
  };
  auto session = superviseTunnel(resources);
  Status closed = session->Close(Context::Background());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), journal::kRecoveryInvalid);
  EXPECT_EQ(hooks.Calls(), std::vector<std::string>{});
}

TEST(TunnelSession, CloseWithAnEndedContextLeavesTheTeardownToFinish) {
  Hooks hooks;
  Latch routes_held;
  TunnelResources resources = hooks.Native();
  // This replacement does not record itself, which is why closeRoutes is missing from the calls
  // expected at the end.
  resources.closeRoutes = [&](const Context&) {
    routes_held.Arrive();
    return routes::TransactionResult{};
  };
  auto session = superviseTunnel(resources);
  ScopedContext ended = WithCancel(Context::Background());
  // Ended before Close is called: the stop request must still get through, while the wait for its
  // end returns the caller's error at once.
  ended.cancel.Cancel();
  Status closed = session->Close(ended.ctx);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), kContextCanceled);
  // Reaching this hook proves that the teardown started without a caller waiting for it; Stopping
  // is already set while Done is not.
  ASSERT_TRUE(routes_held.WaitArrived());
  EXPECT_TRUE(session->Stopping());
  routes_held.Open();
  ASSERT_TRUE(WaitDone(*session).has_value());
  EXPECT_EQ(session->Err(), std::nullopt);
  EXPECT_EQ(hooks.Calls(), (std::vector<std::string>{"stopEngine", "adapterGone", "clearIntent"}));
}

TEST(TunnelSession, AFailedStartSessionRetriesItsTeardownOnClose) {
  Hooks hooks;
  hooks.engine_running = false;
  hooks.fail_routes = true;
  // Building this session runs no teardown. The two closeRoutes calls counted at the end are those
  // of the two Close calls below, one failing and one clean.
  auto session = failedStartupTunnel(Error("managed_startup_engine_start: failed"), hooks.Native());
  EXPECT_TRUE(session->Done());
  EXPECT_EQ(engine::TunnelState(*session), "tun_failed");
  EXPECT_FALSE(session->ProxyHealthy());
  EXPECT_EQ(session->ProbeProxy(Context::Background()).error().Text(), journal::kRecoveryBlocked);
  EXPECT_EQ(session->CheckSystemHealth(Context::Background()).error().Text(),
            kTunnelProbeUnavailable);
  EXPECT_EQ(session->Close(Context::Background()).error().Text(), "routes_stuck");
  hooks.fail_routes = false;
  EXPECT_TRUE(session->Close(Context::Background()).has_value());
  // The cause of the failed start stays the whole answer; neither the failed retry nor the clean
  // one alters it.
  EXPECT_EQ(session->Err()->Text(), "managed_startup_engine_start: failed");
  EXPECT_EQ(std::ranges::count(hooks.Calls(), "closeRoutes"), 2);
  EXPECT_EQ(std::ranges::count(hooks.Calls(), "clearIntent"), 1);
}

TEST(TunnelSession, RecoveryOwnershipAsksTheHookBetweenTwoLooks) {
  Hooks hooks;
  TunnelResources resources = hooks.Native();
  auto session = superviseTunnel(resources);
  EXPECT_TRUE(session->CheckRecoveryOwnership(Context::Background()).has_value());
  // Exactly one entry: the ownership check asks the recovery hook once and runs no health probe.
  EXPECT_EQ(hooks.Calls(), std::vector<std::string>{"checkRecovery"});
  ScopedContext ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  EXPECT_EQ(session->CheckRecoveryOwnership(ended.ctx).error().Text(), kContextCanceled);
  ASSERT_TRUE(session->Close(Context::Background()).has_value());
  EXPECT_EQ(session->CheckRecoveryOwnership(Context::Background()).error().Text(),
            journal::kRecoveryBlocked);

  Hooks bare;
  TunnelResources without = bare.Native();
  // A missing ownership hook is an error and not a pass, unlike the optional teardown hooks, which
  // are skipped.
  without.checkRecovery = nullptr;
  auto unchecked = superviseTunnel(without);
  EXPECT_EQ(unchecked->CheckRecoveryOwnership(Context::Background()).error().Text(),
            journal::kRecoveryInvalid);
  ASSERT_TRUE(unchecked->Close(Context::Background()).has_value());
}

TEST(TunnelSession, AFaultInsideAProbeIsAFailedProbe) {
  Hooks hooks;
  TunnelResources resources = hooks.Native();
  // The exception must not leave ProbeProxy. It becomes tunnel_probe_failed for the caller and,
  // since it counts as a real failure, also the reason the session ends.
  resources.health = [](const Context&) -> Status { throw std::runtime_error("broken check"); };
  auto session = superviseTunnel(resources);
  Status probed = session->ProbeProxy(Context::Background());
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error().Text(), kTunnelProbeFailed);
  ASSERT_TRUE(WaitDone(*session).has_value());
  EXPECT_EQ(session->Err()->Text(), kTunnelProbeFailed);
}

}  // namespace
}  // namespace vantora::networkhost::managed
