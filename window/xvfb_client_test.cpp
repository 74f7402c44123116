// The window program on a real X server: Xvfb and a private session bus with this test as the
// desktop's tray host and accessibility registry, and vantora_client on the xcb platform over a
// stand-in core (states it can hold for as long as the test needs) or the serving service host. The
// test finds the window through X and the tray item through the bus, asks the program's
// accessibility tree where a control is, clicks it with XTest, and takes a picture of each state
// from the X server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QImage>
#include <QSet>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/certstore/emulated_roots.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "testing/engines/private_loopback.h"
#include "testing/httpserver/http_server.h"
#include "testing/httpserver/test_ca.h"
#include "testing/identity/identity_test_support.h"
#include "testing/multipart/form_parts.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"
#include "testing/xdisplay/test_child.h"
#include "testing/xdisplay/test_desktop.h"
#include "testing/xdisplay/xvfb_window.h"
#include "ui/settings/settings_service.h"
#include "ui/settings/settings_storage.h"
#include "ui/shell/shell_layout.h"
#include "ui/support/domain_fallback.h"
#include "ui/support/feedback_service.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/qt_wait.h"
#include "ui/testing/test_service_host.h"
#include "ui/vuru/vuru_subscription_store.h"
#include "window/client.h"
#include "window/placement.h"

namespace vantora::window {
namespace {

using fs::TestTempDir;
using ui::testing::WaitUntil;
using vantora::testing::xdisplay::TestChild;
using vantora::testing::xdisplay::TestDesktop;
using vantora::testing::xdisplay::TrayHost;
using xtest::ColoursIn;
using xtest::U;
using xtest::XvfbWindow;

// X11 keysyms.
constexpr uint32_t kTabKey = 0xff09;
constexpr uint32_t kReturnKey = 0xff0d;

constexpr int kStepLimitMs = XvfbWindow::kStepLimitMs;
// A real host's connect and stop each have their own deadlines well below this.
constexpr int kHostLimitMs = 120000;

// vantora_client on a desktop of its own, with its own folders and the stand-in core.
class XvfbClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);
    for (const char* folder : {"desktop", "run", "home", "local", "roaming", "machine", "core"}) {
      std::filesystem::create_directories(dir_ / folder);
    }
    ::chmod((dir_ / "run").c_str(), 0700);
    TestTempDir::Write(CoreFile("host.token"), "token");
    desktop_ = std::make_unique<TestDesktop>(dir_ / "desktop");
    ASSERT_TRUE(desktop_->started()) << desktop_->error() << "\n" << desktop_->ServerLog();
  }

  void TearDown() override {
    window_.reset();
    client_.reset();
    desktop_.reset();
  }

  std::filesystem::path CoreFile(const char* name) const { return dir_ / "core" / name; }

  // The host side the program talks to: the core it runs for each request, the host's token
  // file, the machine both see, and a subscription link the host accepts.
  struct HostSide {
    std::string core;
    std::filesystem::path token;
    std::filesystem::path machine;
    std::string link;
  };

  // The stand-in core with its session files in core/.
  HostSide StandIn() const {
    return HostSide{.core = VANTORA_XVFB_STAND_IN_CORE,
                    .token = CoreFile("host.token"),
                    .machine = machine_root_,
                    .link = "https://sub.vantora.app/sub/xvfb"};
  }

  // Starts the program with a stored subscription and waits for its window, its tray item and
  // its accessibility tree.
  void StartClient(const HostSide& host) {
    ASSERT_NO_FATAL_FAILURE(StoreSubscription(host));
    window_ = std::make_unique<XvfbWindow>(*desktop_);
    client_ = std::make_unique<TestChild>(ClientOptions(host, {}, dir_ / "client.log"));
    ASSERT_TRUE(client_->started()) << client_->error();
    std::optional<std::string> missing = window_->Find([&] { return client_->Running(); });
    ASSERT_FALSE(missing) << *missing << "\n" << Logs();
  }

  // The window program on this desktop with `arguments`, over `host`.
  TestChild::Options ClientOptions(const HostSide& host, std::vector<std::string> arguments,
                                   const std::filesystem::path& log) const {
    TestChild::Options options;
    options.argv = {(QCoreApplication::applicationDirPath() + "/vantora_client").toStdString()};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = desktop_->ProgramEnvironment(
        {"QT_QUICK_BACKEND=software", "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
         "HOME=" + (dir_ / "home").string(), "LOCALAPPDATA=" + (dir_ / "local").string(),
         "APPDATA=" + (dir_ / "roaming").string(),
         std::string(platform::kMachineRootEnv) + "=" + host.machine.string(),
         "VANTORA_HOST_TOKEN_FILE=" + host.token.string(), "VANTORA_CORE_EXECUTABLE=" + host.core});
    options.log = log;
    return options;
  }

  // The panel's ground right of the connect control at `control`, where nothing but the
  // background is drawn. The control's extents as the accessibility registry gives them leave
  // out the desktop zoom of the page: its right edge is found at the zoom.
  QRect BesideTheControl(const QRect& control) const {
    const double zoom = ui::shell::ScaleFor(window_->frame().width(), window_->frame().height());
    return QRect(control.left() + int(control.width() * zoom) + 20, control.top(), 60,
                 int(control.height() * zoom));
  }

  // What a user chose before this start: the theme (light or dark) and the window's frame,
  // stored where the program reads them.
  void Prefer(const HostSide& host, bool dark, QSize size) {
    vantora::testing::ScopedEnv machine(platform::kMachineRootEnv, host.machine.string());
    vantora::testing::ScopedEnv local("LOCALAPPDATA", (dir_ / "local").string());
    vantora::testing::ScopedEnv roaming("APPDATA", (dir_ / "roaming").string());
    Result<std::filesystem::path> file = ui::settings::FileSettingsStorage::ResolveDefaultFile();
    ASSERT_TRUE(file) << file.error().Text();
    ui::settings::SettingsService settings(
        std::make_unique<ui::settings::FileSettingsStorage>(*file));
    settings.Load();
    settings.SetThemeMode(dark ? "dark" : "light").waitForFinished();
    WindowPlacement placement;
    placement.left = 40;
    placement.top = 40;
    placement.right = 40 + size.width();
    placement.bottom = 40 + size.height();
    WriteSavedPlacement(placement);
  }

  // The window's object named `name` once it is showing, in window coordinates.
  std::optional<QRect> Showing(const char* name) {
    std::optional<xtest::AccessibilityRegistry::Node> node;
    if (!WaitUntil(
            [&] { return (node = window_->a11y().Find(window_->app(), U(name))).has_value(); },
            kStepLimitMs)) {
      return std::nullopt;
    }
    std::optional<QRect> extents = window_->a11y().Extents(*node);
    if (!extents) return std::nullopt;
    return extents->translated(-window_->frame().topLeft());
  }

  // Presses Tab, each time waiting for the focus to move, until the object named `name` has
  // it; false when a dozen presses did not bring it there.
  bool TabTo(const char* name) {
    // Where the focus is: every focused object (the window and the control inside it).
    auto focus = [&] {
      QStringList paths;
      for (const xtest::AccessibilityRegistry::Node& node :
           window_->a11y().WithState(window_->app(), xtest::AccessibilityRegistry::kStateFocused)) {
        paths << node.path;
      }
      return paths;
    };
    auto reached = [&] {
      std::optional<xtest::AccessibilityRegistry::Node> node =
          window_->a11y().Find(window_->app(), U(name));
      return node && window_->a11y().HasState(*node, xtest::AccessibilityRegistry::kStateFocused);
    };
    for (int press = 0; press < 12; ++press) {
      if (reached()) return true;
      const QStringList before = focus();
      if (!desktop_->x().Key(kTabKey)) return false;
      if (!WaitUntil([&] { return focus() != before; }, kStepLimitMs)) return false;
    }
    return reached();
  }

  // Clicks the usable control named `name`; false when there is none.
  bool Press(const char* name) {
    std::optional<QRect> at = Control(name);
    return at && Click(*at);
  }

  TrayHost& tray() { return window_->tray(); }
  const TrayHost::Item& item() const { return window_->item(); }
  bool TooltipBecomes(const char* text) { return window_->TooltipBecomes(text); }
  std::optional<QRect> Control(const char* name) { return window_->Control(name); }
  bool Click(const QRect& on_window) { return window_->Click(on_window); }
  QImage Settled(const QRect& area) { return window_->Settled(area); }
  std::optional<int> MenuEntry(const char* label) { return window_->MenuEntry(label); }

  // Whether the program has asked the stand-in core for `method`.
  bool Asked(const std::string& method) const {
    return TestTempDir::Read(CoreFile("calls.log")).find(method + "\n") != std::string::npos;
  }

  std::string Logs() const {
    std::string logs = "--- client\n" + TestTempDir::Read(dir_ / "client.log") +
                       "--- core calls\n" + TestTempDir::Read(CoreFile("calls.log")) +
                       "--- X server\n" + desktop_->ServerLog();
    if (host_log_) logs += "--- host\n" + host_log_();
    return logs;
  }

  TestTempDir dir_;
  std::filesystem::path machine_root_ = dir_ / "machine";
  std::unique_ptr<TestDesktop> desktop_;
  std::unique_ptr<TestChild> client_;
  std::unique_ptr<XvfbWindow> window_;
  std::function<std::string()> host_log_;  // a real host's own log, for failures

 private:
  // The stored subscription the program finds at start, sealed as the program itself would.
  void StoreSubscription(const HostSide& host) {
    vantora::testing::ScopedEnv machine(platform::kMachineRootEnv, host.machine.string());
    vantora::testing::ScopedEnv local("LOCALAPPDATA", (dir_ / "local").string());
    vantora::testing::ScopedEnv roaming("APPDATA", (dir_ / "roaming").string());
    ui::vuru::VuruSubscriptionStore store(ui::vuru::VuruSubscriptionStore::DefaultStorageFile());
    ASSERT_TRUE(store.saveSubscription(QString::fromStdString(host.link)));
  }
};

TEST_F(XvfbClientTest, ConnectClickedInTheWindowShowsInTheTrayAndTheTrayDisconnects) {
  ASSERT_NO_FATAL_FAILURE(StartClient(StandIn()));
  ASSERT_TRUE(TooltipBecomes("Vantora - Отключено")) << Logs();
  std::optional<QByteArray> disconnected_icon = tray().IconPixels(item());
  ASSERT_TRUE(disconnected_icon && !disconnected_icon->isEmpty());
  // The item appears with its icon, never as an empty slot first.
  EXPECT_EQ(TestTempDir::Read(dir_ / "client.log").find("No Icon set"), std::string::npos);

  // Usable once the program knows the host's state; drawn once its face and label are on the
  // screen and have stopped changing.
  std::optional<QRect> control = Control("Подключить");
  ASSERT_TRUE(control) << "no usable connect control inside the window\n" << Logs();
  QImage picture = Settled(*control);
  EXPECT_GT(ColoursIn(picture, *control), 1) << "the control is not drawn";
  EXPECT_EQ(picture.size(), window_->frame().size());
  EXPECT_TRUE(ui::testing::SaveArtifact(picture, "xvfb-client-disconnected"));

  // A real click. The stand-in holds the connect until released, so the connecting state stays.
  ASSERT_TRUE(Click(*control));
  ASSERT_TRUE(TooltipBecomes("Vantora - Подключение...")) << Logs();
  // The state is shown before the request leaves.
  ASSERT_TRUE(WaitUntil([&] { return Asked("connect_vuru_vpn"); }, kStepLimitMs)) << Logs();
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(), "xvfb-client-connecting"));

  TestTempDir::Write(CoreFile("release-connect"), "");
  ASSERT_TRUE(TooltipBecomes("Vantora - Подключено")) << Logs();
  std::optional<QByteArray> connected_icon = tray().IconPixels(item());
  ASSERT_TRUE(connected_icon);
  EXPECT_NE(*connected_icon, *disconnected_icon) << "the tray icon tells the state";
  std::optional<QRect> disconnect = Control("Отключить");
  ASSERT_TRUE(disconnect) << Logs();
  EXPECT_TRUE(ui::testing::SaveArtifact(Settled(*disconnect), "xvfb-client-connected"));

  // The tray's own menu ends the session: its toggle entry, triggered through the host.
  std::optional<int> toggle = MenuEntry("Отключить");
  ASSERT_TRUE(toggle) << "no enabled toggle entry in the tray menu";
  ASSERT_TRUE(tray().Activate(item(), *toggle));
  ASSERT_TRUE(TooltipBecomes("Vantora - Отключено")) << Logs();
  EXPECT_TRUE(Asked("stop_vuru_vpn"));
  EXPECT_EQ(tray().IconPixels(item()), disconnected_icon);
  EXPECT_TRUE(Control("Подключить")) << Logs();
  EXPECT_TRUE(client_->Running()) << Logs();
}

TEST_F(XvfbClientTest, ProtectionHoldingTheTrafficShowsAndIsReleasedFromTheTray) {
  // The host already holds a session when the program starts.
  TestTempDir::Write(CoreFile("session"), "connected\n");
  ASSERT_NO_FATAL_FAILURE(StartClient(StandIn()));
  ASSERT_TRUE(TooltipBecomes("Vantora - Подключено")) << Logs();
  std::optional<QByteArray> connected_icon = tray().IconPixels(item());
  ASSERT_TRUE(connected_icon);

  // The engine breaks down under strict mode: the host's protection holds the traffic.
  TestTempDir::Write(CoreFile("protect"), "");
  ASSERT_TRUE(TooltipBecomes("Vantora Vuru: Защита активна (интернет заблокирован)")) << Logs();
  EXPECT_NE(tray().IconPixels(item()), connected_icon);
  ASSERT_TRUE(MenuEntry("Подключить снова"));
  std::optional<int> release = MenuEntry("Снять защиту");
  ASSERT_TRUE(release) << "no release entry in the tray menu";
  std::optional<QRect> again = Control("Подключить снова");
  ASSERT_TRUE(again) << Logs();
  EXPECT_TRUE(ui::testing::SaveArtifact(Settled(*again), "xvfb-client-protected"));

  ASSERT_TRUE(tray().Activate(item(), *release));
  ASSERT_TRUE(TooltipBecomes("Vantora - Отключено")) << Logs();
  EXPECT_TRUE(Asked("release_vuru_protection"));
  EXPECT_TRUE(Control("Подключить")) << Logs();
}

// A user's tour of the window, in one theme at one window size: every state the home can show
// against the stand-in core, the keyboard's way to the connect control, the subscription page
// and each of the home's dialogs, each left as a picture in the artifacts.
struct Look {
  bool dark;
  int width;
  int height;
};

std::string NameOf(const Look& look) {
  return std::to_string(look.width) + "x" + std::to_string(look.height) +
         (look.dark ? "-dark" : "-light");
}
void PrintTo(const Look& look, std::ostream* out) { *out << NameOf(look); }

class XvfbTourTest : public XvfbClientTest, public ::testing::WithParamInterface<Look> {
 protected:
  void Save(const QImage& picture, const char* state) {
    EXPECT_TRUE(
        ui::testing::SaveArtifact(picture, "xvfb-tour-" + NameOf(GetParam()) + "-" + state));
  }
  // Saves the window as `state` once the object named `name` shows and its area, and the
  // scene's when it is known, have stopped changing (the background turns on and off over
  // several frames); false when it never shows. The picture stays in `shot_`.
  bool ShotOn(const char* name, const char* state) {
    std::optional<QRect> at = Showing(name);
    if (!at) {
      // What was on the screen instead, for the failure.
      Save(window_->Grab(), (std::string("missing-") + state).c_str());
      return false;
    }
    shot_ = Settled(scene_ ? at->united(*scene_) : *at);
    Save(shot_, state);
    return true;
  }

  // A part of the panel where nothing but the background is drawn, once known.
  std::optional<QRect> scene_;
  QImage shot_;
};

// The share in percent of points in `area` (a part of the panel no control covers) that differ
// between two pictures.
int ChangedIn(const QImage& before, const QImage& after, const QRect& area) {
  int changed = 0;
  int points = 0;
  for (int x = area.left(); x <= area.right(); x += 6) {
    for (int y = area.top() + 6; y <= area.bottom() - 6; y += 6) {
      ++points;
      changed += before.pixel(x, y) != after.pixel(x, y);
    }
  }
  return points == 0 ? 0 : changed * 100 / points;
}

TEST_P(XvfbTourTest, EveryStateOfTheHomeAsAUserSeesIt) {
  const Look look = GetParam();
  const HostSide host = StandIn();
  ASSERT_NO_FATAL_FAILURE(Prefer(host, look.dark, QSize(look.width, look.height)));
  ASSERT_NO_FATAL_FAILURE(StartClient(host));
  EXPECT_EQ(window_->frame().size(), QSize(look.width, look.height));

  // Disconnected, with a stored subscription.
  ASSERT_TRUE(TooltipBecomes("Vantora - Отключено")) << Logs();
  std::optional<QRect> control = Control("Подключить");
  ASSERT_TRUE(control) << Logs();
  const QImage disconnected = Settled(*control);
  Save(disconnected, "disconnected");
  const QRect beside = BesideTheControl(*control);
  scene_ = beside;

  // The keyboard alone: Tab reaches the connect control, its ring shows, Enter connects.
  ASSERT_TRUE(TabTo("Подключить")) << "Tab never focused the connect control\n" << Logs();
  Save(Settled(*control), "focused");
  ASSERT_TRUE(desktop_->x().Key(kReturnKey));
  ASSERT_TRUE(WaitUntil([&] { return Asked("connect_vuru_vpn"); }, kStepLimitMs))
      << "Enter on the focused control sent no connect\n"
      << Logs();

  // Connecting: the stand-in holds the connect; the spinner turns in the control's icon box.
  ASSERT_TRUE(TooltipBecomes("Vantora - Подключение...")) << Logs();
  const QRect icon(control->left() + 24, control->center().y() - 18, 40, 36);
  // The picture once the scene has turned on beside the control (its fades have ended).
  const QImage connecting = Settled(beside);
  EXPECT_TRUE(
      WaitUntil([&] { return window_->Grab().copy(icon) != connecting.copy(icon); }, kStepLimitMs))
      << "nothing turns in the busy control";
  Save(connecting, "connecting");

  // Connected: the lit scene shows behind the panel.
  TestTempDir::Write(CoreFile("release-connect"), "");
  ASSERT_TRUE(TooltipBecomes("Vantora - Подключено")) << Logs();
  std::optional<QRect> disconnect = Control("Отключить");
  ASSERT_TRUE(disconnect) << Logs();
  // The on picture is loaded on a worker thread and faded in: the scene beside the control
  // turns from what it was while disconnected, then settles.
  EXPECT_TRUE(WaitUntil([&] { return ChangedIn(disconnected, window_->Grab(), beside) > 80; },
                        kStepLimitMs))
      << "the background behind the panel looks the same connected and disconnected";
  Save(Settled(beside), "connected");

  // The protection holds the traffic; its release asks first.
  TestTempDir::Write(CoreFile("protect"), "");
  ASSERT_TRUE(TooltipBecomes("Vantora Vuru: Защита активна (интернет заблокирован)")) << Logs();
  ASSERT_TRUE(Showing("Подключить снова")) << Logs();
  // The tunnel is down: the scene turns off again.
  EXPECT_TRUE(WaitUntil([&] { return ChangedIn(disconnected, window_->Grab(), beside) < 20; },
                        kStepLimitMs))
      << "the scene stays lit while the protection holds the traffic";
  ASSERT_TRUE(ShotOn("Подключить снова", "protected")) << Logs();
  ASSERT_TRUE(Press("Снять защиту")) << Logs();
  ASSERT_TRUE(ShotOn("Снять защиту?", "release-dialog")) << "no release confirmation\n" << Logs();
  ASSERT_TRUE(Press("Отмена")) << Logs();
  EXPECT_FALSE(Asked("release_vuru_protection"));

  // A failed connection: the long error heading.
  TestTempDir::Write(CoreFile("error"), "vuru_connect_timeout\n");
  std::filesystem::remove(CoreFile("protect"));
  ASSERT_TRUE(ShotOn("Защищённое подключение недоступно", "error")) << Logs();

  // Another program's filter stands in the way: its details open in a dialog.
  TestTempDir::Write(CoreFile("error"), "vuru_wfp_priority_conflict\n");
  ASSERT_TRUE(ShotOn("Подробнее", "conflict")) << Logs();
  ASSERT_TRUE(Press("Подробнее")) << Logs();
  ASSERT_TRUE(ShotOn("Закрыть", "details-dialog")) << "no details dialog\n" << Logs();
  ASSERT_TRUE(Press("Закрыть")) << Logs();

  // The subscription destination from the header, and back.
  ASSERT_TRUE(Press("Подписка")) << Logs();
  ASSERT_TRUE(ShotOn("Изменить ссылку", "subscription-page")) << "no card on the page\n" << Logs();
  ASSERT_TRUE(Press("Подключение")) << Logs();

  // A deep link handed over by a second start: the import asks first.
  TestChild second(
      ClientOptions(host, {"vantora://https://sub.vantora.app/sub/tour"}, dir_ / "second.log"));
  ASSERT_TRUE(second.started()) << second.error();
  ASSERT_TRUE(ShotOn("Добавить подписку?", "import-dialog")) << "no import confirmation\n"
                                                             << Logs();
  ASSERT_TRUE(Press("Отмена")) << Logs();
  EXPECT_TRUE(WaitUntil([&] { return !second.Running(); }, kStepLimitMs));
  EXPECT_TRUE(client_->Running()) << Logs();
}

INSTANTIATE_TEST_SUITE_P(Looks, XvfbTourTest,
                         ::testing::Values(Look{false, 1600, 1000}, Look{true, 1600, 1000},
                                           Look{false, 760, 540}, Look{true, 760, 540}),
                         [](const ::testing::TestParamInfo<Look>& info) {
                           std::string name = NameOf(info.param);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The window program sends feedback to the backend: its two domains answered on port 443 of a
// network namespace of this test's own (the program's name lookup and trust store are the
// emulated machine's), the form read by Python's email package as the backend receives it.
class XvfbFeedbackTest : public XvfbClientTest {
 protected:
  void SetUp() override {
    // First, so that the X server, the buses, the backend and the program all share it.
    const std::string before = NetNamespace();
    vantora::testing::UsePrivateLoopback();
    if (before.empty() || NetNamespace() == before) {
      if (std::getenv("CI") != nullptr) FAIL() << "no network namespace of the test's own";
      GTEST_SKIP() << "needs a network namespace of its own (root) for the backend's port 443";
    }
    XvfbClientTest::SetUp();
    if (HasFatalFailure()) return;
    const std::vector<std::string> domains = {
        ui::support::DomainFallbackManager::primaryDomain().toStdString(),
        ui::support::DomainFallbackManager::secondaryDomain().toStdString()};
    Result<vantora::testing::TestCa> ca = vantora::testing::TestCa::Create();
    ASSERT_TRUE(ca) << ca.error().Text();
    Result<vantora::testing::ServerIdentity> identity = ca->Issue(domains, {});
    ASSERT_TRUE(identity) << identity.error().Text();
    Result<std::unique_ptr<vantora::testing::HttpServer>> server = vantora::testing::HttpServer::Start(
        {.tls = *identity, .port = 443});
    ASSERT_TRUE(server) << server.error().Text();
    backend_ = std::move(*server);
    // The backend reads each form as it arrives and takes only a well-formed one.
    backend_->Handle("POST", ui::support::kFeedbackEndpointPath,
                     [this](const vantora::testing::RecordedRequest& request) {
                       vantora::testing::ParsedForm form = vantora::testing::ParseFormData(
                           request.Header("Content-Type").value_or(""), request.body);
                       const bool ok = form.ok;
                       {
                         std::lock_guard lock(mu_);
                         forms_.push_back(std::move(form));
                       }
                       return vantora::testing::Reply::Text(ok ? 201 : 400, "{}");
                     });
    // The program's machine: both domains at the loopback, the test CA trusted.
    vantora::testing::ScopedEnv machine(platform::kMachineRootEnv, machine_root_.string());
    for (const std::string& domain : domains) {
      ASSERT_TRUE(platform::namelookup::SetEmulatedAnswer(domain, {*netaddr::Address::Parse("127.0.0.1")}));
    }
    ASSERT_TRUE(platform::certstore::AddEmulatedRoot("feedback-test-ca", ca->CertificatePem()));
  }

  static std::string NetNamespace() {
    std::error_code error;
    const std::filesystem::path ns = std::filesystem::read_symlink("/proc/thread-self/ns/net", error);
    return error ? std::string() : ns.string();
  }

  std::vector<vantora::testing::ParsedForm> Forms() {
    std::lock_guard lock(mu_);
    return forms_;
  }

  std::unique_ptr<vantora::testing::HttpServer> backend_;
  std::mutex mu_;
  std::vector<vantora::testing::ParsedForm> forms_;
};

TEST_F(XvfbFeedbackTest, FeedbackWrittenInTheWindowReachesTheBackend) {
  ASSERT_NO_FATAL_FAILURE(StartClient(StandIn()));
  ASSERT_TRUE(window_->ClickControl("Поддержка")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Написать в поддержку")) << Logs();
  std::optional<QRect> field = Control("Описание проблемы");
  ASSERT_TRUE(field) << Logs();
  ASSERT_TRUE(Click(*field));
  const std::string typed = "xvfb feedback 42";
  for (char c : typed) ASSERT_TRUE(desktop_->x().Key(static_cast<uint32_t>(c)));
  ASSERT_TRUE(window_->ClickControl("Отправить")) << Logs();

  ASSERT_TRUE(WaitUntil([&] { return !Forms().empty(); }, kStepLimitMs)) << Logs();
  const std::vector<vantora::testing::ParsedForm> forms = Forms();
  ASSERT_EQ(forms.size(), 1u);
  const vantora::testing::ParsedForm& form = forms[0];
  ASSERT_TRUE(form.ok) << form.error;
  ASSERT_NE(form.Part("text"), nullptr);
  EXPECT_EQ(form.Part("text")->content, typed);
  ASSERT_NE(form.Part("platform"), nullptr);
  EXPECT_EQ(form.Part("platform")->content, "windows");
  ASSERT_NE(form.Part("client_version"), nullptr);
  EXPECT_FALSE(form.Part("client_version")->content.empty());
  // (The program's update checks reach the same backend.)
  const std::vector<vantora::testing::RecordedRequest> sent =
      backend_->RequestsTo(ui::support::kFeedbackEndpointPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Host"), ui::support::DomainFallbackManager::primaryDomain().toStdString());
  // The stand-in's link ("…/sub/xvfb") is too short to name a subscription id: no bearer.
  EXPECT_FALSE(sent[0].Header("Authorization"));
  EXPECT_TRUE(sent[0].Header("Content-Type")->starts_with(
      "multipart/form-data; boundary=----VantoraFeedbackBoundary"));

  // A sent report closes the screen: the support entries are back.
  ASSERT_TRUE(Control("Написать в поддержку")) << Logs();
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(), "xvfb-feedback-sent"));
}

// The same program against the serving service host: the signed core it runs as the desktop's
// user, the VPN session with the Xray TUN double as its engine.
class XvfbClientHostTest : public XvfbClientTest {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    ASSERT_NO_FATAL_FAILURE(XvfbClientTest::SetUp());
    Result<std::unique_ptr<ui::testing::TestServiceHost>> started =
        ui::testing::TestServiceHost::Start();
    ASSERT_TRUE(started) << started.error().Text();
    host_ = std::move(*started);
    host_log_ = [this] { return host_->Log(); };
  }

  void TearDown() override {
    // The program first, then the host, whose stop ends any session and its engine.
    XvfbClientTest::TearDown();
    host_.reset();
  }

  HostSide Served() const {
    return HostSide{.core = host_->core_command().string(),
                    .token = host_->token_file(),
                    .machine = machine_.path(),
                    .link = ui::testing::TestServiceHost::subscription_link()};
  }

  bool EngineRecorded(const char* name) const {
    return std::filesystem::exists(host_->engine_record() / name);
  }

  platform::testing::ScopedMachineRoot machine_;
  std::unique_ptr<ui::testing::TestServiceHost> host_;
};

TEST_F(XvfbClientHostTest, ConnectClickedInTheWindowRunsTheEngineUntilDisconnectOrExit) {
  ASSERT_NO_FATAL_FAILURE(StartClient(Served()));
  ASSERT_TRUE(TooltipBecomes("Vantora - Отключено")) << Logs();
  std::optional<QRect> control = Control("Подключить");
  ASSERT_TRUE(control) << "no usable connect control inside the window\n" << Logs();
  const QImage disconnected = Settled(*control);
  EXPECT_TRUE(ui::testing::SaveArtifact(disconnected, "xvfb-host-disconnected"));

  // The click reaches the host: its engine comes up and the health probes pass.
  ASSERT_TRUE(Click(*control));
  ASSERT_TRUE(
      WaitUntil([&] { return tray().ToolTip(item()) == U("Vantora - Подключено"); }, kHostLimitMs))
      << Logs();
  EXPECT_TRUE(EngineRecorded("up"));
  std::optional<QRect> disconnect = Control("Отключить");
  ASSERT_TRUE(disconnect) << Logs();
  // The lit scene behind the panel, beside the control.
  const QRect beside = BesideTheControl(*control);
  EXPECT_TRUE(WaitUntil([&] { return ChangedIn(disconnected, window_->Grab(), beside) > 80; },
                        kStepLimitMs))
      << "the background behind the panel looks the same connected and disconnected";
  EXPECT_TRUE(ui::testing::SaveArtifact(Settled(beside), "xvfb-host-connected"));

  // A second click stops the session and the engine with it.
  ASSERT_TRUE(Click(*disconnect));
  ASSERT_TRUE(
      WaitUntil([&] { return tray().ToolTip(item()) == U("Vantora - Отключено"); }, kHostLimitMs))
      << Logs();
  EXPECT_TRUE(WaitUntil([&] { return EngineRecorded("ended"); }, kHostLimitMs)) << Logs();

  // Connected again, the tray's exit stops the session before the program ends.
  std::optional<QRect> again = Control("Подключить");
  ASSERT_TRUE(again) << Logs();
  ASSERT_TRUE(Click(*again));
  ASSERT_TRUE(
      WaitUntil([&] { return tray().ToolTip(item()) == U("Vantora - Подключено"); }, kHostLimitMs))
      << Logs();
  const pid_t engine =
      static_cast<pid_t>(std::stol(TestTempDir::Read(host_->engine_record() / "pid")));
  ASSERT_FALSE(testing::xdisplay::ProcessEnded(engine));
  std::optional<int> exit = MenuEntry("Выход");
  ASSERT_TRUE(exit) << "no exit entry in the tray menu";
  ASSERT_TRUE(tray().Activate(item(), *exit));
  ASSERT_TRUE(WaitUntil([&] { return !client_->Running(); }, kHostLimitMs)) << Logs();
  ASSERT_TRUE(client_->status());
  EXPECT_TRUE(WIFEXITED(*client_->status()) && WEXITSTATUS(*client_->status()) == 0) << Logs();
  // The host retires the engine of the stopped session; the program does not wait for that.
  EXPECT_TRUE(WaitUntil([&] { return testing::xdisplay::ProcessEnded(engine); }, kHostLimitMs))
      << "the session outlived the program\n"
      << Logs();
}

}  // namespace
}  // namespace vantora::window
