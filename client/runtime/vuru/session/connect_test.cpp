// Connect: from admission to the first healthy round, and every way it can fail.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/runtime/vuru/session/failure_codes.h"
#include "testing/vuru/session_test_support.h"
#include "client/runtime/vuru/session/vuru_vpn.h"

namespace vantora::vuru {
namespace {

using test::ConnectRunner;
using test::EngineDouble;
using test::FactoryDouble;
using test::Gate;
using test::ProtectionDouble;

// The text must stay as it is, spacing included: the first test compares the config handed to the
// factory with it exactly.
constexpr std::string_view kConfig = R"({"inbounds":[{"protocol":"tun"}]})";

// Pastes `config` in without quoting or escaping, so it has to be JSON itself. The default gives
// {"config":{"inbounds":[{"protocol":"tun"}]}}.
std::string Prepared(std::string_view config = kConfig) {
  return R"({"config":)" + std::string(config) + "}";
}

// The length is tested first, so an empty id fails even though it holds no wrong character.
// Upper-case hex fails too.
bool IsLowerHex64(const std::string& id) {
  return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Flattens each check to "stage:result", with ":code" added only when there is a code, in recorded
// order. A failed health round becomes "health:failed:vuru_https_timeout" and a passed one
// "health:passed".
std::vector<std::string> StagesAndResults(const std::vector<ConnectionCheck>& checks) {
  std::vector<std::string> out;
  for (const ConnectionCheck& c : checks) {
    out.push_back(c.stage + ":" + c.result + (c.code.empty() ? "" : ":" + c.code));
  }
  return out;
}

// The hooks capture `this` and read the fixture's members when they run, so a test steers a
// connect by setting admit_error_, prepare_error_ or prepared_. The options themselves are handed
// over in Make(), so a test changes options_ before calling it.
class ConnectTest : public ::testing::Test {
 protected:
  ConnectTest() {
    options_.protection = protection_;
    // A refused admission still counts in admissions_, but it hands out no release function, so
    // admission_releases_ moves only for granted ones.
    options_.hooks.Admit = [this](const Context&) -> Result<std::function<void()>> {
      ++admissions_;
      if (admit_error_) return *admit_error_;
      return std::function<void()>([this] { ++admission_releases_; });
    };
    // The request text is ignored here, so what a test passes to Connect has no influence on the
    // prepared config.
    options_.hooks.Prepare = [this](const Context&, std::string_view) -> Result<std::string> {
      if (prepare_error_) return *prepare_error_;
      return prepared_;
    };
  }
  std::unique_ptr<VuruVPN> Make() {
    return std::make_unique<VuruVPN>(options_, factory_.Factory(), nullptr, clock_);
  }
  // At the default step of 50 ms the 50 s start budget is 1000 steps. Tests that use up the whole
  // budget pass one second, which makes it 50.
  vantora::Status Connect(VuruVPN& vpn, std::string request = "{}",
                          Duration step = VuruVPN::kHealthRetryWait) {
    return ConnectRunner(vpn, clock_, std::move(request), step).Wait();
  }

  ManualClock clock_;
  // options_.protection holds the same pointer. A test that replaces this double must assign the
  // option again before Make(), or the session would go on using the old one.
  std::shared_ptr<ProtectionDouble> protection_ = std::make_shared<ProtectionDouble>();
  FactoryDouble factory_;
  VuruVPNOptions options_;
  std::optional<Error> admit_error_;
  std::optional<Error> prepare_error_;
  std::string prepared_ = Prepared();
  // Atomic because a connect can run on another thread than the one reading the counts.
  std::atomic<int> admissions_{0};
  std::atomic<int> admission_releases_{0};
};

TEST_F(ConnectTest, HealthyOnTheThirdRoundConnectsWithEveryStageTraced) {
  // Rounds 1 and 2 fail and round 3 passes, which gives the two failed health entries in the trace
  // below and the count of 3 health calls.
  factory_.engine->healthy_from_round = 3;
  auto vpn = Make();
  ASSERT_TRUE(Connect(*vpn).has_value());

  VuruVPNStatus s = vpn->Status();
  EXPECT_EQ(s.state, "connected");
  EXPECT_TRUE(s.healthy);
  EXPECT_TRUE(IsLowerHex64(s.session_id)) << s.session_id;
  EXPECT_TRUE(s.connected_since.has_value());
  EXPECT_EQ(s.checked_at, clock_.Now());
  // The factory receives the value of "config" alone, without the object that Prepared() wraps
  // around it.
  EXPECT_EQ(*factory_.last_config, kConfig);
  EXPECT_EQ(factory_.engine->health_calls(), 3);
  EXPECT_EQ(s.diagnostics->attempt, 1u);
  // The order matters as much as the entries: the guard is armed before the engine starts, and it
  // is verified only after a health round has passed.
  EXPECT_EQ(StagesAndResults(s.diagnostics->checks),
            (std::vector<std::string>{
                "admission:passed", "profile:passed", "factory:passed", "guard_arm:passed",
                "engine_start:passed", "health:failed:vuru_https_timeout",
                "health:failed:vuru_https_timeout", "health:passed", "guard_verify:passed"}));
  EXPECT_EQ(admissions_, 1);
  EXPECT_EQ(admission_releases_, 1);            // held for the connect only
  EXPECT_TRUE(vpn->ReconnectParams().empty());  // kept only when reconnects can rebuild it
}

TEST_F(ConnectTest, KeepsTheRequestForReconnectsWhenItCanBeRebuilt) {
  // Setting this hook is what makes the session keep its request. The test above leaves it unset
  // and finds ReconnectParams() empty.
  options_.hooks.PrepareReconnect = [](const Context&, std::string_view,
                                       std::string_view config) -> Result<std::string> {
    return std::string(config);
  };
  auto vpn = Make();
  const std::string request = R"({"subscriptionUrl":"https://example.invalid/s","uiPid":0})";
  ASSERT_TRUE(Connect(*vpn, request).has_value());
  EXPECT_EQ(vpn->ReconnectParams(), request);
}

TEST_F(ConnectTest, WatchesTheUIProcessOnlyForAPositiveWholeNumber) {
  struct Case {
    const char* request;
    int64_t want_pid;  // 0: no watcher
  };
  // A negative number, a string, a fraction, a missing key and a body that is not JSON are all
  // treated like 0: no watcher, and the connect still succeeds.
  for (const Case& c : {Case{R"({"uiPid":4242})", 4242}, Case{R"({"uiPid":0})", 0},
                        Case{R"({"uiPid":-3})", 0}, Case{R"({"uiPid":"7"})", 0},
                        Case{R"({"uiPid":7.5})", 0}, Case{R"({})", 0}, Case{"not json", 0}}) {
    // Fresh for each case and captured by reference, so the hook has to be set again in every
    // pass. It is declared before `vpn` and therefore outlives the session that may call the hook.
    std::vector<std::pair<std::string, int64_t>> watched;
    options_.hooks.WatchUIProcess = [&](std::string_view id, int64_t pid) {
      watched.emplace_back(std::string(id), pid);
    };
    auto vpn = Make();
    ASSERT_TRUE(Connect(*vpn, c.request).has_value()) << c.request;
    if (c.want_pid == 0) {
      EXPECT_TRUE(watched.empty()) << c.request;
    } else {
      ASSERT_EQ(watched.size(), 1u);
      // The watcher is given the same id that the status reports, so it is tied to this one
      // session.
      EXPECT_EQ(watched[0].first, vpn->Status().session_id);
      EXPECT_EQ(watched[0].second, c.want_pid);
    }
  }
}

TEST_F(ConnectTest, FailuresBeforeTheEngineLeaveAFailedStatusWithTheSessionId) {
  struct Case {
    const char* name;
    // Runs after the loop has restored the defaults, so each row changes a single condition.
    std::function<void()> arrange;
    const char* want_code;
    const char* want_status_code;
  };
  // The rows cover how a code is found: "expired" lies under an added context, "revoked by text"
  // already is a final code, and a text with no mapping of its own, such as tun_generator_failed,
  // ends as vuru_subscription_or_config_rejected.
  const std::vector<Case> cases = {
      {"admission refused", [&] { admit_error_ = Error("network_operation_busy"); },
       "vuru_admission_blocked", "vuru_admission_blocked"},
      {"expired", [&] { prepare_error_ = Error::Context("import", Error("subscription_expired")); },
       "vuru_subscription_expired", "vuru_subscription_expired"},
      {"revoked by text", [&] { prepare_error_ = Error("vuru_subscription_revoked"); },
       "vuru_subscription_revoked", "vuru_subscription_revoked"},
      {"device limit", [&] { prepare_error_ = Error("subscription_device_limit_reached"); },
       "vuru_subscription_limit", "vuru_subscription_limit"},
      {"unavailable", [&] { prepare_error_ = Error("subscription_unavailable"); },
       "vuru_subscription_unavailable", "vuru_subscription_unavailable"},
      {"other preparation failure", [&] { prepare_error_ = Error("tun_generator_failed"); },
       "vuru_subscription_or_config_rejected", "vuru_subscription_or_config_rejected"},
      {"configuration not supported",
       [&] {
         // The outer code is the one reported; the cause, vuru_unsafe_config, must not show up in
         // the result or the status.
         prepare_error_ =
             Error::WithCause("vuru_subscription_unsupported", "vuru_subscription_unsupported",
                              Error("vuru_unsafe_config"));
       },
       "vuru_subscription_unsupported", "vuru_subscription_unsupported"},
      {"extra key", [&] { prepared_ = R"({"config":{},"extra":1})"; }, "vuru_invalid_config",
       "vuru_invalid_config"},
      {"config is an array", [&] { prepared_ = R"({"config":[]})"; }, "vuru_invalid_config",
       "vuru_invalid_config"},
      {"not JSON", [&] { prepared_ = R"({"config":{)"; }, "vuru_invalid_config",
       "vuru_invalid_config"},
      {"too large",
       [&] {
         // The padding alone fills the limit and the JSON around it adds 21 characters. The
         // request is otherwise well formed, so its size is what gets it refused.
         prepared_ =
             Prepared(R"({"pad":")" + std::string(VuruVPN::kMaxPreparedRequest, 'x') + R"("})");
       },
       "vuru_invalid_config", "vuru_invalid_config"},
      {"factory refuses", [&] { factory_.error = Error("xray_config_invalid"); },
       "vuru_config_rejected", "vuru_config_rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all rows, so an error left over from the previous row would hide
    // the one under test.
    admit_error_.reset();
    prepare_error_.reset();
    prepared_ = Prepared();
    // Brings a new engine double with its counters at zero. It must come before Make(), which
    // takes the factory from this object.
    factory_ = FactoryDouble{};
    c.arrange();
    auto vpn = Make();
    vantora::Status result = Connect(*vpn);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), c.want_code);
    VuruVPNStatus s = vpn->Status();
    EXPECT_EQ(s.state, "failed");
    EXPECT_EQ(s.error, c.want_code);
    EXPECT_EQ(s.error_code, c.want_status_code);
    EXPECT_EQ(s.error_message, connectFailureMessage(c.want_status_code));
    EXPECT_TRUE(s.cleanup_verified);
    EXPECT_TRUE(IsLowerHex64(s.session_id));  // so the user interface can stop it by id
    // The protection double is not replaced between rows, so this zero covers every row run so
    // far.
    EXPECT_EQ(protection_->arm_calls(), 0);
    EXPECT_EQ(factory_.engine->start_calls(), 0);
    EXPECT_TRUE(vpn->Idle());
  }
}

TEST_F(ConnectTest, StrictArmWithoutAnActiveGuardKeepsTheGuardAndReportsIt) {
  options_.strict_mode = true;
  // The strict arm leaves no active guard behind, so the connect stops before the engine is
  // started.
  protection_->strict_arm_activates = false;
  auto vpn = Make();
  vantora::Status result = Connect(*vpn);
  ASSERT_FALSE(result.has_value());
  // The caller and the status get different codes: the result says the protection was unavailable,
  // while the status says below that its state is unconfirmed.
  EXPECT_EQ(result.error().Text(), "vuru_protection_unavailable");
  EXPECT_EQ(factory_.engine->start_calls(), 0);
  // Even a guard that was not seen active is not released in strict mode; it stays pending, and
  // that is why Idle() is false below.
  EXPECT_EQ(protection_->release_calls(), 0);

  VuruVPNStatus s = vpn->Status();
  EXPECT_EQ(s.state, "recovery_required");
  EXPECT_EQ(s.error, "vuru_protection_unconfirmed");
  EXPECT_EQ(s.error_message, "Не удалось подключиться. Попробуйте ещё раз.");
  EXPECT_FALSE(s.protection_active);
  EXPECT_FALSE(vpn->Idle());
  // The guard stays pending, so a new connect is refused until it is released.
  vantora::Status again = Connect(*vpn);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "vuru_not_idle");
}

TEST_F(ConnectTest, StrictFailureWithAnActiveGuardIsReportedProtected) {
  options_.strict_mode = true;
  // The carrier holds a code, a detail text and a cause. Only the code, vuru_tun_missing, reaches
  // the result and the status error.
  factory_.engine->start_error =
      FailureCodeCarrier("vuru_tun_missing", "adapter absent", Error("wintun"));
  auto vpn = Make();
  vantora::Status result = Connect(*vpn);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "vuru_tun_missing");
  VuruVPNStatus s = vpn->Status();
  EXPECT_EQ(s.state, "protected");
  EXPECT_EQ(s.error, "vuru_tun_missing");
  EXPECT_EQ(s.error_message,
            "Сетевой интерфейс не создан. Перезапустите приложение и попробуйте ещё раз.");
  EXPECT_TRUE(s.protection_active);
  // The engine is stopped even though its start failed, while the strict guard stays in force, so
  // the state is "protected" and not "failed".
  EXPECT_EQ(factory_.engine->stop_calls(), 1);
  EXPECT_EQ(protection_->release_calls(), 0);
}

TEST_F(ConnectTest, NonStrictFailureReleasesTheProtectionAndKeepsTheReason) {
  factory_.engine->start_error = Error("vuru_engine_start_failed");
  auto vpn = Make();
  vantora::Status result = Connect(*vpn);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "vuru_engine_start_failed");
  VuruVPNStatus s = vpn->Status();
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.error, "vuru_engine_start_failed");
  EXPECT_TRUE(s.cleanup_verified);
  EXPECT_TRUE(IsLowerHex64(s.session_id));
  // Without strict mode the cleanup goes on to lift the protection once the engine has stopped,
  // which leaves the session idle and ready for another connect.
  EXPECT_EQ(protection_->release_calls(), 1);
  EXPECT_EQ(factory_.engine->stop_calls(), 1);
  EXPECT_EQ(StagesAndResults(s.diagnostics->checks).back(), "cleanup:passed");
  EXPECT_TRUE(vpn->Idle());
}

TEST_F(ConnectTest, UnprovenEngineCleanupBlocksTheNextConnect) {
  factory_.engine->start_error = Error("vuru_engine_start_failed");
  // With a failing stop the engine cannot be shown to be gone. The cleanup code then replaces the
  // start error in the status, and the session does not become idle.
  factory_.engine->stop_error = Error("adapter still present");
  auto vpn = Make();
  ASSERT_FALSE(Connect(*vpn).has_value());
  VuruVPNStatus s = vpn->Status();
  EXPECT_EQ(s.state, "recovery_required");
  EXPECT_EQ(s.error, "vuru_cleanup_unconfirmed");
  EXPECT_FALSE(s.cleanup_verified);
  EXPECT_EQ(protection_->release_calls(), 0);  // nothing is lifted over an unproven cleanup
  vantora::Status again = Connect(*vpn);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "vuru_not_idle");
}

TEST_F(ConnectTest, HealthThatNeverPassesEndsWithTheStartBudget) {
  for (bool with_clock_check : {false, true}) {
    SCOPED_TRACE(with_clock_check);
    // The first pass runs without the check and the second with it. When the budget ends, an
    // answer from this hook takes the place of the general vuru_connect_failed.
    options_.hooks.ClockSkew = nullptr;
    if (with_clock_check) {
      options_.hooks.ClockSkew = [](const Context&) -> std::optional<std::string> {
        return "clock_skew:5m";
      };
    }
    protection_ = std::make_shared<ProtectionDouble>();
    options_.protection = protection_;
    factory_ = FactoryDouble{};
    // Far more rounds than fit into the budget: with 50 ms between rounds, 50 s leaves room for
    // about 1000.
    factory_.engine->healthy_from_round = 1'000'000;
    auto vpn = Make();
    const SteadyTime begun = clock_.Steady();
    vantora::Status result = Connect(*vpn, "{}", std::chrono::seconds(1));
    ASSERT_FALSE(result.has_value());
    const char* want = with_clock_check ? "clock_skew:5m" : "vuru_connect_failed";
    EXPECT_EQ(result.error().Text(), want);
    // The match is exact because one-second steps land on 50 s, and because neither the clock
    // check nor the cleanup uses up any manual time.
    EXPECT_EQ(clock_.Steady() - begun, VuruVPN::kStartBudget);
    VuruVPNStatus s = vpn->Status();
    EXPECT_EQ(s.state, "failed");
    EXPECT_EQ(s.error, want);
    EXPECT_EQ(s.error_message, with_clock_check
                                   ? "Не удалось подключиться. Попробуйте ещё раз."
                                   : "Не удалось запустить подключение. Перезапустите приложение и "
                                     "попробуйте ещё раз.");
    EXPECT_TRUE(s.cleanup_verified);
    EXPECT_EQ(protection_->release_calls(), 1);
  }
}

// An engine whose first health rounds are refused with `refused`; the later ones fail as the
// double's rounds do (a probe timing out).
class RefusedAtFirst final : public EngineDouble {
 public:
  RefusedAtFirst(Error refused, int rounds) : refused_(std::move(refused)), rounds_(rounds) {}
  vantora::Status Health(const Context& ctx) override {
    // The base is called first because it counts the round, so health_calls() already includes the
    // present one. With rounds_ at 3, calls 1 to 3 return refused_ and call 4 returns the base's
    // own result.
    vantora::Status round = EngineDouble::Health(ctx);
    if (health_calls() <= rounds_) return refused_;
    return round;
  }

 private:
  Error refused_;
  int rounds_;
};

// An engine whose first health rounds are refused with `refused`; the round after them is still
// out when the start budget ends (it takes the rest of the budget, as a slow probe on a loaded
// machine does) and fails with the deadline.
class RefusedThenOutWhenTheBudgetEnds final : public EngineDouble {
 public:
  RefusedThenOutWhenTheBudgetEnds(Error refused, int rounds, ManualClock& clock)
      : refused_(std::move(refused)), rounds_(rounds), clock_(clock) {}
  vantora::Status Health(const Context& ctx) override {
    // Called for its round count only; the result is dropped.
    IgnoreError(EngineDouble::Health(ctx));
    // Takes the present time as the start of the budget, which holds as long as the manual clock
    // has not moved between the start of the connect and the first round.
    if (health_calls() == 1) budget_end_ = clock_.Steady() + VuruVPN::kStartBudget;
    if (health_calls() <= rounds_) return refused_;
    // Jumps to the end of the budget from inside the round. The test guards against a clock that
    // has already been moved there by someone else, when the difference would be zero or negative.
    if (clock_.Steady() < budget_end_) clock_.Advance(budget_end_ - clock_.Steady());
    return DeadlineExceededError();
  }

 private:
  Error refused_;
  int rounds_;
  ManualClock& clock_;
  SteadyTime budget_end_{};
};

// A strict start whose rounds meet another program's filter above the guard (the guard's permits
// refused in the engine's health check, or the guard's proof failing on it) still runs its rounds
// to the end of the start budget; when the last round was refused so, the start fails under the
// competing filter's own code instead of the budget's, with the guard kept and reported. A last
// round that failed otherwise ends as any start that never became healthy.
TEST_F(ConnectTest, AStrictStartOutrankedByAnotherFilterFailsUnderThatFilter) {
  // The detail text names a layer and a rule, but the expected results hold only the code, so the
  // code must be taken from the carrier and not from its text.
  const Error outranked = FailureCodeCarrier(std::string(kCompetingFilterCode),
                                             "traffic_filter_competing_priority: layer=x rule=y",
                                             Error("traffic_filter_competing_priority"));
  struct Case {
    const char* name;
    // Null selects the RefusedAtFirst engine in the loop below: three refused rounds, then
    // timeouts until the budget ends.
    std::function<void(EngineDouble&, ProtectionDouble&)> refuse;
    const char* want;
  };
  const Case cases[] = {
      {"the permits in the health check",
       [&](EngineDouble& e, ProtectionDouble&) { e.health_error = outranked; },
       "vuru_protection_competing_filter"},
      {"the guard's proof",
       [&](EngineDouble& e, ProtectionDouble& p) {
         // Undoes the loop's setting so that health passes at once. The refusal then comes from
         // the guard's verification alone.
         e.healthy_from_round = 1;
         p.verify_error = outranked;
       },
       "vuru_protection_competing_filter"},
      {"refused, then its probes timing out", nullptr, "vuru_connect_failed"},
      // The round the budget cut short found nothing: the round before it is the last verdict.
      {"refused, with the budget ending during a probe",
       [&](EngineDouble&, ProtectionDouble&) {
         // Swaps out the engine the loop has already set up, so healthy_from_round has to be set
         // again on the new one. Rounds 1 to 3 are refused and round 4 runs into the deadline.
         factory_.engine = std::make_shared<RefusedThenOutWhenTheBudgetEnds>(outranked, 3, clock_);
         factory_.engine->healthy_from_round = 1'000'000;
       },
       "vuru_protection_competing_filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.strict_mode = true;
    protection_ = std::make_shared<ProtectionDouble>();
    options_.protection = protection_;
    factory_ = FactoryDouble{};
    // Must come before the next line, which configures whichever engine is in place. The case's
    // own `refuse` runs after both, so it can override them.
    if (!c.refuse) factory_.engine = std::make_shared<RefusedAtFirst>(outranked, 3);
    factory_.engine->healthy_from_round = 1'000'000;
    if (c.refuse) c.refuse(*factory_.engine, *protection_);
    auto vpn = Make();
    const SteadyTime begun = clock_.Steady();
    vantora::Status result = Connect(*vpn, "{}", std::chrono::seconds(1));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), c.want);
    EXPECT_EQ(clock_.Steady() - begun, VuruVPN::kStartBudget);
    VuruVPNStatus s = vpn->Status();
    EXPECT_EQ(s.state, "protected");
    EXPECT_EQ(s.error, c.want);
    EXPECT_EQ(s.error_code, c.want);
    EXPECT_EQ(protection_->release_calls(), 0);
  }
}

TEST_F(ConnectTest, PowerEventDuringTheStartFailsIt) {
  auto gate = std::make_shared<Gate>();
  factory_.engine->start_gate = gate;
  auto vpn = Make();
  ConnectRunner connect(*vpn, clock_, "{}");
  // Waits until the engine's start is under way, so the power event surely falls inside it and not
  // before the connect.
  gate->entered.Wait();
  vpn->PowerEvent(/*suspend=*/true);
  // The event shows in the status at once, while the start is still held at the gate.
  EXPECT_EQ(vpn->Status().state, "reconnecting");
  EXPECT_EQ(vpn->Status().error, "vuru_power_recovery");
  // The engine's start now returns without an error of its own; the connect fails only because of
  // the power event in between.
  gate->open.Fire();
  vantora::Status result = connect.WaitWithoutPump();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "vuru_power_changed_during_start");
  EXPECT_EQ(vpn->Status().state, "failed");
  EXPECT_EQ(factory_.engine->stop_calls(), 1);
}

TEST_F(ConnectTest, SecondConnectWaitsForTheLeaseAndGivesUpWithItsDeadline) {
  auto gate = std::make_shared<Gate>();
  factory_.engine->start_gate = gate;
  auto vpn = Make();
  ConnectRunner first(*vpn, clock_, "{}");
  gate->entered.Wait();

  // Much shorter than the first connect's 50 s budget, so advancing one second ends the second
  // connect and leaves the first one running.
  ScopedContext second_ctx = WithTimeout(Context::Background(clock_), std::chrono::seconds(1));
  DoneSignal second_done;
  vantora::Status second = OkStatus();
  // Declared after `second` and `second_done`, so the thread is joined before the variables it
  // writes to are destroyed.
  std::jthread second_thread([&] {
    second = vpn->Connect(second_ctx.ctx, "{}");
    second_done.Fire();
  });
  // The first connect's start budget and the second's deadline.
  ASSERT_TRUE(clock_.WaitForTimers(2));
  EXPECT_FALSE(second_done.Fired());
  // Safe to move only after both timers are registered, since the test would otherwise not show
  // that the second connect had really been waiting.
  clock_.Advance(std::chrono::seconds(1));
  second_done.Wait();
  ASSERT_FALSE(second.has_value());
  // "Busy" means the lease was not obtained in time. Once the first connect has returned, the
  // lease is free and the refusal comes from the live session instead, as vuru_not_idle.
  EXPECT_EQ(second.error().Text(), "vuru_operation_busy");
  EXPECT_EQ(factory_.engine->start_calls(), 1);  // no second session was started

  gate->open.Fire();
  EXPECT_TRUE(first.WaitWithoutPump().has_value());
  // A live session answers a further connect with "not idle".
  vantora::Status third = vpn->Connect(Context::Background(clock_), "{}");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Text(), "vuru_not_idle");
}

TEST_F(ConnectTest, RetryNeedsALiveSession) {
  auto vpn = Make();
  vantora::Status idle_retry = vpn->TriggerRetry();
  ASSERT_FALSE(idle_retry.has_value());
  EXPECT_EQ(idle_retry.error().Text(), "vuru_not_reconnecting");
  // A connected session accepts a retry although it is not reconnecting; only the idle one above
  // is refused.
  ASSERT_TRUE(Connect(*vpn).has_value());
  EXPECT_TRUE(vpn->TriggerRetry().has_value());
}

}  // namespace
}  // namespace vantora::vuru
