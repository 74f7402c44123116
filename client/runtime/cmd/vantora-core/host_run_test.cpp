// The service host's start run in this process, for what only the inside shows: a start that fails
// late still takes down what it built before.
#include "client/runtime/cmd/vantora-core/host_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "client/runtime/host/reply_codes.h"
#include "client/runtime/host/vuru_assembly.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/service/network_mode.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"

namespace vantora::core {
namespace {

// An engine an earlier run left behind whose first stop cannot prove it gone (its process is
// still ending when the start-up retires it) and whose later stops can.
class LingeringLeftover final : public vuru::VuruVPNEngine {
 public:
  Status Health(const Context&) override { return Error("vuru_engine_exited"); }
  bool Running() const override { return !gone_; }
  Status Start(const Context&) override { return Error("vuru_engine_exited"); }
  Status Stop(const Context&) override {
    if (stops_.fetch_add(1) == 0) return Error("vuru_engine_still_running");
    gone_ = true;
    return OkStatus();
  }

  int stops() const { return stops_; }
  bool gone() const { return gone_; }

 private:
  std::atomic<int> stops_{0};
  std::atomic<bool> gone_{false};
};

// A service host in the tracked proxy mode whose epoch initialisation fails when the control
// server is built (an unknown file among its recovery records), the last step before it serves.
// By then the VPN session exists, and the leftover engine of an earlier run could not be retired
// at its start. The clean-up shuts the session down as the host's stop does: the leftover engine
// is stopped, and the session's protection is closed with the machine's network owner lease
// given back, so nothing of the failed host can arm a guard.
TEST(HostRunTest, AStartFailingAtTheServerShutsItsSessionDown) {
  VANTORA_REQUIRE_ROOT();
  platform::testing::ScopedMachineRoot machine;
  fs::TestTempDir temp;
  ::chmod(temp.path().c_str(), 0755);
  const std::filesystem::path install = temp.path() / "install";
  const std::filesystem::path data = temp.path() / "data";
  std::filesystem::create_directories(install);
  fs::TestTempDir::Write(install / service::kTrackedProxyMarkerFile,
                         std::string(service::kTrackedProxyMarker));
  ::chmod((install / service::kTrackedProxyMarkerFile).c_str(), 0644);
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0711);
  for (const char* store : {"proxy-closures", "proxy-recovery"}) {
    std::filesystem::create_directory(data / store);
    ::chmod((data / store).c_str(), 0700);
  }
  fs::TestTempDir::Write(data / "proxy-recovery" / "unexpected", "{}");
  ::chmod((data / "proxy-recovery" / "unexpected").c_str(), 0600);
  networkhost::crashguard::testing::MakeDataFolder(temp.path() / "ProgramData");
  vantora::testing::ScopedEnv program_data("ProgramData", (temp.path() / "ProgramData").string());

  auto leftover = std::make_shared<LingeringLeftover>();
  std::shared_ptr<vuru::VuruVPNProtection> protection;
  HostRunOptions options;
  options.token = data / "host.token";
  options.install = install;
  options.vuru = [&](host::VuruAssemblyOptions& vuru) {
    vuru.parts.recovered_engine =
        [leftover](
            const host::VuruEngineEnvironment&,
            const vuru::VuruRecoveredOwner&) -> Result<std::shared_ptr<vuru::VuruVPNEngine>> {
      return std::shared_ptr<vuru::VuruVPNEngine>(leftover);
    };
    vuru.parts.engine_factory =
        [&protection, base = vuru.parts.engine_factory](const host::VuruEngineEnvironment& env) {
          protection = env.protection;
          return base(env);
        };
    vuru.parts.warm_up = nullptr;
  };

  Status started = runHostWith(HostVerb::kService, std::move(options));
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Text().find(host::codes::kProxyRecoveryInitializationUnconfirmed),
            std::string::npos)
      << started.error().Text();
  EXPECT_FALSE(std::filesystem::exists(data / "host.token"));
  // The start-up's retirement failed; the session's shutdown stopped the engine.
  EXPECT_EQ(leftover->stops(), 2);
  EXPECT_TRUE(leftover->gone());
  ASSERT_NE(protection, nullptr);
  Status armed = protection->Arm(Context::Background());
  ASSERT_FALSE(armed);
  EXPECT_TRUE(armed.error().Is(journal::ErrRecoveryBlocked)) << armed.error().Text();
  EXPECT_FALSE(protection->Active());
  EXPECT_FALSE(protection->Pending());
}

}  // namespace
}  // namespace vantora::core
