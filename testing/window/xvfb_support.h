// Test support for the window program on a test desktop over a core of the test's choosing: the
// folders a user's session gives it under a test's folder, the program's options (its
// environment on the desktop), and what the user stored before the start (a subscription link,
// the settings), written as the program itself writes them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/certstore/emulated_roots.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "testing/httpserver/http_server.h"
#include "testing/httpserver/test_ca.h"
#include "testing/support/scoped_env.h"
#include "testing/xdisplay/test_child.h"
#include "testing/xdisplay/test_desktop.h"
#include "testing/xdisplay/xvfb_window.h"
#include "ui/settings/settings_service.h"
#include "ui/support/domain_fallback.h"
#include "ui/settings/settings_storage.h"
#include "ui/vuru/vuru_subscription_store.h"

namespace vantora::window::xtest {

// The host side the program talks to: the core it runs for each request, the host's token
// file, the machine both see, and a subscription link the host accepts.
struct HostSide {
  std::string core;
  std::filesystem::path token;
  std::filesystem::path machine;
  std::string link;
};

// The user's session under `dir`: a desktop's own folder, the runtime folder (the user's
// alone), home, the local and roaming application data, the machine and the stand-in core's.
inline void MakeClientFolders(const std::filesystem::path& dir) {
  ::chmod(dir.c_str(), 0755);
  for (const char* folder : {"desktop", "run", "home", "local", "roaming", "machine", "core"}) {
    std::filesystem::create_directories(dir / folder);
  }
  ::chmod((dir / "run").c_str(), 0700);
}

// vantora_client on `desktop` with `arguments`, the user's folders under `dir`, over `host`.
inline vantora::testing::xdisplay::TestChild::Options ClientProgram(
    const vantora::testing::xdisplay::TestDesktop& desktop, const std::filesystem::path& dir,
    const HostSide& host, const std::vector<std::string>& arguments,
    const std::filesystem::path& log) {
  vantora::testing::xdisplay::TestChild::Options options;
  options.argv = {(QCoreApplication::applicationDirPath() + "/vantora_client").toStdString()};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.environment = desktop.ProgramEnvironment(
      {"QT_QUICK_BACKEND=software", "XDG_RUNTIME_DIR=" + (dir / "run").string(),
       "HOME=" + (dir / "home").string(), "LOCALAPPDATA=" + (dir / "local").string(),
       "APPDATA=" + (dir / "roaming").string(),
       std::string(platform::kMachineRootEnv) + "=" + host.machine.string(),
       "VANTORA_HOST_TOKEN_FILE=" + host.token.string(), "VANTORA_CORE_EXECUTABLE=" + host.core});
  options.log = log;
  return options;
}

// Runs `work` with the environment the program under `dir` over `host` reads its own files in.
inline void AsTheProgram(const std::filesystem::path& dir, const HostSide& host,
                         const std::function<void()>& work) {
  vantora::testing::ScopedEnv machine(platform::kMachineRootEnv, host.machine.string());
  vantora::testing::ScopedEnv local("LOCALAPPDATA", (dir / "local").string());
  vantora::testing::ScopedEnv roaming("APPDATA", (dir / "roaming").string());
  work();
}

// The service's backend: both of its domains served on port 443 (of the test's own network
// namespace) with a certificate a test CA of its own issued.
struct ServiceBackend {
  std::unique_ptr<vantora::testing::HttpServer> server;
  std::string ca_pem;  // of the backend's CA
};

inline std::vector<std::string> ServiceDomains() {
  return {ui::support::DomainFallbackManager::primaryDomain().toStdString(),
          ui::support::DomainFallbackManager::secondaryDomain().toStdString()};
}

inline Result<ServiceBackend> StartServiceBackend() {
  Result<vantora::testing::TestCa> ca = vantora::testing::TestCa::Create();
  if (!ca) return ca.error();
  Result<vantora::testing::ServerIdentity> identity = ca->Issue(ServiceDomains(), {});
  if (!identity) return identity.error();
  Result<std::unique_ptr<vantora::testing::HttpServer>> server =
      vantora::testing::HttpServer::Start({.tls = *identity, .port = 443});
  if (!server) return server.error();
  return ServiceBackend{std::move(*server), ca->CertificatePem()};
}

// The program's machine under `machine` as the backend's clients see it: the service's domains
// at the loopback, the backend's CA trusted (as `ca_name`).
inline void PointMachineAtServiceBackend(const std::filesystem::path& machine,
                                         const std::string& ca_pem, const char* ca_name) {
  vantora::testing::ScopedEnv machine_env(platform::kMachineRootEnv, machine.string());
  for (const std::string& domain : ServiceDomains()) {
    ASSERT_TRUE(
        platform::namelookup::SetEmulatedAnswer(domain, {*netaddr::Address::Parse("127.0.0.1")}));
  }
  ASSERT_TRUE(platform::certstore::AddEmulatedRoot(ca_name, ca_pem));
}

// The window program's test desktop: the user's folders under a test folder of its own, the
// stand-in core's token in core/, and an X server of its own. The window and the program end
// before the desktop does.
class ClientDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeClientFolders(dir_.path());
    fs::TestTempDir::Write(CoreFile("host.token"), "token");
    desktop_ = std::make_unique<vantora::testing::xdisplay::TestDesktop>(dir_ / "desktop");
    ASSERT_TRUE(desktop_->started()) << desktop_->error() << "\n" << desktop_->ServerLog();
  }

  void TearDown() override {
    window_.reset();
    client_.reset();
    desktop_.reset();
  }

  std::filesystem::path CoreFile(const char* name) const { return dir_ / "core" / name; }

  // The program's log, the stand-in core's calls and the X server's log, for a failure.
  std::string Logs() const {
    return "--- client\n" + fs::TestTempDir::Read(dir_ / "client.log") + "--- core calls\n" +
           fs::TestTempDir::Read(CoreFile("calls.log")) + "--- X server\n" +
           desktop_->ServerLog();
  }

  fs::TestTempDir dir_;
  std::unique_ptr<vantora::testing::xdisplay::TestDesktop> desktop_;
  std::unique_ptr<vantora::testing::xdisplay::TestChild> client_;
  std::unique_ptr<XvfbWindow> window_;
};

// The stored subscription the program finds at start, sealed as the program itself would.
inline void StoreSubscriptionLink(const std::filesystem::path& dir, const HostSide& host) {
  AsTheProgram(dir, host, [&] {
    ui::vuru::VuruSubscriptionStore store(ui::vuru::VuruSubscriptionStore::DefaultStorageFile());
    ASSERT_TRUE(store.saveSubscription(QString::fromStdString(host.link)));
  });
}

// The settings the program finds at start, changed by `change` as the settings screen would.
inline void StoreSettings(const std::filesystem::path& dir, const HostSide& host,
                          const std::function<void(ui::settings::SettingsService&)>& change) {
  AsTheProgram(dir, host, [&] {
    Result<std::filesystem::path> file = ui::settings::FileSettingsStorage::ResolveDefaultFile();
    ASSERT_TRUE(file) << file.error().Text();
    ui::settings::SettingsService settings(
        std::make_unique<ui::settings::FileSettingsStorage>(*file));
    settings.Load();
    change(settings);
  });
}

}  // namespace vantora::window::xtest
