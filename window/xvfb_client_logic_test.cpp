// The window program's client logic on a real X server, over the stand-in core: its first
// status (with auto-connect on, a stored subscription and a host that already holds a session,
// one that outlived the window (strict mode, a crash, a killed window), or a protection, the
// window asks the host before it decides, shows the host's state in the home and the tray, and
// sends no connect), and the system's text scale changed while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/registry/registry.h"
#include "testing/xdisplay/test_child.h"
#include "testing/xdisplay/test_desktop.h"
#include "testing/xdisplay/xvfb_window.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/qt_wait.h"
#include "ui/theme/apps_theme_value.h"
#include "ui/theme/theme_controller.h"
#include "testing/window/xvfb_support.h"

namespace vantora::window {
namespace {

using fs::TestTempDir;
using ui::testing::WaitUntil;
using vantora::testing::xdisplay::TestChild;
using vantora::testing::xdisplay::TestDesktop;
using xtest::U;
using xtest::XvfbWindow;

// The host's state, as the stand-in holds it when the window starts, and how the window shows
// it: the tray's tooltip and the home's connect control.
struct HeldState {
  const char* name;
  const char* file;  // the stand-in's file that holds the state
  const char* tooltip;
  const char* control;
};

void PrintTo(const HeldState& state, std::ostream* out) { *out << state.name; }

class XvfbClientLogicTest : public xtest::ClientDesktopTest {
 protected:

  // The stand-in core with its session files in core/.
  xtest::HostSide StandIn() const {
    return {.core = VANTORA_XVFB_STAND_IN_CORE,
            .token = CoreFile("host.token"),
            .machine = dir_ / "machine",
            .link = "https://sub.vantora.app/sub/xvfb"};
  }

  // Starts the program with a stored subscription (and auto-connect on when asked), and waits
  // for its window, its tray item and its accessibility tree.
  void Start(bool auto_connect) {
    const xtest::HostSide host = StandIn();
    ASSERT_NO_FATAL_FAILURE(xtest::StoreSubscriptionLink(dir_.path(), host));
    ASSERT_NO_FATAL_FAILURE(xtest::StoreSettings(dir_.path(), host, [&](auto& settings) {
      settings.SetAutoConnect(auto_connect).waitForFinished();
    }));
    window_ = std::make_unique<XvfbWindow>(*desktop_);
    client_ = std::make_unique<TestChild>(
        xtest::ClientProgram(*desktop_, dir_.path(), host, {}, dir_ / "client.log"));
    ASSERT_TRUE(client_->started()) << client_->error();
    std::optional<std::string> missing = window_->Find([&] { return client_->Running(); });
    ASSERT_FALSE(missing) << *missing << "\n" << Logs();
  }

  // How often the program has asked the stand-in core for `method`.
  int Asked(const std::string& method) const {
    const std::string calls = TestTempDir::Read(CoreFile("calls.log"));
    int count = 0;
    for (size_t at = calls.find(method + "\n"); at != std::string::npos;
         at = calls.find(method + "\n", at + 1)) {
      count += at == 0 || calls[at - 1] == '\n';
    }
    return count;
  }

  // The text scale the user asks of applications, in percent, where the program reads it.
  void SetTextScale(uint32_t percent) {
    xtest::AsTheProgram(dir_.path(), StandIn(), [&] {
      auto key = platform::CreateKey(platform::Hive::kCurrentUser, ui::theme::kAccessibilityKey);
      ASSERT_TRUE(key) << key.error().Text();
      ASSERT_TRUE(platform::SetValue(key->key, ui::theme::kTextScaleFactor,
                                     platform::RegValue::Dword(percent)));
    });
  }

};

class XvfbStartupStatusTest : public XvfbClientLogicTest,
                              public ::testing::WithParamInterface<HeldState> {};

TEST_P(XvfbStartupStatusTest, AutoConnectLeavesWhatTheHostHoldsAlone) {
  const HeldState& c = GetParam();
  TestTempDir::Write(CoreFile(c.file), "held\n");
  ASSERT_NO_FATAL_FAILURE(Start(/*auto_connect=*/true));

  // The window shows the host's state, or sends the connect it should not: whichever comes.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Asked("connect_vuru_vpn") > 0 ||
               window_->tray().ToolTip(window_->item()) == U(c.tooltip);
      },
      XvfbWindow::kStartLimitMs))
      << Logs();
  EXPECT_EQ(Asked("connect_vuru_vpn"), 0)
      << "a connect went to a host that holds a " << c.name << "\n"
      << Logs();
  EXPECT_EQ(window_->tray().ToolTip(window_->item()), U(c.tooltip));
  EXPECT_TRUE(window_->Control(c.control))
      << "the home does not offer " << c.control << "\n"
      << Logs();
  EXPECT_FALSE(window_->a11y().Find(window_->app(), U("Защищённое подключение недоступно")));

  // The window keeps following the host (a poll each second in these states; none while a
  // connect runs), and still sends no connect.
  const int polled = Asked("vuru_vpn_status");
  EXPECT_TRUE(WaitUntil(
      [&] { return Asked("vuru_vpn_status") >= polled + 2 || Asked("connect_vuru_vpn") > 0; },
      XvfbWindow::kStepLimitMs))
      << Logs();
  EXPECT_EQ(Asked("connect_vuru_vpn"), 0)
      << "a connect went to a host that holds a " << c.name << "\n"
      << Logs();
  EXPECT_EQ(window_->tray().ToolTip(window_->item()), U(c.tooltip));
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(),
                                        std::string("xvfb-startup-status-") + c.name));
}

INSTANTIATE_TEST_SUITE_P(
    HeldStates, XvfbStartupStatusTest,
    ::testing::Values(HeldState{"session", "session", "Vantora - Подключено", "Отключить"},
                      HeldState{"protection", "protect",
                                "Vantora Vuru: Защита активна (интернет заблокирован)",
                                "Подключить снова"}),
    [](const ::testing::TestParamInfo<HeldState>& info) { return std::string(info.param.name); });

// The text scale changed while the window runs (read again when the user comes back to the
// window): the text already shown takes its new size at once, held between 1 and 1.15 times
// the type scale's.
TEST_F(XvfbClientLogicTest, ATextScaleChangedWhileTheWindowRunsShowsOnTheReturn) {
  ASSERT_NO_FATAL_FAILURE(SetTextScale(100));
  ASSERT_NO_FATAL_FAILURE(Start(/*auto_connect=*/false));
  // The home's heading, a line of text in its type scale role.
  auto height = [&]() -> std::optional<int> {
    std::optional<xtest::AccessibilityRegistry::Node> node =
        window_->a11y().FindRole(window_->app(), "heading", U("Отключено"));
    std::optional<QRect> at = node ? window_->a11y().Extents(*node) : std::nullopt;
    return at ? std::optional(at->height()) : std::nullopt;
  };
  std::optional<int> normal;
  ASSERT_TRUE(WaitUntil([&] { return (normal = height()) && *normal > 0; },
                        XvfbWindow::kStepLimitMs))
      << Logs();
  struct Step {
    uint32_t percent;
    double scale;
  };
  for (Step step : {Step{200, ui::theme::ThemeController::kMaxTextScale}, Step{50, 1.0},
                    Step{110, 1.1}}) {
    SCOPED_TRACE(step.percent);
    ASSERT_NO_FATAL_FAILURE(SetTextScale(step.percent));
    ASSERT_TRUE(window_->LeaveAndReturn()) << Logs();
    // A line's height follows its font's size, give or take the rounding of the size and of
    // the line to whole pixels (a few percent).
    const double expected = *normal * step.scale;
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::optional<int> now = height();
          return now && std::abs(*now - expected) <= 1 + 0.03 * expected;
        },
        XvfbWindow::kStepLimitMs))
        << "the line is " << height().value_or(-1) << " px high, not about " << expected << "\n"
        << Logs();
  }
}

}  // namespace
}  // namespace vantora::window
