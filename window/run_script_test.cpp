// `scripts/run` end to end without a display: the service host it starts as root from the run's
// install folder, the window program it starts there as the run's user beside the core, wired as
// an install is (owner.sid, the token file, the machine), and a TERM that ends all of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/registry/registry.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"
#include "testing/window/run_test_support.h"
#include "testing/xdisplay/test_child.h"
#include "ui/autostart/autostart_manager.h"
#include "ui/testing/qt_wait.h"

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

// The run's environment without a display: this process's own, less what belongs to the test's
// machine and host, with the run's folders.
QProcessEnvironment RunEnvironment(const runtest::RunFolders& folders) {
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
  return env;
}

// Starts scripts/run on the build, its output in `log`, under `prefix` when one is given.
void StartRun(QProcess& run, const QProcessEnvironment& env, const std::filesystem::path& log,
              const QStringList& prefix = {}) {
  QStringList command = prefix + QStringList{"/bin/bash",
                                             qEnvironmentVariable("VANTORA_SOURCE_DIR") +
                                                 "/scripts/run",
                                             qEnvironmentVariable("VANTORA_BINARY_DIR")};
  run.setProcessEnvironment(env);
  run.setProgram(command.takeFirst());
  run.setArguments(command);
  run.setStandardInputFile(QProcess::nullDevice());
  run.setStandardOutputFile(QString::fromStdString(log.string()));
  run.setStandardErrorFile(QString::fromStdString(log.string()), QIODevice::Append);
  run.start();
}

TEST(RunScriptTest, TheWindowRunsAsTheUserBesideTheCoreAndATermEndsTheRun) {
  VANTORA_REQUIRE_ROOT();
  Result<platform::testing::Account> account = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(account) << account.error().Text();
  TestTempDir dir;
  runtest::RunFolders folders(dir.path(), *account);
  ASSERT_NO_FATAL_FAILURE(folders.Make());

  QProcess run;
  const std::filesystem::path log = dir / "run.log";
  StartRun(run, RunEnvironment(folders), log);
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
  // (An exec names its new program a moment before the new environment can be read.)
  std::filesystem::path program;
  std::map<std::string, std::string> window_env;
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        program = std::filesystem::read_symlink("/proc/" + std::to_string(*window) + "/exe", ec);
        window_env = ProcessEnvironment(*window);
        return program.parent_path() == folders.Install() && !window_env.empty();
      },
      30000))
      << program;
  EXPECT_EQ(ProcessUid(*window), account->uid);
  EXPECT_TRUE(std::filesystem::exists(program.parent_path() / "vantora-core"));
  EXPECT_EQ(TestTempDir::Read(folders.Install() / "owner.sid"),
            platform::SidForUid(account->uid).ToString() + "\n");
  EXPECT_EQ(window_env["VANTORA_HOST_TOKEN_FILE"], folders.Token().string());
  EXPECT_EQ(window_env[platform::kMachineRootEnv], folders.Machine().string());

  // The first start of a fresh account switches autostart on: the window, as the user, writes
  // its start-up entry for the install's program under the user's own hive.
  const std::string sid = platform::SidForUid(account->uid).ToString();
  std::optional<vantora::testing::ScopedEnv> machine;
  machine.emplace(platform::kMachineRootEnv, folders.Machine().string().c_str());
  auto registry_text = [&](const std::string& key, const char* name) -> std::optional<std::string> {
    Result<platform::RegKey> opened = platform::OpenKey(platform::Hive::kUsers, sid + "\\" + key);
    if (!opened) return std::nullopt;
    Result<platform::RegValue> value = platform::QueryValue(*opened, name, 4096);
    IgnoreError(platform::CloseKey(*opened));
    if (!value) return std::nullopt;
    Result<std::string> text = value->AsString();
    return text ? std::optional<std::string>(*text) : std::nullopt;
  };
  std::optional<std::string> entry;
  EXPECT_TRUE(WaitUntil(
      [&] { return (entry = registry_text(ui::autostart::kRunKey, ui::autostart::kRunValueName))
                       .has_value(); },
      60000))
      << TestTempDir::Read(log);
  EXPECT_EQ(entry, ui::autostart::AutostartCommand((folders.Install() / "vantora_client").string()));
  EXPECT_EQ(TestTempDir::Read(log).find("Failed to initialize autostart"), std::string::npos)
      << TestTempDir::Read(log);
  machine.reset();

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

// A run that cannot start the host safely says why, and leaves nothing running: a user without
// root or sudo, and a root run whose folder lies in a folder every account can write to (the
// host's state would be open to them).
TEST(RunScriptTest, ARunThatCannotStartTheHostSafelySaysWhyAndLeavesNothingRunning) {
  VANTORA_REQUIRE_ROOT();
  Result<platform::testing::Account> account = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(account) << account.error().Text();
  struct Case {
    const char* name;
    bool as_user;
    const char* says;
  };
  for (const Case& c : {Case{"a user without sudo", true, "the service host runs as root"},
                        Case{"a run folder in a folder anyone can write to", false,
                             "is not in folders only root can change"}}) {
    SCOPED_TRACE(c.name);
    TestTempDir dir;
    runtest::RunFolders folders(dir.path(), *account);
    ASSERT_NO_FATAL_FAILURE(folders.Make());
    // The user's own folder for a user's run; one anyone can write to for root's.
    std::filesystem::path state = dir / "local" / "run";
    if (!c.as_user) {
      std::filesystem::create_directory(dir / "open");
      ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
      state = dir / "open" / "run";
    }
    QProcessEnvironment env = RunEnvironment(folders);
    env.insert("VANTORA_RUN_STATE", QString::fromStdString(state.string()));
    QStringList prefix;
    if (c.as_user) {
      // A session of its own: no terminal sudo could ask a password on.
      prefix = {"/usr/bin/setsid",
                "--wait",
                "/usr/bin/setpriv",
                "--reuid=" + QString::number(account->uid),
                "--regid=" + QString::number(account->gid),
                "--clear-groups",
                "--"};
    }
    QProcess run;
    const std::filesystem::path log = dir / "run.log";
    StartRun(run, env, log, prefix);
    ASSERT_TRUE(run.waitForFinished(120000)) << TestTempDir::Read(log);
    EXPECT_NE(run.exitCode(), 0);
    const std::string said = TestTempDir::Read(log);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(said.find("host started"), std::string::npos) << said;
    EXPECT_EQ(said.find("the window runs as"), std::string::npos) << said;
    if (c.as_user) {
      EXPECT_FALSE(std::filesystem::exists(state)) << "nothing is made before the run can start";
    }
    if (std::optional<pid_t> demo = runtest::ReportedPid(log, "demo service started")) {
      EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(*demo); }, 30000));
    }
  }
}

}  // namespace
}  // namespace vantora::window
