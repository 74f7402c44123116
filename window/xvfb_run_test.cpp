// `make run` as a newcomer uses it, on a real X server: the run's own target (scripts/run) starts
// the service host as root on the run's emulated machine, the demo service and the window
// program as a second account with the demo deep link. The test plays the desktop (tray host,
// accessibility registry), accepts the offered subscription, connects, switches strict
// protection on in the settings, disconnects and closes the program, and looks at the emulated
// machine the run leaves behind; a second run on the same folder shows the stored subscription
// without offering it again and connects, also after the host was killed while a strict session
// ran. Another run tries the screens that ask the service's backend, against the demo service:
// the messenger login, feedback, the diagnostics upload and the update check; another, with the
// demo refusing reports, the report's failure dialog and its save to the user's Downloads; and
// another the update from the settings up to the installer's launch through the machine's
// elevation service.
// Pictures of each state are saved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/policy.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/systools/systools.h"
#include "client/runtime/platform/wfp/test_support.h"
#include "client/runtime/vuru/report/test_support.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"
#include "testing/window/run_test_support.h"
#include "testing/xdisplay/test_child.h"
#include "testing/xdisplay/test_desktop.h"
#include "testing/xdisplay/xvfb_window.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/qt_wait.h"

namespace vantora::window {
namespace {

namespace stdfs = std::filesystem;
using fs::TestTempDir;
using nlohmann::json;
using ui::testing::WaitUntil;
using vantora::testing::xdisplay::ProcessEnded;
using vantora::testing::xdisplay::TestChild;
using vantora::testing::xdisplay::TestDesktop;
using xtest::XvfbWindow;

// A connect or stop of the real host, and a run's start and end, each stay well below this.
constexpr int kHostLimitMs = 120000;

// The diagnostics console's note in the tracked proxy mode.
constexpr char kTrackedNote[] =
    "Служба работает в режиме локального прокси. TUN и защита сети проходят отдельную приёмку; "
    "этот экран их не включает.";
// A Nimbar key as typed: canonical Base64 of 32 bytes, in keys that need no shift.
constexpr char kTypedKey[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac=";
constexpr uint32_t kTabKey = 0xff09;  // X11 keysym

// How often, and how long each time, the test waits for the window to take a notice's action.
constexpr int kNoticeClicks = 5;
constexpr int kNoticeClickMs = 10000;

// The engine's adapters are named after the engine; nothing else of ours comes up.
constexpr char kEngineAdapterPrefix[] = "VantoraVuru-";

class RunXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    Result<platform::testing::Account> account = platform::testing::EnsureTestAccount();
    ASSERT_TRUE(account) << account.error().Text();
    account_ = *account;
    folders_.emplace(dir_.path(), account_);
    ASSERT_NO_FATAL_FAILURE(folders_->Make());
    stdfs::create_directories(dir_ / "desktop");
    ASSERT_EQ(::chmod((dir_ / "desktop").c_str(), 0755), 0);
    desktop_ = std::make_unique<TestDesktop>(dir_ / "desktop", account_.uid);
    ASSERT_TRUE(desktop_->started()) << desktop_->error() << "\n" << desktop_->ServerLog();
  }

  void TearDown() override {
    window_.reset();
    run_.reset();
    desktop_.reset();
  }

  stdfs::path State() const { return folders_->State(); }
  stdfs::path Machine() const { return folders_->Machine(); }
  stdfs::path DataFolder() const { return folders_->DataFolder(); }
  stdfs::path Log(int run) const { return dir_ / ("run-" + std::to_string(run) + ".log"); }

  // `make run` without its build step, on the test's desktop and folders, as the user types it
  // (with `extra` settings of the run added).
  void StartRun(const std::vector<std::string>& extra = {}) {
    ++runs_;
    std::vector<std::string> environment = desktop_->ProgramEnvironment(folders_->Environment());
    // Nothing of the test's own machine or host reaches the run.
    std::erase_if(environment, runtest::RunFolders::Foreign);
    environment.insert(environment.end(), extra.begin(), extra.end());
    TestChild::Options options;
    options.argv = {"/usr/bin/make",
                    "-C",
                    qEnvironmentVariable("VANTORA_SOURCE_DIR").toStdString(),
                    "--no-print-directory",
                    "run-only",
                    "RUN_DIR=" + qEnvironmentVariable("VANTORA_BINARY_DIR").toStdString()};
    options.environment = std::move(environment);
    options.log = Log(runs_);
    window_ = std::make_unique<XvfbWindow>(*desktop_);
    run_ = std::make_unique<TestChild>(options);
    ASSERT_TRUE(run_->started()) << run_->error();
    // The run's own start (the demo service, the install, the host serving) comes first; the
    // window's start is measured from its own launch.
    ASSERT_TRUE(WaitUntil([&] { return Reported("the window runs as [^ ]+") || !run_->Running(); },
                          kHostLimitMs))
        << Logs();
    std::optional<std::string> missing = window_->Find([&] { return run_->Running(); });
    ASSERT_FALSE(missing) << *missing << "\n" << Logs();
  }

  // Of the controls named `name`, the one nearest `near` (in the window's coordinates), where a
  // page behind a dialog or a notice has a control of the same name.
  std::optional<QRect> NearestControl(const char* name, const QRect& near) {
    std::optional<QRect> nearest;
    auto off = [&](const QRect& r) { return (r.center() - near.center()).manhattanLength(); };
    for (const auto& node : window_->a11y().FindAll(window_->app(), xtest::U(name))) {
      std::optional<QRect> at = window_->a11y().Extents(node);
      if (!at) continue;
      const QRect place = at->translated(-window_->frame().topLeft());
      if (!nearest || off(place) < off(*nearest)) nearest = place;
    }
    return nearest;
  }

  // Whether the page holds an object named `name`, in the window or scrolled out of it.
  bool Placed(const char* name) {
    return window_->a11y().FindPlaced(window_->app(), xtest::U(name)).has_value();
  }

  bool DemoLogged(const std::string& line) const {
    return TestTempDir::Read(State() / "demo-service.log").find(line) != std::string::npos;
  }

  // The version of the update the demo service offers, as it logged it.
  std::optional<std::string> OfferedVersion() const {
    std::smatch offer;
    const std::string demo_log = TestTempDir::Read(State() / "demo-service.log");
    if (!std::regex_search(demo_log, offer, std::regex("offering the update to ([0-9.]+)"))) {
      return std::nullopt;
    }
    return offer[1].str();
  }

  std::optional<pid_t> Reported(const std::string& what) const {
    return runtest::ReportedPid(Log(runs_), what);
  }

  std::string Logs() const {
    return "--- run\n" + TestTempDir::Read(Log(runs_)) + "--- host\n" +
           TestTempDir::Read(DataFolder() / "service-host.log") + "--- demo service\n" +
           TestTempDir::Read(State() / "demo-service.log") + "--- X server\n" +
           desktop_->ServerLog();
  }

  void Picture(const char* name) { EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(), name)); }

  // The run passed the window no link: it has its subscription stored.
  void ExpectStoredSubscriptionShown() {
    EXPECT_TRUE(Reported("the window runs as [^ ]+") &&
                TestTempDir::Read(Log(runs_)).find("with the subscription it has stored") !=
                    std::string::npos)
        << Logs();
  }

  // The import dialog the deep link opened: accepted.
  void AcceptOfferedSubscription(const char* picture) {
    std::optional<QRect> add = window_->Control("Добавить");
    if (!add) Picture(picture);  // what was shown instead
    ASSERT_TRUE(add) << "no offered subscription\n" << Logs();
    EXPECT_TRUE(ui::testing::SaveArtifact(window_->Settled(*add), picture));
    ASSERT_TRUE(window_->Click(*add));
  }

  void ConnectWith(const char* control) {
    ASSERT_TRUE(window_->ClickControl(control)) << "no usable \"" << control << "\"\n" << Logs();
    ASSERT_TRUE(window_->TooltipBecomes("Vantora - Подключено", kHostLimitMs)) << Logs();
    EXPECT_TRUE(window_->Shows("Подключено")) << Logs();
  }

  // The settings' advanced mode, and its strict protection switched on.
  void SwitchStrictOn() {
    ASSERT_TRUE(window_->ClickControl("Настройки")) << Logs();
    ASSERT_TRUE(window_->ClickControl("Расширенный")) << Logs();
    ASSERT_TRUE(window_->ClickControl("Включить")) << Logs();
    // The protection section is below the fold: its chip brings it into view.
    ASSERT_TRUE(window_->ClickControl("Защита")) << Logs();
    ASSERT_TRUE(window_->ClickControl("Строгая защита при обрыве")) << Logs();
    ASSERT_TRUE(WaitUntil([&] { return HostKeepsStrict(); }, kHostLimitMs)) << Logs();
    Picture("run-strict-switched-on");
    ASSERT_TRUE(window_->ClickControl("Подключение")) << Logs();
  }

  // The tray's exit, and the run ending by itself with the program.
  void ExitAndWaitForTheRun() {
    std::optional<int> exit = window_->MenuEntry("Выход");
    ASSERT_TRUE(exit) << "no exit entry in the tray menu";
    ASSERT_TRUE(window_->tray().Activate(window_->item(), *exit));
    ASSERT_TRUE(WaitUntil([&] { return !run_->Running(); }, kHostLimitMs)) << Logs();
  }

  std::optional<std::string> HostState() const {
    std::optional<json> state = folders_->Diagnostic("state");
    if (!state || !state->is_string()) return std::nullopt;
    return state->get<std::string>();
  }
  // Waits for the host's state to become `want`; fails with the state last seen.
  ::testing::AssertionResult HostStateBecomes(const std::string& want) const {
    std::optional<std::string> state;
    if (WaitUntil(
            [&] {
              state = HostState();
              return state == want;
            },
            kHostLimitMs)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the host's state stayed " << state.value_or("unknown") << ", not " << want;
  }
  // A session the host connected behind its guard: a soft session's status never has its
  // protection active, and its state turns connected only once the session is up.
  bool ConnectedBehindTheGuard() const {
    return GuardInTheFilterStore() && folders_->Diagnostic("protectionActive") == json(true) &&
           HostState() == "connected";
  }
  // The host's own record of the strict choice (its settings file), which its next connect uses.
  bool HostKeepsStrict() const {
    json settings = json::parse(
        TestTempDir::Read(DataFolder() / "engine-work" / "vuru-settings.json"), nullptr, false);
    return settings.is_object() && settings.value("strictMode", false);
  }

  // The emulated machine's filter store and network tables, as the run left them.
  std::optional<platform::wfp_test::WfpDump> Filters() const {
    vantora::testing::ScopedEnv machine(platform::kMachineRootEnv, Machine().string());
    Result<platform::wfp_test::WfpDump> dump = platform::wfp_test::DumpWfp();
    if (!dump) return std::nullopt;
    return *dump;
  }
  bool GuardInTheFilterStore() const {
    std::optional<platform::wfp_test::WfpDump> dump = Filters();
    return dump && std::ranges::any_of(dump->filters, [](const auto& filter) {
             return filter.name == networkhost::crashguard::kDenyRuleName;
           });
  }
  json Network() const {
    vantora::testing::ScopedEnv machine(platform::kMachineRootEnv, Machine().string());
    Result<json> dump = platform::DumpNet(Context::Background());
    EXPECT_TRUE(dump) << dump.error().Text();
    return dump ? *dump : json::object();
  }

  // Nothing of ours is left on the machine: no filter, adapter, address or route, no journal.
  // An engine that was killed leaves its adapter behind as a device, which the start-up after
  // it retired (down, nothing on it); removing adapters is not part of this build.
  enum class Killed { kNone, kEngineRetired };
  void ExpectTheMachineClean(Killed killed = Killed::kNone) {
    std::optional<platform::wfp_test::WfpDump> filters = Filters();
    ASSERT_TRUE(filters);
    EXPECT_TRUE(filters->providers.empty() && filters->sublayers.empty() &&
                filters->filters.empty())
        << platform::wfp_test::WfpDumpJson(*filters).dump(2);
    const json net = Network();
    for (const json& row : net.value("interfaces", json::array())) {
      if (!row.value("alias", "").starts_with(kEngineAdapterPrefix)) continue;
      EXPECT_TRUE(killed == Killed::kEngineRetired && row.value("operStatus", 0) == 2)
          << row.dump();
    }
    EXPECT_TRUE(net.value("addresses", json::array()).empty()) << net.dump(2);
    EXPECT_TRUE(net.value("routes", json::array()).empty()) << net.dump(2);
    for (const auto& entry : stdfs::directory_iterator(DataFolder())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with("network.") && name.ends_with(".json")) << name;
    }
    EXPECT_FALSE(stdfs::exists(DataFolder() / networkhost::crashguard::kCrashGuardJournalName));
  }

  platform::testing::Account account_{};
  TestTempDir dir_;
  std::optional<runtest::RunFolders> folders_;
  std::unique_ptr<TestDesktop> desktop_;
  std::unique_ptr<TestChild> run_;
  std::unique_ptr<XvfbWindow> window_;
  int runs_ = 0;
};

TEST_F(RunXvfbTest, TheWindowConnectsThroughTheServiceHostAndClosingLeavesTheMachineClean) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  const std::optional<pid_t> host = Reported("host started");
  const std::optional<pid_t> demo = Reported("demo service started");
  ASSERT_TRUE(host && demo) << Logs();

  ASSERT_NO_FATAL_FAILURE(AcceptOfferedSubscription("run-subscription-offered"));
  ASSERT_NO_FATAL_FAILURE(ConnectWith("Подключить"));
  EXPECT_TRUE(window_->Shows("Подключено. Соединение проверено")) << Logs();
  std::optional<QRect> disconnect = window_->Control("Отключить");
  ASSERT_TRUE(disconnect) << Logs();
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Settled(*disconnect), "run-connected"));
  EXPECT_EQ(HostState(), "connected");
  EXPECT_FALSE(GuardInTheFilterStore()) << "a soft session arms no guard";

  // Strict protection on while connected: the window connects the session again, behind the
  // guard. The tooltip and the host's state still say connected from the soft session until the
  // new one starts, so the test waits for what it checks: the new session connected.
  ASSERT_NO_FATAL_FAILURE(SwitchStrictOn());
  EXPECT_TRUE(WaitUntil([&] { return ConnectedBehindTheGuard(); }, kHostLimitMs)) << Logs();
  ASSERT_TRUE(window_->TooltipBecomes("Vantora - Подключено", kHostLimitMs)) << Logs();
  disconnect = window_->Control("Отключить");
  ASSERT_TRUE(disconnect) << Logs();
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Settled(*disconnect), "run-strict-connected"));

  ASSERT_TRUE(window_->Click(*disconnect));
  ASSERT_TRUE(window_->TooltipBecomes("Vantora - Отключено", kHostLimitMs)) << Logs();
  EXPECT_TRUE(HostStateBecomes("idle")) << Logs();
  std::optional<QRect> connect = window_->Control("Подключить");
  ASSERT_TRUE(connect) << Logs();
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Settled(*connect), "run-disconnected"));

  // Closing the program ends the run: the host and the demo service with it.
  ASSERT_NO_FATAL_FAILURE(ExitAndWaitForTheRun());
  EXPECT_TRUE(run_->status() && WIFEXITED(*run_->status()) && WEXITSTATUS(*run_->status()) == 0)
      << Logs();
  EXPECT_TRUE(ProcessEnded(*host));
  EXPECT_TRUE(ProcessEnded(*demo));
  EXPECT_FALSE(stdfs::exists(DataFolder() / "host.token"));
  ExpectTheMachineClean();

  // The next run finds what this one left (the machine, the host's strict choice, the user's
  // subscription, which it does not offer again) and connects again.
  ASSERT_NO_FATAL_FAILURE(StartRun());
  ExpectStoredSubscriptionShown();
  std::optional<QRect> again = window_->Control("Подключить");
  ASSERT_TRUE(again) << Logs();
  EXPECT_FALSE(window_->Shows("Добавить", 0)) << "the stored subscription offered again";
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Settled(*again), "run-again-stored-subscription"));
  ASSERT_NO_FATAL_FAILURE(ConnectWith("Подключить"));
  EXPECT_TRUE(GuardInTheFilterStore());
  Picture("run-again-connected");
  ASSERT_NO_FATAL_FAILURE(ExitAndWaitForTheRun());
  ExpectTheMachineClean();
}

TEST_F(RunXvfbTest, TheNextRunRecoversFromAHostKilledUnderAStrictSession) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  ASSERT_NO_FATAL_FAILURE(AcceptOfferedSubscription("run-kill-subscription-offered"));
  ASSERT_NO_FATAL_FAILURE(SwitchStrictOn());
  ASSERT_NO_FATAL_FAILURE(ConnectWith("Подключить"));
  ASSERT_TRUE(GuardInTheFilterStore()) << Logs();
  const std::optional<pid_t> host = Reported("host started");
  ASSERT_TRUE(host) << Logs();

  // The host dies without a stop: its strict guard stays and holds the traffic.
  ASSERT_EQ(::kill(*host, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return ProcessEnded(*host); }, kHostLimitMs));
  EXPECT_TRUE(GuardInTheFilterStore());
  Picture("run-kill-host-killed");
  EXPECT_TRUE(run_->Stop());
  EXPECT_TRUE(GuardInTheFilterStore());

  // The next run's host finds the guard and the engine's leftovers; the window shows its stored
  // subscription as protected (not offered again), and connecting again releases the old
  // protection and comes up behind a new one.
  ASSERT_NO_FATAL_FAILURE(StartRun());
  ExpectStoredSubscriptionShown();
  std::optional<std::string> state;
  ASSERT_TRUE(WaitUntil(
      [&] {
        state = HostState();
        return state.has_value();
      },
      kHostLimitMs))
      << Logs();
  EXPECT_EQ(*state, "protected") << Logs();
  // The home offers to connect again (or to release the protection) only in that state.
  std::optional<QRect> again = window_->Control("Подключить снова");
  ASSERT_TRUE(again) << Logs();
  EXPECT_FALSE(window_->Shows("Добавить", 0)) << "the stored subscription offered again";
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Settled(*again), "run-kill-protected"));
  ASSERT_NO_FATAL_FAILURE(ConnectWith("Подключить снова"));
  EXPECT_TRUE(GuardInTheFilterStore());
  Picture("run-kill-recovered-connected");
  ASSERT_NO_FATAL_FAILURE(ExitAndWaitForTheRun());
  ExpectTheMachineClean(Killed::kEngineRetired);
}

TEST_F(RunXvfbTest, TheBackendsScreensCompleteAgainstTheDemoService) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  // The update the demo offers, found by the window's check at its start: a manifest signed with
  // the build's development key, which this build's keyring holds.
  const std::optional<std::string> version = OfferedVersion();
  ASSERT_TRUE(version) << Logs();
  const std::string banner = "Доступно обновление " + *version;
  ASSERT_TRUE(window_->Shows(banner.c_str(), kHostLimitMs)) << Logs();

  // The offered link declined: the messenger login gives the account's subscription instead. The
  // demo's bot allows the login after a few polls.
  ASSERT_TRUE(window_->Control("Добавить")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Отмена")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Войти через Telegram")) << Logs();
  ASSERT_TRUE(WaitUntil([&] { return DemoLogged("GET /api/app/login/poll: pending"); },
                        kHostLimitMs))
      << Logs();
  Picture("run-login-waiting");
  std::optional<QRect> connect = window_->Control("Подключить", kHostLimitMs);
  ASSERT_TRUE(connect) << Logs();
  EXPECT_TRUE(DemoLogged("GET /api/app/device/subscription: the demo subscription")) << Logs();
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Settled(*connect), "run-login-subscription"));
  EXPECT_TRUE(stdfs::exists(dir_ / "local" / "Vantora" / "vuru_subscription.json"));
  std::optional<QRect> update = window_->Control(banner.c_str());
  if (update) {
    EXPECT_TRUE(ui::testing::SaveArtifact(window_->Settled(*update), "run-update-offered"));
  }

  // Feedback, written and sent from the support page.
  ASSERT_TRUE(window_->ClickControl("Поддержка")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Написать в поддержку")) << Logs();
  std::optional<QRect> field = window_->Control("Описание проблемы");
  ASSERT_TRUE(field) << Logs();
  ASSERT_TRUE(window_->Click(*field));
  for (char c : std::string("demo feedback")) ASSERT_TRUE(desktop_->x().Key(static_cast<uint32_t>(c)));
  ASSERT_TRUE(window_->ClickControl("Отправить")) << Logs();
  // A sent report closes the screen: the support entries are back.
  ASSERT_TRUE(WaitUntil([&] { return DemoLogged("POST /api/vuru/feedback: 13 bytes"); },
                        kHostLimitMs))
      << Logs();
  ASSERT_TRUE(window_->Control("Отправить диагностику")) << Logs();
  Picture("run-feedback-sent");

  // The diagnostics: the host's support bundle, uploaded to the demo as report 1.
  ASSERT_TRUE(window_->ClickControl("Отправить диагностику")) << Logs();
  ASSERT_TRUE(WaitUntil([&] { return DemoLogged("POST /api/vuru/support-report: report 1"); },
                        kHostLimitMs))
      << Logs();
  // The entry is usable again once the window has the answer (it waits while it sends).
  EXPECT_TRUE(window_->Control("Отправить диагностику")) << Logs();
  Picture("run-diagnostics-sent");

  ASSERT_NO_FATAL_FAILURE(ExitAndWaitForTheRun());
  // What the window asked of the update, the login and the backend, as the demo saw it.
  for (const char* line :
       {"GET /client/windows/updates/v1/vuru.json", "confirmed; a device token is issued"}) {
    EXPECT_TRUE(DemoLogged(line)) << line << "\n" << Logs();
  }
}

// A run whose demo backend refuses the support reports: "Отправить диагностику" opens the failure
// dialog, and its "Сохранить файл" leaves the host's report in the Downloads folder of the run
// user's profile, opens that folder on it through the machine's explorer (the user's launch log
// keeps it) and says so in a notice that stays.
TEST_F(RunXvfbTest, ARefusedReportIsSavedToTheUsersDownloadsFromTheFailureDialog) {
  ASSERT_NO_FATAL_FAILURE(StartRun({"VANTORA_DEMO_REPORT_REFUSAL=503"}));
  ASSERT_TRUE(window_->Control("Добавить")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Отмена")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Поддержка")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Отправить диагностику")) << Logs();
  ASSERT_TRUE(WaitUntil([&] { return DemoLogged("refused with 503"); }, kHostLimitMs)) << Logs();
  ASSERT_TRUE(window_->Shows("Отчёт не отправлен", kHostLimitMs)) << Logs();
  ASSERT_TRUE(window_->Control("Повторить")) << Logs();
  Picture("run-report-refused");
  ASSERT_TRUE(window_->ClickControl("Сохранить файл")) << Logs();
  ASSERT_TRUE(window_->Shows(
      "Отчёт сохранён в папку «Загрузки». Отправьте этот файл в поддержку в боте", kHostLimitMs))
      << Logs();
  Picture("run-report-saved");

  // The report the host made, now in the user's own Downloads folder.
  const stdfs::path downloads = folders_->Profile() / "Downloads";
  std::vector<stdfs::path> saved;
  for (const auto& entry : stdfs::directory_iterator(downloads)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("Vantora-report-") && name.ends_with(".zip")) saved.push_back(entry.path());
  }
  ASSERT_EQ(saved.size(), 1u) << Logs();
  struct stat st {};
  ASSERT_EQ(::stat(saved[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account_.uid);
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(TestTempDir::Read(saved[0]).substr(0, 2), "PK");
  // The run's report: every collector answered on the run's machine, and the engine's self-test
  // reached the installed engine's proxy.
  const nlohmann::json manifest = nlohmann::json::parse(
      vuru::testing::Unzip({"-p", saved[0].string(), "diagnostic-manifest.json"}), nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << Logs();
  for (const nlohmann::json& a : manifest["artifacts"]) EXPECT_EQ(a["status"], "collected") << a.dump();
  ASSERT_FALSE(manifest["collection"].empty());
  for (const nlohmann::json& check : manifest["collection"]) {
    EXPECT_EQ(check["status"], "collected") << check.dump();
  }
  const std::string self_test = vuru::testing::Unzip({"-p", saved[0].string(), "self-test.txt"});
  EXPECT_NE(self_test.find("Xray Probe Success: true"), std::string::npos) << self_test;
  {
    vantora::testing::ScopedEnv machine(platform::kMachineRootEnv, Machine().string());
    Result<std::vector<platform::LaunchRecord>> launches = platform::ReadLaunchRecordsOf(account_.uid);
    ASSERT_TRUE(launches) << launches.error().Text();
    std::vector<std::vector<std::string>> shown;
    for (const platform::LaunchRecord& r : *launches) {
      if (r.tool == "explorer") shown.push_back(r.args);
    }
    EXPECT_EQ(shown, (std::vector<std::vector<std::string>>{{"/select,", saved[0].string()}}));
  }
  ASSERT_NO_FATAL_FAILURE(ExitAndWaitForTheRun());
}

// The update from the settings page, as a user at the run's screen gives it: the service takes
// no job (the run's install has no installer's record), so the window downloads the demo's
// installer itself, confirms its publisher and launches it as the user; the machine's elevation
// service that the run starts as root runs the installer's elevated script, which stages, checks
// and starts the installer.
TEST_F(RunXvfbTest, TheUpdateFromTheSettingsReachesTheInstallerThroughTheElevationService) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  const std::optional<std::string> version = OfferedVersion();
  ASSERT_TRUE(version) << Logs();
  ASSERT_TRUE(window_->ClickControl("Отмена")) << Logs();  // the offered link, not needed here

  ASSERT_TRUE(window_->ClickControl("Настройки")) << Logs();
  ASSERT_TRUE(window_->Reveal("Проверить обновления")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Проверить обновления")) << Logs();
  const std::string offered = "Доступно обновление: v" + *version;
  // The notice's action, while the notice shows, not the home card's button of the same name
  // behind the page: the one nearest the notice's text.
  std::optional<QRect> notice = window_->Control(offered.c_str(), kHostLimitMs);
  if (!notice) Picture("run-update-settings-not-offered");
  ASSERT_TRUE(notice) << Logs();
  // A notice that is still moving in takes no click: once it rests, where it is then.
  (void)window_->Settled(*notice);
  notice = window_->Control(offered.c_str());
  ASSERT_TRUE(notice) << Logs();
  // The notice stays until its action is pressed: a click the window did not take (a loaded
  // machine's notice may still be settling) is given again.
  auto noticeShown = [&] {
    return window_->a11y().Find(window_->app(), xtest::U(offered.c_str())).has_value();
  };
  bool pressed = false;
  for (int attempt = 0; attempt < kNoticeClicks && !pressed; ++attempt) {
    std::optional<QRect> action = NearestControl("Обновить", *notice);
    if (!action && !noticeShown()) {
      pressed = true;  // the window took the last click after the wait for it had ended
      break;
    }
    ASSERT_TRUE(action && window_->Click(*action)) << Logs();
    pressed = WaitUntil([&] { return !noticeShown(); }, kNoticeClickMs);
  }
  Picture("run-update-settings-started");
  ASSERT_TRUE(pressed) << Logs();

  const stdfs::path service_log = State() / "elevation-service.log";
  auto ran = [&] {
    return TestTempDir::Read(service_log).find("ran the installer's elevated script") !=
           std::string::npos;
  };
  const bool launched = WaitUntil(ran, kHostLimitMs);
  Picture("run-update-installer-launched");
  ASSERT_TRUE(launched) << TestTempDir::Read(service_log) << "--- the service's update job\n"
                        << TestTempDir::Read(DataFolder() / "update-staging" / "update-state.json")
                        << "\n"
                        << TestTempDir::Read(DataFolder() / "update-staging" / "update.log")
                        << Logs();
  EXPECT_NE(TestTempDir::Read(service_log).find("exit code 0"), std::string::npos)
      << TestTempDir::Read(service_log);
  // The staged copy went once the installer had run; the staging folder stays.
  EXPECT_TRUE(stdfs::is_directory(DataFolder() / "UpdateStaging") &&
              stdfs::is_empty(DataFolder() / "UpdateStaging"));
  {
    // The window's account ran the publisher check and the launcher; root the elevated script.
    vantora::testing::ScopedEnv machine(platform::kMachineRootEnv, Machine().string());
    auto shells = [](const Result<std::vector<platform::LaunchRecord>>& records) {
      std::vector<std::string> modes;
      for (const platform::LaunchRecord& r : records.value_or(std::vector<platform::LaunchRecord>{})) {
        if (r.tool == "powershell" && r.args.size() > 3) modes.push_back(r.args[3]);
      }
      return modes;
    };
    EXPECT_EQ(shells(platform::ReadLaunchRecordsOf(account_.uid)),
              (std::vector<std::string>{"-Command", "-Command"}));
    EXPECT_EQ(shells(platform::ReadLaunchRecordsOf(0)), (std::vector<std::string>{"-EncodedCommand"}));
  }
  ASSERT_NO_FATAL_FAILURE(ExitAndWaitForTheRun());
}

// The run mode in which the host serves the tracked proxy: the diagnostics console opened from
// the support page drives it, a Nimbar profile started through the engine double, its health
// address answered by the demo service.
TEST_F(RunXvfbTest, TheDiagnosticsConsoleStartsTheTrackedProxyInTheTrackedRunMode) {
  ASSERT_NO_FATAL_FAILURE(StartRun({"VANTORA_RUN_MODE=tracked-proxy"}));
  ASSERT_TRUE(window_->ClickControl("Отмена")) << Logs();  // the offered link, not needed here
  // The support page offers the console in the advanced mode, chosen in the settings.
  ASSERT_TRUE(window_->ClickControl("Настройки")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Расширенный")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Включить")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Поддержка")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Открыть диагностику")) << Logs();
  // The console, over the host's tracked control (its note may lie below the window's fold).
  const bool opened = WaitUntil([&] { return Placed(kTrackedNote); }, kHostLimitMs);
  Picture("run-console-tracked");
  ASSERT_TRUE(opened) << Logs();

  // A Nimbar profile through the dialog: the server and key typed, the rest as offered.
  ASSERT_TRUE(window_->Reveal("Добавить Nimbar") && window_->ClickControl("Добавить Nimbar"))
      << Logs();
  ASSERT_TRUE(window_->ClickControl("Сервер (IPv4 или домен)")) << Logs();
  for (char c : std::string("127.0.0.1")) ASSERT_TRUE(desktop_->x().Key(static_cast<uint32_t>(c)));
  // The key's masked field is not offered by name: Tab leads there past the port.
  ASSERT_TRUE(desktop_->x().Key(kTabKey) && desktop_->x().Key(kTabKey));
  for (char c : std::string(kTypedKey)) ASSERT_TRUE(desktop_->x().Key(static_cast<uint32_t>(c)));
  // The dialog's button, not the page's of the same name behind it: the one nearest the
  // dialog's "Отмена".
  std::optional<QRect> cancel = window_->Control("Отмена");
  ASSERT_TRUE(cancel) << Logs();
  std::optional<QRect> save = NearestControl("Сохранить профиль", *cancel);
  ASSERT_TRUE(save && window_->Click(*save)) << Logs();
  ASSERT_TRUE(WaitUntil([&] { return Placed("Сохранённых профилей: 1"); }, kHostLimitMs))
      << Logs();
  ASSERT_TRUE(window_->Reveal("Запустить и проверить локальный прокси") &&
              window_->ClickControl("Запустить и проверить локальный прокси"))
      << Logs();
  const bool ready = WaitUntil([&] { return Placed("Локальный прокси доступен"); }, kHostLimitMs);
  Picture("run-console-proxy-ready");
  ASSERT_TRUE(ready) << Logs();
  ASSERT_NO_FATAL_FAILURE(ExitAndWaitForTheRun());

  // The next run without the mode takes the administrator's marker away again.
  EXPECT_TRUE(stdfs::exists(State() / "install" / "tracked-proxy.allow"));
  ASSERT_NO_FATAL_FAILURE(StartRun());
  EXPECT_FALSE(stdfs::exists(State() / "install" / "tracked-proxy.allow"));
  ASSERT_NO_FATAL_FAILURE(ExitAndWaitForTheRun());
}

}  // namespace
}  // namespace vantora::window
