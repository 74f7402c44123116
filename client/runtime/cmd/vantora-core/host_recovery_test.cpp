#include "client/runtime/cmd/vantora-core/host_recovery.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"

namespace vantora::core {
namespace {

using fs::TestTempDir;

TEST(HostRecoveryTest, GateGuardGivesTheRefusalCodeAndPassesOtherFailuresOn) {
  TestTempDir dir;
  HostRecovery recovery = OpenHostRecovery(dir.path()).value();
  EXPECT_EQ(recovery.journal->Path(), dir / "network.recovery.json");
  host::GuardFn guard = RecoveryGateGuard(recovery.gate);
  host::ProfileGuardFn health = RecoveryHealthGuard(guard);
  const host::Profile proxy{"{}", false, nullptr};
  const host::Profile tun{"{}", true, nullptr};
  EXPECT_EQ(guard(Context::Background()).value(), "");

  ASSERT_TRUE(networkhost::recovery::beginAdapterIntent(recovery.journal->Path(), "VNL0123456789"));
  EXPECT_EQ(guard(Context::Background()).value(), "recovery_required");
  EXPECT_EQ(health(Context::Background(), proxy).value(), "recovery_required");
  EXPECT_EQ(health(Context::Background(), tun).value(), "");

  TestTempDir::Write(networkhost::recovery::AdapterIntentPath(recovery.journal->Path()), "{");
  Result<std::string> unknown = guard(Context::Background());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "recovery_record_invalid");
  EXPECT_EQ(recovery.gate->State(), "recovery_unknown");
}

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
    EXPECT_EQ(HostNetworkState(c.engine, c.recovery), c.want) << c.engine << " " << c.recovery;
  }
}

}  // namespace
}  // namespace vantora::core
