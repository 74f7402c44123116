// `scripts/run` end to end: the user-level host and the window program it starts from the build,
// and the window's session client (the core found beside the program, the token file from its
// environment) reaching that host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "testing/support/scoped_env.h"
#include "ui/testing/qt_wait.h"
#include "ui/vuru/vuru_vpn_service.h"
#include "ui/vuru/vuru_vpn_service_ipc.h"

namespace vantora::window {
namespace {

using fs::TestTempDir;
using ui::testing::WaitUntil;
namespace vuru = ui::vuru;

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

// The first line of a Qt lock file is the owner's process id.
std::optional<pid_t> LockOwner(const std::filesystem::path& lock) {
  std::istringstream in(TestTempDir::Read(lock));
  long pid = 0;
  if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
  return std::nullopt;
}

// scripts/run in a private folder: its temporary folder, the window's runtime and settings
// folders all live under `dir`. Whatever the test's outcome, the script is stopped at the end,
// and with it the window and the host; processes it left behind are ended by their ids.
class RunScript {
 public:
  explicit RunScript(const TestTempDir& dir) : dir_(dir) {
    std::filesystem::create_directories(dir / "tmp");
    ::mkdir((dir / "run").c_str(), 0700);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", platform::kMachineRootEnv,
                             "VANTORA_HOST_TOKEN_FILE", "VANTORA_CORE_EXECUTABLE", "ProgramData"}) {
      env.remove(name);
    }
    env.insert("TMPDIR", QString::fromStdString((dir / "tmp").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((dir / "run").string()));
    env.insert("LOCALAPPDATA", QString::fromStdString((dir / "local").string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_QUICK_BACKEND", "software");
    process_.setProcessEnvironment(env);
    process_.setProgram("bash");
    process_.setArguments({qEnvironmentVariable("VANTORA_SOURCE_DIR") + "/scripts/run",
                           qEnvironmentVariable("VANTORA_BINARY_DIR")});
    process_.setStandardInputFile(QProcess::nullDevice());
    process_.setStandardOutputFile(QString::fromStdString(Log().string()));
    process_.setStandardErrorFile(QString::fromStdString(Log().string()), QIODevice::Append);
    process_.start();
  }

  ~RunScript() {
    if (!Stop()) {
      process_.kill();
      process_.waitForFinished(10000);
    }
    // A script that failed to stop them leaves them behind; the name guards against a reused id.
    for (std::optional<pid_t> pid : {window_, HostPid()}) {
      if (!pid) continue;
      std::string name = TestTempDir::Read("/proc/" + std::to_string(*pid) + "/comm");
      if (name.starts_with("vantora")) ::kill(*pid, SIGKILL);
    }
  }

  // The window program's process, once it serves its hand-off socket.
  std::optional<pid_t> WaitForWindow() {
    auto socket = dir_ / "run" / "vantora" / "vantora_client.sock";
    auto lock = dir_ / "run" / "vantora" / "vantora_client.lock";
    if (!WaitUntil([&] { return std::filesystem::exists(socket) && LockOwner(lock); }, 60000)) {
      return std::nullopt;
    }
    window_ = LockOwner(lock);
    return window_;
  }

  // A TERM, as Ctrl+C or a closing terminal would; true when the script has ended.
  bool Stop() {
    if (process_.state() == QProcess::NotRunning) return true;
    process_.terminate();
    return WaitUntil([&] { return process_.state() == QProcess::NotRunning; }, 30000);
  }

  std::filesystem::path Log() const { return dir_ / "run.log"; }
  const QProcess& process() const { return process_; }

  // The host's process id as the script reports it.
  std::optional<pid_t> HostPid() const {
    std::smatch match;
    std::string log = TestTempDir::Read(Log());
    static const std::regex kStarted(R"(host started \(pid (\d+)\))");
    if (!std::regex_search(log, match, kStarted)) return std::nullopt;
    return static_cast<pid_t>(std::stol(match[1]));
  }

 private:
  const TestTempDir& dir_;
  QProcess process_;
  std::optional<pid_t> window_;
};

TEST(RunScriptTest, WindowFindsTheCoreBesideItselfAndReachesTheHost) {
  TestTempDir dir;
  RunScript run(dir);
  std::optional<pid_t> window = run.WaitForWindow();
  ASSERT_TRUE(window) << TestTempDir::Read(run.Log());
  std::optional<pid_t> host = run.HostPid();
  ASSERT_TRUE(host);

  // What the window's session client uses: vantora-core in the program's own folder, the token
  // file and the machine from the program's environment.
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/" + std::to_string(*window) + "/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  auto env = ProcessEnvironment(*window);
  ASSERT_TRUE(env.contains("VANTORA_HOST_TOKEN_FILE"));
  ASSERT_TRUE(env.contains(platform::kMachineRootEnv));
  vuru::NativeVuruVpnTransport::Options options;
  options.core_executable = QString::fromStdString(
      (program.parent_path() / platform::ExecutableName("vantora-core.exe")).string());
  options.token_file = QString::fromStdString(env["VANTORA_HOST_TOKEN_FILE"]);
  // The host writes its token once it serves.
  ASSERT_TRUE(
      WaitUntil([&] { return std::filesystem::exists(env["VANTORA_HOST_TOKEN_FILE"]); }, 60000));
  vantora::testing::ScopedEnv machine(platform::kMachineRootEnv, env[platform::kMachineRootEnv]);
  vuru::NativeVuruVpnTransport transport(options);
  vuru::ConnectionDiagnosticsSink sink;
  vuru::VuruVpnServiceIpc session(&transport, &sink);

  // host_identity answers from the host itself: its epoch and what it offers.
  std::optional<vuru::VuruReplyResult> reply;
  session.RequestWithDiagnostics("host_identity", std::nullopt, std::nullopt, std::nullopt,
                                 [&](vuru::VuruReplyResult r) { reply = std::move(r); });
  ASSERT_TRUE(WaitUntil([&] { return reply.has_value(); }, 60000));
  ASSERT_TRUE(*reply) << reply->error().error.toStdString() << ": "
                      << reply->error().Text().toStdString() << "\n"
                      << TestTempDir::Read(run.Log());
  EXPECT_EQ((*reply)->value("ok"), true);
  EXPECT_FALSE((*reply)->value("hostEpoch").toString().isEmpty());

  // Stopping the script ends the window and the host and removes its temporary folder.
  ASSERT_TRUE(run.Stop());
  EXPECT_TRUE(WaitUntil([&] { return ::kill(*window, 0) != 0 && ::kill(*host, 0) != 0; }, 30000));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
}

}  // namespace
}  // namespace vantora::window
