// The engine's debug lines of the service host's own run (the test service host over a signed
// copy of the core program, with the Xray TUN double as its engine): a connect and a stop asked
// over the host's pipe, as the desktop asks them, leave their lines in the debug log of the
// host's data folder, never through a link planted at its name.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/vuru/adapter/debug_log.h"
#include "testing/host/core_request.h"
#include "testing/host/vuru_e2e_support.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"
#include "ui/testing/test_service_host.h"

namespace vantora {
namespace {

namespace fsys = std::filesystem;

class ServiceHostDebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    Result<std::unique_ptr<ui::testing::TestServiceHost>> host =
        ui::testing::TestServiceHost::Start();
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    // The host's epoch, which every session request carries.
    const nlohmann::json identity = Request("host_identity", "");
    ASSERT_TRUE(identity.contains("hostEpoch")) << identity.dump();
    epoch_ = identity["hostEpoch"];
  }

  nlohmann::json Request(std::string_view method, std::string_view params) {
    return host::testing::CoreRequest(*host_, method, params, epoch_);
  }

  // A connect and the stop of the session it made; fatal unless both succeed.
  void ConnectAndStop() {
    const nlohmann::json connected = Request("connect_vuru_vpn", host::e2e::ConnectParams());
    ASSERT_EQ(connected.value("ok", false), true) << connected.dump() << host_->Log();
    const std::string session = connected.value("sessionId", "");
    ASSERT_FALSE(session.empty()) << connected.dump();
    const nlohmann::json stopped =
        Request("stop_vuru_vpn", nlohmann::json{{"sessionId", session}}.dump());
    ASSERT_EQ(stopped.value("ok", false), true) << stopped.dump() << host_->Log();
  }

  fsys::path DebugLog() const {
    return host_->token_file().parent_path() / vuru::kVuruDebugLogName;
  }

  platform::testing::ScopedMachineRoot machine_;
  std::unique_ptr<ui::testing::TestServiceHost> host_;
  std::string epoch_;
};

size_t Count(std::string_view text, std::string_view line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(ServiceHostDebugLogTest, AConnectAndAStopLeaveTheirLinesInTheDataFolder) {
  // The start retired what an earlier run's engine might have left.
  const std::string started = fs::TestTempDir::Read(DebugLog());
  EXPECT_EQ(Count(started, "] cleanResources: completed successfully\n"), 1u) << started;

  ASSERT_NO_FATAL_FAILURE(ConnectAndStop());
  const std::string lines = fs::TestTempDir::Read(DebugLog());
  ASSERT_TRUE(lines.starts_with(started)) << lines;
  const std::string_view added = std::string_view(lines).substr(started.size());
  // The launch's stages, then the stop's retirement of what the core had.
  EXPECT_NE(added.find("] vuru_phase_advance: "), std::string_view::npos) << added;
  EXPECT_EQ(Count(added, "] cleanResources: completed successfully\n"), 1u) << added;
  EXPECT_LT(added.find("] vuru_phase_advance: "),
            added.find("] cleanResources: starting for owner={Name:VantoraVuru-"))
      << added;
  // Only the service's account may read it.
  EXPECT_EQ(fsys::status(DebugLog()).permissions() &
                (fsys::perms::group_all | fsys::perms::others_all),
            fsys::perms::none);

  Result<int> ended = host_->Stop();
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(*ended, 0) << host_->Log();
}

TEST_F(ServiceHostDebugLogTest, ALinkPlantedAtTheLogsNameIsNotFollowed) {
  fs::TestTempDir elsewhere;
  const fsys::path target = elsewhere / "target";
  fs::TestTempDir::Write(target, "kept\n");
  fsys::remove(DebugLog());
  fsys::create_symlink(target, DebugLog());

  ASSERT_NO_FATAL_FAILURE(ConnectAndStop());
  EXPECT_EQ(fs::TestTempDir::Read(target), "kept\n");
  EXPECT_TRUE(fsys::is_symlink(DebugLog()));
  // The lines still reached standard error.
  EXPECT_NE(host_->Log().find("cleanResources: completed successfully"), std::string::npos);

  Result<int> ended = host_->Stop();
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(*ended, 0) << host_->Log();
}

}  // namespace
}  // namespace vantora
