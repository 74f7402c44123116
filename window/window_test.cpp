// The window program end to end: a first instance runs in this process, later starts are the
// real vantora_client; placement goes through the emulated registry of a private machine root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QQmlComponent>
#include <QQuickItem>
#include <QSignalSpy>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/registry/registry.h"
#include "testing/httpserver/http_server.h"
#include "testing/support/scoped_env.h"
#include "ui/home/home_test_support.h"
#include "ui/settings/settings_service.h"
#include "ui/shell/app.h"
#include "ui/shell/method_channel.h"
#include "ui/startup/vantora_app.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/qt_wait.h"
#include "ui/testing/quick_find.h"
#include "ui/theme/apps_theme_value.h"
#include "ui/theme/theme_controller.h"
#include "ui/tray/qt_tray_platform.h"
#include "ui/tray/tray_controller.h"
#include "window/client.h"
#include "window/host_window.h"
#include "window/single_instance.h"

namespace vantora::window {
namespace {

using fs::TestTempDir;
using ui::testing::WaitUntil;

using vantora::testing::ScopedEnv;

// A private machine, runtime folder and settings folder for one test.
class WindowTest : public ::testing::Test {
 protected:
  WindowTest()
      : machine_("VANTORA_MACHINE_ROOT", (dir_ / "machine").string()),
        runtime_("XDG_RUNTIME_DIR", (dir_ / "run").string()),
        local_("LOCALAPPDATA", (dir_ / "local").string()) {
    ::mkdir((dir_ / "run").c_str(), 0700);
  }

  std::filesystem::path SettingsFile() const { return dir_ / "local" / "client_settings.json"; }

  std::unique_ptr<ClientInstance> Start(std::vector<std::string> arguments,
                                        bool serve_handoffs = false,
                                        std::shared_ptr<ui::startup::StartupHooks> hooks = {}) {
    ClientInstance::Options options;
    options.hooks = std::move(hooks);
    options.arguments = std::move(arguments);
    if (serve_handoffs) options.handoff_socket = HandoffSocketPath();
    options.settings = std::make_unique<ui::settings::SettingsService>(
        std::make_unique<ui::settings::FileSettingsStorage>(SettingsFile()));
    return ClientInstance::Start(std::move(options));
  }

  // The real program, started as a later instance with this test's environment.
  static int RunSecondInstance(const QStringList& arguments) {
    QProcess second;
    second.setProgram(QCoreApplication::applicationDirPath() + "/vantora_client");
    second.setArguments(arguments);
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start();
    // The first instance serves the hand-off from this event loop while we wait.
    bool ended = WaitUntil([&] { return second.state() == QProcess::NotRunning; }, 30000);
    EXPECT_TRUE(ended);
    if (!ended) second.kill();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    return second.exitCode();
  }

  static void SetPlacementValue(const platform::RegValue& value) {
    auto key = platform::CreateKey(platform::Hive::kCurrentUser, kPlacementKey);
    ASSERT_TRUE(key) << key.error().Text();
    ASSERT_TRUE(platform::SetValue(key->key, kPlacementValue, value));
  }

  TestTempDir dir_;
  ScopedEnv machine_;
  ScopedEnv runtime_;
  ScopedEnv local_;
};

TEST_F(WindowTest, SecondInstanceHandsOverTheDeepLinkOnceAndRaisesTheWindow) {
  InstanceLock lock(InstanceLockPath());
  ASSERT_EQ(lock.TryAcquire(), LockOutcome::kAcquired);
  auto first = Start({"--tray"}, /*serve_handoffs=*/true);
  ASSERT_TRUE(first);
  HostWindow* window = first->window();
  QSignalSpy calls(first->app()->vpnControlChannel(), &ui::shell::MethodChannel::methodCalled);
  QSignalSpy links(first->app(), &ui::shell::App::deepLinkReceived);
  // Each raise of the window hidden in the tray shows it once.
  int raised = 0;
  QObject::connect(window, &QWindow::visibleChanged,
                   [&raised](bool visible) { raised += visible ? 1 : 0; });
  QCoreApplication::processEvents();
  ASSERT_FALSE(window->isVisible());

  EXPECT_EQ(RunSecondInstance({"--minimized", "vantora://import/x"}), 0);
  // The hand-off and the raise reach the window as separate events: wait for both.
  ASSERT_TRUE(WaitUntil([&] { return calls.count() >= 1 && raised == 1; }));
  QCoreApplication::processEvents();
  ASSERT_EQ(calls.count(), 1);
  EXPECT_EQ(calls[0][0].toString(), "onDeepLink");
  EXPECT_EQ(calls[0][1].toString(), "vantora://import/x");
  ASSERT_EQ(links.count(), 1);
  EXPECT_EQ(links[0][0].toString(), "vantora://import/x");
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(window->isVisible());

  // A relaunch without a link hands over the text it was started with, which the home takes as
  // it takes any text handed over: not a subscription link, so it says so (the line the link
  // above left is gone first).
  ui::home::HomeScreenController* home = first->root()->home();
  ASSERT_NE(home, nullptr);
  home->toggleEditingSub();
  ASSERT_TRUE(home->view().subscriptionError.isEmpty());
  window->hide();
  EXPECT_EQ(RunSecondInstance({"--minimized"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return calls.count() >= 2 && raised == 2; }));
  QCoreApplication::processEvents();
  ASSERT_EQ(calls.count(), 2);
  EXPECT_EQ(calls[1][0].toString(), "onDeepLink");
  EXPECT_EQ(calls[1][1].toString(), "--minimized");
  ASSERT_EQ(links.count(), 2);
  EXPECT_EQ(links[1][0].toString(), "--minimized");
  EXPECT_EQ(home->view().subscriptionError,
            QString::fromUtf8("Неверный формат ссылки. Требуется HTTPS-ссылка на домен Vantora"));
  EXPECT_TRUE(window->isVisible());

  // A relaunch without arguments hands over nothing and only brings the window forward.
  window->hide();
  EXPECT_EQ(RunSecondInstance({}), 0);
  EXPECT_TRUE(WaitUntil([&] { return raised == 3; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(calls.count(), 2);
  EXPECT_TRUE(window->isVisible());
}

TEST_F(WindowTest, SecondInstanceWithoutAListeningFirstEndsQuietly) {
  InstanceLock lock(InstanceLockPath());
  ASSERT_EQ(lock.TryAcquire(), LockOutcome::kAcquired);
  EXPECT_EQ(RunSecondInstance({"vantora://import/x"}), 0);
}

TEST_F(WindowTest, HiddenStartNeedsAnExactFlag) {
  struct Case {
    std::vector<std::string> arguments;
    bool visible;
  };
  const Case cases[] = {{{"--tray"}, false},
                        {{"--hidden"}, false},
                        {{"--minimized"}, false},
                        {{"--Minimized"}, true},
                        {{}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "no arguments" : c.arguments[0]);
    auto instance = Start(c.arguments);
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->uiArguments().last(), "--app-version=0.11.2+43");
    if (c.visible) {
      EXPECT_TRUE(WaitUntil([&] { return instance->window()->isVisible(); }));
    } else {
      WaitUntil([] { return false; }, 200);
      EXPECT_FALSE(instance->window()->isVisible());
    }
  }
}

TEST_F(WindowTest, PlacementRoundTripsThroughTheRegistry) {
  {
    auto instance = Start({});
    ASSERT_TRUE(instance);
    HostWindow* window = instance->window();
    ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
    window->setGeometry(100, 120, 900, 600);
    ASSERT_TRUE(WaitUntil([&] { return window->normalGeometry() == QRect(100, 120, 900, 600); }));
    window->close();  // a close request saves the placement
  }
  auto key = platform::OpenKey(platform::Hive::kCurrentUser, kPlacementKey);
  ASSERT_TRUE(key);
  auto value = platform::QueryValue(*key, kPlacementValue);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, platform::kRegBinary);
  ASSERT_EQ(value->data.size(), 44u);
  auto saved = DecodePlacement(value->data);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->show_command, kShowNormal);
  EXPECT_EQ(saved->left, 100);
  EXPECT_EQ(saved->top, 120);
  EXPECT_EQ(saved->right, 1000);
  EXPECT_EQ(saved->bottom, 720);

  auto next = Start({"--tray"});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->window()->geometry(), QRect(100, 120, 900, 600));
  EXPECT_FALSE(TakeStartMaximized());
}

TEST_F(WindowTest, SavedPlacementsThatAreNotOursAreIgnored) {
  auto record = [](int32_t width, uint32_t show = kShowNormal) {
    auto bytes = EncodePlacement(WindowPlacement{
        .show_command = show, .left = 40, .top = 50, .right = 40 + width, .bottom = 650});
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  struct Case {
    const char* name;
    platform::RegValue value;
    std::optional<QRect> applied;
  };
  std::vector<uint8_t> longer = record(800);
  longer.push_back(0);
  const Case cases[] = {
      {"width 32001", platform::RegValue::Binary(record(32001)), std::nullopt},
      {"width 32000", platform::RegValue::Binary(record(32000)), QRect(40, 50, 32000, 600)},
      {"45 bytes", platform::RegValue::Binary(longer), std::nullopt},
      {"not binary", platform::RegValue{platform::kRegNone, record(800)}, std::nullopt},
      {"usable", platform::RegValue::Binary(record(800)), QRect(40, 50, 800, 600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetPlacementValue(c.value);
    auto instance = Start({"--tray"});
    ASSERT_TRUE(instance);
    if (c.applied) {
      EXPECT_EQ(instance->window()->normalGeometry(), *c.applied);
    } else {
      EXPECT_NE(instance->window()->normalGeometry().topLeft(), QPoint(40, 50));
    }
  }
}

TEST_F(WindowTest, MaximisedPlacementShowsMaximisedOnce) {
  auto bytes = EncodePlacement(WindowPlacement{
      .show_command = kShowMaximized, .left = 40, .top = 50, .right = 940, .bottom = 650});
  SetPlacementValue(platform::RegValue::Binary({bytes.begin(), bytes.end()}));
  auto instance = Start({});
  ASSERT_TRUE(instance);
  HostWindow* window = instance->window();
  EXPECT_EQ(window->normalGeometry(), QRect(40, 50, 900, 600));
  ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
  EXPECT_TRUE(window->windowStates() & Qt::WindowMaximized);
  EXPECT_FALSE(TakeStartMaximized());  // consumed by the first show
}

TEST_F(WindowTest, TitleBarFollowsAppsUseLightTheme) {
  struct Case {
    const char* name;
    std::optional<platform::RegValue> value;
    bool dark;
  };
  const Case cases[] = {{"absent", std::nullopt, false},
                        {"dark apps", platform::RegValue::Dword(0), true},
                        {"light apps", platform::RegValue::Dword(1), false},
                        {"text", platform::RegValue::Sz("0"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = platform::CreateKey(platform::Hive::kCurrentUser, ui::theme::kPersonalizeKey);
    ASSERT_TRUE(key);
    (void)platform::DeleteValue(key->key, ui::theme::kAppsUseLightTheme);
    if (c.value) {
      ASSERT_TRUE(platform::SetValue(key->key, ui::theme::kAppsUseLightTheme, *c.value));
    }
    auto instance = Start({"--tray"});
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->window()->darkTitleBar(), c.dark);
  }
}

TEST_F(WindowTest, ThemeToggleStoresTheChoice) {
  auto instance = Start({});
  ASSERT_TRUE(instance);
  ASSERT_TRUE(WaitUntil([&] { return instance->window()->isVisible(); }));
  ui::theme::ThemeController* theme = instance->app()->theme();
  ASSERT_FALSE(theme->dark()) << "the offscreen desktop is expected to be light";
  auto* toggle = ui::testing::FindItem(instance->window()->rootObject(), "vuru-theme-toggle");
  ASSERT_NE(toggle, nullptr);
  QMetaObject::invokeMethod(toggle, "clicked");
  EXPECT_TRUE(theme->dark());
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(SettingsFile()); }));
  EXPECT_EQ(TestTempDir::Read(SettingsFile()),
            R"({"mode":"simple","node_selection":"auto","transport_protocol":"auto",)"
            R"("strict_kill_switch":false,"app_bypass_list":[],"custom_bypass_domains":[],)"
            R"("lan_bypass":true,"game_bypass":true,"dns_provider":"secure","custom_dns":"",)"
            R"("block_ipv6":true,"auto_launch":true,"auto_connect":false,"close_to_tray":true,)"
            R"("update_channel":"vuru","theme_mode":"dark","send_crash_reports":true})");
}

TEST_F(WindowTest, ScreenshotsInLightAndDark) {
  auto instance = Start({});
  ASSERT_TRUE(instance);
  HostWindow* window = instance->window();
  ASSERT_TRUE(WaitUntil([&] { return window->isExposed(); }));
  struct Shot {
    const char* theme;
    QRgb background;
  };
  for (Shot shot : {Shot{"light", 0xFFE6E9F4}, Shot{"dark", 0xFF1B2030}}) {
    SCOPED_TRACE(shot.theme);
    instance->app()->settings()->SetThemeMode(shot.theme).waitForFinished();
    // The window's ground is the theme's scaffold colour; the scene over it follows the theme.
    auto* scene = ui::testing::FindItem(window->rootObject(), "atmosphere-background");
    ASSERT_NE(scene, nullptr);
    ASSERT_TRUE(WaitUntil([&] {
      return window->color().rgba() == shot.background &&
             scene->property("dark").toBool() == (std::string(shot.theme) == "dark");
    }));
    EXPECT_EQ(scene->property("groundColor").value<QColor>().rgba(), shot.background);
    QImage image = window->grabWindow();
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), window->size() * window->devicePixelRatio());
    EXPECT_TRUE(ui::testing::SaveArtifact(image, std::string("window-") + shot.theme));
  }
}

// The tray over the real window: the close button only hides the window while the tray holds
// it, the tray brings it back, and its exit ends the program after the session stopped.
TEST_F(WindowTest, WithTheTrayClosingHidesTheWindowAndExitEndsTheProgram) {
  auto hooks = std::make_shared<ui::startup::StartupHooks>();
  ui::home::testing::ScriptedSessionClient* client = nullptr;
  hooks->createSessionClient = [&client]() -> std::unique_ptr<ui::home::HomeSessionClient> {
    auto made = std::make_unique<ui::home::testing::ScriptedSessionClient>();
    client = made.get();
    return made;
  };
  hooks->createTrayPlatform = [](ui::shell::App* app) -> std::unique_ptr<ui::tray::TrayPlatform> {
    return std::make_unique<ui::tray::DefaultTrayPlatform>(app);
  };
  auto instance = Start({}, false, hooks);
  ASSERT_TRUE(instance);
  ui::tray::TrayController* tray = instance->root()->tray();
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return instance->window()->isVisible(); }));

  // The close is refused and the window hidden instead; the program keeps running.
  EXPECT_FALSE(instance->window()->close());
  EXPECT_FALSE(instance->window()->isVisible());
  tray->onTrayMenuItemClick(ui::tray::kMenuOpen);
  EXPECT_TRUE(instance->window()->isVisible());

  ui::vuru::VuruVpnStatus connected;
  connected.status = ui::vuru::VuruConnectionStatus::kConnected;
  connected.sessionId = "s-1";
  client->Publish(connected);
  client->calls.clear();  // what the home screen asked so far
  tray->onTrayMenuItemClick(ui::tray::kMenuExit);
  EXPECT_EQ(client->calls, std::vector<std::string>{"disconnect"});
  EXPECT_TRUE(instance->window()->isVisible());
  ASSERT_TRUE(client->FinishNext());
  ASSERT_TRUE(client->FinishNext());
  EXPECT_EQ(client->calls, (std::vector<std::string>{"disconnect", "releaseProtection"}));
  EXPECT_FALSE(instance->window()->isVisible());
  EXPECT_TRUE(tray->disposed());
}

// The real program's first frame, as its start-up probe lists what was loaded by then: of the
// image plugins only the one of the format its pictures are stored in (the background on it is
// read from one), no icon engine, and neither libcurl nor the libraries only libcurl brings (Qt's
// network library brings Kerberos itself), which the backend clients load when they first post.
TEST_F(WindowTest, FirstFrameLoadsOnlyTheImagePluginItReadsAndNoLibcurl) {
  const std::filesystem::path probe = dir_ / "probe";
  ScopedEnv probe_env("VANTORA_STARTUP_PROBE", probe.string());
  // A host that answers, as at a usual start: the window asks it for the session's status at
  // once. (A host that cannot be reached is an error the crash reports are told of, which posts.)
  std::filesystem::create_directories(dir_ / "core");
  TestTempDir::Write(dir_ / "core" / "host.token", "token");
  ScopedEnv core_env("VANTORA_CORE_EXECUTABLE", VANTORA_XVFB_STAND_IN_CORE);
  ScopedEnv token_env("VANTORA_HOST_TOKEN_FILE", (dir_ / "core" / "host.token").string());
  // With no first instance running, the program is the first, and ends at its first frame.
  EXPECT_EQ(RunSecondInstance({}), 0);
  QFile file(QString::fromStdString(probe.string()));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the program drew no frame";
  const QList<QByteArray> lines = file.readAll().split('\n');
  ASSERT_GT(lines.size(), 2);
  std::vector<std::string> loaded;
  for (qsizetype i = 2; i < lines.size(); ++i) {
    if (!lines[i].isEmpty()) loaded.push_back(lines[i].toStdString());
  }
  auto listed = [&loaded](std::string_view part) {
    std::vector<std::string> found;
    for (const std::string& file : loaded) {
      if (file.find(part) != std::string::npos) found.push_back(file);
    }
    return found;
  };
  ASSERT_EQ(listed("/libQt6Quick.so").size(), 1u) << "the probe lists the loaded libraries";

  struct Rule {
    std::string_view part;  // of a loaded file's path
    std::vector<std::string> expected;  // the file names of those that match
  };
  const std::vector<Rule> rules = {
      {"/imageformats/", {"libqwebp.so"}},
      {"/iconengines/", {}},
      {"/libQt6Svg", {}},
      {"/libcurl", {}},
      {"/libnghttp2", {}},
      {"/librtmp", {}},
      {"/libssh", {}},
      {"/libpsl", {}},
      {"/libldap", {}},
      {"/libgnutls", {}},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(std::string(rule.part));
    std::vector<std::string> names;
    for (const std::string& file : listed(rule.part)) {
      names.push_back(std::filesystem::path(file).filename().string());
    }
    EXPECT_EQ(names, rule.expected);
  }
}

// The window's own engine fetches nothing from the network: a view of it that names an address
// gets an error and the address sees no request, while the window's own pictures still load.
TEST_F(WindowTest, TheWindowsEngineFetchesNothingFromTheNetwork) {
  Result<std::unique_ptr<vantora::testing::HttpServer>> listener =
      vantora::testing::HttpServer::Start();
  ASSERT_TRUE(listener) << listener.error().Text();
  auto first = Start({"--tray"});
  ASSERT_TRUE(first);
  QQmlComponent component(first->window()->engine());
  component.setData(QByteArray::fromStdString(R"(import QtQuick
Item {
    Image { id: far; source: ")" + (*listener)->Url("/pixel.png") + R"(" }
    Text { textFormat: Text.RichText; text: "<img src=\")" + (*listener)->Url("/rich.png") + R"(\">" }
    Image { id: mark; source: "image://brand/mark" }
    readonly property bool ended: far.status === Image.Error && mark.status !== Image.Loading
    readonly property bool markShown: mark.status === Image.Ready
}
)"),
                    QUrl());
  std::unique_ptr<QObject> view(component.create());
  ASSERT_TRUE(view) << component.errorString().toStdString();
  ASSERT_TRUE(WaitUntil([&] { return view->property("ended").toBool(); }));
  EXPECT_TRUE(view->property("markShown").toBool());
  EXPECT_EQ((*listener)->ConnectionsAccepted(), 0u);
}

}  // namespace
}  // namespace vantora::window
