// The window program on a real X server: Xvfb and a private session bus with this test as the
// desktop's tray host and accessibility registry, and vantora_client on the xcb platform over a
// stand-in core (states it can hold for as long as the test needs) or the serving service host. The
// test finds the window through X and the tray item through the bus, asks the program's
// accessibility tree where a control is, clicks it with XTest, and takes a picture of each state
// from the X server.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QSet>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/certstore/emulated_roots.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/platform/registry/registry.h"
#include "testing/engines/private_loopback.h"
#include "testing/httpserver/http_server.h"
#include "testing/httpserver/test_ca.h"
#include "client/runtime/platform/systools/systools.h"
#include "testing/identity/identity_test_support.h"
#include "testing/multipart/form_parts.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"
#include "testing/xdisplay/test_child.h"
#include "testing/xdisplay/test_desktop.h"
#include "testing/xdisplay/xvfb_window.h"
#include "ui/autostart/autostart_manager.h"
#include "ui/settings/settings_service.h"
#include "ui/settings/settings_storage.h"
#include "ui/shell/shell_layout.h"
#include "ui/support/domain_fallback.h"
#include "ui/support/feedback_service.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/qt_wait.h"
#include "ui/testing/test_service_host.h"
#include "ui/theme/atmosphere_artwork.h"
#include "ui/theme/reredav_theme.h"
#include "ui/vuru/vuru_subscription_store.h"
#include "window/client.h"
#include "window/placement.h"
#include "testing/window/xvfb_support.h"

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
constexpr uint32_t kEscapeKey = 0xff1b;
constexpr uint32_t kSpaceKey = 0x20;
constexpr uint32_t kShiftKey = 0xffe1;

constexpr int kStepLimitMs = XvfbWindow::kStepLimitMs;
// A real host's connect and stop each have their own deadlines well below this.
constexpr int kHostLimitMs = 120000;

// vantora_client on a desktop of its own, with its own folders and the stand-in core.
class XvfbClientTest : public xtest::ClientDesktopTest {
 protected:

  using HostSide = xtest::HostSide;

  // The stand-in core with its session files in core/.
  HostSide StandIn() const {
    return HostSide{.core = VANTORA_XVFB_STAND_IN_CORE,
                    .token = CoreFile("host.token"),
                    .machine = machine_root_,
                    .link = "https://sub.vantora.app/sub/xvfb"};
  }

  // Starts the program, with a stored subscription unless not `subscribed`, and waits for its
  // window, its tray item and its accessibility tree.
  void StartClient(const HostSide& host, bool subscribed = true) {
    if (subscribed) {
      ASSERT_NO_FATAL_FAILURE(StoreSubscription(host));
    }
    window_ = std::make_unique<XvfbWindow>(*desktop_);
    client_ = std::make_unique<TestChild>(ClientOptions(host, {}, dir_ / "client.log"));
    ASSERT_TRUE(client_->started()) << client_->error();
    std::optional<std::string> missing = window_->Find([&] { return client_->Running(); });
    ASSERT_FALSE(missing) << *missing << "\n" << Logs();
  }

  // The window program on this desktop with `arguments`, over `host`.
  TestChild::Options ClientOptions(const HostSide& host, std::vector<std::string> arguments,
                                   const std::filesystem::path& log) const {
    return xtest::ClientProgram(*desktop_, dir_.path(), host, arguments, log);
  }

  // The panel's ground right of the connect control at `control`, where nothing but the
  // background is drawn. The control's extents as the accessibility registry gives them leave
  // out the desktop zoom of the page: its right edge is found at the zoom.
  QRect BesideTheControl(const QRect& control) const {
    const double zoom = ui::shell::ScaleFor(window_->frame().width(), window_->frame().height());
    return QRect(control.left() + int(control.width() * zoom) + 20, control.top(), 60,
                 int(control.height() * zoom));
  }

  // What a user chose before this start: the theme (light or dark), the interface mode and the
  // window's frame, stored where the program reads them.
  void Prefer(const HostSide& host, bool dark, QSize size, bool advanced = false) {
    vantora::testing::ScopedEnv machine(platform::kMachineRootEnv, host.machine.string());
    vantora::testing::ScopedEnv local("LOCALAPPDATA", (dir_ / "local").string());
    vantora::testing::ScopedEnv roaming("APPDATA", (dir_ / "roaming").string());
    Result<std::filesystem::path> file = ui::settings::FileSettingsStorage::ResolveDefaultFile();
    ASSERT_TRUE(file) << file.error().Text();
    ui::settings::SettingsService settings(
        std::make_unique<ui::settings::FileSettingsStorage>(*file));
    settings.Load();
    settings.SetThemeMode(dark ? "dark" : "light").waitForFinished();
    dark_ = dark;
    if (advanced) settings.SetClientMode(ui::settings::ClientMode::kAdvanced).waitForFinished();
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
  // it; false when `presses` presses did not bring it there.
  bool TabTo(const char* name, int presses = 12) {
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
    for (int press = 0; press < presses; ++press) {
      if (reached()) return true;
      const QStringList before = focus();
      if (!desktop_->x().Key(kTabKey)) return false;
      if (!WaitUntil([&] { return focus() != before; }, kStepLimitMs)) return false;
    }
    return reached();
  }

  using Node = xtest::AccessibilityRegistry::Node;
  // The window's accessibility tree as far as it shows (role, name, focus), for a failure.
  std::string Tree() {
    std::string out;
    std::function<void(const Node&, int)> add = [&](const Node& node, int depth) {
      auto& a11y = window_->a11y();
      if (depth > 40 || !a11y.HasState(node, xtest::AccessibilityRegistry::kStateShowing)) return;
      out += std::string(2 * depth, ' ') + a11y.RoleName(node).value_or("?").toStdString() + " '" +
             a11y.Name(node).value_or("?").toStdString() + "'" +
             (a11y.HasState(node, xtest::AccessibilityRegistry::kStateFocused) ? " focused" : "") +
             "\n";
      for (const Node& child : a11y.Children(node)) add(child, depth + 1);
    };
    for (const Node& child : window_->a11y().Children(window_->app())) add(child, 0);
    return out;
  }

  // The object that has the keyboard: the last of the focused objects (the window and the
  // focus scopes above the control are focused too, and come first); none when nothing has it.
  std::optional<Node> Focused() {
    std::vector<Node> focused =
        window_->a11y().WithState(window_->app(), xtest::AccessibilityRegistry::kStateFocused);
    if (focused.empty()) return std::nullopt;
    return focused.back();
  }
  std::optional<QString> FocusedName() {
    std::optional<Node> node = Focused();
    return node ? window_->a11y().Name(*node) : std::nullopt;
  }

  // Presses Tab (with `held` held down: Shift+Tab) and waits for the keyboard to move: the
  // object that has it then; none when it did not move.
  std::optional<Node> MoveFocus(std::optional<uint32_t> held = std::nullopt) {
    const std::optional<Node> before = Focused();
    if (!desktop_->x().Key(kTabKey, held)) return std::nullopt;
    std::optional<Node> now;
    if (!WaitUntil(
            [&] {
              now = Focused();
              return now && (!before || now->path != before->path);
            },
            kStepLimitMs)) {
      return std::nullopt;
    }
    return now;
  }

  // The open dialog named `title`, as the accessibility tree has it.
  std::optional<Node> Dialog(const char* title) {
    std::optional<Node> dialog;
    WaitUntil(
        [&] {
          return (dialog = window_->a11y().FindRole(window_->app(), "dialog", U(title)))
              .has_value();
        },
        kStepLimitMs);
    return dialog;
  }

  // A keyboard tour of the open dialog named `title`: Tab, pressed until it has gone round
  // twice, keeps the keyboard on the dialog's own controls and reaches each of `controls`; then
  // Tab brings it to `answer` and Return presses that, which closes the dialog. `body`, when
  // given, is a text of the dialog a screen reader reads. Fails the test on any step.
  void TourDialog(const char* title, const char* body, const std::set<QString>& controls,
                  const char* answer) {
    std::optional<Node> dialog = Dialog(title);
    ASSERT_TRUE(dialog) << "no dialog named " << title << " in the accessibility tree:\n"
                        << Tree() << Logs();
    if (body != nullptr) {
      std::optional<Node> text = window_->a11y().Find(*dialog, U(body));
      EXPECT_TRUE(text) << "the dialog's text is not in the accessibility tree: " << body;
    }
    std::set<QString> reached;
    for (size_t press = 0; press < 2 * controls.size() + 1; ++press) {
      const std::optional<Node> now = MoveFocus();
      ASSERT_TRUE(now) << "Tab " << press + 1 << " moved the keyboard nowhere\n" << Logs();
      ASSERT_TRUE(window_->a11y().Contains(*dialog, *now))
          << "Tab " << press + 1 << " left the dialog for "
          << window_->a11y().Name(*now).value_or("?").toStdString();
      reached.insert(window_->a11y().Name(*now).value_or(QString()));
    }
    EXPECT_EQ(reached, controls);
    for (int press = 0; press < 2 * int(controls.size()) && FocusedName() != U(answer); ++press) {
      const std::optional<Node> before = Focused();
      ASSERT_TRUE(desktop_->x().Key(kTabKey));
      ASSERT_TRUE(
          WaitUntil([&] { return Focused() && Focused()->path != before->path; }, kStepLimitMs));
    }
    ASSERT_EQ(FocusedName(), U(answer));
    ASSERT_TRUE(desktop_->x().Key(kReturnKey));
    ASSERT_TRUE(
        WaitUntil([&] { return !window_->a11y().FindRole(window_->app(), "dialog", U(title)); },
                  kStepLimitMs))
        << "Return on " << answer << " left the dialog open";
  }

  // Whether the focus ring shows around the control drawn at `at` (window coordinates, at the
  // window's design size, where the page is drawn at its own size and the tree's extents are
  // where the controls are): the theme's primary colour 2 px outside the control, along the
  // straight middle of its top and bottom edges.
  bool RingAround(const QRect& at) {
    const QRgb primary = ui::theme::ReredavTheme(dark_ ? ui::theme::Brightness::kDark
                                                       : ui::theme::Brightness::kLight)
                             .scheme.primary;
    auto near = [&](QRgb c) {
      return std::abs(qRed(c) - qRed(primary)) < 40 && std::abs(qGreen(c) - qGreen(primary)) < 40 &&
             std::abs(qBlue(c) - qBlue(primary)) < 40;
    };
    const QImage picture = window_->Grab();
    int columns = 0;
    int ringed = 0;
    for (int x = at.left() + at.width() / 4; x <= at.right() - at.width() / 4; x += 3) {
      ++columns;
      bool top = false;
      bool bottom = false;
      for (int d = 2; d <= 5; ++d) {
        top = top || near(picture.pixel(x, at.top() - d));
        bottom = bottom || near(picture.pixel(x, at.bottom() + d));
      }
      ringed += top && bottom;
    }
    return columns > 0 && ringed * 10 >= columns * 9;
  }

  // Whether the keyboard is on the control named `name` with its focus ring showing, without a
  // key pressed for it.
  ::testing::AssertionResult OnWithRing(const char* name) {
    if (!WaitUntil([&] { return FocusedName() == U(name); }, kStepLimitMs)) {
      return ::testing::AssertionFailure()
             << "the keyboard is on '" << FocusedName().value_or(U("nothing")).toStdString()
             << "', not on " << name << "\n"
             << Tree();
    }
    std::optional<Node> node = Focused();
    std::optional<QRect> at = node ? window_->a11y().Extents(*node) : std::nullopt;
    if (!at) return ::testing::AssertionFailure() << name << " has no place on the screen";
    return RingShows(at->translated(-window_->frame().topLeft()), name);
  }
  ::testing::AssertionResult RingShows(const QRect& at, const char* name) {
    if (WaitUntil([&] { return RingAround(at); }, kStepLimitMs)) {
      return ::testing::AssertionSuccess();
    }
    (void)ui::testing::SaveArtifact(window_->Grab(), std::string("xvfb-no-ring-") + name);
    return ::testing::AssertionFailure() << "no focus ring around " << name;
  }

  // The link the program holds for the user, read as the program reads it.
  QString StoredLink(const HostSide& host) {
    vantora::testing::ScopedEnv machine(platform::kMachineRootEnv, host.machine.string());
    vantora::testing::ScopedEnv local("LOCALAPPDATA", (dir_ / "local").string());
    vantora::testing::ScopedEnv roaming("APPDATA", (dir_ / "roaming").string());
    ui::vuru::VuruSubscriptionStore store(ui::vuru::VuruSubscriptionStore::DefaultStorageFile());
    std::optional<ui::vuru::VuruSubscription> held = store.getSubscription();
    return held ? held->url : QString();
  }

  // Whether the dialog named `title` has closed.
  bool Closes(const char* title) {
    return WaitUntil([&] { return !window_->a11y().FindRole(window_->app(), "dialog", U(title)); },
                     kStepLimitMs);
  }
  // Whether Escape closes the dialog named `title`; when it does not, its control `cancel` is
  // clicked, so that the test goes on.
  bool EscapeCloses(const char* title, const char* cancel) {
    if (!desktop_->x().Key(kEscapeKey)) return false;
    if (Closes(title)) return true;
    std::optional<Node> dialog = Dialog(title);
    std::optional<Node> button = dialog ? window_->a11y().Find(*dialog, U(cancel)) : std::nullopt;
    std::optional<QRect> at = button ? window_->a11y().Extents(*button) : std::nullopt;
    if (at) (void)Click(at->translated(-window_->frame().topLeft()));
    (void)Closes(title);
    return false;
  }

  // Whether the keyboard is back on the page's control named `name` (where it was).
  bool FocusBackOn(const char* name) {
    return WaitUntil([&] { return FocusedName() == U(name); }, kStepLimitMs);
  }

  // Clicks the usable control named `name` once it is at rest; false when there is none.
  bool Press(const char* name) { return window_->ClickControl(name); }

  TrayHost& tray() { return window_->tray(); }
  const TrayHost::Item& item() const { return window_->item(); }
  bool TooltipBecomes(const char* text) { return window_->TooltipBecomes(text); }
  std::optional<QRect> Control(const char* name) { return window_->Control(name); }
  bool Click(const QRect& on_window) { return window_->Click(on_window); }
  QImage Settled(const QRect& area) { return window_->Settled(area); }
  std::optional<int> MenuEntry(const char* label) { return window_->MenuEntry(label); }

  // `text` on the desktop's clipboard, as a user copies it in another program: held by xclip
  // until the returned child ends. Fails the test when the clipboard does not take it.
  std::unique_ptr<TestChild> CopyToClipboard(const std::string& text) {
    const std::filesystem::path file = dir_ / "clipboard.txt";
    TestTempDir::Write(file, text);
    TestChild::Options options;
    options.argv = {"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", file.string()};
    options.environment = desktop_->ProgramEnvironment({});
    options.log = dir_ / "xclip.log";
    auto owner = std::make_unique<TestChild>(options);
    EXPECT_TRUE(owner->started()) << owner->error();
    EXPECT_TRUE(WaitUntil(
        [&] { return desktop_->x().SelectionOwner("CLIPBOARD").has_value() || !owner->Running(); },
        kStepLimitMs));
    EXPECT_TRUE(owner->Running()) << TestTempDir::Read(dir_ / "xclip.log");
    return owner;
  }

  // The window's way back of a page pushed over it, at its top left: the settings page's and
  // the feedback page's (the support destination's embedded form has its own further down).
  bool PageBackShown() {
    std::optional<QRect> back = Showing("Назад");
    return back && back->top() < window_->frame().height() / 8 && back->left() < 100;
  }

  // Whether the program has asked the stand-in core for `method`.
  bool Asked(const std::string& method) const {
    return TestTempDir::Read(CoreFile("calls.log")).find(method + "\n") != std::string::npos;
  }

  std::string Logs() const {
    std::string logs = ClientDesktopTest::Logs();
    if (host_log_) logs += "--- host\n" + host_log_();
    return logs;
  }

  // Starts the window program on the animation clock this test moves (the paced program of
  // testing/pacedwindow), with a stored subscription, and waits for its window.
  void StartPacedClient(const HostSide& host) {
    ASSERT_NO_FATAL_FAILURE(StoreSubscription(host));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    control_ = fds[0];
    window_ = std::make_unique<XvfbWindow>(*desktop_);
    TestChild::Options options = ClientOptions(host, {}, dir_ / "client.log");
    options.argv = {VANTORA_PACED_TEST_WINDOW, std::to_string(fds[1])};
    options.keep_fd = fds[1];
    client_ = std::make_unique<TestChild>(options);
    ::close(fds[1]);
    ASSERT_TRUE(client_->started()) << client_->error();
    std::optional<std::string> missing = window_->Find([&] { return client_->Running(); });
    ASSERT_FALSE(missing) << *missing << "\n" << Logs();
  }

  // Moves the paced program's animation clock on by `ms` and returns the window's picture of the
  // frame it then drew; a null picture when the program does not answer.
  QImage FrameAfter(int ms) {
    const std::string command = "advance " + std::to_string(ms) + "\n";
    if (::write(control_.get(), command.data(), command.size()) !=
        static_cast<ssize_t>(command.size())) {
      return QImage();
    }
    const std::optional<std::string> answer = ControlLine();
    if (!answer || answer->rfind("frame ", 0) != 0) return QImage();
    return window_->Grab();
  }
  // Tells the paced program to hold its animations on the test's clock; that the system asks
  // for reduced motion.
  bool HoldClock() { return Tell("hold"); }
  bool ReduceMotion() { return Tell("reduce-motion"); }
  bool Tell(const std::string& what) {
    const std::string command = what + "\n";
    if (::write(control_.get(), command.data(), command.size()) !=
        static_cast<ssize_t>(command.size())) {
      return false;
    }
    return ControlLine() == "ok";
  }
  // One answer line of the paced program; none when it ends or says nothing for a step's limit.
  std::optional<std::string> ControlLine() {
    std::string line;
    char c = 0;
    while (true) {
      pollfd ready{.fd = control_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, kStepLimitMs) != 1 || ::read(control_.get(), &c, 1) != 1) {
        return std::nullopt;
      }
      if (c == '\n') return line;
      line += c;
    }
  }

  std::filesystem::path machine_root_ = dir_ / "machine";
  std::function<std::string()> host_log_;  // a real host's own log, for failures
  bool dark_ = false;                       // the theme Prefer chose
  // The paced program's control descriptor.
  struct Descriptor {
    int fd = -1;
    Descriptor& operator=(int value) {
      if (fd >= 0) ::close(fd);
      fd = value;
      return *this;
    }
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
    int get() const { return fd; }
  } control_;

 private:
  // The stored subscription the program finds at start, sealed as the program itself would.
  void StoreSubscription(const HostSide& host) { xtest::StoreSubscriptionLink(dir_.path(), host); }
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

// The connection timer counts from the host's connected-since time and, past a day, marks the
// days as the locale the program runs in (English, United States) writes them: "d".
TEST_F(XvfbClientTest, TheTimerOfAConnectionOverADayShowsTheDaysInTheLocalesMark) {
  TestTempDir::Write(CoreFile("session"), "connected\n");
  const auto since = std::chrono::system_clock::now() - std::chrono::hours(25) -
                     std::chrono::minutes(1) - std::chrono::seconds(1);
  TestTempDir::Write(CoreFile("since"), timefmt::FormatRFC3339(since) + "\n");
  ASSERT_NO_FATAL_FAILURE(StartClient(StandIn()));
  std::optional<xtest::AccessibilityRegistry::Node> label;
  ASSERT_TRUE(WaitUntil(
      [&] {
        label = window_->a11y().FindStartingWith(window_->app(), U("Время подключения: "));
        return label.has_value();
      },
      kStepLimitMs))
      << Tree() << Logs();
  // The minutes cannot pass ten within the test's bounds.
  const QString name = window_->a11y().Name(*label).value_or(QString());
  EXPECT_TRUE(name.startsWith(U("Время подключения: 1 d 01:0"))) << name.toStdString();
}

// A connect from protection that the host refuses says why right under the connect control, as
// a release of the protection does.
TEST_F(XvfbClientTest, AFailedConnectFromProtectionSaysWhyUnderTheConnectControl) {
  TestTempDir::Write(CoreFile("session"), "connected\n");
  TestTempDir::Write(CoreFile("protect"), "");
  TestTempDir::Write(CoreFile("refuse-connect"), "Ядро не запустилось\n");
  ASSERT_NO_FATAL_FAILURE(StartClient(StandIn()));
  std::optional<QRect> again = Control("Подключить снова");
  ASSERT_TRUE(again) << Tree() << Logs();
  ASSERT_TRUE(Click(*again));
  ASSERT_TRUE(WaitUntil([&] { return Asked("connect_vuru_vpn"); }, kStepLimitMs)) << Logs();
  // The failure's line lies below the control (the heading above may tell it too).
  auto below = [&] {
    for (const xtest::AccessibilityRegistry::Node& node :
         window_->a11y().FindAll(window_->app(), U("Ядро не запустилось"))) {
      std::optional<QRect> at = window_->a11y().Extents(node);
      if (at && at->translated(-window_->frame().topLeft()).top() > again->bottom()) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(below, kStepLimitMs)) << Tree() << Logs();
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(), "xvfb-client-protected-connect-failed"));
}

// A subscription link copied in another program is offered by itself: at the start, and each
// time the user comes back to the window, the save button of the card reads "Вставить и
// сохранить" while the clipboard holds a link, and the plain save once it holds none.
TEST_F(XvfbClientTest, ACopiedLinkIsOfferedAtTheStartAndOnEachReturnToTheWindow) {
  if (!std::filesystem::exists("/usr/bin/xclip")) {
    if (std::getenv("CI") != nullptr) FAIL() << "xclip is not installed";
    GTEST_SKIP() << "needs xclip (scripts/setup installs it)";
  }
  std::unique_ptr<TestChild> copied = CopyToClipboard("https://sub.vantora.app/sub/copied");
  ASSERT_NO_FATAL_FAILURE(StartClient(StandIn(), /*subscribed=*/false));
  EXPECT_TRUE(window_->Shows("Вставить и сохранить")) << Tree() << Logs();

  // The link leaves the clipboard while the user is away: back in the window, the offer is gone.
  copied.reset();
  ASSERT_TRUE(WaitUntil([&] { return !desktop_->x().SelectionOwner("CLIPBOARD"); }, kStepLimitMs));
  ASSERT_TRUE(window_->LeaveAndReturn()) << Logs();
  EXPECT_TRUE(window_->Shows("Сохранить подписку")) << Tree() << Logs();
  EXPECT_FALSE(window_->a11y().Find(window_->app(), U("Вставить и сохранить")));

  // Another link copied while away is offered on the return, and the offer stores it.
  copied = CopyToClipboard("https://sub.vantora.app/sub/later");
  ASSERT_TRUE(window_->LeaveAndReturn()) << Logs();
  ASSERT_TRUE(window_->ClickControl("Вставить и сохранить")) << Tree() << Logs();
  EXPECT_TRUE(window_->Shows("Подписка активна")) << Tree() << Logs();
}

// The renewal opens the messenger bot; when the user comes back to the window, the stored
// subscription is read again and the card says so.
TEST_F(XvfbClientTest, ComingBackFromTheRenewalReadsTheSubscriptionAgain) {
  ASSERT_NO_FATAL_FAILURE(StartClient(StandIn()));
  ASSERT_TRUE(Press("Подписка")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Продлить")) << Tree() << Logs();
  ASSERT_TRUE(window_->LeaveAndReturn()) << Logs();
  EXPECT_TRUE(window_->Shows("Подписка обновлена")) << Tree() << Logs();
}

// In the advanced mode the connection options push the settings page over the window (a page
// with its own way back, not the shell's destination), and its report entry pushes the
// feedback page over that; each way back shows what lay below. The destination's report entry
// pushes the feedback page too in this mode.
TEST_F(XvfbClientTest, TheAdvancedConnectionOptionsPushTheSettingsPageAndItsReportTheFeedback) {
  ASSERT_NO_FATAL_FAILURE(Prefer(StandIn(), /*dark=*/false, QSize(1280, 720), /*advanced=*/true));
  ASSERT_NO_FATAL_FAILURE(StartClient(StandIn()));
  ASSERT_TRUE(window_->Reveal("Все настройки")) << Tree() << Logs();
  ASSERT_TRUE(window_->ClickControl("Все настройки")) << Tree() << Logs();
  ASSERT_TRUE(WaitUntil([&] { return PageBackShown(); }, kStepLimitMs)) << Tree() << Logs();
  EXPECT_TRUE(window_->Shows("Проверить обновления"));

  ASSERT_TRUE(window_->Reveal("Сообщить о проблеме")) << Tree() << Logs();
  ASSERT_TRUE(window_->ClickControl("Сообщить о проблеме")) << Tree() << Logs();
  ASSERT_TRUE(window_->Shows("Описание проблемы")) << Tree() << Logs();
  EXPECT_TRUE(PageBackShown()) << "the feedback is not a page of its own\n" << Tree();
  // The report tile's subtitle: only the settings screens show it.
  const char* const report_tile = "Отправить отзыв или сообщение об ошибке разработчикам";
  EXPECT_TRUE(WaitUntil([&] { return !window_->a11y().Find(window_->app(), U(report_tile)); },
                        kStepLimitMs))
      << "the settings page still shows under the feedback page\n" << Tree();

  ASSERT_TRUE(window_->ClickControl("Назад")) << Logs();
  // The settings page again, as it was left: scrolled down to its report entry.
  ASSERT_TRUE(
      WaitUntil([&] { return !window_->a11y().Find(window_->app(), U("Описание проблемы")); },
                kStepLimitMs))
      << Tree();
  ASSERT_TRUE(window_->Shows("Сообщить о проблеме"))
      << "the way back does not show the settings page\n" << Tree();
  ASSERT_TRUE(WaitUntil([&] { return PageBackShown(); }, kStepLimitMs));
  ASSERT_TRUE(window_->ClickControl("Назад")) << Logs();
  ASSERT_TRUE(WaitUntil([&] { return !window_->a11y().Find(window_->app(), U("Назад")); },
                        kStepLimitMs))
      << Tree();
  EXPECT_TRUE(window_->Shows("Все настройки"));

  ASSERT_TRUE(Press("Настройки")) << Logs();
  ASSERT_TRUE(window_->Reveal("Сообщить о проблеме")) << Tree() << Logs();
  ASSERT_TRUE(window_->ClickControl("Сообщить о проблеме")) << Tree() << Logs();
  ASSERT_TRUE(window_->Shows("Описание проблемы")) << Tree() << Logs();
  EXPECT_TRUE(PageBackShown()) << "the destination's report did not push the feedback page\n"
                               << Tree();
  EXPECT_FALSE(window_->a11y().Find(window_->app(), U("Написать в поддержку")))
      << "the report went to the support destination";
}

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

// How a pushed page is drawn in `frame`, found by comparing it with `under` (the window without
// the page) and `page` (the page in place): the page's opacity and how far below its place it is
// drawn, in whole pixels. Each point of `area` is taken as under + opacity × (page shifted down
// by the offset − under); the offset whose best opacity leaves the least error wins.
struct PageLook {
  double opacity = 0;
  int offset = 0;
};
PageLook MeasurePage(const QImage& under, const QImage& page, const QImage& frame, const QRect& area,
                     int max_offset) {
  PageLook best;
  double least = -1;
  for (int offset = 0; offset <= max_offset; ++offset) {
    double cross = 0;
    double norm = 0;
    double total = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); x += 3) {
        const QRgb b = under.pixel(x, y);
        const QRgb a = y - offset >= 0 ? page.pixel(x, y - offset) : b;
        const QRgb c = frame.pixel(x, y);
        const int bs[] = {qRed(b), qGreen(b), qBlue(b)};
        const int as[] = {qRed(a), qGreen(a), qBlue(a)};
        const int cs[] = {qRed(c), qGreen(c), qBlue(c)};
        for (int channel = 0; channel < 3; ++channel) {
          const double seen = cs[channel] - bs[channel];
          const double full = as[channel] - bs[channel];
          cross += seen * full;
          norm += full * full;
          total += seen * seen;
        }
      }
    }
    if (norm <= 0) continue;
    const double error = total - cross * cross / norm;
    if (least < 0 || error < least) {
      least = error;
      best = PageLook{.opacity = cross / norm, .offset = offset};
    }
  }
  return best;
}

// The page transition as the window draws it, frame by frame on an animation clock the test
// moves: a pushed page fades in while it rises from 1.8 % of the window's height below its place,
// both by the ease-out cubic of a 300 ms run; going back runs the same backwards, and the page
// underneath neither moves nor fades meanwhile. With reduced motion the page comes and goes at
// once.
TEST_F(XvfbClientTest, APushedPageFadesAndRisesInAndGoesBackTheSameWay) {
  constexpr int kWidth = 1280;
  constexpr int kHeight = 720;
  ASSERT_NO_FATAL_FAILURE(Prefer(StandIn(), /*dark=*/false, QSize(kWidth, kHeight), /*advanced=*/true));
  ASSERT_NO_FATAL_FAILURE(StartPacedClient(StandIn()));
  ASSERT_TRUE(window_->Reveal("Все настройки")) << Tree() << Logs();
  ASSERT_TRUE(TabTo("Все настройки", 40)) << Tree() << Logs();
  // From here the clock moves only with the test.
  ASSERT_TRUE(HoldClock()) << Logs();
  ASSERT_FALSE(FrameAfter(0).isNull()) << Logs();
  // The band over the top of the window: the page's bar and its first card over the shell's
  // header and home.
  const QRect band(0, 0, kWidth, 200);
  const int max_offset = 30;
  auto eased = [](double t) { return 1 - (1 - t) * (1 - t) * (1 - t); };
  auto expect_look = [&](const PageLook& look, double progress, const char* when) {
    const double opacity = eased(progress);
    EXPECT_NEAR(look.opacity, opacity, 0.04) << when;
    EXPECT_NEAR(look.offset, 0.018 * kHeight * (1 - opacity), 1.01) << when;
  };

  ASSERT_TRUE(desktop_->x().Key(kReturnKey));
  ASSERT_TRUE(WaitUntil([&] { return FocusedName() == U("Назад"); }, kStepLimitMs)) << Tree();
  const QImage under = FrameAfter(0);
  const QImage at50 = FrameAfter(50);
  const QImage at100 = FrameAfter(50);
  const QImage at150 = FrameAfter(50);
  const QImage at299 = FrameAfter(149);
  const QImage in_place = FrameAfter(1);
  const QImage later = FrameAfter(200);
  for (const QImage* frame : {&under, &at50, &at100, &at150, &at299, &in_place, &later}) {
    ASSERT_FALSE(frame->isNull()) << Logs();
  }
  EXPECT_TRUE(ui::testing::SaveArtifact(at50, "xvfb-page-transition-in-50ms"));
  // The page is not there at the start and is drawn at rest once the run has ended.
  EXPECT_GT(ChangedIn(under, in_place, band), 30) << "the page showed at once";
  EXPECT_EQ(ChangedIn(in_place, later, band), 0) << "the page still moves after 300 ms";
  expect_look(MeasurePage(under, in_place, at50, band, max_offset), 50.0 / 300, "pushed, 50 ms");
  expect_look(MeasurePage(under, in_place, at100, band, max_offset), 100.0 / 300, "pushed, 100 ms");
  expect_look(MeasurePage(under, in_place, at150, band, max_offset), 150.0 / 300, "pushed, 150 ms");
  expect_look(MeasurePage(under, in_place, at299, band, max_offset), 299.0 / 300, "pushed, 299 ms");

  // Escape goes back: the same run backwards, over the home as it was.
  ASSERT_TRUE(desktop_->x().Key(kEscapeKey));
  ASSERT_TRUE(WaitUntil([&] { return FocusedName() == U("Все настройки"); }, kStepLimitMs))
      << Tree();
  const QImage leaving = FrameAfter(0);
  const QImage back150 = FrameAfter(150);
  const QImage back250 = FrameAfter(100);
  const QImage gone = FrameAfter(50);
  for (const QImage* frame : {&leaving, &back150, &back250, &gone}) {
    ASSERT_FALSE(frame->isNull()) << Logs();
  }
  EXPECT_TRUE(WaitUntil([&] { return !window_->a11y().Find(window_->app(), U("Назад")); },
                        kStepLimitMs))
      << "the page is still there after its run back\n" << Tree();
  expect_look(MeasurePage(gone, leaving, back150, band, max_offset), 150.0 / 300, "popped, 150 ms");
  expect_look(MeasurePage(gone, leaving, back250, band, max_offset), 50.0 / 300, "popped, 250 ms");
  EXPECT_LE(ChangedIn(under, gone, band), 1) << "the home under the page changed";

  // With reduced motion the page is in place in the first frame and gone in the first frame
  // after Escape.
  ASSERT_TRUE(ReduceMotion()) << Logs();
  ASSERT_TRUE(desktop_->x().Key(kReturnKey));
  ASSERT_TRUE(WaitUntil([&] { return FocusedName() == U("Назад"); }, kStepLimitMs)) << Tree();
  const QImage reduced_in = FrameAfter(0);
  ASSERT_FALSE(reduced_in.isNull()) << Logs();
  EXPECT_EQ(ChangedIn(in_place, reduced_in, band), 0) << "the page did not show at once";
  ASSERT_TRUE(desktop_->x().Key(kEscapeKey));
  ASSERT_TRUE(WaitUntil([&] { return FocusedName() == U("Все настройки"); }, kStepLimitMs))
      << Tree();
  const QImage reduced_out = FrameAfter(0);
  ASSERT_FALSE(reduced_out.isNull()) << Logs();
  EXPECT_EQ(ChangedIn(gone, reduced_out, band), 0) << "the page did not go at once";
}

// A pushed page holds the keyboard as a dialog does: its first control takes it with its ring,
// Tab and Shift+Tab go round the page's own controls however often they are pressed, Space
// presses only the page's controls (never the shell's hidden theme button), and Escape goes
// back as "←" does, to the page underneath as it was left (its scroll position kept).
TEST_F(XvfbClientTest, APushedPageHoldsTheKeyboardAndEscapeGoesBackToThePageAsItWas) {
  ASSERT_NO_FATAL_FAILURE(Prefer(StandIn(), /*dark=*/false, QSize(1280, 720), /*advanced=*/true));
  ASSERT_NO_FATAL_FAILURE(StartClient(StandIn()));
  ASSERT_TRUE(window_->Reveal("Все настройки")) << Tree() << Logs();
  ASSERT_TRUE(window_->ClickControl("Все настройки")) << Tree() << Logs();
  ASSERT_TRUE(WaitUntil([&] { return PageBackShown(); }, kStepLimitMs)) << Tree() << Logs();
  EXPECT_TRUE(OnWithRing("Назад"));

  // Down the settings page to its report entry, and from there to the feedback page.
  const char* const report = "Сообщить о проблеме";
  ASSERT_TRUE(window_->Reveal(report)) << Tree() << Logs();
  const std::optional<QRect> report_at = window_->Control(report);
  ASSERT_TRUE(report_at) << Tree();
  ASSERT_TRUE(window_->ClickControl(report)) << Tree() << Logs();
  ASSERT_TRUE(window_->Shows("Описание проблемы")) << Tree() << Logs();
  ASSERT_TRUE(OnWithRing("Назад"));

  // The shell's controls that lie hidden under the page.
  const std::set<QString> shell = {U("Подключение"), U("Подписка"),     U("Поддержка"),
                                   U("Настройки"),   U("Все настройки"), U("Подключить"),
                                   U("Тёмная тема"), U("Светлая тема"),  U(report)};
  const std::set<QString> page = {U("Назад"), U("Описание проблемы"), U("Приложить журнал"),
                                  U("Прикрепить скриншот"), U("Отправить"),
                                  U("Отправить диагностику в один клик")};
  std::set<QString> reached;
  for (const bool backwards : {false, true}) {
    for (int press = 0; press < 14; ++press) {
      const std::optional<Node> now =
          MoveFocus(backwards ? std::optional<uint32_t>(kShiftKey) : std::nullopt);
      ASSERT_TRUE(now) << (backwards ? "Shift+Tab " : "Tab ") << press + 1
                       << " moved the keyboard nowhere\n"
                       << Tree();
      const QString name = window_->a11y().Name(*now).value_or(QString());
      ASSERT_TRUE(page.contains(name))
          << (backwards ? "Shift+Tab " : "Tab ") << press + 1 << " left the page for '"
          << name.toStdString() << "'\n"
          << Tree();
      reached.insert(name);
    }
  }
  for (const char* control : {"Назад", "Описание проблемы", "Приложить журнал",
                              "Прикрепить скриншот"}) {
    EXPECT_TRUE(reached.contains(U(control))) << control << " was never reached";
  }
  for (const QString& name : reached) EXPECT_FALSE(shell.contains(name)) << name.toStdString();

  // Space presses the page's control that has the keyboard, nothing under the page: the theme
  // stays light.
  const QImage light = window_->Grab();
  ASSERT_TRUE(TabTo("Приложить журнал", 8)) << Tree();
  ASSERT_TRUE(desktop_->x().Key(kSpaceKey));
  ASSERT_TRUE(desktop_->x().Key(kSpaceKey));
  ASSERT_TRUE(window_->Shows("Описание проблемы"));
  EXPECT_LT(ChangedIn(light, window_->Grab(), QRect(0, 0, 1280, 60)), 20)
      << "the window turned dark under the page";

  // Escape goes back to the settings page, where it was left, and again to the home.
  ASSERT_TRUE(desktop_->x().Key(kEscapeKey));
  ASSERT_TRUE(
      WaitUntil([&] { return !window_->a11y().Find(window_->app(), U("Описание проблемы")); },
                kStepLimitMs))
      << "Escape did not go back\n" << Tree();
  EXPECT_TRUE(FocusBackOn(report)) << Tree();
  EXPECT_EQ(window_->Control(report), report_at) << "the settings page was not kept as it was";
  ASSERT_TRUE(desktop_->x().Key(kEscapeKey));
  ASSERT_TRUE(WaitUntil([&] { return !window_->a11y().Find(window_->app(), U("Назад")); },
                        kStepLimitMs))
      << "Escape did not go back to the home\n" << Tree();
  EXPECT_TRUE(window_->Shows("Все настройки"));
}

// A desktop without a notification area: the program starts all the same, and its first start
// writes the autostart entry the tray would otherwise have written.
TEST_F(XvfbClientTest, WithoutANotificationAreaTheFirstStartStillWritesItsAutostartEntry) {
  std::filesystem::create_directories(dir_ / "bare");
  desktop_ = std::make_unique<TestDesktop>(dir_ / "bare", std::nullopt, /*tray_host=*/false);
  ASSERT_TRUE(desktop_->started()) << desktop_->error() << "\n" << desktop_->ServerLog();
  ASSERT_NO_FATAL_FAILURE(StartClient(StandIn()));
  EXPECT_TRUE(Control("Подключить")) << Tree() << Logs();

  vantora::testing::ScopedEnv machine(platform::kMachineRootEnv, machine_root_.string());
  Result<platform::RegKey> run = platform::OpenKey(platform::Hive::kCurrentUser, ui::autostart::kRunKey);
  ASSERT_TRUE(run) << "no autostart entry after the first start\n" << Logs();
  Result<platform::RegValue> entry = platform::QueryValue(*run, "Vantora");
  ASSERT_TRUE(entry) << Logs();
  EXPECT_EQ(*entry->AsString(),
            "\"" + (QCoreApplication::applicationDirPath() + "/vantora_client").toStdString() +
                "\" --minimized");
}

// The background behind the shell, zoomed from the middle of the window's left edge by the
// desktop zoom and clipped to the window, as the window's pixels show it: of the zooms from 1 to
// 1.35, the one under which the background's own picture best matches the window where only the
// background is drawn (the right part of the connection page, below the header) is the desktop
// zoom of the window's size.
class XvfbBackgroundTest : public XvfbClientTest, public ::testing::WithParamInterface<QSize> {};

// The mean difference, per point and colour channel, between the window's picture and the
// background's picture `artwork` covering the window (centred) and zoomed by `zoom` from the
// middle of its left edge, over the points of `area` 5 px apart.
double BackgroundMismatch(const QImage& window, const QImage& artwork, const QRect& area,
                          double zoom) {
  const double w = window.width();
  const double h = window.height();
  const double k = std::max(w / artwork.width(), h / artwork.height());
  const double left = (w - artwork.width() * k) / 2;
  const double top = (h - artwork.height() * k) / 2;
  // The artwork's colour at a point of the unzoomed background, sampled between its pixels.
  auto at = [&](double x, double y) {
    const double px = std::clamp((x - left) / k - 0.5, 0.0, artwork.width() - 1.001);
    const double py = std::clamp((y - top) / k - 0.5, 0.0, artwork.height() - 1.001);
    const int x0 = int(px);
    const int y0 = int(py);
    const double fx = px - x0;
    const double fy = py - y0;
    std::array<double, 3> out{};
    for (int c = 0; c < 3; ++c) {
      auto channel = [&](int xx, int yy) {
        const QRgb rgb = artwork.pixel(xx, yy);
        return double(c == 0 ? qRed(rgb) : c == 1 ? qGreen(rgb) : qBlue(rgb));
      };
      out[c] = (channel(x0, y0) * (1 - fx) + channel(x0 + 1, y0) * fx) * (1 - fy) +
               (channel(x0, y0 + 1) * (1 - fx) + channel(x0 + 1, y0 + 1) * fx) * fy;
    }
    return out;
  };
  double sum = 0;
  int points = 0;
  for (int y = area.top(); y <= area.bottom(); y += 5) {
    for (int x = area.left(); x <= area.right(); x += 5) {
      const std::array<double, 3> expected = at((x + 0.5) / zoom, h / 2 + (y + 0.5 - h / 2) / zoom);
      const QRgb shown = window.pixel(x, y);
      sum += std::abs(qRed(shown) - expected[0]) + std::abs(qGreen(shown) - expected[1]) +
             std::abs(qBlue(shown) - expected[2]);
      points += 3;
    }
  }
  return points == 0 ? 0 : sum / points;
}

TEST_P(XvfbBackgroundTest, TheBackgroundIsZoomedFromTheLeftEdgeByTheDesktopZoom) {
  const QSize size = GetParam();
  const HostSide host = StandIn();
  ASSERT_NO_FATAL_FAILURE(Prefer(host, /*dark=*/true, size));
  ASSERT_NO_FATAL_FAILURE(StartClient(host));
  ASSERT_EQ(window_->frame().size(), size);
  ASSERT_TRUE(TooltipBecomes("Vantora - Отключено")) << Logs();
  ASSERT_TRUE(Control("Подключить")) << Logs();
  // Right of the panel (at most 520 px wide at the page's zoom, from the left) and below the
  // header: nothing but the background.
  const QRect area(int(size.width() * 0.62), int(size.height() * 0.2), int(size.width() * 0.35),
                   int(size.height() * 0.7));
  const QImage shown = Settled(area);
  EXPECT_TRUE(ui::testing::SaveArtifact(
      shown, "xvfb-background-" + std::to_string(size.width()) + "x" +
                 std::to_string(size.height())));
  // The picture the window draws for a space of its size (the off scene, dark).
  const QImage artwork =
      ui::theme::BackgroundPicture(/*dark=*/true, /*desktop=*/true, /*on=*/false, QSizeF(size))
          .convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(artwork.isNull());

  const double want = ui::shell::DesktopBackgroundZoom(size.width(), size.height());
  double best = 0;
  double best_mismatch = std::numeric_limits<double>::max();
  std::string table;
  for (int step = 0; step <= 70; ++step) {
    const double zoom = 1.0 + step * 0.005;
    const double mismatch = BackgroundMismatch(shown, artwork, area, zoom);
    if (step % 5 == 0) table += std::to_string(zoom) + ": " + std::to_string(mismatch) + "\n";
    if (mismatch < best_mismatch) {
      best_mismatch = mismatch;
      best = zoom;
    }
  }
  EXPECT_NEAR(best, want, 0.0101) << "mismatch by zoom:\n" << table;
  // The best fit is the picture itself, not a near miss among others as far off.
  EXPECT_LT(best_mismatch * 2, BackgroundMismatch(shown, artwork, area, 1.0))
      << "mismatch by zoom:\n" << table;
}

// 1200 × 750 is zoomed about 1.143 times, 1440 × 800 about 1.073 times.
INSTANTIATE_TEST_SUITE_P(Sizes, XvfbBackgroundTest,
                         ::testing::Values(QSize(1200, 750), QSize(1440, 800)),
                         [](const ::testing::TestParamInfo<QSize>& info) {
                           return std::to_string(info.param.width()) + "x" +
                                  std::to_string(info.param.height());
                         });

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

// Every dialog the window opens holds the keyboard: opened from the keyboard, Tab goes round the
// dialog's own controls only, Return answers it, and the keyboard is back on the control that
// opened it. Each dialog is a named dialog in the accessibility tree with its text in it, and
// the window stays in sight, dimmed, behind each.
TEST_F(XvfbClientTest, TheKeyboardStaysInsideEachDialogAndComesBack) {
  const HostSide host = StandIn();
  ASSERT_NO_FATAL_FAILURE(Prefer(host, /*dark=*/false, QSize(1280, 720)));
  // A session runs, so the window follows the host's state closely.
  TestTempDir::Write(CoreFile("session"), "connected\n");
  ASSERT_NO_FATAL_FAILURE(StartClient(host));
  ASSERT_TRUE(TooltipBecomes("Vantora - Подключено")) << Logs();

  // The engine breaks down under strict mode; the release of the protection asks first.
  TestTempDir::Write(CoreFile("protect"), "");
  ASSERT_TRUE(Control("Снять защиту")) << Logs();
  ASSERT_TRUE(TabTo("Снять защиту", 20)) << Logs();
  ASSERT_TRUE(desktop_->x().Key(kReturnKey));
  ASSERT_NO_FATAL_FAILURE(TourDialog(
      "Снять защиту?", "После снятия защиты интернет будет работать напрямую, без защиты Vantora.",
      {U("Отмена"), U("Снять защиту")}, "Отмена"));
  EXPECT_TRUE(FocusBackOn("Снять защиту")) << Logs();
  EXPECT_FALSE(Asked("release_vuru_protection"));
  std::filesystem::remove(CoreFile("protect"));

  // Another program's filter: its details.
  TestTempDir::Write(CoreFile("error"), "vuru_wfp_priority_conflict\n");
  ASSERT_TRUE(Control("Подробнее")) << Logs();
  ASSERT_TRUE(TabTo("Подробнее", 20)) << Logs();
  ASSERT_TRUE(desktop_->x().Key(kReturnKey));
  std::optional<Node> details = Dialog("Мешает другая программа");
  ASSERT_TRUE(details) << Logs();
  ASSERT_NO_FATAL_FAILURE(
      TourDialog("Мешает другая программа", nullptr, {U(""), U("Закрыть")}, "Закрыть"));
  EXPECT_TRUE(FocusBackOn("Подробнее")) << Logs();
  // The session is back as it was.
  std::filesystem::remove(CoreFile("error"));
  ASSERT_TRUE(Control("Отключить")) << Logs();

  // A link delivered by a second start: the import asks, and the keyboard goes back to the
  // control that had it.
  ASSERT_TRUE(TabTo("Отключить", 20)) << Logs();
  TestChild second(
      ClientOptions(host, {"vantora://https://sub.vantora.app/sub/tour"}, dir_ / "second.log"));
  ASSERT_TRUE(second.started()) << second.error();
  ASSERT_NO_FATAL_FAILURE(TourDialog("Добавить подписку?", "Добавить её в приложение?",
                                     {U("Отмена"), U("Добавить")}, "Отмена"));
  EXPECT_TRUE(FocusBackOn("Отключить")) << Logs();
  EXPECT_TRUE(WaitUntil([&] { return !second.Running(); }, kStepLimitMs));

  // The messenger login, from the subscription page's editor: the backend is out of reach here,
  // so the login ends in its error, read out with the dialog.
  ASSERT_TRUE(Press("Подписка")) << Logs();
  ASSERT_TRUE(Press("Изменить ссылку")) << Logs();
  ASSERT_TRUE(Control("Войти через Telegram")) << Logs();
  const QImage page = Settled(QRect(QPoint(0, 0), window_->frame().size()));
  ASSERT_TRUE(TabTo("Войти через Telegram", 20)) << Logs();
  ASSERT_TRUE(desktop_->x().Key(kReturnKey));
  std::optional<Node> login = Dialog("Вход через Telegram");
  ASSERT_TRUE(login) << Logs();
  ASSERT_TRUE(
      WaitUntil([&] { return window_->a11y().Find(*login, U("Попробовать снова")).has_value(); },
                kStepLimitMs))
      << "the login did not end in its error\n"
      << Logs();
  // The window behind stays in sight under the one scrim: as many colours as before, only
  // darker, where no dialog lies (the top left corner, under the wordmark).
  const QRect corner(0, 0, 200, 60);
  const QImage dimmed = Settled(corner);
  EXPECT_GT(ColoursIn(dimmed, corner), ColoursIn(page, corner) / 2)
      << "the login covers the window instead of dimming it";
  EXPECT_LT(qGray(dimmed.pixel(10, 10)), qGray(page.pixel(10, 10)));
  ASSERT_TRUE(ui::testing::SaveArtifact(dimmed, "xvfb-login-error-dialog"));
  ASSERT_NO_FATAL_FAILURE(TourDialog("Вход через Telegram", nullptr,
                                     {U("Закрыть"), U("Попробовать снова")}, "Закрыть"));
  EXPECT_TRUE(FocusBackOn("Войти через Telegram")) << Logs();

  // The settings' reset asks first as well.
  ASSERT_TRUE(Press("Настройки")) << Logs();
  ASSERT_TRUE(window_->Reveal("Сбросить настройки к рекомендованным")) << Logs();
  ASSERT_TRUE(TabTo("Сбросить настройки к рекомендованным", 40)) << Logs();
  ASSERT_TRUE(desktop_->x().Key(kReturnKey));
  ASSERT_NO_FATAL_FAILURE(
      TourDialog("Сбросить настройки?", nullptr, {U("Отмена"), U("Сбросить")}, "Отмена"));
  EXPECT_TRUE(FocusBackOn("Сбросить настройки к рекомендованным")) << Logs();
  EXPECT_TRUE(client_->Running()) << Logs();
}

// Each dialog opens with the keyboard on a control whose press changes nothing, its focus ring
// showing at once, whether a click, a key or another start opened it: a stray Enter there stores
// nothing. Escape answers each dialog as its cancel does.
TEST_F(XvfbClientTest, DialogsOpenOnAHarmlessControlShowingItsRingAndEscapeCancels) {
  const HostSide host = StandIn();
  // The design size: the page is drawn at its own size.
  ASSERT_NO_FATAL_FAILURE(Prefer(host, /*dark=*/false, QSize(1120, 700)));
  TestTempDir::Write(CoreFile("session"), "connected\n");
  ASSERT_NO_FATAL_FAILURE(StartClient(host));
  ASSERT_TRUE(TooltipBecomes("Vantora - Подключено")) << Logs();

  // Opened by the mouse: the release of the protection opens on its cancel, ringed.
  TestTempDir::Write(CoreFile("protect"), "");
  ASSERT_TRUE(Press("Снять защиту")) << Logs();
  ASSERT_TRUE(Dialog("Снять защиту?")) << Logs();
  EXPECT_TRUE(OnWithRing("Отмена"));
  EXPECT_TRUE(EscapeCloses("Снять защиту?", "Отмена")) << "Escape left the release open";
  EXPECT_FALSE(Asked("release_vuru_protection"));
  std::filesystem::remove(CoreFile("protect"));
  ASSERT_TRUE(Control("Отключить")) << Logs();

  // A link another start delivers while the keyboard is on the page: the import opens on
  // "Отмена", and Return there stores nothing.
  ASSERT_TRUE(TabTo("Отключить", 20)) << Logs();
  TestChild entered(
      ClientOptions(host, {"vantora://https://sub.vantora.app/sub/entered"}, dir_ / "second.log"));
  ASSERT_TRUE(entered.started()) << entered.error();
  ASSERT_TRUE(Dialog("Добавить подписку?")) << Logs();
  EXPECT_TRUE(OnWithRing("Отмена"));
  ASSERT_TRUE(desktop_->x().Key(kReturnKey));
  if (!Closes("Добавить подписку?")) {
    ADD_FAILURE() << "Return left the import open";
    (void)EscapeCloses("Добавить подписку?", "Отмена");
  }
  // Escape cancels the next one.
  TestChild escaped(
      ClientOptions(host, {"vantora://https://sub.vantora.app/sub/escaped"}, dir_ / "third.log"));
  ASSERT_TRUE(escaped.started()) << escaped.error();
  ASSERT_TRUE(Dialog("Добавить подписку?")) << Logs();
  EXPECT_TRUE(EscapeCloses("Добавить подписку?", "Отмена")) << "Escape left the import open";
  // Cancelled, not merely hidden: the next link is asked about again, which the program does only
  // once it has finished with the one before (saved or not).
  TestChild clicked(
      ClientOptions(host, {"vantora://https://sub.vantora.app/sub/clicked"}, dir_ / "fourth.log"));
  ASSERT_TRUE(clicked.started()) << clicked.error();
  ASSERT_TRUE(Dialog("Добавить подписку?")) << "the import was never answered\n" << Logs();
  ASSERT_TRUE(Press("Отмена")) << Logs();
  ASSERT_TRUE(Closes("Добавить подписку?"));
  EXPECT_EQ(StoredLink(host), U(host.link.c_str())) << "a delivered link was stored unasked";

  // Opened from the keyboard: the advanced mode's question opens on its cancel, ringed, and
  // Return keeps the simple mode.
  ASSERT_TRUE(Press("Настройки")) << Logs();
  ASSERT_TRUE(window_->Reveal("Расширенный")) << Logs();
  ASSERT_TRUE(TabTo("Расширенный", 40)) << Logs();
  ASSERT_TRUE(desktop_->x().Key(kReturnKey));
  ASSERT_TRUE(Dialog("Расширенный режим")) << Logs();
  EXPECT_TRUE(OnWithRing("Отмена"));
  ASSERT_TRUE(desktop_->x().Key(kReturnKey));
  if (!Closes("Расширенный режим")) {
    ADD_FAILURE() << "Return left the advanced mode's question open";
    (void)EscapeCloses("Расширенный режим", "Отмена");
  }
  EXPECT_FALSE(window_->a11y().Find(window_->app(), U("Доступ к локальной сети (LAN)")))
      << "Return on the advanced mode's question turned the mode on";

  // The messenger login, opened by the mouse: on its close button, ringed; Escape closes it as
  // that button does, and it opens again.
  ASSERT_TRUE(Press("Подписка")) << Logs();
  ASSERT_TRUE(Press("Изменить ссылку")) << Logs();
  for (int opening = 0; opening < 2; ++opening) {
    ASSERT_TRUE(Press("Войти через Telegram")) << Logs();
    ASSERT_TRUE(Dialog("Вход через Telegram")) << Logs();
    EXPECT_TRUE(OnWithRing("Закрыть"));
    EXPECT_TRUE(EscapeCloses("Вход через Telegram", "Закрыть")) << "Escape left the login open";
  }
  EXPECT_TRUE(client_->Running()) << Logs();
}

// The connect control pressed from the keyboard keeps its ring while the connect or disconnect
// it started runs (the control is disabled then) and after, and the keyboard stays on it.
TEST_F(XvfbClientTest, TheConnectControlKeepsItsRingThroughAKeyboardPress) {
  const HostSide host = StandIn();
  ASSERT_NO_FATAL_FAILURE(Prefer(host, /*dark=*/false, QSize(1120, 700)));
  ASSERT_NO_FATAL_FAILURE(StartClient(host));
  ASSERT_TRUE(TooltipBecomes("Vantora - Отключено")) << Logs();
  ASSERT_TRUE(TabTo("Подключить")) << Logs();
  ASSERT_TRUE(OnWithRing("Подключить"));

  // Return: the stand-in holds the connect, the control is busy and disabled.
  ASSERT_TRUE(desktop_->x().Key(kReturnKey));
  ASSERT_TRUE(WaitUntil([&] { return Asked("connect_vuru_vpn"); }, kStepLimitMs)) << Logs();
  std::optional<QRect> busy = Showing("Подключение…");
  ASSERT_TRUE(busy) << Logs();
  EXPECT_TRUE(RingShows(*busy, "the busy control"));
  TestTempDir::Write(CoreFile("release-connect"), "");
  ASSERT_TRUE(TooltipBecomes("Vantora - Подключено")) << Logs();
  EXPECT_TRUE(OnWithRing("Отключить"));

  // Space: the disconnect, and the control for the next connect.
  ASSERT_TRUE(desktop_->x().Key(kSpaceKey));
  ASSERT_TRUE(TooltipBecomes("Vantora - Отключено")) << Logs();
  EXPECT_TRUE(Asked("stop_vuru_vpn"));
  EXPECT_TRUE(OnWithRing("Подключить"));
}

// Shift+Tab from the settings destination goes back round to the reset at the foot of the long
// page: the page scrolls it into view and its ring shows, so Space there is no surprise. The
// reset's question, cancelled by Escape, gives the keyboard back to the reset with its ring.
TEST_F(XvfbClientTest, AControlReachedByTheKeyboardIsScrolledIntoViewAndRingedAgainAfterItsDialog) {
  const HostSide host = StandIn();
  ASSERT_NO_FATAL_FAILURE(Prefer(host, /*dark=*/false, QSize(1120, 700)));
  ASSERT_NO_FATAL_FAILURE(StartClient(host));
  ASSERT_TRUE(Press("Настройки")) << Logs();
  const char* reset = "Сбросить настройки к рекомендованным";
  ASSERT_TRUE(window_->Shows(reset)) << Tree() << Logs();
  for (int press = 0; press < 12 && FocusedName() != U(reset); ++press) {
    const std::optional<Node> before = Focused();
    ASSERT_TRUE(desktop_->x().Key(kTabKey, kShiftKey));
    ASSERT_TRUE(WaitUntil([&] { return Focused() && (!before || Focused()->path != before->path); },
                          kStepLimitMs))
        << "Shift+Tab moved the keyboard nowhere\n" << Tree();
  }
  ASSERT_EQ(FocusedName(), U(reset)) << Tree();
  std::optional<QRect> at = Showing(reset);
  ASSERT_TRUE(at) << Tree();
  EXPECT_TRUE(QRect(QPoint(0, 0), window_->frame().size()).contains(*at))
      << "the focused reset lies outside the window, at " << at->y();
  EXPECT_TRUE(OnWithRing(reset));

  ASSERT_TRUE(desktop_->x().Key(kSpaceKey));
  ASSERT_TRUE(Dialog("Сбросить настройки?")) << Logs();
  EXPECT_TRUE(EscapeCloses("Сбросить настройки?", "Отмена"));
  EXPECT_TRUE(OnWithRing(reset)) << "no ring on the reset after its question";
}

// Space on "Отправить диагностику": the report does not arrive, and once its dialog is cancelled
// the keyboard is back on the entry with its ring. Saved from the dialog, the report's notice
// stays until dismissed, on its own page only, and its "Понятно" is the keyboard's too: Tab
// reaches it with its ring, Space dismisses the notice.
TEST_F(XvfbClientTest, TheReportsDialogAndNoticeAreTheKeyboardsToo) {
  {
    vantora::testing::ScopedEnv machine(platform::kMachineRootEnv, machine_root_.string());
    ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  }
  std::filesystem::create_directories(dir_ / "reports");
  const std::filesystem::path report = dir_ / "reports" / "Vantora-report-keys.zip";
  TestTempDir::Write(report, "PK keys report");
  TestTempDir::Write(CoreFile("report"), report.string() + "\n");
  ASSERT_NO_FATAL_FAILURE(Prefer(StandIn(), /*dark=*/false, QSize(1120, 700)));
  ASSERT_NO_FATAL_FAILURE(StartClient(StandIn()));
  ASSERT_TRUE(Press("Поддержка")) << Logs();
  const char* send = "Отправить диагностику";
  ASSERT_TRUE(TabTo(send, 20)) << Tree() << Logs();
  ASSERT_TRUE(OnWithRing(send));
  ASSERT_TRUE(desktop_->x().Key(kSpaceKey));
  ASSERT_TRUE(Dialog("Отчёт не отправлен")) << Tree() << Logs();
  EXPECT_TRUE(EscapeCloses("Отчёт не отправлен", "Отмена"));
  EXPECT_TRUE(OnWithRing(send)) << "no ring on the entry after its dialog";

  ASSERT_TRUE(desktop_->x().Key(kSpaceKey));
  ASSERT_TRUE(Dialog("Отчёт не отправлен")) << Tree() << Logs();
  for (int press = 0; press < 6 && FocusedName() != U("Сохранить файл"); ++press) {
    ASSERT_TRUE(MoveFocus()) << "Tab moved the keyboard nowhere\n" << Tree();
  }
  ASSERT_EQ(FocusedName(), U("Сохранить файл"));
  ASSERT_TRUE(desktop_->x().Key(kSpaceKey));
  ASSERT_TRUE(Closes("Отчёт не отправлен"));
  const char* saved = "Отчёт сохранён в папку «Загрузки». Отправьте этот файл в поддержку в боте";
  ASSERT_TRUE(window_->Shows(saved)) << Tree() << Logs();

  // Another page does not show it; its own page does, until it is dismissed.
  ASSERT_TRUE(Press("Настройки")) << Logs();
  EXPECT_TRUE(
      WaitUntil([&] { return !window_->a11y().Find(window_->app(), U(saved)); }, kStepLimitMs))
      << "the support page's notice shows over the settings page";
  ASSERT_TRUE(Press("Поддержка")) << Logs();
  ASSERT_TRUE(window_->Shows(saved)) << Tree();
  ASSERT_TRUE(TabTo("Понятно", 20)) << "Tab never reached the notice's action\n" << Tree();
  EXPECT_TRUE(OnWithRing("Понятно"));
  ASSERT_TRUE(desktop_->x().Key(kSpaceKey));
  EXPECT_TRUE(
      WaitUntil([&] { return !window_->a11y().Find(window_->app(), U(saved)); }, kStepLimitMs))
      << "Space on \"Понятно\" left the notice";
  EXPECT_TRUE(client_->Running()) << Logs();
}

// The notice of a feedback sent with nothing written lies at the bottom of the window, but never
// over "Отправить", the control just pressed: here from the keyboard, which brings it into view
// just above the window's bottom edge, where the notice would go.
TEST_F(XvfbClientTest, TheFeedbackNoticeLeavesTheSendControlUncovered) {
  ASSERT_NO_FATAL_FAILURE(Prefer(StandIn(), /*dark=*/false, QSize(1120, 700)));
  ASSERT_NO_FATAL_FAILURE(StartClient(StandIn()));
  ASSERT_TRUE(Press("Поддержка")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Написать в поддержку")) << Tree() << Logs();
  ASSERT_TRUE(window_->Shows("Описание проблемы")) << Tree() << Logs();
  // The keyboard sets out from the check box below the description.
  ASSERT_TRUE(window_->ClickControl("Приложить журнал")) << Tree() << Logs();
  ASSERT_TRUE(TabTo("Отправить", 6)) << Tree() << Logs();
  ASSERT_TRUE(OnWithRing("Отправить"));
  // The notice shows for two seconds: it is read as it shows.
  ASSERT_TRUE(window_->a11y().RecordAlerts());
  ASSERT_TRUE(desktop_->x().Key(kSpaceKey));
  const std::optional<xtest::ShownAlert> notice =
      window_->ShownNotice("Пожалуйста, опишите возникшую проблему");
  ASSERT_TRUE(notice) << Tree() << Logs();
  std::optional<QRect> submit = Showing("Отправить");
  ASSERT_TRUE(submit) << Tree();
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(), "xvfb-feedback-notice"));
  const QRect placed = notice->place.translated(-window_->frame().topLeft());
  EXPECT_FALSE(placed.intersects(*submit))
      << "the notice at " << placed.y() << "-" << placed.bottom() << " covers \"Отправить\" at "
      << submit->y() << "-" << submit->bottom();
  EXPECT_TRUE(QRect(QPoint(0, 0), window_->frame().size()).contains(placed));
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
    if (!vantora::testing::HasPrivateLoopback()) {
      if (std::getenv("CI") != nullptr) FAIL() << "no network namespace of the test's own";
      GTEST_SKIP() << "needs a network namespace of its own (root) for the backend's port 443";
    }
    XvfbClientTest::SetUp();
    if (HasFatalFailure()) return;
    Result<xtest::ServiceBackend> backend = xtest::StartServiceBackend();
    ASSERT_TRUE(backend) << backend.error().Text();
    backend_ = std::move(backend->server);
    // The backend reads each form as it arrives and takes only a well-formed one.
    backend_->Handle("POST", ui::support::kFeedbackEndpointPath,
                     [this](const vantora::testing::RecordedRequest& request) {
                       vantora::testing::ParsedForm form = vantora::testing::ParseFormData(
                           request.Header("Content-Type").value_or(""), request.body);
                       const bool ok = form.ok;
                       std::unique_lock lock(mu_);
                       forms_.push_back(std::move(form));
                       // The answer waits for the test, which then looks for the notice it
                       // brings while the notice shows.
                       answer_.wait_for(lock, std::chrono::seconds(90),
                                        [this] { return answered_; });
                       return vantora::testing::Reply::Text(ok ? 201 : 400, "{}");
                     });
    ASSERT_NO_FATAL_FAILURE(
        xtest::PointMachineAtServiceBackend(machine_root_, backend->ca_pem, "feedback-test-ca"));
  }

  std::vector<vantora::testing::ParsedForm> Forms() {
    std::lock_guard lock(mu_);
    return forms_;
  }

  void TearDown() override {
    Answer();
    XvfbClientTest::TearDown();
  }

  // The notice `text` shows, read out as an alert, inside the window and in its lower quarter
  // (read while it shows: these close on their own within three seconds; the alerts are recorded
  // from the client's start).
  void ExpectNoticeAtTheBottom(const char* text) {
    const std::optional<xtest::ShownAlert> notice = window_->ShownNotice(text);
    ASSERT_TRUE(notice) << "no notice \"" << text << "\" came and went:\n" << Tree() << Logs();
    const QRect* at = &notice->place;
    EXPECT_TRUE(window_->frame().contains(*at)) << "the notice lies outside the window";
    EXPECT_GT(at->top() - window_->frame().top(), window_->frame().height() * 3 / 4)
        << "the notice is not at the bottom of the window";
  }

  // Lets the backend answer the forms it holds.
  void Answer() {
    {
      std::lock_guard lock(mu_);
      answered_ = true;
    }
    answer_.notify_all();
  }

  std::unique_ptr<vantora::testing::HttpServer> backend_;
  std::mutex mu_;
  std::condition_variable answer_;
  bool answered_ = false;
  std::vector<vantora::testing::ParsedForm> forms_;
};

TEST_F(XvfbFeedbackTest, FeedbackWrittenInTheWindowReachesTheBackend) {
  ASSERT_NO_FATAL_FAILURE(Prefer(StandIn(), /*dark=*/false, QSize(1280, 720)));
  ASSERT_NO_FATAL_FAILURE(StartClient(StandIn()));
  ASSERT_TRUE(window_->a11y().RecordAlerts());
  ASSERT_TRUE(window_->ClickControl("Поддержка")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Написать в поддержку")) << Logs();
  EXPECT_TRUE(window_->Shows("Назад")) << "the way back is not read as \"Назад\"\n" << Tree();
  // Sent with nothing written: the form, taller than the window, asks for a description where
  // the user looks, at the bottom of the window.
  ASSERT_TRUE(window_->ClickControl("Отправить")) << Logs();
  ASSERT_NO_FATAL_FAILURE(ExpectNoticeAtTheBottom("Пожалуйста, опишите возникшую проблему"));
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

  // A sent report closes the screen, and its notice says so at the bottom of the window; the
  // support entries are back.
  Answer();
  ASSERT_NO_FATAL_FAILURE(ExpectNoticeAtTheBottom("Отчёт успешно отправлен. Спасибо!"));
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(), "xvfb-feedback-sent"));
  ASSERT_TRUE(Control("Написать в поддержку")) << Logs();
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

// The link is one the store accepted, but the host cannot load the subscription behind it: its
// server answers 404, sends a page that is no subscription or one that names no server this
// client runs, or is down. Each time the home says what the host says, and no longer calls the
// subscription active beside it.
TEST_F(XvfbClientHostTest, ASubscriptionTheHostCannotLoadIsToldInTheHostsWords) {
  ASSERT_NO_FATAL_FAILURE(StartClient(Served()));
  ASSERT_TRUE(TooltipBecomes("Vantora - Отключено")) << Logs();
  ASSERT_TRUE(window_->Shows("Подписка активна")) << Logs();

  const char* refused =
      "Защищённое подключение недоступно. Не удалось загрузить настройки подключения. Проверьте "
      "интернет и попробуйте ещё раз.";
  const std::string direct_only =
      R"({"remarks":"NL","outbounds":[{"tag":"direct","protocol":"freedom"}]})";
  struct Refusal {
    const char* name;
    std::function<void()> make;
  };
  const Refusal refusals[] = {
      {"not-found", [&] { host_->AnswerSubscription(404, "not found"); }},
      {"not-a-subscription",
       [&] { host_->AnswerSubscription(200, "<html><body>Vantora</body></html>"); }},
      {"no-usable-server", [&] { host_->AnswerSubscription(200, direct_only); }},
      {"server-down", [&] { host_->StopSubscriptionBackend(); }},
  };
  // Each connect's subscription stage ends with one timing line in the host's log.
  auto imports = [&] {
    const std::string log = host_->Log();
    size_t count = 0;
    for (size_t at = log.find("stage=profile "); at != std::string::npos;
         at = log.find("stage=profile ", at + 1)) {
      ++count;
    }
    return count;
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    refusal.make();
    const size_t before = imports();
    ASSERT_TRUE(window_->ClickControl("Подключить")) << Logs();
    // The click shows the connect under way before its request leaves, so once the host has
    // ended this import the card shows this refusal, not the one before.
    ASSERT_TRUE(WaitUntil([&] { return imports() > before; }, kHostLimitMs)) << Logs();
    ASSERT_TRUE(window_->Shows(refused, kHostLimitMs)) << Logs();
    EXPECT_FALSE(window_->a11y().Find(window_->app(), U("Подписка активна")));
    EXPECT_FALSE(window_->a11y().Find(
        window_->app(), U("Это не ссылка подписки Vantora. Скопируйте её в Telegram-боте")));
    EXPECT_TRUE(window_->Shows("Открыть поддержку")) << Logs();
    EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(),
                                          std::string("xvfb-host-refused-") + refusal.name));
  }
}

// A diagnostics report that did not arrive (no backend answers this desktop): the failure dialog
// over the support page holds the keyboard as every dialog does; its "Сохранить файл" leaves the
// report in the Downloads folder of the user's profile, opens that folder on it through the
// machine's explorer, and the notice that stays until dismissed says where the report went.
TEST_F(XvfbClientTest, AReportThatDidNotArriveIsSavedToDownloadsFromItsDialog) {
  {
    vantora::testing::ScopedEnv machine(platform::kMachineRootEnv, machine_root_.string());
    ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  }
  std::filesystem::create_directories(dir_ / "reports");
  const std::filesystem::path report = dir_ / "reports" / "Vantora-report-xvfb.zip";
  TestTempDir::Write(report, "PK xvfb report");
  TestTempDir::Write(CoreFile("report"), report.string() + "\n");
  ASSERT_NO_FATAL_FAILURE(StartClient(StandIn()));
  ASSERT_TRUE(window_->ClickControl("Поддержка")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Отправить диагностику")) << Logs();
  ASSERT_TRUE(Dialog("Отчёт не отправлен")) << Tree() << Logs();
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(), "xvfb-report-failure-dialog"));
  ASSERT_NO_FATAL_FAILURE(TourDialog("Отчёт не отправлен", nullptr,
                                     {U("Отмена"), U("Сохранить файл"), U("Повторить")},
                                     "Сохранить файл"));

  const std::filesystem::path copy = dir_ / "home" / "Downloads" / report.filename();
  ASSERT_TRUE(window_->Shows(
      "Отчёт сохранён в папку «Загрузки». Отправьте этот файл в поддержку в боте"))
      << Tree() << Logs();
  EXPECT_TRUE(Control("Понятно")) << Tree();
  EXPECT_EQ(TestTempDir::Read(copy), "PK xvfb report");
  vantora::testing::ScopedEnv machine(platform::kMachineRootEnv, machine_root_.string());
  Result<std::vector<platform::LaunchRecord>> launches = platform::ReadLaunchRecords();
  ASSERT_TRUE(launches) << launches.error().Text();
  std::vector<std::vector<std::string>> shown;
  for (const platform::LaunchRecord& r : *launches) {
    if (r.tool == "explorer") shown.push_back(r.args);
  }
  EXPECT_EQ(shown, (std::vector<std::vector<std::string>>{{"/select,", copy.string()}}));
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(), "xvfb-report-saved"));
}

}  // namespace
}  // namespace vantora::window
