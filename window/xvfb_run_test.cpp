// `make run` as a newcomer uses it, on a real X server: the run's own target (scripts/run) starts
// the service host as root on the run's emulated machine, the demo service and the window
// program as a second account with the demo deep link. The test plays the desktop (tray host,
// accessibility registry), accepts the offered subscription, connects, switches strict
// protection on in the settings, disconnects and closes the program, and looks at the emulated
// machine the run leaves behind; a second run on the same folder connects again, also after the
// host was killed while a strict session ran. Pictures of each state are saved.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/policy.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/wfp/test_support.h"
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

  // `make run` without its build step, on the test's desktop and folders, as the user types it.
  void StartRun() {
    ++runs_;
    std::vector<std::string> environment = desktop_->ProgramEnvironment(folders_->Environment());
    // Nothing of the test's own machine or host reaches the run.
    std::erase_if(environment, runtest::RunFolders::Foreign);
    TestChild::Options options;
    options.argv = {"/usr/bin/make",
                    "-C",
                    qEnvironmentVariable("VANTORA_SOURCE_DIR").toStdString(),
                    "--no-print-directory",
                    "run-only",
                    "BUILD_DIR=" + qEnvironmentVariable("VANTORA_BINARY_DIR").toStdString()};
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

  // Strict protection on while connected: the session is connected again behind the guard.
  ASSERT_NO_FATAL_FAILURE(SwitchStrictOn());
  ASSERT_TRUE(window_->TooltipBecomes("Vantora - Подключено", kHostLimitMs)) << Logs();
  EXPECT_TRUE(WaitUntil([&] { return GuardInTheFilterStore(); }, kHostLimitMs)) << Logs();
  EXPECT_EQ(HostState(), "connected");
  disconnect = window_->Control("Отключить");
  ASSERT_TRUE(disconnect) << Logs();
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Settled(*disconnect), "run-strict-connected"));

  ASSERT_TRUE(window_->Click(*disconnect));
  ASSERT_TRUE(window_->TooltipBecomes("Vantora - Отключено", kHostLimitMs)) << Logs();
  EXPECT_EQ(HostState(), "idle");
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
  // subscription) and connects again.
  ASSERT_NO_FATAL_FAILURE(StartRun());
  ASSERT_NO_FATAL_FAILURE(AcceptOfferedSubscription("run-again-subscription-offered"));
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

  // The next run's host finds the guard and the engine's leftovers; connecting again releases
  // the old protection and comes up behind a new one.
  ASSERT_NO_FATAL_FAILURE(StartRun());
  ASSERT_NO_FATAL_FAILURE(AcceptOfferedSubscription("run-kill-next-run"));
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
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Settled(*again), "run-kill-protected"));
  ASSERT_NO_FATAL_FAILURE(ConnectWith("Подключить снова"));
  EXPECT_TRUE(GuardInTheFilterStore());
  Picture("run-kill-recovered-connected");
  ASSERT_NO_FATAL_FAILURE(ExitAndWaitForTheRun());
  ExpectTheMachineClean(Killed::kEngineRetired);
}

}  // namespace
}  // namespace vantora::window
