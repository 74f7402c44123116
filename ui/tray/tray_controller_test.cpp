#include "ui/tray/tray_controller.h"

#include <gtest/gtest.h>

#include <QImage>

#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/registry/registry.h"
#include "ui/autostart/autostart_manager.h"
#include "ui/home/home_test_support.h"
#include "ui/testing/debug_capture.h"
#include "ui/tray/init_tray.h"
#include "ui/tray/tray_test_support.h"
#include "ui/vuru/fake_core_session_stack.h"

namespace vantora::ui::tray {
namespace {

using home::testing::ProtectedStatus;
using home::testing::Q;
using home::testing::ScriptedSessionClient;
using home::testing::StatusOf;
using testing::RecordingTrayPlatform;
using vuru::VuruConnectionStatus;
using vuru::VuruVpnStatus;

constexpr char kExe[] = "C:\\Program Files\\Vantora\\vantora_client.exe";

// A status in `state`, then changed by `change`.
template <typename Change>
VuruVpnStatus With(VuruConnectionStatus state, Change change) {
  // The change is applied after the state's defaults, so it can override whatever StatusOf filled
  // in.
  VuruVpnStatus s = StatusOf(state);
  change(s);
  return s;
}
// For table rows that need the state alone, with no field changed.
void Nothing(VuruVpnStatus&) {}

// Members are destroyed in reverse order, so controller_ stands last: its destructor still removes
// its listeners from platform_. For the same reason root_ stands first and outlives the store and
// the manager.
class TrayTest : public ::testing::Test {
 protected:
  TrayController* Init() {
    // The new controller is built before reset destroys the previous one, so on a repeated Init
    // both exist for a moment.
    controller_.reset(InitTray(&platform_, &autostart_, &client_, nullptr));
    // Drops the calls made during start-up, so a test can compare the whole list with what its own
    // steps caused.
    platform_.calls.clear();
    return controller_.get();
  }
  VuruVpnStatus Healthy() {
    VuruVpnStatus s = StatusOf(VuruConnectionStatus::kConnected);
    s.healthy = true;
    // The check time has to be recent: kConnected with a check 60 s old would map to
    // kDisconnected.
    s.checkedAt = QDateTime::currentDateTimeUtc();
    s.sessionId = "s-1";
    return s;
  }
  // Reads the Run value from the registry itself instead of asking the manager, so a wrong answer
  // by the manager cannot hide. A missing key and a missing value both give nullopt.
  std::optional<std::string> RunValue() {
    auto key = platform::OpenKey(platform::Hive::kCurrentUser, autostart::kRunKey);
    if (!key) return std::nullopt;
    auto value = platform::QueryValue(*key, autostart::kRunValueName);
    if (!value) return std::nullopt;
    return *value->AsString();
  }

  platform::machine_test::TempMachineRoot root_;
  autostart::Win32RegistryStore store_;
  autostart::WindowsAutostartManager autostart_{&store_, kExe};
  RecordingTrayPlatform platform_;
  ScriptedSessionClient client_;
  std::unique_ptr<TrayController> controller_;
};

// Each state's icon, tooltip and menu as the tray shows them.
TEST_F(TrayTest, EachStateShowsItsIconTooltipAndMenu) {
  struct Case {
    VpnTrayState state;
    const char* icon;
    const char* tooltip;
    const char* toggle;
    bool toggle_enabled;
    bool release;
  };
  const std::vector<Case> cases = {
      {VpnTrayState::kDisconnected, "tray_disconnected", "Vantora - Отключено", "Подключить", true,
       false},
      {VpnTrayState::kConnecting, "tray_connecting", "Vantora - Подключение...", "Подключение...",
       false, false},
      {VpnTrayState::kConnected, "tray_connected", "Vantora - Подключено", "Отключить", true,
       false},
      {VpnTrayState::kDisconnecting, "tray_connecting", "Vantora - Отключение...", "Отключение...",
       false, false},
      {VpnTrayState::kProtected, "tray_protected",
       "Vantora Vuru: Защита активна (интернет заблокирован)", "Подключить снова", true, true},
      {VpnTrayState::kReconnecting, "tray_connecting",
       "Vantora Vuru: Переподключение… (интернет защищён)", "Отключить", true, false},
      {VpnTrayState::kDegraded, "tray_disconnected",
       "Vantora Vuru: Защищённое подключение недоступно — трафик идёт напрямую", "Повторить", true,
       false},
  };
  Init();
  for (const Case& c : cases) {
    SCOPED_TRACE(VpnTrayStateName(c.state).toStdString());
    // From another state, so that each row rewrites the display.
    controller_->updateConnectionState(c.state == VpnTrayState::kConnected
                                           ? VpnTrayState::kDisconnected
                                           : VpnTrayState::kConnected);
    controller_->updateConnectionState(c.state);
    EXPECT_EQ(platform_.icon, QString("assets/icons/%1.ico").arg(c.icon));
    EXPECT_EQ(platform_.tooltip, Q(c.tooltip));
    std::vector<QString> keys;
    for (const TrayMenuItem& item : platform_.menu) keys.push_back(item.key);
    // Entries with an empty key stand between the groups. The release entry comes right after the
    // toggle and only for kProtected, which makes eight entries there and seven in the other
    // states.
    std::vector<QString> expected = {"open", "", "toggle_connect"};
    if (c.release) expected.push_back("release_protection");
    expected.insert(expected.end(), {"", "autostart", "", "exit"});
    EXPECT_EQ(keys, expected);
    const TrayMenuItem* toggle = platform_.Item(kMenuToggleConnect);
    // Asserted, because the next checks read through the pointer.
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->label, Q(c.toggle));
    EXPECT_EQ(toggle->enabled, c.toggle_enabled);
    EXPECT_EQ(platform_.Item(kMenuOpen)->label, Q("Открыть Vantora"));
    EXPECT_EQ(platform_.Item(kMenuExit)->label, Q("Выход"));
    EXPECT_EQ(platform_.Item(kMenuAutostart)->label, Q("Автозапуск при входе в Windows"));
  }
}

TEST(TrayStateTest, StatusesMapToTrayStates) {
  // One instant serves both the statuses and the mapping, so the ages are exact: 0 s for the
  // healthy row and 60 s for the stale one, however slowly the test runs.
  QDateTime now = QDateTime::currentDateTimeUtc();
  // Makes a change for With. It sets the health flag and the check time together, since kConnected
  // needs both to show as connected.
  auto healthy_at = [](QDateTime at) {
    return [at](VuruVpnStatus& s) {
      s.healthy = true;
      s.checkedAt = at;
    };
  };
  struct Case {
    const char* name;
    VuruVpnStatus status;
    VpnTrayState state;
  };
  const std::vector<Case> cases = {
      {"degraded", With(VuruConnectionStatus::kDegraded, Nothing), VpnTrayState::kDegraded},
      {"degraded with protection",
       With(VuruConnectionStatus::kDegraded, [](VuruVpnStatus& s) { s.protectionActive = true; }),
       VpnTrayState::kDegraded},
      {"reconnecting", With(VuruConnectionStatus::kReconnecting, Nothing),
       VpnTrayState::kReconnecting},
      {"host protected", ProtectedStatus(false), VpnTrayState::kProtected},
      {"stopped under strict protection",
       With(VuruConnectionStatus::kDisconnected,
            [](VuruVpnStatus& s) { s.protectionActive = true; }),
       VpnTrayState::kProtected},
      {"connected and healthy", With(VuruConnectionStatus::kConnected, healthy_at(now)),
       VpnTrayState::kConnected},
      {"connected, last check stale",
       With(VuruConnectionStatus::kConnected, healthy_at(now.addSecs(-60))),
       VpnTrayState::kDisconnected},
      {"connected, not healthy", With(VuruConnectionStatus::kConnected, Nothing),
       VpnTrayState::kDisconnected},
      {"connecting", With(VuruConnectionStatus::kConnecting, Nothing), VpnTrayState::kConnecting},
      {"disconnecting", With(VuruConnectionStatus::kDisconnecting, Nothing),
       VpnTrayState::kDisconnecting},
      {"error", With(VuruConnectionStatus::kError, Nothing), VpnTrayState::kDisconnected},
      {"disconnected", With(VuruConnectionStatus::kDisconnected, Nothing),
       VpnTrayState::kDisconnected},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VpnTrayStateFromStatus(c.status, now), c.state) << c.name;
  }
  EXPECT_EQ(VpnTrayStateName(VpnTrayState::kProtected), "VpnTrayState.protected");
}

// Every state's icon is in the library's resources, where the Qt platform looks, and decodes.
TEST(TrayStateTest, EveryStateIconDecodes) {
  for (VpnTrayState state :
       {VpnTrayState::kDisconnected, VpnTrayState::kConnecting, VpnTrayState::kConnected,
        VpnTrayState::kDisconnecting, VpnTrayState::kProtected, VpnTrayState::kReconnecting,
        VpnTrayState::kDegraded}) {
    QImage image(":/vantora/tray/" + TrayIconPath(state));
    // An image that is missing or cannot be decoded is null and has the size 0 x 0, so this one
    // check covers both failures.
    EXPECT_EQ(image.size(), QSize(32, 32)) << VpnTrayStateName(state).toStdString();
  }
}

TEST_F(TrayTest, HostProtectionOffersReconnectAndRelease) {
  Init();
  // Follows the status path: the published status is mapped to kProtected, and the changed state
  // redraws the tray.
  client_.Publish(ProtectedStatus(true));
  EXPECT_EQ(controller_->state(), VpnTrayState::kProtected);
  EXPECT_EQ(platform_.tooltip, Q("Vantora Vuru: Защита активна (интернет заблокирован)"));
  EXPECT_EQ(platform_.icon, "assets/icons/tray_protected.ico");
  ASSERT_NE(platform_.Item(kMenuReleaseProtection), nullptr);
  EXPECT_EQ(platform_.Item(kMenuReleaseProtection)->label, Q("Снять защиту"));
  EXPECT_EQ(platform_.Item(kMenuToggleConnect)->label, Q("Подключить снова"));

  platform_.Click(kMenuReleaseProtection);
  // The exact match also shows that the status requests the tray makes on its own are not recorded
  // in calls.
  EXPECT_EQ(client_.calls, std::vector<std::string>{"releaseProtection"});
  // No new status has been published since the release was asked for, so the state is still
  // kProtected and the toggle means connect.
  platform_.Click(kMenuToggleConnect);
  EXPECT_EQ(client_.calls, (std::vector<std::string>{"releaseProtection", "connect"}));
}

// Which client operation one click on the toggle runs, state by state.
TEST_F(TrayTest, ToggleRunsTheStatesOperationOnce) {
  struct Case {
    VpnTrayState state;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {VpnTrayState::kDisconnected, {"connect"}},     {VpnTrayState::kConnecting, {}},
      {VpnTrayState::kConnected, {"disconnect"}},     {VpnTrayState::kDisconnecting, {}},
      {VpnTrayState::kProtected, {"connect"}},        {VpnTrayState::kReconnecting, {"disconnect"}},
      {VpnTrayState::kDegraded, {"retryConnection"}},
  };
  Init();
  for (const Case& c : cases) {
    SCOPED_TRACE(VpnTrayStateName(c.state).toStdString());
    // Sets the state directly, so the row does not depend on a client status that maps to it.
    controller_->updateConnectionState(c.state);
    // Must come after the state change and before the click, so that each row counts only its own
    // operations.
    client_.calls.clear();
    platform_.Click(kMenuToggleConnect);
    controller_->toggleConnect();  // also when a stale menu delivers it
    // The operation is triggered twice, once by the click and once by the direct call, so the
    // expected list is doubled: kConnected gives disconnect, disconnect, and kConnecting stays
    // empty.
    std::vector<std::string> twice = c.calls;
    twice.insert(twice.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(client_.calls, twice);
  }
}

TEST_F(TrayTest, ClosingHidesTheWindowAndOpenBringsItBack) {
  Init();
  // Set by initialize; the flag outlasts the clearing of the recorded calls in Init.
  EXPECT_TRUE(platform_.prevent_close);
  platform_.CloseWindow();
  EXPECT_FALSE(platform_.window_visible);
  EXPECT_TRUE(platform_.tray_present);
  // The setting is read first and the window hidden after. The exact list also shows that closing
  // makes no call to remove the tray.
  EXPECT_EQ(platform_.calls, (std::vector<std::string>{"isPreventClose", "hideWindow"}));

  platform_.Click(kMenuOpen);
  EXPECT_TRUE(platform_.window_visible);
  platform_.CloseWindow();
  // A press on the icon goes through the same showWindow as the menu entry.
  platform_.tray_listener->onTrayIconMouseDown();
  EXPECT_TRUE(platform_.window_visible);
  // The last call is the focus, so it came after the show.
  EXPECT_EQ(platform_.calls.back(), "focusWindow");
}

TEST_F(TrayTest, ExitWhileConnectedStopsAndReleasesThenEnds) {
  Init();
  client_.Publish(Healthy());
  ASSERT_EQ(controller_->state(), VpnTrayState::kConnected);
  platform_.Click(kMenuExit);
  // Only the disconnect has been asked for; the release waits for it to end.
  EXPECT_EQ(client_.calls, std::vector<std::string>{"disconnect"});
  EXPECT_TRUE(platform_.tray_present);  // nothing ends before the stop has
  // Ends the disconnect, whose callback asks for the release at once.
  ASSERT_TRUE(client_.FinishNext());
  EXPECT_EQ(client_.calls, (std::vector<std::string>{"disconnect", "releaseProtection"}));
  // Ends the release, which runs the final steps of exitApp.
  ASSERT_TRUE(client_.FinishNext());
  // Only the last three calls are compared, because the published status has already recorded its
  // display updates. The order matters here: tray, prevent-close, window.
  EXPECT_EQ(std::vector<std::string>(platform_.calls.end() - 3, platform_.calls.end()),
            (std::vector<std::string>{"destroyTray", "setPreventClose false", "destroyWindow"}));
  EXPECT_TRUE(controller_->disposed());
  EXPECT_EQ(platform_.tray_listener, nullptr);

  // A late status changes nothing.
  platform_.calls.clear();
  // This status maps to kProtected and would redraw the tray if the subscription were still alive.
  client_.Publish(ProtectedStatus(false));
  EXPECT_TRUE(platform_.calls.empty());
}

// "Выход" asks the client, not the icon: what the session still holds is stopped first.
TEST_F(TrayTest, ExitDecidesByTheClientsSessionNotByTheIcon) {
  struct Case {
    const char* name;
    VuruVpnStatus status;
    bool stops;
  };
  const std::vector<Case> cases = {
      {"disconnected", With(VuruConnectionStatus::kDisconnected, Nothing), false},
      {"error without a session", With(VuruConnectionStatus::kError, Nothing), false},
      {"connected but unhealthy",
       With(VuruConnectionStatus::kConnected, [](VuruVpnStatus& s) { s.sessionId = "s-2"; }), true},
      {"stopped state with a session id",
       With(VuruConnectionStatus::kDisconnected, [](VuruVpnStatus& s) { s.sessionId = "s-3"; }),
       true},
      {"strict protection left", ProtectedStatus(true), true},
      {"connecting", With(VuruConnectionStatus::kConnecting, Nothing), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one client, so the calls and unfinished operations of the row before are
    // dropped first.
    client_.calls.clear();
    client_.pending.clear();
    // Set before Init, so it is already the client's current status when the exit decides.
    client_.status = c.status;  // not published: the icon may show anything
    Init();
    controller_->exitApp();
    // Finishing the disconnect adds the release, so the loop asks again until nothing is pending
    // instead of counting on a fixed number.
    while (client_.FinishNext()) {
    }
    if (c.stops) {
      EXPECT_EQ(client_.calls, (std::vector<std::string>{"disconnect", "releaseProtection"}));
    } else {
      // With nothing held, the exit goes straight to its final steps without asking the client for
      // anything.
      EXPECT_TRUE(client_.calls.empty());
    }
    // Both paths end the window program; they differ only in what is stopped before.
    EXPECT_EQ(platform_.calls.back(), "destroyWindow");
  }
}

TEST_F(TrayTest, FirstStartSwitchesAutostartOnAndTheMenuSwitchesIt) {
  Init();
  EXPECT_TRUE(controller_->autostartEnabled());
  // The path contains a space, so the value holds it in quotes with the argument outside them.
  EXPECT_EQ(RunValue(), std::string("\"") + kExe + "\" --minimized");

  ASSERT_TRUE(platform_.Item(kMenuAutostart)->checked);
  platform_.Click(kMenuAutostart);
  EXPECT_FALSE(controller_->autostartEnabled());
  EXPECT_FALSE(platform_.Item(kMenuAutostart)->checked);
  // Switching off removes the value from the key; it does not leave an empty one behind.
  EXPECT_EQ(RunValue(), std::nullopt);

  // The next start finds the decision and keeps autostart off.
  autostart::WindowsAutostartManager next_start(&store_, kExe);
  controller_.reset(InitTray(&platform_, &next_start, &client_, nullptr));
  EXPECT_FALSE(controller_->autostartEnabled());
  EXPECT_EQ(RunValue(), std::nullopt);
}

TEST_F(TrayTest, ARefusedAutostartWriteLeavesTheMarkOnWhatTheRegistryHolds) {
  Init();
  // Switches autostart off first, so that the next click is the one that has to write the value.
  platform_.Click(kMenuAutostart);
  ASSERT_FALSE(controller_->autostartEnabled());
  // Added only now, because the first start writes the same value and would fail as well.
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule("registry.set_value", 5)));
  ui::testing::DebugCapture debug;
  // The flag is false, so this click asks for true. The write is refused, and the controller reads
  // the registry back, which still holds no value.
  platform_.Click(kMenuAutostart);
  EXPECT_FALSE(controller_->autostartEnabled());
  EXPECT_FALSE(platform_.Item(kMenuAutostart)->checked);
  EXPECT_EQ(debug.StartingWith("Failed to set autostart: ").size(), 1);
}

TEST_F(TrayTest, PlatformFailuresAreWrittenAndPassedOver) {
  // Set before Init, so the failures hit the start-up itself; it must log them and go on to the
  // next step.
  platform_.failing = {"ensureWindowInitialized", "setPreventClose", "setToolTip"};
  ui::testing::DebugCapture debug;
  Init();
  EXPECT_EQ(debug.StartingWith("ensureWindowInitialized failed: ").size(), 1);
  EXPECT_EQ(debug.StartingWith("Warning: failed to setPreventClose: ").size(), 1);
  EXPECT_EQ(debug.StartingWith("Failed to update tray display: ").size(), 1);
  // The tooltip failed, so the menu of that update was not set.
  client_.Publish(Healthy());
  EXPECT_TRUE(platform_.menu.empty());
  // The icon is set before the tooltip, so it already shows the new state although the update
  // stopped there.
  EXPECT_EQ(platform_.icon, "assets/icons/tray_connected.ico");
  // Prevent-close could not be read back as set: the close still only hides.
  platform_.failing = {"isPreventClose"};
  platform_.window_listener->onWindowClose();
  // The failed read counts as prevent-close being set.
  EXPECT_FALSE(platform_.window_visible);
}

// The tray over the real session client, its core the stand-in program: the first status is
// the host's, asked once; in the degraded state the toggle retries through the client's retry
// operation, whose refusal is written to the debug output and leaves the state as it was, while
// a retry the host takes shows the status it answers.
TEST_F(TrayTest, TheRetryGoesThroughTheClientsOperationAndARefusalIsWritten) {
  struct Case {
    const char* name;
    std::string retry_reply;
    VpnTrayState after;
    const char* written;  // none: nothing written
  };
  const Case cases[] = {
      {"refused with a code", R"({"ok":false,"error":"vuru_not_degraded"})",
       VpnTrayState::kDegraded, "Tray onRetry error: "},
      {"refused without one", R"({"ok":false})", VpnTrayState::kDegraded,
       "Tray onRetry error: "},
      {"taken", vuru::testing::HealthyReplyNow(), VpnTrayState::kConnected, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh core, so its script and its list of calls start empty of the rows
    // before.
    vuru::testing::CoreFixture core;
    core.Script(vuru::testing::DegradedHostScript(c.retry_reply));
    ManualClock clock;
    vuru::testing::FakeCoreSessionStack stack(core, vuru::testing::CoreFixture::CoreProgram(),
                                              Q("https://sub.vantora.app/sub/abc"), &clock);
    home::VuruHomeSessionClient client(&stack.poller, &stack.operations, &stack.subscriptions,
                                       nullptr, nullptr);
    RecordingTrayPlatform platform;
    // Declared after the client and the platform, so the tray is destroyed before both.
    std::unique_ptr<TrayController> tray(InitTray(&platform, &autostart_, &client, nullptr));
    // The status comes from another program, so the state is waited for, up to 60000 ms, rather
    // than read at once.
    ASSERT_TRUE(ui::testing::WaitUntil(
        [&] { return tray->state() == VpnTrayState::kDegraded; }, 60000));
    ASSERT_EQ(platform.Item(kMenuToggleConnect)->label, Q("Повторить"));

    // Starts after the degraded state is reached, so only output from the retry onward is
    // captured.
    ui::testing::DebugCapture debug;
    platform.Click(kMenuToggleConnect);
    ASSERT_TRUE(ui::testing::WaitUntil(
        [&] {
          // A refused retry leaves the state at kDegraded, where it already is, so waiting for the
          // state would succeed before the refusal arrived. Those rows wait for the written line,
          // and the taken one for kConnected.
          return c.written ? !debug.StartingWith(c.written).isEmpty()
                           : tray->state() == c.after;
        },
        60000))
        << debug.lines().join("\n").toStdString();
    // For the refused rows this is the real check of the state: the message is out and the tray
    // still shows kDegraded.
    EXPECT_EQ(tray->state(), c.after);
    if (c.written) {
      EXPECT_EQ(debug.StartingWith(c.written).size(), 1);
    }
    int retries = 0;
    // Each comparison adds 1 or 0, so the other commands the client sends, such as its status
    // requests, do not count.
    for (const auto& call : core.Calls()) retries += call["argv"][2] == "retry_vuru_vpn";
    EXPECT_EQ(retries, 1);
  }
}

}  // namespace
}  // namespace vantora::ui::tray
