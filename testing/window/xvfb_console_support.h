// Test support: the window program as the signed-in user (a second account) on a desktop of its
// own, against the real network host in the tracked proxy mode: the built `vantora-core
// --service-host` serving a test install opted into the tracked mode by the administrator's
// marker, with the Nimbar engine double as its proxy core, whose egress check reaches the
// fixture's HTTPS server on port 443 of a network namespace of the test's own. For the tests of
// the diagnostics console in the running window; needs root and a network namespace.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <QPoint>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/certstore/emulated_roots.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/sessions.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/platform/process/run_bounded.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/service/network_mode.h"
#include "testing/engines/engines_fixture.h"
#include "testing/engines/private_loopback.h"
#include "testing/httpserver/http_server.h"
#include "testing/httpserver/test_ca.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"
#include "testing/trackedhost/tracked_test_support.h"
#include "testing/xdisplay/test_child.h"
#include "testing/xdisplay/test_desktop.h"
#include "testing/xdisplay/xvfb_window.h"
#include "ui/settings/settings_service.h"
#include "ui/settings/settings_storage.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/qt_wait.h"

#ifndef VANTORA_CORE_BINARY
#error "the core program's path must be defined by the build"
#endif

namespace vantora::window::console_test {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using fs::TestTempDir;
using nlohmann::json;
using ui::testing::WaitUntil;
using vantora::testing::xdisplay::TestChild;
using vantora::testing::xdisplay::TestDesktop;
using xtest::U;
using xtest::XvfbWindow;

constexpr int kConsoleStepLimitMs = XvfbWindow::kStepLimitMs;
constexpr uint32_t kConsoleTabKey = 0xff09;  // X11 keysym
// A tracked start waits for the core and its egress check, a host start for its stores: each
// ends far inside this on a loaded machine.
constexpr int kTrackedHostLimitMs = 180000;

// The dialog's key as typed: canonical Base64 of 32 bytes, in keys that need no shift.
constexpr char kTypedKey[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac=";
// The host of the dialog's own health address, answered here on port 443.
constexpr char kHealthHost[] = "example.com";
// The console's note in the tracked mode: the console is open.
constexpr char kTrackedNote[] =
    "Служба работает в режиме локального прокси. TUN и защита сети проходят отдельную приёмку; "
    "этот экран их не включает.";

inline std::string NetNamespace(const char* of) {
  std::error_code error;
  const stdfs::path ns = stdfs::read_symlink(stdfs::path("/proc") / of / "ns/net", error);
  return error ? std::string() : ns.string();
}

// The window program on a desktop of its own as the signed-in user (a second account, whose
// desktop session the host serves); the real host serving a tracked test install.
class XvfbConsoleTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    // First, so that the X server, the host, its core and the health server all share it.
    vantora::testing::UsePrivateLoopback();
    if (NetNamespace("thread-self").empty() || NetNamespace("thread-self") == NetNamespace("1")) {
      if (std::getenv("CI") != nullptr) FAIL() << "no network namespace of the test's own";
      GTEST_SKIP() << "needs a network namespace of its own (root) for the health server's 443";
    }
    Result<platform::testing::Account> account = platform::testing::EnsureTestAccount();
    if (!account) GTEST_SKIP() << "no second account: " << account.error().Text();
    account_ = *account;
    ASSERT_TRUE(platform::SetSessionUser(1, platform::SidForUid(account_.uid)));
    ::chmod(dir_.path().c_str(), 0755);
    for (const char* folder : {"desktop", "ProgramData", "install/engines"}) {
      stdfs::create_directories(dir_ / folder);
    }
    // The user's own folders (the application data folders once the theme is stored in them).
    for (const char* folder : {"run", "home", "local", "roaming"}) {
      stdfs::create_directories(dir_ / folder);
      ::chmod((dir_ / folder).c_str(), 0700);
    }
    for (const char* folder : {"run", "home"}) {
      ASSERT_EQ(::chown((dir_ / folder).c_str(), account_.uid, account_.gid), 0);
    }
    // The data folder and the tracked mode's two record folders, as an administrator makes them.
    ::chmod((dir_ / "ProgramData").c_str(), 0755);
    stdfs::create_directory(data());
    ::chmod(data().c_str(), 0711);
    for (const char* name : {"proxy-closures", "proxy-recovery"}) {
      stdfs::create_directory(data() / name);
      ::chmod((data() / name).c_str(), 0700);
    }
    ASSERT_NO_FATAL_FAILURE(Install());
    ASSERT_NO_FATAL_FAILURE(ServeHealth());
    desktop_ = std::make_unique<TestDesktop>(dir_ / "desktop", account_.uid);
    ASSERT_TRUE(desktop_->started()) << desktop_->error() << "\n" << desktop_->ServerLog();
  }

  void TearDown() override {
    window_.reset();
    client_.reset();
    desktop_.reset();
    KillHost();
  }

  stdfs::path data() const { return dir_ / "ProgramData" / "Vantora"; }
  stdfs::path token() const { return data() / "host.token"; }
  stdfs::path core() const { return dir_ / "install" / "vantora-core"; }

  // The test install: the built core and its module (with their signatures), the tracked mode's
  // marker, and the Nimbar double as the engine, whose connections reach the health host here.
  void Install() {
    const stdfs::path install = dir_ / "install";
    for (const char* from : {VANTORA_CORE_BINARY, VANTORA_CORE_MODULE}) {
      for (const stdfs::path& file : {stdfs::path(from), stdfs::path(std::string(from) + ".sig")}) {
        if (!stdfs::exists(file)) continue;
        stdfs::copy_file(file, install / file.filename());
      }
    }
    const stdfs::path marker = install / service::kTrackedProxyMarkerFile;
    TestTempDir::Write(marker, std::string(service::kTrackedProxyMarker));
    ASSERT_EQ(::chmod(marker.c_str(), 0644), 0);
    const stdfs::path engines = install / "engines";
    ASSERT_TRUE(
        vantora::testing::InstallEngine(engines, "nimbar", vantora::testing::EngineDoublePath()));
    TestTempDir::Write(engines / "nimbar.double.json",
                       json{{"hosts", {{kHealthHost, "127.0.0.1"}}}}.dump());
  }

  // The health address's server: HTTPS on port 443 under the health host's name, its CA trusted
  // by the machine, its name on the loopback.
  void ServeHealth() {
    Result<vantora::testing::TestCa> ca = vantora::testing::TestCa::Create();
    ASSERT_TRUE(ca) << ca.error().Text();
    Result<vantora::testing::ServerIdentity> identity = ca->Issue({kHealthHost}, {});
    ASSERT_TRUE(identity) << identity.error().Text();
    Result<std::unique_ptr<vantora::testing::HttpServer>> server =
        vantora::testing::HttpServer::Start({.tls = *identity, .port = 443});
    ASSERT_TRUE(server) << server.error().Text();
    health_ = std::move(*server);
    health_->Handle("GET", "/", vantora::testing::Reply::Text(204, ""));
    ASSERT_TRUE(platform::certstore::AddEmulatedRoot("console-health-ca", ca->CertificatePem()));
    ASSERT_TRUE(platform::namelookup::SetEmulatedAnswer(kHealthHost,
                                                        {*netaddr::Address::Parse("127.0.0.1")}));
  }

  // Starts the service host and waits until a run of its own answers `host_identity`: its
  // epoch, which differs from the one of the run before.
  void StartHost() {
    platform::SpawnOptions options;
    options.exe = core();
    options.argv = {core().string(), "--service-host"};
    options.environment_overrides = {
        {"VANTORA_HOST_TOKEN_FILE", token().string()},
        {"VANTORA_PIPE_USER_SID", platform::SidForUid(account_.uid).ToString()},
        {"ProgramData", (dir_ / "ProgramData").string()},
    };
    // Held open while the host runs: its end would be the service wrapper's stop.
    options.stdin_mode = platform::StdinMode::kPipe;
    options.stdout_spec = {platform::OutputMode::kAppend, dir_ / "host.log"};
    options.stderr_spec = {platform::OutputMode::kMerged, {}};
    Result<platform::Child> child = platform::Spawn(Context::Background(), std::move(options));
    ASSERT_TRUE(child) << child.error().Text();
    host_ = std::move(*child);
    const std::string before = epoch_;
    ASSERT_TRUE(WaitUntil(
        [&] {
          json identity = Ask("host_identity");
          if (identity.value("ok", false) != true) return false;
          epoch_ = identity.value("hostEpoch", "");
          return !epoch_.empty() && epoch_ != before;
        },
        kTrackedHostLimitMs))
        << Logs();
  }

  // SIGKILL, as a crash ends the host: nothing of its own shutdown runs.
  void KillHost() {
    if (!host_.state()) return;
    IgnoreError(host_.Signal(SIGKILL));
    IgnoreError(platform::Wait(host_, Context::Background()));
    host_ = platform::Child();
  }

  // One run of the core as the user's program: its reply (an empty object when it printed none).
  json RunCore(std::vector<std::string> arguments,
               std::map<std::string, std::optional<std::string>> env, std::string input = "") {
    platform::SpawnOptions options;
    options.exe = core();
    options.argv = {core().string()};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment_overrides = std::move(env);
    options.run_as = platform::SidForUid(account_.uid);
    options.stdin_mode = platform::StdinMode::kBytes;
    options.stdin_bytes = std::move(input);
    options.stderr_spec = {platform::OutputMode::kDiscard, {}};
    Result<platform::BoundedRun> run =
        platform::RunBounded(Context::Background(), std::move(options), 60s);
    if (!run || run->timed_out) return json::object();
    json reply = json::parse(run->stdout_text, nullptr, /*allow_exceptions=*/false);
    return reply.is_object() ? reply : json::object();
  }

  // A request to the serving host, in the run `epoch` when given.
  json Ask(const std::string& method, const std::string& epoch = "",
           const std::string& params = "") {
    return RunCore({"--request", method},
                   {{"VANTORA_HOST_TOKEN_FILE", token().string()}, {"VANTORA_HOST_EPOCH", epoch}},
                   params);
  }

  // The user's resume slot as the window's account holds it.
  json ResumeSlot() {
    return RunCore({"--resume-metadata", "load"}, {{"APPDATA", (dir_ / "roaming").string()}});
  }

  int CoresRunning() const { return host::testing::CountTrackedProxyCores(data()); }

  // The theme the user chose, and the advanced mode, in which the support page offers the
  // console, stored where the program reads them, as the user's own.
  void Prefer(bool dark) {
    vantora::testing::ScopedEnv local("LOCALAPPDATA", (dir_ / "local").string());
    vantora::testing::ScopedEnv roaming("APPDATA", (dir_ / "roaming").string());
    Result<stdfs::path> file = ui::settings::FileSettingsStorage::ResolveDefaultFile();
    ASSERT_TRUE(file) << file.error().Text();
    ui::settings::SettingsService settings(
        std::make_unique<ui::settings::FileSettingsStorage>(*file));
    settings.Load();
    settings.SetThemeMode(dark ? "dark" : "light").waitForFinished();
    settings.SetClientMode(ui::settings::ClientMode::kAdvanced).waitForFinished();
    for (const char* folder : {"local", "roaming"}) {
      ASSERT_EQ(::chown((dir_ / folder).c_str(), account_.uid, account_.gid), 0);
      for (const auto& entry : stdfs::recursive_directory_iterator(dir_ / folder)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), account_.uid, account_.gid), 0);
      }
    }
  }

  // The window program as the signed-in user, over the installed core and the serving host.
  void StartWindow() {
    ASSERT_NO_FATAL_FAILURE(Prefer(GetParam()));
    TestChild::Options options;
    options.argv = {"/usr/bin/setpriv",
                    "--reuid=" + std::to_string(account_.uid),
                    "--regid=" + std::to_string(account_.gid),
                    "--clear-groups",
                    "--",
                    (QCoreApplication::applicationDirPath() + "/vantora_client").toStdString()};
    options.environment = desktop_->ProgramEnvironment(
        {"QT_QUICK_BACKEND=software", "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
         "HOME=" + (dir_ / "home").string(), "LOCALAPPDATA=" + (dir_ / "local").string(),
         "APPDATA=" + (dir_ / "roaming").string(), "ProgramData=" + (dir_ / "ProgramData").string(),
         std::string(platform::kMachineRootEnv) + "=" + machine_.path().string(),
         "VANTORA_HOST_TOKEN_FILE=" + token().string(),
         "VANTORA_CORE_EXECUTABLE=" + core().string()});
    // The X server's cookie, as the user's own copy: the desktop's file is private to the test.
    for (std::string& entry : options.environment) {
      if (!entry.starts_with("XAUTHORITY=")) continue;
      const stdfs::path own = dir_ / "run" / "xauthority";
      stdfs::copy_file(entry.substr(std::string("XAUTHORITY=").size()), own,
                       stdfs::copy_options::overwrite_existing);
      ASSERT_EQ(::chown(own.c_str(), account_.uid, account_.gid), 0);
      ASSERT_EQ(::chmod(own.c_str(), 0600), 0);
      entry = "XAUTHORITY=" + own.string();
    }
    options.log = dir_ / "client.log";
    window_ = std::make_unique<XvfbWindow>(*desktop_);
    client_ = std::make_unique<TestChild>(options);
    ASSERT_TRUE(client_->started()) << client_->error();
    std::optional<std::string> missing = window_->Find([&] { return client_->Running(); });
    ASSERT_FALSE(missing) << *missing << "\n" << Logs();
  }

  // The console from the support page's entry; waits for the console over the opened control.
  void OpenConsole() {
    ASSERT_TRUE(Press("Открыть диагностику")) << Logs();
    // Opened, or the gate blocked with its retry.
    const bool ended = WaitUntil(
        [&] { return Showing(kTrackedNote) || Showing("Повторить чтение"); }, kTrackedHostLimitMs);
    if (!Showing(kTrackedNote)) {
      EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(), "xvfb-console-gate-blocked"));
      std::string tree;
      std::function<void(const xtest::AccessibilityRegistry::Node&, int)> dump =
          [&](const xtest::AccessibilityRegistry::Node& node, int depth) {
            auto& r = window_->a11y();
            std::optional<QRect> e = r.Extents(node);
            tree += std::string(depth * 2, ' ') +
                    r.Name(node).value_or("?").left(60).toStdString() +
                    " s=" + std::to_string(r.HasState(node, 25)) +
                    " v=" + std::to_string(r.HasState(node, 30)) +
                    " y=" + std::to_string(e ? e->y() : -1) + "\n";
            if (depth < 30)
              for (const auto& c : r.Children(node)) dump(c, depth + 1);
          };
      dump(window_->app(), 0);
      FAIL() << (ended ? "the gate blocked the console\n" : "no console, no gate\n") << tree;
    }
  }

  // Scrolls the control named `name` into view and clicks it once it is usable.
  bool Press(const char* name) { return window_->Reveal(name) && window_->ClickControl(name); }

  // Clicks the field named `label` and types `text` into it.
  ::testing::AssertionResult TypeInto(const char* label, const std::string& text) {
    if (!window_->ClickControl(label)) {
      return ::testing::AssertionFailure() << "no usable field " << label;
    }
    return Type(text);
  }
  ::testing::AssertionResult Type(const std::string& text) {
    for (char c : text) {
      if (!desktop_->x().Key(static_cast<uint32_t>(static_cast<unsigned char>(c)))) {
        return ::testing::AssertionFailure() << "no key for '" << c << "'";
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Clicks the dialog's button `name`, which the page behind it may name too: the one nearest
  // the dialog's `beside` (the page's may lie in the same row, further off).
  bool PressInDialog(const char* name, const char* beside) {
    std::optional<QRect> row = window_->Control(beside);
    if (!row) return false;
    std::optional<QRect> nearest;
    for (const auto& node : window_->a11y().FindAll(window_->app(), U(name))) {
      std::optional<QRect> at = window_->a11y().Extents(node);
      if (!at) continue;
      const QRect on_window = at->translated(-window_->frame().topLeft());
      auto distance = [&](const QRect& r) {
        return (r.center() - row->center()).manhattanLength();
      };
      if (!nearest || distance(on_window) < distance(*nearest)) nearest = on_window;
    }
    return nearest && window_->Click(*nearest);
  }

  // Whether the page shows an object named `name`, in the window or scrolled out of it.
  bool Showing(const char* name) {
    return window_->a11y().FindPlaced(window_->app(), U(name)).has_value();
  }
  // Waits for `name` on the page; a picture of the window when it does not come.
  bool Shows(const char* name, int limit_ms = kConsoleStepLimitMs) {
    if (WaitUntil([&] { return Showing(name); }, limit_ms)) return true;
    (void)ui::testing::SaveArtifact(window_->Grab(), "xvfb-console-missing");
    return false;
  }

  // A picture of the window with `name` in view, named after the step and the theme.
  void Picture(const char* name, const std::string& step) {
    EXPECT_TRUE(window_->Reveal(name)) << name;
    const QImage settled = window_->Settled(QRect(QPoint(0, 0), window_->frame().size()));
    EXPECT_TRUE(ui::testing::SaveArtifact(
        settled, "xvfb-console-" + step + (GetParam() ? "-dark" : "-light")));
  }

  // What the host holds for the operation of the user's resume record, in the run `epoch`.
  std::string Operation(const std::string& epoch) {
    const json slot = ResumeSlot();
    const std::string key = slot.value("handle", json::object()).value("requestKey", "");
    return "--- resume slot\n" + slot.dump() + "\n--- operation\n" +
           Ask("lookup_connect_request", epoch, json{{"requestKey", key}}.dump()).dump() + "\n";
  }

  std::string Logs() const {
    return "--- client\n" + TestTempDir::Read(dir_ / "client.log") + "--- host\n" +
           TestTempDir::Read(dir_ / "host.log") +
           (desktop_ ? "--- X server\n" + desktop_->ServerLog() : std::string());
  }

  TestTempDir dir_;
  platform::testing::ScopedMachineRoot machine_;
  std::unique_ptr<vantora::testing::HttpServer> health_;
  std::unique_ptr<TestDesktop> desktop_;
  std::unique_ptr<TestChild> client_;
  std::unique_ptr<XvfbWindow> window_;
  platform::testing::Account account_{};
  platform::Child host_;
  std::string epoch_;
};

}  // namespace vantora::window::console_test
