// The reported status: the idle document, the stale, exited and unprotected connected session,
// a guard left without a session, and Status answering while a connect is held in each step.
#include "client/runtime/vuru/session/status_report.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/vuru/session/vuru_vpn.h"
#include "testing/vuru/session_test_support.h"

namespace vantora::vuru {
namespace {

using test::ConnectRunner;
using test::FactoryDouble;
using test::Gate;
using test::ProtectionDouble;

constexpr std::string_view kRequest = R"({"config":{"inbounds":[]}})";

// Make passes the current doubles to a new controller, so a test that replaces protection_ or sets
// up the engine's gates does so before the call. All controllers of one test share the manual
// clock, which moves only when it is advanced.
class VuruVPNStatusTest : public ::testing::Test {
 protected:
  std::unique_ptr<VuruVPN> Make(bool strict = false) {
    VuruVPNOptions options;
    options.protection = protection_;
    options.strict_mode = strict;
    return std::make_unique<VuruVPN>(options, factory_.Factory(), nullptr, clock_);
  }
  std::string Json(VuruVPN& vpn) { return *StatusJson(vpn.Status()).Dump(); }

  ManualClock clock_;
  std::shared_ptr<ProtectionDouble> protection_ = std::make_shared<ProtectionDouble>();
  FactoryDouble factory_;
};

// The same document is expected with no protection at all and with one that has never been armed,
// so an unused protection must leave no trace in it.
TEST_F(VuruVPNStatusTest, IdleDocumentByteForByte) {
  for (bool with_protection : {false, true}) {
    if (!with_protection)
      protection_.reset();
    else
      protection_ = std::make_shared<ProtectionDouble>();
    auto vpn = Make();
    EXPECT_EQ(Json(*vpn),
              R"({"state":"idle","healthy":false,"cleanupVerified":true,)"
              R"("protectionActive":false,"strictMode":false,"diagnostics":{"schema":1,)"
              R"("attempt":0,"observedAt":")" +
                  timefmt::FormatRFC3339NanoLocal(clock_.Now()) +
                  R"(","engineRunning":false,"checks":[]}})")
        << with_protection;
    EXPECT_TRUE(vpn->Idle());
  }
}

TEST_F(VuruVPNStatusTest, ConnectedRecordGoesStaleAfterFifteenSeconds) {
  factory_.engine->ping_ms = 42;
  // The monitor's first round never finishes, so nothing refreshes the record.
  auto stuck = std::make_shared<Gate>();
  // Cancelling the session does not free this gate; the test has to open it itself at the end.
  stuck->ignore_context = true;
  factory_.engine->health_gate = stuck;
  // Round 1 belongs to the connect and must pass, or the connect below would never succeed.
  factory_.engine->health_gate_from_round = 2;
  auto vpn = Make();
  ASSERT_TRUE(ConnectRunner(*vpn, clock_, std::string(kRequest)).Wait().has_value());
  // The freshness limit is inclusive, so advancing by the full 15 seconds still gives connected;
  // the extra second further down tips the record over.
  clock_.Advance(StatusReport::kFreshness);
  VuruVPNStatus fresh = vpn->Status();
  EXPECT_EQ(fresh.state, "connected");
  EXPECT_EQ(fresh.ping_ms, 42);

  clock_.Advance(std::chrono::seconds(1));
  VuruVPNStatus stale = vpn->Status();
  EXPECT_EQ(stale.state, "unhealthy");
  EXPECT_FALSE(stale.healthy);
  EXPECT_EQ(stale.error, "vuru_health_stale_or_engine_exited");
  // The stored record had no such error, so Status uses the new error as the code and looks the
  // message up from it.
  EXPECT_EQ(stale.error_code, "vuru_health_stale_or_engine_exited");
  EXPECT_EQ(stale.error_message,
            "Подключение запущено, но сеть не отвечает. Проверьте интернет и попробуйте ещё раз.");
  EXPECT_FALSE(stale.ping_ms.has_value());
  // Unhealthy is only the reported state: the engine and the session still exist, so the host is
  // not idle.
  EXPECT_FALSE(vpn->Idle());
  // Lets the held round finish before the controller goes out of scope.
  stuck->open.Fire();
}

TEST_F(VuruVPNStatusTest, ConnectedRecordWithAnExitedEngineIsUnhealthyAtOnce) {
  auto vpn = Make();
  ASSERT_TRUE(ConnectRunner(*vpn, clock_, std::string(kRequest)).Wait().has_value());
  // The clock is not advanced, so the record is still fresh and the engine check alone has to turn
  // it unhealthy.
  factory_.engine->Exit(/*signal=*/false);  // before the monitor learns of it
  VuruVPNStatus s = vpn->Status();
  EXPECT_EQ(s.state, "unhealthy");
  EXPECT_EQ(s.error, "vuru_health_stale_or_engine_exited");
  EXPECT_FALSE(s.diagnostics->engine_running);
}

TEST_F(VuruVPNStatusTest, StrictSessionWithoutAnActiveGuardIsUnhealthy) {
  auto vpn = Make(/*strict=*/true);
  ASSERT_TRUE(ConnectRunner(*vpn, clock_, std::string(kRequest)).Wait().has_value());
  EXPECT_EQ(vpn->Status().state, "connected");
  EXPECT_TRUE(vpn->Status().protection_active);
  // Takes the guard away behind the controller's back. Status asks the protection at each call, so
  // the next one must notice without any monitor round.
  protection_->LeaveGuard(/*active=*/false);
  VuruVPNStatus s = vpn->Status();
  EXPECT_EQ(s.state, "unhealthy");
  EXPECT_EQ(s.error, "vuru_protection_unconfirmed");
  EXPECT_FALSE(s.protection_active);
  EXPECT_TRUE(s.strict_mode);
}

// No connect is made, so there is neither an engine nor a session and the stored record is the
// idle one with cleanup verified. The guard's active flag is then what decides between the two
// outcomes.
TEST_F(VuruVPNStatusTest, GuardLeftWithoutASessionIsProtectedOnlyWhenActive) {
  struct Case {
    bool active;
    const char* state;
    const char* error;
  };
  for (const Case& c : {Case{true, "protected", ""},
                        Case{false, "recovery_required", "vuru_protection_unconfirmed"}}) {
    protection_ = std::make_shared<ProtectionDouble>();
    protection_->LeaveGuard(c.active);
    auto vpn = Make();
    VuruVPNStatus s = vpn->Status();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.protection_active, c.active);
    // A pending guard keeps the host's other network work out.
    EXPECT_FALSE(vpn->Idle());
  }
}

// Status must answer while a connect is held in any of its steps: the controller's lock is never
// kept across a hook, an engine call or a protection call.
TEST_F(VuruVPNStatusTest, StatusAnswersWhileAConnectIsHeldInEveryStep) {
  struct Stage {
    const char* name;
    const char* want_state;
    std::function<void(VuruVPNOptions&, const std::shared_ptr<Gate>&)> hold;
  };
  const std::vector<Stage> stages = {
      {"admission", "preparing",
       [](VuruVPNOptions& o, const std::shared_ptr<Gate>& g) {
         o.hooks.Admit = [g](const Context& ctx) -> Result<std::function<void()>> {
           if (vantora::Status s = g->Pass(ctx); !s) return s.error();
           return std::function<void()>([] {});
         };
       }},
      {"preparation", "preparing",
       [](VuruVPNOptions& o, const std::shared_ptr<Gate>& g) {
         o.hooks.Prepare = [g](const Context& ctx, std::string_view r) -> Result<std::string> {
           if (vantora::Status s = g->Pass(ctx); !s) return s.error();
           return std::string(r);
         };
       }},
      {"factory", "preparing",
       [this](VuruVPNOptions&, const std::shared_ptr<Gate>& g) { factory_.gate = g; }},
      {"arm", "preparing",
       [this](VuruVPNOptions&, const std::shared_ptr<Gate>& g) { protection_->arm_gate = g; }},
      {"engine start", "connecting",
       [this](VuruVPNOptions&, const std::shared_ptr<Gate>& g) {
         factory_.engine->start_gate = g;
       }},
      {"health", "connecting",
       [this](VuruVPNOptions&, const std::shared_ptr<Gate>& g) {
         factory_.engine->health_gate = g;
       }},
      {"guard verify", "connecting",
       [this](VuruVPNOptions&, const std::shared_ptr<Gate>& g) { protection_->verify_gate = g; }},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    protection_ = std::make_shared<ProtectionDouble>();
    // Fresh doubles for each stage, so a gate set by the previous stage cannot hold this one.
    factory_ = FactoryDouble{};
    auto gate = std::make_shared<Gate>();
    VuruVPNOptions options;
    options.protection = protection_;
    // Must run before the controller is built, because the first two stages put their gate into
    // the options passed to it.
    stage.hold(options, gate);
    VuruVPN vpn(options, factory_.Factory(), nullptr, clock_);
    ConnectRunner connect(vpn, clock_, std::string(kRequest));
    // Waits until the connect has really reached the step; an earlier Status could still see the
    // idle record.
    gate->entered.Wait();

    DoneSignal answered;
    VuruVPNStatus seen;
    // Runs on its own thread so that a blocked Status shows up as a failed wait instead of hanging
    // the test.
    std::jthread reader([&] {
      seen = vpn.Status();
      answered.Fire();
    });
    // Generous: the answer takes microseconds; a lock held across the step would block it until
    // the gate opens.
    ScopedContext bound = WithTimeout(Context::Background(), std::chrono::seconds(5));
    EXPECT_TRUE(answered.Wait(bound.ctx).has_value());
    // Opened even when the wait above failed, since a blocked reader could otherwise never be
    // joined. The join also makes it sound to read the answer on this thread.
    gate->open.Fire();
    reader.join();
    EXPECT_EQ(seen.state, stage.want_state);
    // The id is already set in the earliest held step, admission, so it is assigned before any of
    // these steps runs.
    EXPECT_EQ(seen.session_id.size(), 64u);
    EXPECT_TRUE(connect.WaitWithoutPump().has_value());
    EXPECT_EQ(vpn.Status().state, "connected");
  }
}

}  // namespace
}  // namespace vantora::vuru
