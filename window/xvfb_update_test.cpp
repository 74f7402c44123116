// The update card in the running window, driven by the real service host's update job: the
// service host program serves a test install (the update's own fixture), the window program runs
// as the signed-in user on a real X server with this test as its desktop, finds the signed
// update on the loopback backend through its own verification (the test's keys, trusted only by
// the test build of the window), and the user's click hands the update to the service. The card
// follows the job from "available" through the held download to the held installer.
#include <gtest/gtest.h>

#include <QImage>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/platform/systools/systools.h"
#include "testing/updatehost/update_host_fixture.h"
#include "testing/xdisplay/test_child.h"
#include "testing/xdisplay/test_desktop.h"
#include "testing/xdisplay/xvfb_window.h"
#include "ui/testing/artifacts.h"

#ifndef VANTORA_UPDATE_TEST_WINDOW
#error "the update test window's path must be defined by the build"
#endif

namespace vantora::update {
namespace {

using vantora::testing::xdisplay::TestChild;
using vantora::testing::xdisplay::TestDesktop;
using window::xtest::XvfbWindow;

// The job's steps each end well inside this on a loaded machine.
constexpr int kJobStepMs = 240000;

class XvfbUpdateTest : public UpdateHostFixture {
 protected:
  void SetUp() override {
    UpdateHostFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The user's own folders for the window, and the desktop both may use.
    for (const char* name : {"run", "home", "local", "roaming"}) {
      ASSERT_TRUE(MakeFolder(dir_.path() / name, 0700));
      ASSERT_EQ(::chown((dir_.path() / name).c_str(), account_.uid, account_.gid), 0);
    }
    ASSERT_TRUE(MakeFolder(dir_.path() / "desktop", 0755));
    desktop_ = std::make_unique<TestDesktop>(dir_.path() / "desktop", account_.uid);
    ASSERT_TRUE(desktop_->started()) << desktop_->error() << "\n" << desktop_->ServerLog();
    // The backend's names answer on loopback for the window's lookups, as the host's reach the
    // same server through its own settings.
    for (std::string_view host : UpdateHosts()) {
      ASSERT_TRUE(platform::namelookup::SetEmulatedAnswer(host, {*netaddr::Address::Parse("127.0.0.1")}));
    }
    json settings = {{"caPem", server_->ca.CertificatePem()},
                     {"port", server_->server->port()},
                     {"version", "1.2.3"},
                     {"keys", json::array({{{"keyId", key_.key_id}, {"publicKey", key_.public_base64}}})}};
    TestTempDir::Write(dir_.path() / "window.json", settings.dump());
    ASSERT_EQ(::chmod((dir_.path() / "window.json").c_str(), 0644), 0);
  }
  void TearDown() override {
    window_.reset();
    client_.reset();
    desktop_.reset();
    UpdateHostFixture::TearDown();
  }

  // The test build of the window as the signed-in user, over the installed core and the host;
  // or, with `core` given, as an administrator (root) whose requests go to that core. `preview`:
  // a copy of it under the preview program's file name.
  void StartWindow(std::optional<stdfs::path> core = std::nullopt, bool preview = false) {
    stdfs::path program = VANTORA_UPDATE_TEST_WINDOW;
    if (preview) {
      const stdfs::path folder = dir_.path() / "preview";
      ASSERT_TRUE(MakeFolder(folder, 0755));
      stdfs::copy_file(program, folder / "Vantora-Preview", stdfs::copy_options::overwrite_existing);
      ASSERT_EQ(::chmod((folder / "Vantora-Preview").c_str(), 0755), 0);
      program = folder / "Vantora-Preview";
    }
    TestChild::Options options;
    if (!core) {
      options.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(account_.uid),
                      "--regid=" + std::to_string(account_.gid), "--clear-groups", "--"};
    }
    options.argv.push_back(program.string());
    options.argv.push_back((dir_.path() / "window.json").string());
    options.environment = desktop_->ProgramEnvironment(
        {"QT_QUICK_BACKEND=software", "XDG_RUNTIME_DIR=" + (dir_.path() / "run").string(),
         "HOME=" + (dir_.path() / "home").string(), "LOCALAPPDATA=" + (dir_.path() / "local").string(),
         "APPDATA=" + (dir_.path() / "roaming").string(), "TMP=" + (dir_.path() / "local").string(),
         "ProgramData=" + (dir_.path() / "ProgramData").string(),
         std::string(platform::kMachineRootEnv) + "=" + machine_.path().string(),
         "VANTORA_HOST_TOKEN_FILE=" + token().string(),
         "VANTORA_CORE_EXECUTABLE=" + core.value_or(install() / "vantora-core").string(),
         "VANTORA_FONT_DIR=" + std::string(VANTORA_TEST_BINARY_DIR) + "/window/fonts",
         "QT_LOGGING_RULES=default.debug=true"});
    // The X server's cookie, as the user's own copy: the desktop's file is private to the test.
    for (std::string& entry : options.environment) {
      if (!entry.starts_with("XAUTHORITY=")) continue;
      const stdfs::path own = dir_.path() / "run" / "xauthority";
      stdfs::copy_file(entry.substr(std::string("XAUTHORITY=").size()), own, stdfs::copy_options::overwrite_existing);
      ASSERT_EQ(::chown(own.c_str(), account_.uid, account_.gid), 0);
      ASSERT_EQ(::chmod(own.c_str(), 0600), 0);
      entry = "XAUTHORITY=" + own.string();
    }
    options.log = dir_.path() / "window.log";
    window_ = std::make_unique<XvfbWindow>(*desktop_);
    client_ = std::make_unique<TestChild>(options);
    ASSERT_TRUE(client_->started()) << client_->error();
    std::optional<std::string> missing =
        preview ? window_->Find([&] { return client_->Running(); }, "Vantora Preview",
                                "Vantora-Preview")
                : window_->Find([&] { return client_->Running(); });
    ASSERT_FALSE(missing) << *missing << "\n" << Logs();
  }

  std::string Logs() const {
    std::string backend;
    if (!server_) return "(no backend)";
    for (const auto& r : server_->server->Requests()) {
      backend += r.method + " " + r.Header("Host").value_or("") + r.target + " (" + r.Header("User-Agent").value_or("") + ")\n";
    }
    return "--- window\n" + TestTempDir::Read(dir_.path() / "window.log") + "--- backend\n" + backend +
           "--- host\n" + HostLog() + "--- elevated\n" +
           TestTempDir::Read(machine_.path() / "tools" / "elevated.log") + "--- X server\n" +
           desktop_->ServerLog();
  }

  void Picture(const char* name) { EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(), name)); }

  std::unique_ptr<TestDesktop> desktop_;
  std::unique_ptr<XvfbWindow> window_;
  std::unique_ptr<TestChild> client_;
};

TEST_F(XvfbUpdateTest, TheCardFollowsTheServiceJobFromAvailableToInstalling) {
  Publish(installer_signer_, 0, /*hold=*/true, /*hold_installer=*/true);
  ASSERT_NO_FATAL_FAILURE(StartWindow());

  // Available: found and verified by the window itself.
  const bool available = window_->Shows("Доступно обновление 1.2.4", kJobStepMs);
  if (!available) Picture("update-window-not-available");
  ASSERT_TRUE(available) << Logs();
  EXPECT_TRUE(window_->Shows("У вас 1.2.3"));
  Picture("update-window-available");

  // The user's click hands the update to the service; its download is held.
  ASSERT_TRUE(window_->ClickControl("⟳ Обновить")) << Logs();
  ASSERT_NO_FATAL_FAILURE(AwaitDownload());
  ASSERT_TRUE(window_->Shows("Загрузка: 15%", kJobStepMs)) << Logs();
  Picture("update-window-downloading");

  // Let go: the job verifies, hands over to the worker, and the installer runs (held).
  download_go_->Fire();
  ASSERT_TRUE(window_->Shows("Установка: 90%", kJobStepMs)) << Logs();
  Picture("update-window-installing");

  ReleaseInstaller();
  const json done = Settled();
  EXPECT_EQ(done["update"].value("state", ""), "completed") << done.dump() << HostLog();
  WaitForTheWorker();
}

// The preview program checks for updates as the program does: its first check after its first
// frame fetches the signed manifest, and the card offers the update it verified.
TEST_F(XvfbUpdateTest, ThePreviewProgramChecksForUpdatesAndShowsTheCard) {
  Publish(installer_signer_);
  ASSERT_NO_FATAL_FAILURE(StartWindow(std::nullopt, /*preview=*/true));
  const bool available = window_->Shows("Доступно обновление 1.2.4", kJobStepMs);
  if (!available) Picture("update-preview-not-available");
  ASSERT_TRUE(available) << Logs();
  EXPECT_TRUE(window_->Shows("У вас 1.2.3"));
  bool manifest = false;
  for (const auto& r : server_->server->Requests()) manifest = manifest || r.target.find("/updates/") != std::string::npos;
  EXPECT_TRUE(manifest) << Logs();
  Picture("update-preview-available");
}

// The program's own way when the service cannot update, from the settings screen's check to the
// installer's start: the service is not there, so the window downloads the installer itself,
// confirms its publisher, and launches it through Windows PowerShell, whose elevated script
// stages, checks and runs it silently (the stand-ins of the window's machine, the elevation
// prompt accepted by the user, the installer the machine's image runner double).
class XvfbOwnInstallTest : public XvfbUpdateTest {
 protected:
  XvfbOwnInstallTest() { start_host_ = false; }
  void SetUp() override {
    XvfbUpdateTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The window runs as the administrator here: its own folders are root's.
    for (const char* name : {"run", "home", "local", "roaming"}) {
      ASSERT_EQ(::chown((dir_.path() / name).c_str(), 0, 0), 0);
    }
    ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
    ASSERT_TRUE(platform::WriteTable(machine_.path() / "dialogs.json", {{"elevation", "accept"}}));
    json settings = json::parse(TestTempDir::Read(dir_.path() / "window.json"));
    settings["installerPin"] = installer_signer_.cert_sha256;
    TestTempDir::Write(dir_.path() / "window.json", settings.dump());
  }
  stdfs::path UpdateStaging() const { return data() / "UpdateStaging"; }
};

TEST_F(XvfbOwnInstallTest, TheSettingsChecksUpdatesAndTheOwnInstallerLaunchesThroughTheStandIns) {
  Publish(installer_signer_);
  // No core where the window looks for it: the service takes no job.
  ASSERT_NO_FATAL_FAILURE(StartWindow(dir_.path() / "no-core"));

  ASSERT_TRUE(window_->ClickControl("Настройки")) << Logs();
  ASSERT_TRUE(window_->Reveal("Проверить обновления")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Проверить обновления")) << Logs();
  const bool offered = window_->Shows("Доступно обновление: v1.2.4", kJobStepMs);
  if (!offered) Picture("update-settings-not-offered");
  ASSERT_TRUE(offered) << Logs();
  Picture("update-settings-offered");

  // The notice's action: the download, the publisher check and the launch of the installer.
  ASSERT_TRUE(window_->ClickControl("Обновить")) << Logs();
  ASSERT_TRUE(Eventually([&] { return stdfs::exists(installer_record()); }, kJobLimit)) << Logs();
  const testing::StartRecord started = testing::ReadStartRecord(installer_record());
  ASSERT_EQ(started.argv.size(), 5u) << Logs();
  EXPECT_EQ(stdfs::path(started.argv[0]).filename(), "vantora-vuru-setup.exe");
  EXPECT_EQ(stdfs::path(started.argv[0]).parent_path().parent_path(), UpdateStaging());
  EXPECT_EQ((std::vector<std::string>(started.argv.begin() + 1, started.argv.end())),
            (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-"}));
  // The staged copy goes once the installer has run; the staging folder stays.
  EXPECT_TRUE(Eventually([&] { return stdfs::is_directory(UpdateStaging()) && stdfs::is_empty(UpdateStaging()); },
                         kJobLimit))
      << Logs();

  // The installer came from the backend once.
  EXPECT_EQ(server_->server->RequestsTo("/client/windows/setup.exe").size(), 1u);
  Picture("update-settings-installing");
}

}  // namespace
}  // namespace vantora::update
