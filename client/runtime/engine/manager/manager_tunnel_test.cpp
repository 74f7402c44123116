// The engine manager's tunnel side over scripted tunnels: starter installation, the tunnel start
// with its session id and its clean-up, the owned start under an ownership service, the stop of
// one session, and the state, recovery and health questions about the running tunnel.
#include <gtest/gtest.h>

#include <set>

#include "client/runtime/engine/manager/manager.h"
#include "testing/engines/engines_fixture.h"
#include "testing/tunnelview/scripted_tunnel.h"

namespace vantora::engine {
namespace {

using vantora::testing::Code;
using vantora::testing::kTunDoc;
using vantora::testing::RecordingOwnership;
using vantora::testing::ScriptedTunnel;

// The tunnel is enabled here as well, so a mismatch against kTunDoc comes from the profile's
// content and not from a missing tunnel section.
constexpr std::string_view kOtherTunDoc =
    R"({"engine":"mihomo","auth":{"password":"p"},"healthUrl":"http://h/","tun":{"enabled":true}})";
// Without a "tun" section this parses as a plain proxy profile. ConnectTunnel answers it with
// kTunProfileRequired and ConnectOwnedTunnel with kOwnedTunRequestInvalid.
constexpr std::string_view kProxyDoc =
    R"({"engine":"sing-box","auth":{"password":"p"},"healthUrl":"http://h/"})";
// The ids are lower case on purpose: the owned start refuses 32 upper-case letters of the same
// length.
const std::string kSessionA(32, 'a');
const std::string kSessionB(32, 'b');

// Both starters capture the fixture and read `next_` and `fail_` when they are called, not when
// they are installed. A test can therefore change either one after installation and before the
// connect.
class ManagerTunnelTest : public ::testing::Test {
 protected:
  // Built on the first call and then kept, so later calls in a test reach the same manager with
  // its installed starter and recorded session.
  Manager& M() {
    if (!manager_) {
      manager_ = std::make_unique<Manager>(ManagerOptions{"/nonexistent-engines",
                                                          "/nonexistent-work", codec_});
    }
    return *manager_;
  }
  // ASSERT macros need a function returning void, so this helper, which returns the profile, uses
  // EXPECT.
  EngineProfile P(std::string_view doc) {
    Result<EngineProfile> p = codec_->Parse(doc);
    EXPECT_TRUE(p.has_value());
    return *p;
  }
  // A managed starter that hands out `next` (or fails with `fail` and no tunnel).
  void InstallManaged() {
    ASSERT_TRUE(M().ConfigureManagedTunnel([this](const Context&, const EngineProfile&) {
      ++starts_;
      // A set `fail_` wins over `next_`: the start then hands back no tunnel, only the error.
      if (fail_) return TunnelStart{nullptr, Error(*fail_)};
      return TunnelStart{next_, OkStatus()};
    }));
  }
  void InstallOwned() {
    ExperimentalOwnedTunnelConfiguration config;
    config.Enabled = true;
    config.Start = [this](const Context&, const EngineProfile&, const std::string& id) {
      ++starts_;
      // Recorded before the failure check, so ids of failed starts are listed too.
      started_ids_.push_back(id);
      if (fail_) return TunnelStart{nullptr, Error(*fail_)};
      return TunnelStart{next_, OkStatus()};
    };
    // The fixture keeps its own pointer to the service, so a test can switch refusals on after
    // installation and read what was reserved and confirmed.
    config.Ownership = ownership_;
    ASSERT_TRUE(M().ConfigureExperimentalOwnedTunnel(std::move(config)));
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<::vantora::testing::TestProfileCodec> codec_ =
      std::make_shared<::vantora::testing::TestProfileCodec>();
  // Null until M() is first called.
  std::unique_ptr<Manager> manager_;
  // Every start hands out this same tunnel until the test replaces it.
  std::shared_ptr<ScriptedTunnel> next_ = std::make_shared<ScriptedTunnel>();
  // The error code for the next starts; while it is empty they succeed.
  std::optional<std::string> fail_;
  // Counts calls of either starter, failed ones included, so zero proves that a request was
  // refused earlier.
  int starts_ = 0;
  std::vector<std::string> started_ids_;
  std::shared_ptr<RecordingOwnership> ownership_ = std::make_shared<RecordingOwnership>();
};

// A refused installation must not use up the starter slot: InstallManaged still succeeds after two
// refusals. Managed and owned starters share that slot, so once one is in, a second of either kind
// is turned away.
TEST_F(ManagerTunnelTest, StartersInstallOnceAndOnlyWhenComplete) {
  EXPECT_EQ(Code(M().ConfigureManagedTunnel(nullptr)), kTunStarterMissing);
  ExperimentalOwnedTunnelConfiguration incomplete;
  // Only the flag is set; with Start and Ownership left out, the configuration is refused as
  // incomplete.
  incomplete.Enabled = true;
  EXPECT_EQ(Code(M().ConfigureExperimentalOwnedTunnel(incomplete)),
            kOwnedTunConfigurationNotAdmitted);
  InstallManaged();
  EXPECT_EQ(Code(M().ConfigureManagedTunnel([](const Context&, const EngineProfile&) {
              return TunnelStart{};
            })),
            kTunStarterAlreadyConfigured);
  // This one has all three parts, so its refusal can only come from the slot being taken.
  ExperimentalOwnedTunnelConfiguration owned;
  owned.Enabled = true;
  owned.Start = [](const Context&, const EngineProfile&, const std::string&) {
    return TunnelStart{};
  };
  owned.Ownership = ownership_;
  EXPECT_EQ(Code(M().ConfigureExperimentalOwnedTunnel(owned)), kTunStarterAlreadyConfigured);
}

// Restart gives the same answer as the connect, and neither leaves anything recorded. With no
// tunnel, State still answers idle while ActiveTunnelState has no value.
TEST_F(ManagerTunnelTest, WithoutStarterATunnelProfileFindsNoNetworkHost) {
  EXPECT_EQ(Code(M().ConnectTunnel(ctx_, P(kTunDoc))), kTunNetworkHostUnavailable);
  EXPECT_EQ(Code(M().Restart(ctx_, P(kTunDoc))), kTunNetworkHostUnavailable);
  EXPECT_EQ(M().State(), kStateIdle);
  EXPECT_FALSE(M().ActiveTunnelState(ctx_).has_value());
}

// Three full cycles on one manager show that a stop frees it for the next connect. The set ends
// with three entries only if no id was repeated.
TEST_F(ManagerTunnelTest, ConnectStartsOneTunnelUnderAFreshSessionID) {
  InstallManaged();
  EXPECT_EQ(Code(M().ConnectTunnel(ctx_, P(kProxyDoc))), kTunProfileRequired);
  std::set<std::string> ids;
  for (int round = 0; round < 3; ++round) {
    // A new tunnel for each round starts its close counter at zero, so the check for exactly one
    // close holds in every round.
    next_ = std::make_shared<ScriptedTunnel>();
    Result<std::string> id = M().ConnectTunnel(ctx_, P(kTunDoc));
    ASSERT_TRUE(id) << Code(id);
    EXPECT_TRUE(validProxyOwner(*id)) << *id;
    EXPECT_EQ(M().TunnelSessionID(), *id);
    EXPECT_EQ(M().State(), "tun_proxy_ready");
    EXPECT_EQ(M().ActiveTunnelState(ctx_), "tun_proxy_ready");
    // The second connect is refused without disturbing the first: the stop below still succeeds
    // with the first id.
    EXPECT_EQ(Code(M().ConnectTunnel(ctx_, P(kTunDoc))), kRuntimeAlreadyRunning);
    ids.insert(*id);
    ASSERT_TRUE(M().StopTunnelSession(ctx_, *id));
    EXPECT_EQ(next_->closes.load(), 1);
    EXPECT_EQ(M().State(), kStateIdle);
    EXPECT_EQ(M().TunnelSessionID(), "");
  }
  EXPECT_EQ(ids.size(), 3u);
}

// The starter succeeded, but the manager also wants a healthy tunnel before it reports a session.
// It closes the unhealthy one itself, because the caller gets no id to stop it with.
TEST_F(ManagerTunnelTest, ATunnelNotReadyAtOnceIsClosedAgain) {
  InstallManaged();
  next_->healthy = false;
  EXPECT_EQ(Code(M().ConnectTunnel(ctx_, P(kTunDoc))), kTunStartNotHealthy);
  EXPECT_EQ(next_->closes.load(), 1);
  EXPECT_EQ(M().State(), kStateIdle);
  EXPECT_EQ(M().TunnelSessionID(), "");
}

TEST_F(ManagerTunnelTest, AFailedCloseAfterAFailedStartIsJoinedAndTheTunnelStays) {
  InstallManaged();
  next_->healthy = false;
  // Set before the connect, since the close happens inside ConnectTunnel.
  next_->SetCloseResult(Error("teardown_failed"));
  Result<std::string> id = M().ConnectTunnel(ctx_, P(kTunDoc));
  ASSERT_FALSE(id);
  // Both codes must be found in the one returned error, so the failed close does not hide why the
  // start failed.
  EXPECT_TRUE(id.error().Is(Error(kTunStartNotHealthy)));
  EXPECT_TRUE(id.error().Is(Error("teardown_failed")));
  // The tunnel ended but its teardown is unproven: it stays recorded.
  EXPECT_EQ(M().State(), "tun_stopped");
}

// An empty id and a foreign id get different codes. The close count of zero shows that both are
// refused before the tunnel is touched.
TEST_F(ManagerTunnelTest, StopOfAnotherSessionChangesNothing) {
  InstallManaged();
  Result<std::string> id = M().ConnectTunnel(ctx_, P(kTunDoc));
  ASSERT_TRUE(id);
  EXPECT_EQ(Code(M().StopTunnelSession(ctx_, "")), kTunSessionIdMissing);
  EXPECT_EQ(Code(M().StopTunnelSession(ctx_, kSessionA)), kTunSessionMismatch);
  EXPECT_EQ(next_->closes.load(), 0);
  EXPECT_EQ(M().State(), "tun_proxy_ready");
}

// The conditions pile up and are never reset, which fixes their precedence: lost ownership
// outranks bad health, stopping outranks both, and an end with an error outranks stopping.
TEST_F(ManagerTunnelTest, StateFollowsTheTunnel) {
  InstallManaged();
  ASSERT_TRUE(M().ConnectTunnel(ctx_, P(kTunDoc)));
  next_->healthy = false;
  EXPECT_EQ(M().State(), "tun_degraded");
  next_->owns = false;
  EXPECT_EQ(M().ActiveTunnelState(ctx_), kTunStateUnknown);
  next_->BeginStopping();
  EXPECT_EQ(M().ActiveTunnelState(ctx_), "tun_stopping");
  next_->End(Error("tunnel_engine_exited"));
  EXPECT_EQ(M().State(), "tun_failed");
}

TEST_F(ManagerTunnelTest, RecoveryCheckNeedsTheSameProfileAndOwnership) {
  InstallManaged();
  // A starter is installed but no tunnel runs yet, and the answer is the same code as without a
  // starter.
  EXPECT_EQ(Code(M().CheckActiveRecovery(ctx_, P(kTunDoc))), kTunNetworkHostUnavailable);
  ASSERT_TRUE(M().ConnectTunnel(ctx_, P(kTunDoc)));
  EXPECT_TRUE(M().CheckActiveRecovery(ctx_, P(kTunDoc)));
  EXPECT_EQ(Code(M().CheckActiveRecovery(ctx_, P(kOtherTunDoc))), kActiveProfileMismatch);
  EXPECT_TRUE(M().HealthRemote(ctx_, P(kTunDoc)));
  // Profile and health are unchanged, so the loss of ownership alone makes the check fail.
  next_->owns = false;
  EXPECT_FALSE(M().CheckActiveRecovery(ctx_, P(kTunDoc)));
}

TEST_F(ManagerTunnelTest, OwnedStartReservesUnderTheCallersID) {
  InstallOwned();
  // The length is right at 32 characters; only the upper case makes this id invalid.
  EXPECT_EQ(Code(M().ConnectOwnedTunnel(ctx_, P(kTunDoc), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")),
            kOwnedTunRequestInvalid);
  EXPECT_EQ(Code(M().ConnectOwnedTunnel(ctx_, P(kProxyDoc), kSessionA)), kOwnedTunRequestInvalid);
  ASSERT_TRUE(M().ConnectOwnedTunnel(ctx_, P(kTunDoc), kSessionA));
  // Exactly one entry in each list shows that the two refused requests above neither reserved nor
  // started anything.
  EXPECT_EQ(ownership_->reserved, std::vector<std::string>{kSessionA});
  EXPECT_EQ(started_ids_, std::vector<std::string>{kSessionA});
  EXPECT_EQ(M().TunnelSessionID(), kSessionA);
  // The health check of the owned session: ownership, system health, ownership again.
  EXPECT_TRUE(M().CheckOwnedTunnelHealth(ctx_, kSessionA));
  EXPECT_EQ(next_->system_checks.load(), 1);
  // A well-formed id of another session is not confirmed, although the running tunnel is healthy.
  EXPECT_EQ(Code(M().CheckOwnedTunnelHealth(ctx_, kSessionB)), kOwnedTunHealthUnconfirmed);
  next_->system_ok = false;
  EXPECT_FALSE(M().CheckOwnedTunnelHealth(ctx_, kSessionA));
  // A session that stopped by itself is not retired until its stop is confirmed.
  next_->End(std::nullopt);
  EXPECT_EQ(M().State(), kStateTunRecoveryRequired);
  ASSERT_TRUE(M().StopTunnelSession(ctx_, kSessionA));
  EXPECT_EQ(ownership_->confirmed, std::vector<std::string>{kSessionA});
  EXPECT_EQ(M().State(), kStateIdle);
}

// `refuse_confirm` is the input; `state` and `session` are what the manager must report after the
// failed start.
struct FailedOwnedStartCase {
  bool refuse_confirm;
  std::string state;
  std::string session;
};

class FailedOwnedStart : public ManagerTunnelTest,
                         public ::testing::WithParamInterface<FailedOwnedStartCase> {};

// The start's own error is reported in both cases, and the confirmation is tried once in both.
// What differs is the record: a refused confirmation keeps the session id and an active tunnel
// state, although no tunnel was ever handed out.
TEST_P(FailedOwnedStart, ConfirmsTheReservedSessionStopped) {
  InstallOwned();
  ownership_->refuse_confirm = GetParam().refuse_confirm;
  fail_ = "engine_start_failed";
  Status s = M().ConnectOwnedTunnel(ctx_, P(kTunDoc), kSessionA);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(Error("engine_start_failed")));
  EXPECT_EQ(ownership_->confirmed, std::vector<std::string>{kSessionA});
  EXPECT_EQ(M().State(), GetParam().state);
  EXPECT_EQ(M().TunnelSessionID(), GetParam().session);
  EXPECT_EQ(M().ActiveTunnelState(ctx_).has_value(), GetParam().refuse_confirm);
}

// With the confirmation accepted, the manager returns to idle with an empty id. With it refused,
// the id equal to kSessionA stays for a later recovery.
INSTANTIATE_TEST_SUITE_P(Cases, FailedOwnedStart,
                         ::testing::Values(FailedOwnedStartCase{false, "idle", ""},
                                           FailedOwnedStartCase{true, "tun_recovery_required",
                                                                std::string(32, 'a')}));

// The starter returns an ok status with a null tunnel, so the status alone must not count as a
// start.
TEST_F(ManagerTunnelTest, AStarterWithNeitherTunnelNorErrorIsAMissingSession) {
  next_ = nullptr;
  InstallManaged();
  EXPECT_EQ(Code(M().ConnectTunnel(ctx_, P(kTunDoc))), kTunStartMissingSession);
  EXPECT_EQ(M().State(), kStateIdle);
}

TEST_F(ManagerTunnelTest, ARefusedReservationRecordsNothing) {
  InstallOwned();
  ownership_->refuse_reserve = true;
  EXPECT_EQ(Code(M().ConnectOwnedTunnel(ctx_, P(kTunDoc), kSessionA)), "ownership_reserve_refused");
  // The reservation comes before the start, so refusing it means the starter is never called.
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(M().State(), kStateIdle);
}

}  // namespace
}  // namespace vantora::engine
