// `scripts/run` end to end without a display: the service host it starts as root from the run's
// install folder, the window program it starts there as the run's user beside the core, wired as
// an install is (owner.sid, the token file, the machine), and a TERM that ends all of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/test_support.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "testing/support/root.h"
#include "testing/xdisplay/test_child.h"
#include "ui/testing/qt_wait.h"
#include "window/run_test_support.h"

namespace vantora::window {
namespace {

using fs::TestTempDir;
using ui::testing::WaitUntil;
using vantora::testing::xdisplay::ProcessEnded;

std::map<std::string, std::string> ProcessEnvironment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> env;
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// The real user id of a process, from its status.
std::optional<uid_t> ProcessUid(pid_t pid) {
  std::istringstream status(TestTempDir::Read("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return std::nullopt;
}

TEST(RunScriptTest, TheWindowRunsAsTheUserBesideTheCoreAndATermEndsTheRun) {
  VANTORA_REQUIRE_ROOT();
  Result<platform::testing::Account> account = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(account) << account.error().Text();
  TestTempDir dir;
  runtest::RunFolders folders(dir.path(), *account);
  ASSERT_NO_FATAL_FAILURE(folders.Make());

  QProcess run;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString& name : env.keys()) {
    if (runtest::RunFolders::Foreign((name + "=").toStdString())) env.remove(name);
  }
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
  for (const std::string& entry : folders.Environment()) {
    const size_t eq = entry.find('=');
    env.insert(QString::fromStdString(entry.substr(0, eq)),
               QString::fromStdString(entry.substr(eq + 1)));
  }
  const std::filesystem::path log = dir / "run.log";
  run.setProcessEnvironment(env);
  run.setProgram("bash");
  run.setArguments({qEnvironmentVariable("VANTORA_SOURCE_DIR") + "/scripts/run",
                    qEnvironmentVariable("VANTORA_BINARY_DIR")});
  run.setStandardInputFile(QProcess::nullDevice());
  run.setStandardOutputFile(QString::fromStdString(log.string()));
  run.setStandardErrorFile(QString::fromStdString(log.string()), QIODevice::Append);
  run.start();
  std::optional<pid_t> window;
  ASSERT_TRUE(WaitUntil(
      [&] {
        window = runtest::ReportedPid(log, "the window runs as [^ ]+");
        return window.has_value() || run.state() == QProcess::NotRunning;
      },
      120000))
      << TestTempDir::Read(log);
  ASSERT_TRUE(window) << TestTempDir::Read(log);
  const std::optional<pid_t> host = runtest::ReportedPid(log, "host started");
  const std::optional<pid_t> demo = runtest::ReportedPid(log, "demo service started");
  ASSERT_TRUE(host && demo) << TestTempDir::Read(log);

  // The window: the install folder's program (once the run's launch has become it) with the core
  // and owner.sid beside it, as the run's user, with the machine and token file of the host.
  std::filesystem::path program;
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        program = std::filesystem::read_symlink("/proc/" + std::to_string(*window) + "/exe", ec);
        return program.parent_path() == folders.Install();
      },
      30000))
      << program;
  EXPECT_EQ(ProcessUid(*window), account->uid);
  EXPECT_TRUE(std::filesystem::exists(program.parent_path() / "vantora-core"));
  EXPECT_EQ(TestTempDir::Read(folders.Install() / "owner.sid"),
            platform::SidForUid(account->uid).ToString() + "\n");
  auto window_env = ProcessEnvironment(*window);
  EXPECT_EQ(window_env["VANTORA_HOST_TOKEN_FILE"], folders.Token().string());
  EXPECT_EQ(window_env[platform::kMachineRootEnv], folders.Machine().string());

  // The service host answers the window's core, and only as its user.
  std::optional<nlohmann::json> identity = folders.Request("host_identity");
  ASSERT_TRUE(identity) << TestTempDir::Read(folders.DataFolder() / "service-host.log");
  EXPECT_EQ(identity->value("ok", false), true) << identity->dump();
  EXPECT_FALSE(identity->value("hostEpoch", "").empty()) << identity->dump();

  // A TERM ends the window, the host and the demo service; the host's token goes with it.
  run.terminate();
  ASSERT_TRUE(WaitUntil([&] { return run.state() == QProcess::NotRunning; }, 120000));
  EXPECT_TRUE(WaitUntil(
      [&] { return ProcessEnded(*window) && ProcessEnded(*host) && ProcessEnded(*demo); }, 30000));
  EXPECT_FALSE(std::filesystem::exists(folders.Token()));
}

}  // namespace
}  // namespace vantora::window
