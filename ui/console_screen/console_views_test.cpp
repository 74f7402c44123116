// The diagnostics console's views rendered offscreen: the gate over a tracked control whose
// service lacks a capability (blocked, then opened by the retry), the console over the tracked
// facade and over a direct control, the block after an unconfirmed stop, and the Nimbar dialog's
// refusals and its document; controls found by their keys, and screenshots in both themes.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QtQuickControls2/QQuickStyle>

#include "testing/console/console_test_support.h"
#include "testing/console/scripted_control.h"
#include "testing/console/tracked_doubles.h"
#include "ui/console_screen/home_screen.h"
#include "ui/console_screen/tracked_proxy_startup.h"
#include "ui/testing/manual_animation_clock.h"
#include "ui/testing/shell_view_fixture.h"

namespace vantora::ui::console {
namespace {

using testing::Identity;
using testing::kEpochA;
using testing::kKey;
using testing::MemoryResumeStore;
using testing::ProtectionControl;
using testing::ReleasingControl;
using testing::ScriptedTransport;
using testing::ServiceReply;
using testing::TestConsoleClock;
using testing::Text;

// The page text names no console or gate. The test hands that object over through
// initial_properties_, and the size here repeats the one given to OpenQml, so both have to change
// together.
constexpr char kConsolePage[] = R"(import QtQuick
import Vantora.Console
DiagnosticsHome {
  width: 720; height: 2400
})";

constexpr char kGatePage[] = R"(import QtQuick
import Vantora.Console
TrackedProxyStartupPage {
  width: 720; height: 900
})";

// Opens either page around objects that the test owns. A test fills initial_properties_, calls
// OpenQml, then finds items by key and compares their text, visibility or enabled state with what
// the control's double was told to answer.
class ConsoleViewsTest : public shell::AppViewTest {
 protected:
  // Qt Quick Controls takes its style before the first QML that imports it is loaded, so it is set
  // once for the suite and not per test.
  static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Basic")); }
  ConsoleViewsTest() { import_paths_ = {QStringLiteral(VANTORA_QML_IMPORT_DIR)}; }
  // view_ belongs to the base class and would otherwise outlive clock_ and animations_, which are
  // destroyed as soon as this body ends.
  ~ConsoleViewsTest() override { view_.reset(); }

  std::unique_ptr<HomeScreen> MakeConsole(std::shared_ptr<HostControl> control) {
    return std::make_unique<HomeScreen>(
        HomeScreen::Options{.control = std::move(control), .clock = &clock_.console});
  }
  // The properties must be in place before OpenQml, since they are applied while the page is
  // created. The ASSERT here leaves only this helper, so a calling test still runs on after a
  // failed load.
  void ShowConsole(HomeScreen* console) {
    initial_properties_ = {{"console", QVariant::fromValue(console)}};
    ASSERT_TRUE(OpenQml(kConsolePage, 720, 2400));
  }
  // The text of the item with the key.
  QString TextOf(const char* key) const {
    QQuickItem* item = Key(key);
    // An absent item gives an empty string, so a comparison with a real label fails instead of
    // crashing.
    return item == nullptr ? QString() : item->property("text").toString();
  }
  bool Enabled(const char* key) const {
    QQuickItem* item = Key(key);
    return item != nullptr && item->isEnabled();
  }
  void Shots(const std::string& name) {
    // Animations are moved on by hand before a picture, so that it shows a settled page and not a
    // frame in the middle of a transition.
    ShotsInBothThemes(name, [this] { animations_.Advance(2000); });
  }

  TestConsoleClock clock_;
  ui::testing::ManualAnimationClock animations_;
};

// The same page is opened over two kinds of control. HomeScreen tells them apart by the interfaces
// they implement, so each key below is expected either for the tracked control or for the direct
// one.
TEST_F(ConsoleViewsTest, TrackedConsoleOffersOnlyWhatTheFacadeDoes) {
  struct Case {
    const char* name;
    std::shared_ptr<HostControl> control;
    bool tracked;
  };
  auto tracked = std::make_shared<ReleasingControl>();
  // The double reports a recovery record, which the record note expected further down depends on.
  tracked->has_record = true;
  const std::vector<Case> cases = {{"tracked", tracked, true},
                                   {"direct", std::make_shared<ProtectionControl>(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HomeScreen> console = MakeConsole(c.control);
    ShowConsole(console.get());
    for (const char* key : {"diagnostics-start-engine-button", "diagnostics-validate-button",
                            "diagnostics-admission-button", "diagnostics-protection-button"}) {
      EXPECT_EQ(Shown(key), !c.tracked) << key;
    }
    // The labels are read for both controls, so a button hidden for the tracked one must still
    // exist with its text.
    EXPECT_EQ(TextOf("diagnostics-start-engine-button"), Text("Запустить engine"));
    EXPECT_EQ(TextOf("diagnostics-validate-button"), Text("Проверить профиль"));
    EXPECT_EQ(TextOf("diagnostics-admission-button"), Text("Проверить условия TUN"));
    EXPECT_EQ(TextOf("diagnostics-protection-button"), Text("Проверить правила защиты"));
    for (const char* key : {"diagnostics-recovery-block", "diagnostics-tracked-tun-note",
                            "diagnostics-tracked-profile-note", "diagnostics-release-button",
                            "diagnostics-recovery-record-note"}) {
      EXPECT_EQ(Shown(key), c.tracked) << key;
    }
    EXPECT_TRUE(Shown("home-scroll"));
    EXPECT_TRUE(Shown("saved-profile-list-status"));
    if (c.tracked) Shots("diagnostics-console-tracked");
    // The view closes while its console is still alive, because the console is destroyed at the
    // end of this iteration.
    view_.reset();
  }
}

TEST_F(ConsoleViewsTest, UnconfirmedStopBlocksTheStartButtons) {
  auto control = std::make_shared<ReleasingControl>();
  std::unique_ptr<HomeScreen> console = MakeConsole(control);
  // The start actions ignore a blank editor, so without some text the connect button could not
  // show the difference between ready and blocked.
  console->setEditorText(R"({"schema":1})");
  ShowConsole(console.get());
  EXPECT_TRUE(Enabled("diagnostics-connect-button"));
  Click("diagnostics-stop-button");
  // The call is recorded but not yet answered, which holds the page in the pending state that the
  // next two checks look at.
  ASSERT_EQ(control->calls["stopAndVerify"], 1);
  EXPECT_EQ(TextOf("diagnostics-proxy-headline"),
            Text("Остановка запрошена — ожидаем завершения и очистки"));
  EXPECT_FALSE(Enabled("diagnostics-stop-button"));
  // The reply succeeds, yet its state is "stopping" and not "idle". Such an answer does not
  // confirm the stop, so the block must stay.
  control->Complete("stopAndVerify", HostStatus::Succeeded("stopping"));
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return !console->stopPending(); }));
  EXPECT_EQ(TextOf("diagnostics-proxy-headline"),
            Text("Остановка не подтверждена — новый запуск заблокирован"));
  EXPECT_EQ(TextOf("diagnostics-stop-button"), Text("Повторить остановку"));
  // Stopping again is the way out of the block, so this button comes back while both start buttons
  // remain disabled.
  EXPECT_TRUE(Enabled("diagnostics-stop-button"));
  EXPECT_FALSE(Enabled("diagnostics-connect-button"));
  EXPECT_FALSE(Enabled("diagnostics-connect-check-button"));
  Shots("diagnostics-console-stop-unconfirmed");
}

TEST_F(ConsoleViewsTest, GateBlocksAServiceWithoutClosureReceiptsUntilARetryOpensIt) {
  auto transport = std::make_shared<ScriptedTransport>();
  auto store = std::make_shared<MemoryResumeStore>();
  nlohmann::json lacking = Identity(kEpochA);
  lacking["diagnostic"].erase("closureReceiptsAvailable");
  // The two identities answer the two openings in turn: the first lacks the capability and the
  // second, read by the retry, has it.
  transport->Answer("host_identity", lacking);
  transport->Answer("host_identity", Identity(kEpochA));
  transport->Answer("status", ServiceReply(kEpochA, {{"state", "idle"}}));
  // What the route's opening does, over the doubles: the client, then the service prepared.
  auto open = [&]() -> Task<std::shared_ptr<TrackedProxyHostControl>> {
    std::shared_ptr<TrackedProxyClient> client =
        co_await TrackedProxyClient::open(transport, store, [] { return std::string(kKey); });
    // Neither await is wrapped in Catch, so a failure in one of them ends the opening before a
    // control exists and the builder is not called.
    co_await client->prepareDesktopService();
    auto native = std::make_shared<NativeHostControl>(
        NativeHostControl::Options{.clock = &clock_.console});
    co_return std::make_shared<TrackedProxyHostControl>(client, native, clock_.console);
  };
  // Counts the consoles built: 0 after the refused opening and 1 after the retry.
  int built = 0;
  TrackedProxyStartup gate(open, [&](std::shared_ptr<TrackedProxyHostControl> control) {
    ++built;
    return MakeConsole(std::move(control));
  });
  // The gate begins opening without being asked, so the test waits for the first refusal before it
  // loads the page.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return !gate.busy(); }));
  initial_properties_ = {{"gate", QVariant::fromValue(&gate)}};
  ASSERT_TRUE(OpenQml(kGatePage, 720, 900));
  EXPECT_EQ(built, 0);
  EXPECT_EQ(TextOf("diagnostics-gate-failure"),
            Text("Нужна служба с поддержкой защищённого учёта операций прокси. Проверьте версию "
                 "и режим службы. Новый запуск заблокирован."));
  EXPECT_TRUE(Shown("diagnostics-gate-retry-button"));
  EXPECT_EQ(TextOf("diagnostics-gate-retry-button"), Text("Повторить чтение"));
  EXPECT_FALSE(Shown("diagnostics-console-loader"));
  // The refusal must not touch the stored recovery state.
  EXPECT_TRUE(store->changes.empty());
  Shots("diagnostics-gate-blocked");
  Click("diagnostics-gate-retry-button");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return gate.console() != nullptr; }));
  EXPECT_EQ(built, 1);
  // The console exists a little before the loader has shown its page, so the page is waited for
  // separately.
  EXPECT_TRUE(ui::testing::WaitUntil([&] { return Shown("home-scroll"); }));
  EXPECT_FALSE(Shown("diagnostics-gate-failure"));
  // The retry read the same record and wrote nothing.
  EXPECT_TRUE(store->changes.empty());
}

TEST_F(ConsoleViewsTest, NimbarDialogShowsEachFieldErrorAndStaysOpen) {
  auto control = std::make_shared<ReleasingControl>();
  std::unique_ptr<HomeScreen> console = MakeConsole(control);
  ShowConsole(console.get());
  // The key is 44 Base64 characters with one pad, which is 11 × 3 − 1 = 32 bytes, the shortest
  // length the dialog accepts. The first case has two pads and so 31 bytes; the second drops the
  // pad and leaves 43 characters.
  const QString key = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  struct Case {
    const char* field;
    QString text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"key", QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="),
       "Нужен Base64-ключ длиной 32–128 байт"},
      {"key", QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"),
       "Нужен Base64-ключ длиной 32–128 байт"},
      {"port", QStringLiteral("65536"), "Порт от 1 до 65535"},
      {"server", QStringLiteral("1.2.3.4:443"), "Введите IPv4 или домен без порта"},
      {"health-url", QStringLiteral("http://example.com/"),
       "Введите HTTPS-адрес без учётных данных"},
  };
  auto field = [&](const std::string& name) {
    return Key(("nimbar-" + name + "-field").c_str());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Click("diagnostics-add-nimbar-button");
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("nimbar-save-button"); }));
    // Server and key are made valid first and the case's value is written last, so exactly one
    // field is wrong in each round.
    field("server")->setProperty("text", "vpn.example.net");
    field("key")->setProperty("text", key);
    field(c.field)->setProperty("text", c.text);
    Click("nimbar-save-button");
    const std::string error_key = std::string("nimbar-") + c.field + "-error";
    EXPECT_TRUE(Shown(error_key.c_str()));
    EXPECT_EQ(TextOf(error_key.c_str()), Text(c.error));
    EXPECT_TRUE(Shown("nimbar-save-button")) << "the dialog closed";
    EXPECT_EQ(control->calls["saveProfile"], 0);
    // The name is compared as a std::string because comparing two char pointers would compare
    // addresses.
    if (c.field == std::string("health-url")) Shots("diagnostics-nimbar-refused");
    Click("nimbar-cancel-button");
    // AddNimbar ignores a request while a dialog is open, so the next round must wait until this
    // one has closed.
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return !Shown("nimbar-save-button"); }));
  }
  // A valid form closes with the document, which the console saves.
  Click("diagnostics-add-nimbar-button");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("nimbar-save-button"); }));
  // An earlier round left 65536 in this field, so finding 18555 shows that a new dialog starts
  // from its defaults.
  EXPECT_EQ(field("port")->property("text").toString(), QString("18555"));
  EXPECT_FALSE(Shown("nimbar-key-error"));
  // The spaces around the host must be gone from the saved document.
  field("server")->setProperty("text", " vpn.example.net ");
  field("key")->setProperty("text", key);
  Click("nimbar-save-button");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return !Shown("nimbar-save-button"); }));
  ASSERT_EQ(control->calls["saveProfile"], 1);
  // The whole text is compared, so the order of the members and the absence of spaces count as
  // well as the values.
  EXPECT_EQ(console->editorText(),
            QString(R"({"schema":1,"id":"Nimbar","engine":"nimbar","transport":"direct",)"
                    R"("server":{"host":"vpn.example.net","port":18555},"auth":{"password":")") +
                key +
                QString(R"("},"sessionContext":"vantora-nimbar-direct-v1",)"
                        R"("healthUrl":"https://example.com/","routing":{"mode":"all_proxy"}})"));
}

}  // namespace
}  // namespace vantora::ui::console
