// Test support for the tests of `make run` (scripts/run): the folders of the run's second account,
// the run's own reports, and a host request made as the window makes it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::window::runtest {

// The run's folders under a test folder: its state (the run's own folder), and the window user's
// runtime, data and profile folders, owned by that user (the test account has no home of its own).
class RunFolders {
 public:
  RunFolders(const std::filesystem::path& root, const platform::testing::Account& account)
      : root_(root), account_(account) {}

  // Lays the folders out; a test failure when that cannot be done.
  void Make() const {
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    for (const char* folder : {"runtime", "local", "roaming", "profile"}) {
      const std::filesystem::path path = root_ / folder;
      std::filesystem::create_directories(path);
      ASSERT_EQ(::chown(path.c_str(), account_.uid, account_.gid), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    }
  }

  std::filesystem::path State() const { return root_ / "state"; }
  std::filesystem::path Machine() const { return State() / "machine"; }
  std::filesystem::path Install() const { return State() / "install"; }
  std::filesystem::path DataFolder() const { return State() / "ProgramData" / "Vantora"; }
  std::filesystem::path Token() const { return DataFolder() / "host.token"; }
  std::filesystem::path Profile() const { return root_ / "profile"; }

  // What the run is given besides the desktop: its folder, the window's account and folders.
  std::vector<std::string> Environment() const {
    return {"VANTORA_RUN_STATE=" + State().string(),
            "VANTORA_RUN_USER=" + std::to_string(account_.uid),
            "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
            "LOCALAPPDATA=" + (root_ / "local").string(),
            "APPDATA=" + (root_ / "roaming").string(),
            "USERPROFILE=" + Profile().string(),
            "QT_QUICK_BACKEND=software"};
  }

  // Names of the test's own machine, host and make that must not reach the run.
  static bool Foreign(const std::string& entry) {
    for (const char* name :
         {platform::kMachineRootEnv, "ProgramData", "VANTORA_HOST_TOKEN_FILE",
          "VANTORA_CORE_EXECUTABLE", "SUDO_UID", "SUDO_USER", "MAKEFLAGS", "MFLAGS", "MAKELEVEL"}) {
      if (entry.starts_with(std::string(name) + "=")) return true;
    }
    return false;
  }

  // The host's reply to `method`, asked as the window asks it: the installed core run as the
  // window's user, with the machine and the token file the window has, and the host's epoch
  // when one is given (the session's methods want it).
  std::optional<nlohmann::json> Request(const std::string& method,
                                        const std::string& epoch = "") const {
    QProcess core;
    QProcessEnvironment env;
    env.insert(platform::kMachineRootEnv, QString::fromStdString(Machine().string()));
    env.insert("VANTORA_HOST_TOKEN_FILE", QString::fromStdString(Token().string()));
    if (!epoch.empty()) env.insert("VANTORA_HOST_EPOCH", QString::fromStdString(epoch));
    core.setProcessEnvironment(env);
    core.start(
        "/usr/bin/setpriv",
        {"--reuid=" + QString::number(account_.uid), "--regid=" + QString::number(account_.gid),
         "--clear-groups", "--", QString::fromStdString((Install() / "vantora-core").string()),
         "--request", QString::fromStdString(method)});
    core.closeWriteChannel();
    if (!core.waitForFinished(60000)) return std::nullopt;
    nlohmann::json reply =
        nlohmann::json::parse(core.readAllStandardOutput().toStdString(), nullptr, false);
    if (!reply.is_object()) return std::nullopt;
    return reply;
  }

  // A member of the session's status as the host reports it.
  std::optional<nlohmann::json> Diagnostic(const std::string& member) const {
    std::optional<nlohmann::json> identity = Request("host_identity");
    if (!identity || !identity->contains("hostEpoch")) return std::nullopt;
    std::optional<nlohmann::json> reply =
        Request("vuru_vpn_status", identity->value("hostEpoch", ""));
    if (!reply || !reply->contains("diagnostic") || !(*reply)["diagnostic"].contains(member)) {
      return std::nullopt;
    }
    return (*reply)["diagnostic"][member];
  }

 private:
  std::filesystem::path root_;
  platform::testing::Account account_;
};

// A process id the run reported in its output ("<what> (pid N)").
inline std::optional<pid_t> ReportedPid(const std::filesystem::path& log, const std::string& what) {
  std::smatch match;
  const std::string text = fs::TestTempDir::Read(log);
  const std::regex line(what + R"( \(pid (\d+)\))");
  if (!std::regex_search(text, match, line)) return std::nullopt;
  return static_cast<pid_t>(std::stol(match[1]));
}

}  // namespace vantora::window::runtest
