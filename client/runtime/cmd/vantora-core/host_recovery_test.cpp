/*
 * Checks the guards against a real journal and gate in a temporary folder, the TUN health guard
 * against a real engine manager with a scripted tunnel, and the reported state from a table. The
 * first two tests are sequences: each step changes the journal files or the tunnel and then asks
 * the same guard again, so their steps cannot be reordered. They also keep refusals given as a
 * code apart from those given as an error.
 */
#include "client/runtime/cmd/vantora-core/host_recovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/engine/manager/manager.h"
#include "client/runtime/host/profile_codec.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/profile/compile/engine_codec.h"
#include "client/runtime/profile/test_profiles.h"
#include "testing/tunnelview/scripted_tunnel.h"

namespace vantora::core {
namespace {

using fs::TestTempDir;

TEST(HostRecoveryTest, GateGuardGivesTheRefusalCodeAndPassesOtherFailuresOn) {
  TestTempDir dir;
  HostRecovery recovery = OpenHostRecovery(dir.path()).value();
  // The name is spelled out instead of taken from the constant, so a rename fails here; a host
  // looking under a new name would miss a journal left by an earlier run.
  EXPECT_EQ(recovery.journal->Path(), dir / "network.recovery.json");
  host::GuardFn guard = RecoveryGateGuard(recovery.gate);
  int tunnel_checks = 0;
  host::ProfileGuardFn health =
      RecoveryHealthGuard(guard, [&](const Context&, const host::Profile&) -> Status {
        ++tunnel_checks;
        return OkStatus();
      });
  // Only the flag matters in these two profiles: the guard reads tun_enabled and the lambda
  // ignores its profile, so "{}" is never parsed.
  const host::Profile proxy{"{}", false, nullptr};
  const host::Profile tun{"{}", true, nullptr};
  EXPECT_EQ(guard(Context::Background()).value(), "");

  // The intent is written by path, behind the back of the gate built above. The guard must still
  // refuse on its next call, so the gate may not keep its first answer.
  ASSERT_TRUE(networkhost::recovery::beginAdapterIntent(recovery.journal->Path(), "VNL0123456789"));
  EXPECT_EQ(guard(Context::Background()).value(), "recovery_required");
  EXPECT_EQ(health(Context::Background(), proxy).value(), "recovery_required");
  // The proxy profile was refused by the gate without the tunnel being asked.
  EXPECT_EQ(tunnel_checks, 0);
  // A running tunnel's own journal does not refuse its health check: its tunnel answers.
  EXPECT_EQ(health(Context::Background(), tun).value(), "");
  EXPECT_EQ(tunnel_checks, 1);

  // Cutting the record down to "{" makes it unreadable instead of pending, so the guard has to
  // return an error and no code, and the gate's state becomes unknown.
  TestTempDir::Write(networkhost::recovery::AdapterIntentPath(recovery.journal->Path()), "{");
  Result<std::string> unknown = guard(Context::Background());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "recovery_record_invalid");
  EXPECT_EQ(recovery.gate->State(), "recovery_unknown");
}

// The health guard of a TUN profile over the host's engine manager and a tunnel whose answers the
// test sets: refused without a tunnel, for another profile, and once the tunnel no longer owns
// its network changes; passed while the tunnel of that profile runs and owns them.
TEST(HostRecoveryTest, TunHealthGuardAsksTheEngineManagersRunningTunnel) {
  TestTempDir dir;
  HostRecovery recovery = OpenHostRecovery(dir.path()).value();
  auto manager = std::make_shared<engine::Manager>(engine::ManagerOptions{
      dir / "engines", dir / "engine-work", profile::NewEngineProfileCodec()});
  // Shared with the starter below, so the test can change the tunnel's answers and read its
  // counter while the manager is using it.
  auto tunnel = std::make_shared<vantora::testing::ScriptedTunnel>();
  ASSERT_TRUE(manager->ConfigureManagedTunnel(
      [tunnel](const Context&, const engine::EngineProfile&) -> engine::TunnelStart {
        return {tunnel, OkStatus()};
      }));
  host::ProfileGuardFn health =
      RecoveryHealthGuard(RecoveryGateGuard(recovery.gate), ActiveTunnelRecovery(manager));
  const host::ProfileCodec codec = host::HostProfileCodec();
  // Whole profile documents are needed here because the check converts them with EngineProfileOf.
  // The two built below differ only in `id`, which leaves the id as the sole reason for a
  // mismatch.
  auto tun_profile = [&](const char* id) {
    nlohmann::ordered_json doc = profile::testing::Nimbar();
    doc["id"] = id;
    doc["tun"] = {{"enabled", true}, {"autoRoute", false}, {"strictRoute", false}};
    doc["healthUrl"] = "https://health.example.com/";
    return codec.Parse(doc.dump()).value();
  };
  const host::Profile running = tun_profile("nimbar-tun");
  const host::Profile other = tun_profile("nimbar-other");
  auto answer = [&](const host::Profile& profile) {
    Result<std::string> code = health(Context::Background(), profile);
    // The prefix keeps a pass apart from an error without text: a pass has an empty code and reads
    // "code:".
    return code ? "code:" + *code : code.error().Text();
  };

  EXPECT_EQ(answer(running), "tun_network_host_unavailable");
  ASSERT_TRUE(manager->ConnectTunnel(Context::Background(),
                                     host::EngineProfileOf(running).value()));
  EXPECT_EQ(answer(running), "code:");
  // One check so far: neither the refusal before the connect nor the connect itself asked the
  // tunnel about ownership.
  EXPECT_EQ(tunnel->ownership_checks.load(), 1);
  EXPECT_EQ(answer(other), "active_profile_mismatch");
  tunnel->owns = false;
  EXPECT_EQ(answer(running), "tunnel_ownership_lost");
  // A proxy profile is the recovery gate's to answer, whatever the tunnel says.
  EXPECT_EQ(answer(codec.Parse(profile::testing::Nimbar().dump()).value()), "code:");
  // The tunnel still denies ownership at this point, so the stop is expected to succeed despite
  // that.
  ASSERT_TRUE(manager->Stop(Context::Background()));
}

// The rows cover each branch: a state without the tunnel prefix with and without a recovery state,
// live tunnel states that win over the gate, ended ones that yield to it, and an unlisted one that
// is replaced.
TEST(HostRecoveryTest, NetworkState) {
  struct Case {
    std::string_view engine, recovery, want;
  } cases[] = {
      {"idle", "", "idle"},
      {"proxy_ready", "recovery_required", "recovery_required"},
      {"idle", "recovery_unknown", "recovery_unknown"},
      {"tun_proxy_ready", "recovery_required", "tun_proxy_ready"},
      {"tun_degraded", "", "tun_degraded"},
      {"tun_failed", "recovery_required", "recovery_required"},
      {"tun_stopped", "", "tun_stopped"},
      {"tun_sideways", "recovery_required", "tun_state_unknown"},
  };
  for (const Case& c : cases) {
    // The inputs are printed because a failed row does not end the loop, and the line number alone
    // would not tell which row it was.
    EXPECT_EQ(HostNetworkState(c.engine, c.recovery), c.want) << c.engine << " " << c.recovery;
  }
}

}  // namespace
}  // namespace vantora::core
