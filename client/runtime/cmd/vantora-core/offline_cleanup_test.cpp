// The installer's offline cleanup over an emulated machine of its own: the real session assembly,
// crash guard, journals and adapter removal, with the adapters' waits on a test clock.
#include "client/runtime/cmd/vantora-core/offline_cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/protection/crash_protection.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/networkhost/recovery/test_support.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/process/run_bounded.h"
#include "client/runtime/platform/scm/service_control.h"
#include "client/runtime/platform/scm/service_table.h"
#include "client/runtime/vuru/adapter/debug_log.h"
#include "client/runtime/vuru/adapter/removal.h"
#include "client/runtime/vuru/session/settings_file.h"
#include "client/runtime/vuru/session/update_resume.h"
#include "testing/host/host_test_support.h"
#include "testing/host/vuru_work_test_support.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/due_time_clock.h"
#include "testing/support/root.h"
#include "testing/vuru/adapter_test_support.h"

namespace vantora::core {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::net_test::InterfaceSpec;
using platform::net_test::NetSeed;

constexpr std::string_view kNotElevatedProof =
    "{\"cleanupVerified\":false,\"error\":\"vuru_uninstall_elevation_required\","
    "\"protectionReleased\":false,\"rebootRequired\":false,\"schema\":1}\n";

class OfflineCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    ASSERT_NO_FATAL_FAILURE(work_.Make(temp_.path()));
    fsys::create_directories(install_ / "engines");
  }

  VuruOfflineCleanupSystem System() {
    VuruOfflineCleanupSystem system;
    system.clock = &clock_;
    return system;
  }

  struct Run {
    Status result;
    VuruOfflineCleanupOutcome outcome;
    json proof;
  };

  // The cleanup on a thread of its own, the test clock moved on to each poll of an adapter's
  // removal wait once the wait has begun it (nothing else in the run waits on the clock).
  Run Cleanup(bool removal, fsys::path install = {}) {
    if (install.empty()) install = install_;
    return clock_.RunPolling<Run>(vuru::kVuruAdapterRemovalPoll, [&] {
      Run run;
      run.result = runVuruOfflineCleanupWith(run.outcome, install, removal, System());
      run.proof = json::parse(vuruOfflineCleanupProof(run.result, run.outcome));
      return run;
    });
  }

  // A strict session's guard left on the machine, as a host that stopped in strict mode leaves
  // it.
  static void ArmStrictGuard() {
    const Context ctx = Context::Background();
    Result<std::unique_ptr<networkhost::protection::VuruCrashProtection>> protection =
        networkhost::protection::VuruCrashProtection::New(
            ctx, [](const Context&) { return OkStatus(); }, /*strict=*/true);
    ASSERT_TRUE(protection) << protection.error().Text();
    ASSERT_TRUE((*protection)->Arm(ctx));
    ASSERT_TRUE((*protection)->Close());
    ASSERT_EQ(Guards(), 1u);
  }
  static size_t Guards() {
    Result<size_t> found = networkhost::crashguard::DiscoverNativeCrashGuards(Context::Background());
    EXPECT_TRUE(found) << found.error().Text();
    return found.value_or(0);
  }
  void WriteSettings(std::string_view text) {
    const fsys::path path = work_.path / vuru::kVuruSettingsFile;
    fs::TestTempDir::Write(path, std::string(text));
    ::chmod(path.c_str(), 0600);
  }
  static bool Listed(uint32_t index) {
    return platform::InterfaceByIndex(Context::Background(), index).has_value();
  }

  host::testing::HostFixtureEnv env_;
  fs::TestTempDir temp_;
  host::testing::VuruWorkFolder work_;
  fsys::path install_ = temp_.path() / "install";
  vantora::testing::DueTimeClock clock_;
};

TEST_F(OfflineCleanupTest, NotElevatedPrintsTheRefusalAndExitsOne) {
  Result<platform::testing::Account> other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  // The real elevation check, in a child that dropped to an ordinary account.
  const int rc = platform::testing::RunAs(*other, [] {
    std::ostringstream out;
    const int exit_code = RunUninstallCleanupVerb(out);
    if (out.str() != kNotElevatedProof) return 10;
    return exit_code;
  });
  EXPECT_EQ(rc, 1);
}

TEST_F(OfflineCleanupTest, UninstallWithTheRemovalDeferredAsksForARestart) {
  InterfaceSpec engine = vuru::testing::EngineAdapter();
  engine.leaves_at_restart = true;
  ASSERT_TRUE(NetSeed().Interface(vuru::testing::Ethernet()).Interface(engine).Apply(
      Context::Background()));
  // Strict mode does not keep the guard through an uninstall.
  ArmStrictGuard();
  WriteSettings(R"({"strictMode":true})");
  const SteadyTime start = clock_.Steady();
  const Run run = Cleanup(/*removal=*/true);
  ASSERT_TRUE(run.result) << run.result.error().Text();
  EXPECT_EQ(run.proof, json::parse(R"({"adapterRemoval":"pending_reboot","cleanupVerified":true,
      "message":"Адаптер удалится после перезагрузки","protectionReleased":true,
      "rebootRequired":true,"schema":1})"));
  // The adapter was waited for the whole 90 s and stays until the restart; the guard is gone.
  EXPECT_EQ(clock_.Steady() - start, vuru::kVuruAdapterRemovalWait);
  EXPECT_TRUE(Listed(vuru::testing::kEngineIndex));
  EXPECT_EQ(Guards(), 0u);
}

TEST_F(OfflineCleanupTest, UninstallRemovesAnAdapterThatLeavesSoonAfter) {
  InterfaceSpec engine = vuru::testing::EngineAdapter();
  engine.leave_after_ms = 300;
  ASSERT_TRUE(NetSeed().Interface(vuru::testing::Ethernet()).Interface(engine).Apply(
      Context::Background()));
  const SteadyTime start = clock_.Steady();
  const Run run = Cleanup(/*removal=*/true);
  ASSERT_TRUE(run.result) << run.result.error().Text();
  EXPECT_EQ(run.proof, json::parse(R"({"cleanupVerified":true,"protectionReleased":true,
      "rebootRequired":false,"schema":1})"));
  EXPECT_EQ(clock_.Steady() - start, 300ms);
  EXPECT_FALSE(Listed(vuru::testing::kEngineIndex));
  EXPECT_TRUE(Listed(vuru::testing::kEthernetIndex));
}

struct UpgradeCase {
  const char* name;
  const char* settings;
  bool guard_kept;  // a strict upgrade keeps the guard for the new version
};

class OfflineUpgradeTest : public OfflineCleanupTest,
                           public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(OfflineUpgradeTest, KeepsTheGuardOnlyInStrictMode) {
  const UpgradeCase& c = GetParam();
  ASSERT_TRUE(NetSeed()
                  .Interface(vuru::testing::Ethernet())
                  .Interface(vuru::testing::EngineAdapter())
                  .Apply(Context::Background()));
  ArmStrictGuard();
  WriteSettings(c.settings);
  const Run run = Cleanup(/*removal=*/false);
  ASSERT_TRUE(run.result) << run.result.error().Text();
  // Every success reports the protection released, a strict upgrade that keeps the guard
  // included: the machine stays protected across it, and the new version takes the guard over.
  EXPECT_EQ(run.proof, json({{"cleanupVerified", true},
                             {"protectionReleased", true},
                             {"rebootRequired", false},
                             {"schema", 1}}));
  EXPECT_EQ(Guards(), c.guard_kept ? 1u : 0u);
  // An upgrade never removes an adapter.
  EXPECT_TRUE(Listed(vuru::testing::kEngineIndex));
}

INSTANTIATE_TEST_SUITE_P(Settings, OfflineUpgradeTest,
                         ::testing::Values(UpgradeCase{"Strict", R"({"strictMode":true})", true},
                                           UpgradeCase{"NotStrict", R"({"strictMode":false})",
                                                       false},
                                           UpgradeCase{"Unreadable", "not json", false}),
                         [](const ::testing::TestParamInfo<UpgradeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(OfflineCleanupTest, UpgradeInStrictModeByTheResumeRecordKeepsTheGuard) {
  ArmStrictGuard();
  WriteSettings(R"({"strictMode":false})");
  const fsys::path resume = work_.path / vuru::kVuruUpdateResumeFile;
  vuru::vuruUpdateResume record;
  record.savedAt = Clock::System().Now();
  record.wasConnected = true;
  record.strictMode = true;
  fs::TestTempDir::Write(resume, vuru::EncodeVuruUpdateResume(record).value());
  ::chmod(resume.c_str(), 0600);
  const Run run = Cleanup(/*removal=*/false);
  ASSERT_TRUE(run.result) << run.result.error().Text();
  EXPECT_EQ(run.proof["protectionReleased"], true);
  EXPECT_EQ(Guards(), 1u);
  // The record is the new host's to read: the cleanup leaves it.
  EXPECT_TRUE(fsys::exists(resume));
}

TEST_F(OfflineCleanupTest, RefusalsReportTheirCode) {
  ASSERT_TRUE(NetSeed().Interface(vuru::testing::Ethernet()).Apply(Context::Background()));
  ArmStrictGuard();
  std::ostringstream out;
  EXPECT_EQ(RunUpgradeCleanupVerb("engines", out, System()), 1);
  EXPECT_EQ(json::parse(out.str())["error"], "vuru_uninstall_untrusted_paths");

  // An install folder another account may write to is not trusted either.
  ::chmod(install_.c_str(), 0777);
  EXPECT_EQ(Cleanup(/*removal=*/false).proof["error"], "vuru_uninstall_untrusted_paths");
  ::chmod(install_.c_str(), 0755);

  ASSERT_TRUE(platform::InstallService(platform::kVantoraServiceName, {}));
  Result<fsys::path> table = platform::ServiceTablePath(platform::kVantoraServiceName);
  ASSERT_TRUE(table);
  ASSERT_TRUE(platform::UpdateTable(*table, [](json& service) -> Status {
    service["state"] = platform::kServiceRunning;
    return OkStatus();
  }));
  EXPECT_EQ(Cleanup(/*removal=*/true).proof["error"], "vuru_uninstall_service_not_stopped");
  // A stopped service lets the run go on.
  ASSERT_TRUE(platform::UpdateTable(*table, [](json& service) -> Status {
    service["state"] = platform::kServiceStopped;
    return OkStatus();
  }));
  // A service whose status cannot be read may be running: the run does not go on.
  const std::string stopped = fs::TestTempDir::Read(*table);
  fs::TestTempDir::Write(*table, "{\"state\":");
  for (bool removal : {false, true}) {
    EXPECT_EQ(Cleanup(removal).proof["error"], "vuru_uninstall_service_not_stopped");
  }
  fs::TestTempDir::Write(*table, stopped);

  // A change still on record: the run refuses to call the machine clean.
  auto journal = networkhost::recovery::RecoveryJournal::New(
      work_.data / networkhost::recovery::kRecoveryJournalName);
  ASSERT_TRUE(journal);
  ASSERT_TRUE((*journal)->Begin(networkhost::recovery::testing::ProfileRecord()));
  for (bool removal : {false, true}) {
    SCOPED_TRACE(removal ? "uninstall" : "upgrade");
    const Run pending = Cleanup(removal);
    EXPECT_EQ(pending.proof, json::parse(R"({"cleanupVerified":false,
        "error":"vuru_offline_cleanup_failed","protectionReleased":false,"rebootRequired":false,
        "schema":1})"));
    // The run that fails leaves the guard the machine had: the journals are read before it is
    // wiped.
    EXPECT_EQ(Guards(), 1u);
  }
  std::ostringstream verb_out;
  EXPECT_EQ(RunUpgradeCleanupVerb(install_.string(), verb_out, System()), 1);
  EXPECT_EQ(Guards(), 1u);
}

// The installer's run of the uninstall: the program itself, its verb module beside it, as a child
// process on the test's machine. The engine's debug lines of the run land in the debug log of the
// data folder, and a link planted at that name is never followed.
TEST_F(OfflineCleanupTest, TheUninstallVerbLeavesTheEnginesDebugLinesInTheDataFolder) {
  for (const fsys::path file : {VANTORA_CORE_BINARY, VANTORA_CORE_MODULE}) {
    fsys::copy_file(file, install_ / file.filename());
  }
  auto uninstall = [&]() -> json {
    platform::SpawnOptions o;
    o.exe = install_ / fsys::path(VANTORA_CORE_BINARY).filename();
    o.argv = {o.exe.string(), "--vuru-uninstall-cleanup"};
    Result<platform::BoundedRun> run = platform::RunBounded(Context::Background(), o, 300s);
    EXPECT_TRUE(run) << run.error().Text();
    if (!run) return nullptr;
    EXPECT_EQ(run->exit.exit_code, 0) << run->stdout_text << run->stderr_text;
    return json::parse(run->stdout_text, nullptr, false);
  };
  InterfaceSpec engine = vuru::testing::EngineAdapter();
  engine.leave_after_ms = 300;
  ASSERT_TRUE(NetSeed().Interface(vuru::testing::Ethernet()).Interface(engine).Apply(
      Context::Background()));

  EXPECT_EQ(uninstall()["cleanupVerified"], true);
  const fsys::path log = work_.data / vuru::kVuruDebugLogName;
  const std::string lines = fs::TestTempDir::Read(log);
  // The session's start-up retirement of an earlier engine, then the adapter's removal.
  EXPECT_NE(lines.find("] cleanResources: starting for owner={Name:} binary=" +
                       (install_ / "engines" / "xray").string() + "\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("] vuruCleanupAdaptersWith: confirmed adapter absent alias=\"" +
                       std::string(vuru::testing::kEngineAlias) + "\"\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(fsys::status(log).permissions() & (fsys::perms::group_all | fsys::perms::others_all),
            fsys::perms::none);

  const fsys::path target = temp_.path() / "target";
  fs::TestTempDir::Write(target, "kept\n");
  fsys::remove(log);
  fsys::create_symlink(target, log);
  EXPECT_EQ(uninstall()["cleanupVerified"], true);
  EXPECT_EQ(fs::TestTempDir::Read(target), "kept\n");
  EXPECT_TRUE(fsys::is_symlink(log));
}

TEST_F(OfflineCleanupTest, FailureCodesAreTheCleanupsOwnOrTheGenericOne) {
  const std::string long_code = "vuru_" + std::string(75, 'x');
  struct Case {
    Error error;
    std::string code;
  };
  const Case cases[] = {
      {Error("vuru_uninstall_untrusted_paths"), "vuru_uninstall_untrusted_paths"},
      {Error(long_code), long_code},
      {Error(long_code + "x"), "vuru_offline_cleanup_failed"},
      {Error("vuru_adapter_2"), "vuru_offline_cleanup_failed"},
      {Error("vuru_Adapter"), "vuru_offline_cleanup_failed"},
      {Error("recovery_required"), "vuru_offline_cleanup_failed"},
      {Error::Join(Error("vuru_a"), Error("vuru_b")), "vuru_offline_cleanup_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.Text());
    EXPECT_EQ(vuruOfflineCleanupFailureCode(c.error), c.code);
  }
}

}  // namespace
}  // namespace vantora::core
