// The engine's debug lines of the service host's own run (the test service host over a signed
// copy of the core program, with the Xray TUN double as its engine): a connect and a stop asked
// over the host's pipe, as the desktop asks them, leave their lines in the debug log of the
// host's data folder, never through a link planted at its name; a file earlier runs left past the
// host log's bound is cut as that log is, and a support report carries no more of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/logging/log_cap.h"
#include "client/runtime/vuru/adapter/debug_log.h"
#include "client/runtime/vuru/report/test_support.h"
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
  // What the host is started with.
  virtual ui::testing::TestServiceHostOptions Options() { return {}; }

  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    Result<std::unique_ptr<ui::testing::TestServiceHost>> host =
        ui::testing::TestServiceHost::Start(Options());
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

// Lines of 100 bytes each as earlier runs leave them, to past `size` bytes in all.
std::string EarlierRuns(size_t size) {
  std::string out;
  for (int i = 0; out.size() <= size; ++i) {
    std::string line = "[2026-03-01 14:05:09.042] vuru_phase_advance: earlier run " +
                       std::to_string(1000000 + i) + " ";
    line.append(99 - line.size(), 'x');
    out += line + '\n';
  }
  return out;
}

// The host finds the debug log earlier runs made three times the host log's bound, as months of
// connects and reconnect loops make it, and its support reports go to a folder of the test's.
class ServiceHostLongDebugLogTest : public ServiceHostDebugLogTest {
 protected:
  ui::testing::TestServiceHostOptions Options() override {
    fsys::create_directories(downloads_);
    return {.data_files = {{std::string(vuru::kVuruDebugLogName), earlier_}},
            .report_downloads = downloads_};
  }

  const std::string earlier_ = EarlierRuns(3 * logging::kLogCapMaxBytes);
  platform::testing::ScopedTempDir temp_;
  const fsys::path downloads_ = temp_.path() / "Downloads";
};

TEST_F(ServiceHostLongDebugLogTest, TheHostCutsItAsItsOwnLogAndAReportCarriesNoMore) {
  // Cut at the host's start: the marker line, then the end of the earlier lines.
  const std::string started = fs::TestTempDir::Read(DebugLog());
  EXPECT_LE(started.size(), static_cast<size_t>(logging::kLogCapMaxBytes));
  EXPECT_TRUE(started.find(" earlier log bytes ...]\n") < started.find('\n') + 1)
      << started.substr(0, 200);
  const std::string_view last_earlier = std::string_view(earlier_).substr(earlier_.size() - 100);
  EXPECT_NE(started.find(last_earlier), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(ConnectAndStop());
  const std::string lines = fs::TestTempDir::Read(DebugLog());
  EXPECT_LE(lines.size(), static_cast<size_t>(logging::kLogCapMaxBytes));
  EXPECT_EQ(Count(lines, "] cleanResources: completed successfully\n"), 2u);

  // The support report's copy: the capped file, with this run's lines.
  ASSERT_EQ(::chown(downloads_.c_str(), host_->account().uid, host_->account().gid), 0);
  ::chmod(temp_.path().c_str(), 0755);
  const nlohmann::json saved = Request("save_vuru_report", "{}");
  ASSERT_EQ(saved.value("ok", false), true) << saved.dump() << host_->Log();
  const fsys::path zip = saved["diagnostic"]["zipPath"].get<std::string>();
  const fsys::path out = temp_.path() / "unzipped";
  vuru::testing::Unzip({"-q", zip.string(), "-d", out.string()});
  const fsys::path carried = out / "logs" / vuru::kVuruDebugLogName;
  ASSERT_TRUE(fsys::exists(carried))
      << "entries: " << ::testing::PrintToString(vuru::testing::ZipEntries(zip));
  const std::string report = fs::TestTempDir::Read(carried);
  EXPECT_LE(report.size(), static_cast<size_t>(logging::kLogCapMaxBytes));
  EXPECT_NE(report.find(" earlier log bytes ...]\n"), std::string::npos);
  EXPECT_EQ(Count(report, "] cleanResources: completed successfully\n"), 2u);

  Result<int> ended = host_->Stop();
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(*ended, 0) << host_->Log();
}

}  // namespace
}  // namespace vantora
