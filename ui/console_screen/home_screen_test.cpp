/*
 * Plays the console screen against scripted controls and a clock moved by hand, with no real host
 * behind it. A test presses an action, answers the control call it opened by that call's name,
 * then turns the event loop until a busy flag falls, and compares texts, flags and call counts.
 * The answers are given by the test itself, so the states between press and reply can be checked
 * too. The order matters: a reply needs its call to be open, and a stored result is read after the
 * wait. The fixture builds a fresh screen, control and clock, so no state passes between cases.
 */
#include "ui/console_screen/home_screen.h"

#include <gtest/gtest.h>

#include "testing/console/console_test_support.h"
#include "testing/console/scripted_control.h"
#include "ui/testing/qt_wait.h"

namespace vantora::ui::console {
namespace {

using namespace std::chrono_literals;
using testing::PlainControl;
using testing::ProtectionControl;
using testing::ReleasingControl;
using testing::TestConsoleClock;
using testing::Text;

// The name speaks of the call, not of the proxy: the reply is a success, yet its state may be
// "stopping" or "idle".
HostStatus Ready(const char* state) { return HostStatus::Succeeded(state); }

// Answers a read inside the call itself but holds a change open until the test runs its callback.
// So the strict value is known once shown() returns, while the busy period of a change can be
// watched.
class StrictService final : public StrictModeService {
 public:
  // Set apart from the changes: setStrictMode does not write it, so a further read would still
  // give this value.
  std::optional<bool> current = false;
  bool accept = true;
  // One callback for each change asked for, oldest first. The size shows how many presses reached
  // the service; calling an entry with true or false plays an accepted or a refused change.
  std::vector<std::function<void(bool)>> pending_sets;

  void getStrictMode(std::function<void(std::optional<bool>)> done) override { done(current); }
  // The requested value is dropped here, so a test sees it through the screen's own strictMode()
  // after the callback ran.
  void setStrictMode(bool, std::function<void(bool)> done) override {
    pending_sets.push_back(std::move(done));
  }
};

// The control's type is the parameter because it decides which face the screen shows: tests use
// ReleasingControl for the tracked one and ProtectionControl for the direct one.
template <class Control>
class ConsoleFixture {
 public:
  // The screen is made in the body, when the clock, control and service it is given already exist.
  // No engine check is passed, so tests of that check build their own screen.
  ConsoleFixture() {
    screen = std::make_unique<HomeScreen>(HomeScreen::Options{
        .control = control, .vuruService = &strict, .clock = &clock.console});
  }
  // Runs the event loop until `done` holds.
  void Until(const std::function<bool()>& done) {
    // A fatal assertion returns from this helper alone. After a timeout the test body goes on, so
    // the expectations that follow may fail as well; the first failure is the one to read.
    ASSERT_TRUE(ui::testing::WaitUntil(done, 120000));
  }

  TestConsoleClock clock;
  // Shared with the screen, so the control outlives a screen that is reset and can still be
  // answered afterwards.
  std::shared_ptr<Control> control = std::make_shared<Control>();
  StrictService strict;
  // Must stay the last member: members are destroyed in reverse order, so the screen goes first,
  // while the service and clock it holds by plain pointer are still alive.
  std::unique_ptr<HomeScreen> screen;
};

TEST(HomeScreenTest, FacesDecideWhatTheConsoleOffers) {
  ConsoleFixture<ReleasingControl> tracked;
  EXPECT_TRUE(tracked.screen->tracked());
  EXPECT_FALSE(tracked.screen->native());
  ConsoleFixture<ProtectionControl> direct;
  EXPECT_FALSE(direct.screen->tracked());
  EXPECT_TRUE(direct.screen->native());
  // The protection read is a direct control's; the recovery read a tracked one's.
  tracked.screen->checkProtection();
  // An accepted press raises its busy flag before it returns, as checkHost does in a later test. A
  // flag that is still down here therefore means the press was turned away.
  EXPECT_FALSE(tracked.screen->protectionChecking());
  direct.screen->checkProxyRecovery();
  EXPECT_FALSE(direct.screen->recoveryChecking());
}

TEST(HomeScreenTest, UnconfirmedStopBlocksStartsUntilConfirmed) {
  ConsoleFixture<ReleasingControl> f;
  HomeScreen& screen = *f.screen;
  // startEnabled needs text that is not blank, a lifecycle that can start and no running health
  // check. With the text in place, the later changes of this value come from the stop alone.
  screen.setEditorText(R"({"schema":1})");
  EXPECT_TRUE(screen.startEnabled());
  screen.stopProfile();
  EXPECT_TRUE(screen.stopPending());
  EXPECT_EQ(screen.proxyHeadline(), Text("Остановка запрошена — ожидаем завершения и очистки"));
  EXPECT_FALSE(screen.startEnabled());
  // The call succeeds, but "stopping" is no proof that the proxy has ended. The pending stop is
  // over, yet the block must remain.
  f.control->Complete("stopAndVerify", Ready("stopping"));
  f.Until([&] { return !screen.stopPending(); });
  EXPECT_TRUE(screen.blocked());
  EXPECT_EQ(screen.proxyHeadline(),
            Text("Остановка не подтверждена — новый запуск заблокирован"));
  EXPECT_EQ(screen.stopLabel(), Text("Повторить остановку"));
  EXPECT_FALSE(screen.startEnabled());
  EXPECT_EQ(screen.engineResultText(),
            Text("Очистка не подтверждена. Повторите остановку; не удаляйте журналы."));
  // Pressing start does nothing while blocked.
  screen.connectProfile();
  // The editor still holds a document, so it is the block, not a missing text, that keeps this
  // press from the control.
  EXPECT_EQ(f.control->calls["connectProfile"], 0);
  // A confirmed stop clears the block.
  screen.stopProfile();
  // The same call and the same success as before; just the state differs. "idle" confirms the stop
  // and lifts the block.
  f.control->Complete("stopAndVerify", Ready("idle"));
  f.Until([&] { return !screen.stopPending(); });
  EXPECT_FALSE(screen.blocked());
  EXPECT_TRUE(screen.startEnabled());
  EXPECT_EQ(screen.engineResultText(), Text("Остановка подтверждена"));
  EXPECT_EQ(screen.stopLabel(), Text("Остановить"));
}

// A start and a stop overlap here. The stop is accepted at once, but its control call is held back
// until the start has been answered.
TEST(HomeScreenTest, StopStaysPressableWhileAStartRuns) {
  ConsoleFixture<ReleasingControl> f;
  HomeScreen& screen = *f.screen;
  screen.setEditorText(R"({"schema":1})");
  screen.connectProfile();
  ASSERT_TRUE(screen.connecting());
  EXPECT_EQ(screen.proxyHeadline(), Text("Проверяем локальный прокси…"));
  EXPECT_EQ(screen.stopLabel(), Text("Отменить и остановить"));
  screen.connectProfile();  // the second press does nothing
  EXPECT_EQ(f.control->calls["connectProfile"], 1);
  screen.stopProfile();
  EXPECT_TRUE(screen.stopPending());
  // The stop waits for the start, which then gives way to the stop.
  f.control->Complete("connectProfile", Ready("proxy_ready"));
  // Wait for the call before answering it: stopAndVerify is opened while the event loop handles
  // the start's reply, so there may be nothing to complete earlier.
  f.Until([&] { return f.control->calls["stopAndVerify"] == 1; });
  // A "proxy_ready" reply would normally begin the poll, as the next test shows. With a stop
  // pending it must not, or a status poll would run beside the stop.
  EXPECT_FALSE(screen.pollRunning());
  f.control->Complete("stopAndVerify", Ready("idle"));
  f.Until([&] { return !screen.stopPending(); });
  EXPECT_FALSE(screen.connecting());
  EXPECT_EQ(screen.connectionText(), Text("Прокси остановлен — состояние подтверждено"));
}

// Runs connect with a good and with a failed reply. The failed one leaves the proxy unconfirmed
// and starts no poll; the good one is followed through its first poll.
TEST(HomeScreenTest, ConnectPollsOnlyAfterAnOkReply) {
  struct Case {
    HostStatus reply;
    bool polls;
    const char* headline;
  };
  const std::vector<Case> cases = {
      {Ready("proxy_ready"), true, "Локальный прокси доступен"},
      {HostStatus::Failed("start_reply_unconfirmed"), false, "Доступность прокси не подтверждена"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headline);
    ConsoleFixture<ReleasingControl> f;
    HomeScreen& screen = *f.screen;
    screen.setEditorText(R"({"schema":1})");
    screen.connectProfile();
    f.control->Complete("connectProfile", c.reply);
    f.Until([&] { return !screen.connecting(); });
    // Read straight after `connecting` falls, so the decision to poll has to be made by the time
    // the busy flag is cleared.
    EXPECT_EQ(screen.pollRunning(), c.polls);
    EXPECT_EQ(screen.proxyHeadline(), Text(c.headline));
    if (!c.polls) continue;
    // One poll each 2 s: its reply replaces the connection.
    const SteadyTime start = f.clock.Now();
    // The timer must be armed before the clock moves. If the clock went from T to T+2 s first, a
    // loop arming afterwards would wait for T+4 s and the single advance would bring no status
    // call. The zero wait makes this a plain check, repeated while the event loop runs.
    f.Until([&] { return f.clock.manual.WaitForTimerDue(start + 2s, 0ms); });
    f.clock.manual.Advance(2s);
    f.Until([&] { return f.control->calls["status"] == 1; });
    f.control->Complete("status", Ready("idle"));
    // The poll's "idle" takes the place of the "proxy_ready" stored by connect, which is why the
    // headline changes without any press.
    f.Until([&] { return screen.connection()->HasState("idle"); });
    EXPECT_EQ(screen.proxyHeadline(), Text("Локальный прокси остановлен"));
  }
}

TEST(HomeScreenTest, ObservationsAnsweredAfterAStopBeganAreDropped) {
  ConsoleFixture<ReleasingControl> f;
  HomeScreen& screen = *f.screen;
  // Lets the tracked control accept a health check; without it the press below might open no call
  // to answer.
  f.control->can_check_health = true;
  screen.checkHost();
  screen.healthRemote();
  screen.checkProxyRecovery();
  ASSERT_TRUE(screen.hostChecking());
  ASSERT_TRUE(screen.healthChecking());
  // Begins a new generation while three reads from the old one are open. Their replies come in
  // after this line, though each was asked for before it.
  screen.stopProfile();
  f.control->Complete("status", Ready("proxy_ready"));
  f.control->Complete("healthRemote", Ready("proxy_ready"));
  f.control->pending_recovery.front().Settle(ProxyRecoveryStatus{"idle"});
  // Dropping a reply must still clear its busy flag, or the action could not be pressed again.
  // Waiting for the flags also ensures that these two replies were handled before the results are
  // found empty.
  f.Until([&] { return !screen.hostChecking() && !screen.healthChecking(); });
  EXPECT_FALSE(screen.hostResult());
  EXPECT_FALSE(screen.healthResult());
  // A host check can also update the connection, as the next test shows, so a late "proxy_ready"
  // must be kept out of here as well.
  EXPECT_FALSE(screen.connection());
  EXPECT_TRUE(screen.recoveryText().isEmpty());
}

// A failed health check is remembered: a later status saying "proxy_ready" is stored for the
// connection as an error, so that a running process is not shown as a proven proxy.
TEST(HomeScreenTest, FailedTrackedHealthKeepsLaterReadyStatusUnconfirmed) {
  ConsoleFixture<ReleasingControl> f;
  HomeScreen& screen = *f.screen;
  f.control->can_check_health = true;
  // The tracked health check needs no document.
  screen.healthRemote();
  ASSERT_TRUE(screen.healthChecking());
  f.control->Complete("healthRemote", HostStatus::Failed("proxy_health_failed"));
  f.Until([&] { return !screen.healthChecking(); });
  EXPECT_EQ(screen.healthResultText(), Text("Удалённый health-check не пройден"));
  screen.checkHost();
  f.control->Complete("status", Ready("proxy_ready"));
  f.Until([&] { return !screen.hostChecking(); });
  ASSERT_TRUE(screen.connection());
  EXPECT_TRUE(screen.connection()->HasError("proxy_health_unconfirmed"));
  EXPECT_EQ(screen.connectionText(), Text("Доступность прокси не подтверждена"));
  // The host result keeps the reply as it came, since it tells whether the host answers. The same
  // reply thus reads as reachable here and as unconfirmed in the connection.
  EXPECT_EQ(screen.hostResultText(), Text("IPC доступен (proxy_ready)"));
}

TEST(HomeScreenTest, DirectHealthCheckNeedsADocument) {
  ConsoleFixture<ProtectionControl> f;
  HomeScreen& screen = *f.screen;
  screen.healthRemote();
  // With an empty editor the press must not reach the control. The count of 1 further down then
  // belongs to the second press alone.
  EXPECT_EQ(f.control->calls["healthRemote"], 0);
  screen.setEditorText(R"({"schema":1})");
  screen.healthRemote();
  EXPECT_EQ(f.control->calls["healthRemote"], 1);
}

TEST(HomeScreenTest, OnlyTheNewestListRequestEndsLoading) {
  ConsoleFixture<ReleasingControl> f;
  HomeScreen& screen = *f.screen;
  screen.listProfiles();
  screen.listProfiles();
  HostStatus listed = Ready("idle");
  // The id "old" marks the reply to the first request. It must neither end the loading nor show up
  // in the final list.
  listed.profiles = std::vector<StoredProfile>{{"old", "xray", "vless"}};
  f.control->Complete("listProfiles", listed);
  EXPECT_TRUE(screen.listing());
  EXPECT_EQ(screen.listStatus(), Text("Загрузка сохранённых профилей…"));
  listed.profiles = std::vector<StoredProfile>{{"a", "xray", "vless"}, {"b", "nimbar", "direct"}};
  f.control->Complete("listProfiles", listed);
  f.Until([&] { return !screen.listing(); });
  // The count of 2 comes from "a" and "b" of the second reply, so "old" was not added to them.
  EXPECT_EQ(screen.listStatus(), Text("Сохранённых профилей: 2"));
  EXPECT_EQ(screen.profiles()[1].toMap()["text"].toString(), Text("b · nimbar/direct"));
}

// The selection is held by id, and its index is looked up in the list. After loading "a", a list
// with "a" gives index 0, while a list with just "b" clears the id and gives -1.
TEST(HomeScreenTest, ListRefreshKeepsOrClearsTheSelection) {
  struct Case {
    const char* listed;
    bool kept;
  };
  for (const Case& c : {Case{"a", true}, Case{"b", false}}) {
    SCOPED_TRACE(c.listed);
    ConsoleFixture<ReleasingControl> f;
    HomeScreen& screen = *f.screen;
    screen.loadProfile("a");
    HostStatus loaded = Ready("idle");
    loaded.profile = R"({"schema":1,"id":"a"})";
    f.control->Complete("loadProfile", loaded);
    f.Until([&] { return !screen.profileBusy(); });
    ASSERT_EQ(screen.selectedProfileId(), QString("a"));
    EXPECT_EQ(screen.editorText(), QString(R"({"schema":1,"id":"a"})"));
    // The JSON view starts open, so it is the successful load that closes it.
    EXPECT_FALSE(screen.showJson());
    screen.listProfiles();
    HostStatus listed = Ready("idle");
    listed.profiles = std::vector<StoredProfile>{{c.listed, "xray", "vless"}};
    f.control->Complete("listProfiles", listed);
    f.Until([&] { return !screen.listing(); });
    EXPECT_EQ(screen.selectedProfileId().has_value(), c.kept);
    EXPECT_EQ(screen.selectedIndex(), c.kept ? 0 : -1);
  }
}

// Takes both ways a call can fail: a reply that carries an error, and an outcome with no reply at
// all. Either one becomes a profile error and leaves the user's text alone.
TEST(HomeScreenTest, FailedLoadAndSaveKeepTheEditorText) {
  ConsoleFixture<ReleasingControl> f;
  HomeScreen& screen = *f.screen;
  screen.setEditorText("kept");
  screen.loadProfile("a");
  f.control->Complete("loadProfile", HostStatus::Failed("profile_not_found"));
  f.Until([&] { return !screen.profileBusy(); });
  EXPECT_EQ(screen.profileError(), Text("Не удалось загрузить профиль"));
  screen.saveProfile();
  f.control->Complete("saveProfile", std::unexpected(ConsoleError{ErrorKind::kStart, "x"}));
  f.Until([&] { return !screen.profileBusy(); });
  EXPECT_EQ(screen.profileError(), Text("Не удалось сохранить профиль"));
  EXPECT_EQ(screen.editorText(), QString("kept"));
  // The list is refreshed after a save that worked, so a failed save must not ask for it.
  EXPECT_EQ(f.control->calls["listProfiles"], 0);
}

TEST(HomeScreenTest, NimbarDialogDocumentIsSavedAndListed) {
  ConsoleFixture<ReleasingControl> f;
  HomeScreen& screen = *f.screen;
  int requested = 0;
  QObject::connect(&screen, &HomeScreen::nimbarDialogRequested, [&] { ++requested; });
  screen.addNimbar();
  // The empty document stands for a cancel: it ends the waiting action and leaves editor and
  // control untouched. That the next addNimbar asks for the dialog again shows that the busy flag
  // was cleared.
  screen.nimbarDialogClosed({});  // cancelled
  EXPECT_EQ(requested, 1);
  EXPECT_EQ(f.control->calls["saveProfile"], 0);
  EXPECT_TRUE(screen.editorText().isEmpty());
  screen.addNimbar();
  screen.nimbarDialogClosed(R"({"schema":1,"id":"Nimbar"})");
  EXPECT_EQ(requested, 2);
  EXPECT_EQ(screen.editorText(), QString(R"({"schema":1,"id":"Nimbar"})"));
  EXPECT_FALSE(screen.showJson());
  // No event loop runs in between, so the save is opened before nimbarDialogClosed returns.
  ASSERT_EQ(f.control->calls["saveProfile"], 1);
  f.control->Complete("saveProfile", Ready("idle"));
  f.Until([&] { return f.control->calls["listProfiles"] == 1; });
  // One busy period covers the save and the list refresh after it, so profile actions stay shut
  // until the new list has been answered.
  EXPECT_TRUE(screen.profileBusy());
  f.control->Complete("listProfiles", Ready("idle"));
  f.Until([&] { return !screen.profileBusy(); });
  EXPECT_TRUE(screen.profileError().isEmpty());
}

TEST(HomeScreenTest, StrictModeSwitchKeepsItsValueWhenTheChangeFails) {
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted);
    ConsoleFixture<ReleasingControl> f;
    HomeScreen& screen = *f.screen;
    screen.shown();
    // The service's own value is false, so a true seen later can come from the accepted change
    // alone.
    EXPECT_FALSE(screen.strictMode());
    screen.toggleStrictMode(true);
    EXPECT_TRUE(screen.strictBusy());
    screen.toggleStrictMode(true);  // busy: nothing
    ASSERT_EQ(f.strict.pending_sets.size(), 1u);
    f.strict.pending_sets.front()(accepted);
    EXPECT_FALSE(screen.strictBusy());
    // The switch takes the new value when the service accepts: true gives true. A refusal leaves
    // the old false, as the change is not applied ahead of its reply.
    EXPECT_EQ(screen.strictMode(), accepted);
  }
}

TEST(HomeScreenTest, ReleaseOfTheRecordIsShownForItsGeneration) {
  ConsoleFixture<ReleasingControl> f;
  HomeScreen& screen = *f.screen;
  f.control->has_record = true;
  EXPECT_TRUE(screen.hasRecoveryRecord());
  screen.checkProxyRecovery();
  f.control->pending_recovery.front().Settle(ProxyRecoveryStatus{"closed"});
  f.Until([&] { return !screen.recoveryChecking(); });
  // Compared with the label of an equal status, so the wording may change without touching this
  // test.
  EXPECT_EQ(screen.recoveryText(), ProxyRecoveryStatus{"closed"}.label());
  // The release begins a new generation: the earlier read is no longer shown.
  screen.releaseProxyRecovery();
  EXPECT_TRUE(screen.releasing());
  EXPECT_FALSE(screen.releaseEnabled());
  EXPECT_TRUE(screen.recoveryText().isEmpty());
  // The control stops reporting the record before its reply arrives, so the release text has to
  // remain visible with no record left.
  f.control->has_record = false;
  f.control->Complete("releaseClosedRecoveryRecord", Ready("recovery_record_released"));
  f.Until([&] { return !screen.releasing(); });
  EXPECT_EQ(screen.releaseText(),
            Text("Запись снята по подтверждению остановки. Это не проверка подключения. Если "
                 "запуск ещё заблокирован, откройте приложение заново."));
}

TEST(HomeScreenTest, ResultTextsOfTheObservations) {
  ConsoleFixture<ProtectionControl> f;
  HomeScreen& screen = *f.screen;
  screen.checkManagedAdmission();
  HostStatus admission = Ready("idle");
  // "something_new" is a code the console has no text for. It must give the general line about an
  // unconfirmed network condition, not vanish or show the raw code.
  admission.admission = ManagedAdmission{false, {"host_stopping", "something_new"}};
  f.control->Complete("managedAdmission", admission);
  screen.checkProtection();
  HostStatus protection = Ready("idle");
  // Even "armed" with a blocker is worded as rules being present, not as a protected connection.
  protection.protection = ProtectionSnapshot{"armed", {"native_acceptance_required"}};
  f.control->Complete("protectionStatus", protection);
  f.Until([&] { return !screen.admissionChecking() && !screen.protectionChecking(); });
  EXPECT_EQ(screen.admissionLines(),
            QStringList({Text("Запуск TUN пока заблокирован. Подключение не включено."),
                         Text("Служба останавливается."), Text("Сетевое условие не подтверждено.")}));
  EXPECT_EQ(screen.protectionLines(),
            QStringList({Text("Базовые правила присутствуют. Защита подключения ещё не "
                              "подтверждена"),
                         Text("Нужна отдельная приёмка блокировки утечек и аварийного "
                              "восстановления.")}));
  screen.checkManagedAdmission();
  // An error in place of a reply replaces the earlier lines; the old blockers must not stay on the
  // page as if they were current.
  f.control->Complete("managedAdmission", std::unexpected(ConsoleError{ErrorKind::kStart, "x"}));
  f.Until([&] { return !screen.admissionChecking(); });
  EXPECT_EQ(screen.admissionLines(),
            QStringList({Text("Проверка недоступна. Убедитесь, что служба обновлена и работает.")}));
}

TEST(HomeScreenTest, EngineCheckReportsEachEngine) {
  TestConsoleClock clock;
  auto control = std::make_shared<PlainControl>();
  // Filled by the check below through a reference. It is declared before the screen, so it
  // outlives it, and a second check() overwrites it with the newer callback.
  std::function<void(diagnostics::LocalCheckResult)> answer;
  HomeScreen screen(HomeScreen::Options{
      .control = control,
      .check = [&](std::function<void(diagnostics::LocalCheckResult)> done) { answer = done; },
      .clock = &clock.console});
  EXPECT_FALSE(screen.strictAvailable());
  screen.check();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(screen.checking());
  // One engine out of three fails: the first line reports the whole check as failed, while the
  // other two keep their own success lines.
  answer(diagnostics::LocalCheck{.xray = true, .mihomo = false, .singBox = true});
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return !screen.checking(); }, 120000));
  EXPECT_EQ(screen.localCheckLines(),
            QStringList({Text("Локальная проверка не пройдена"), Text("Xray: успешно"),
                         Text("Mihomo: ошибка"), Text("sing-box: успешно")}));
  screen.check();
  // Here the check itself could not run. The lines of the earlier check must go, or its results
  // would stand beside the failure.
  answer(std::unexpected(diagnostics::DiagnosticError{.text = "runtime_not_packaged"}));
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return !screen.checking(); }, 120000));
  EXPECT_TRUE(screen.checkFailed());
  EXPECT_TRUE(screen.localCheckLines().isEmpty());
}

TEST(HomeScreenTest, LateRepliesAfterTheScreenIsGoneAreDropped) {
  ConsoleFixture<ReleasingControl> f;
  f.screen->checkHost();
  f.screen->listProfiles();
  // Destroys the screen with two calls open. The fixture still owns the control, so both replies
  // are delivered afterwards and must not touch the dead screen; the test passes if that does no
  // harm.
  f.screen.reset();
  f.control->Complete("status", Ready("idle"));
  f.control->Complete("listProfiles", Ready("idle"));
  SUCCEED();
}

}  // namespace
}  // namespace vantora::ui::console
