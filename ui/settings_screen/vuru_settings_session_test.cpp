// The settings screen over the real session client and the stand-in core program: what the
// host is really sent when the screen starts, when the IPv6 switch turns while connected, and
// when a reset is confirmed.
#include "ui/settings_screen/vuru_settings_session.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/context/clock.h"
#include "ui/conflicts/vuru_conflict_detector.h"
#include "ui/settings_screen/settings_screen_controller.h"
#include "ui/settings_screen/settings_screen_test_support.h"
#include "ui/testing/qt_wait.h"
#include "ui/vuru/fake_core_session_stack.h"
#include "ui/vuru/vuru_session_operations.h"
#include "ui/vuru/vuru_status_poller.h"
#include "ui/vuru/vuru_subscription_store.h"
#include "ui/testing/vuru_test_support.h"
#include "ui/vuruipc/vuru_vpn_service_ipc.h"

namespace vantora::ui::settings_screen {
namespace {

using nlohmann::json;
using testing::Q;

// The methods the core program was run for, in start order.
std::vector<std::string> Methods(const vuru::testing::CoreFixture& core) {
  std::vector<std::string> methods;
  for (const json& call : core.Calls()) {
    const json& argv = call["argv"];
    // Comparing i + 1 with the size keeps argv[i + 1] in range and also holds for an empty argv: 1
    // < 0 is false, whereas size() - 1 would wrap round to a huge number.
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--request") methods.push_back(argv[i + 1]);
    }
  }
  return methods;
}

// The standard input of the last run for `method`.
json LastParams(const vuru::testing::CoreFixture& core, const std::string& method) {
  // Starts as JSON null and is overwritten at each match, so the last run wins. When the method
  // was never run the null comes back, and calling value() on it would throw.
  json found;
  for (const json& call : core.Calls()) {
    const json& argv = call["argv"];
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--request" && argv[i + 1] == method) {
        // With exceptions turned off, input that is not JSON gives a discarded value instead of
        // throwing out of the test.
        found = json::parse(call["stdin"].get<std::string>(), nullptr, false);
      }
    }
  }
  return found;
}

// The braces give an array holding one object, [{"stdout": text}]; json::array keeps the outer
// list from being read as anything else.
json Reply(const char* text) { return json::array({{{"stdout", text}}}); }

TEST(VuruSettingsSessionTest, TheHostSeesTheStrictModeTheStopAndTheConnect) {
  vuru::testing::CoreFixture core;
  core.Script({
      {"host_identity", Reply(R"({"ok":true,"hostEpoch":"e1"})")},
      {"vuru_vpn_status", Reply(R"({"ok":true,"state":"connected","sessionId":"s1",)"
                                R"("strictMode":true,"diagnostic":{"healthy":true}})")},
      {"set_vuru_strict_mode", Reply(R"({"ok":true,"state":"connected","sessionId":"s2",)"
                                     R"("strictMode":false,"diagnostic":{"healthy":true}})")},
      {"stop_vuru_vpn", Reply(R"({"ok":true,"state":"idle","cleanupVerified":true})")},
      {"connect_vuru_vpn", Reply(R"({"ok":true,"sessionId":"s2","diagnostic":{"healthy":true}})")},
  });
  ManualClock clock;
  vuru::testing::FakeCoreSessionStack stack(core, QStringLiteral(VANTORA_UI_FAKE_CORE),
                                            Q("https://sub.vantora.app/sub/abc"), &clock);
  ASSERT_TRUE(stack.saved);
  // The session only borrows these three parts, and the controller below borrows the session in
  // turn. Locals are destroyed in reverse order, so each borrower must be declared after what it
  // points to.
  VuruSettingsSession session(&stack.ipc, &stack.poller, &stack.operations);
  testing::TestSettingsFile settings(R"({"mode":"advanced"})");
  testing::RecordingAutostart autostart;
  SettingsScreenController controller(
      {.settings = settings.service.get(), .session = &session, .autostart = &autostart});
  std::vector<QString> snacks;
  // Recording begins before the first wait, so the exact comparison after the reconnect also fails
  // on a snack raised during that wait.
  QObject::connect(&controller, &SettingsScreenController::snack,
                   [&](const QString&, const QString& key, int) { snacks.push_back(key); });

  // The host's strict mode is copied into the settings at the start; the session shows connected.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return controller.strictKillSwitch(); }, 60000));
  EXPECT_EQ(session.getStatus().status, vuru::VuruConnectionStatus::kConnected);

  controller.setBlockIpv6(false);
  ASSERT_TRUE(ui::testing::WaitUntil(
      [&] { return Methods(core).size() >= 3 && Methods(core).back() == "connect_vuru_vpn"; },
      60000));
  EXPECT_EQ(snacks, std::vector<QString>{Q(kSnackReconnectingKey)});
  std::vector<std::string> methods = Methods(core);
  // If no stop was sent, find gives end(), which is not less than any position, and the comparison
  // below fails as it should. The connect is known to be in the list from the wait above.
  auto stop = std::find(methods.begin(), methods.end(), "stop_vuru_vpn");
  auto connect = std::find(methods.begin(), methods.end(), "connect_vuru_vpn");
  EXPECT_LT(stop, connect) << "stop, then connect";
  // The default is true, so a missing key fails too: only an explicit false passes.
  EXPECT_EQ(LastParams(core, "connect_vuru_vpn").value("blockIpv6", true), false);
  ASSERT_TRUE(ui::testing::WaitUntil(
      [&] { return session.getStatus().status == vuru::VuruConnectionStatus::kConnected; }, 60000));

  controller.answerReset(true);
  ASSERT_TRUE(ui::testing::WaitUntil(
      [&] { return snacks.size() >= 2 && snacks[1] == Q(kSnackResetKey); }, 60000));
  // Compares the whole object, so an additional key fails as well, and so does the null of a
  // method never called.
  EXPECT_EQ(LastParams(core, "set_vuru_strict_mode"), json({{"strictMode", false}}));
  // The file began with mode "advanced"; it must now match the text of default settings exactly.
  EXPECT_EQ(settings.Text(), settings::ClientSettings().ToRawJson());
  EXPECT_EQ(autostart.calls, std::vector<bool>{true});
}

}  // namespace
}  // namespace vantora::ui::settings_screen
