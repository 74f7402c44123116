#include "client/runtime/update/worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/winsign/signing.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/sessions.h"
#include "client/runtime/platform/identity/sid.h"
#include "client/runtime/platform/identity/user_token.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/scm/service_table.h"
#include "client/runtime/platform/systools/systools.h"
#include "client/runtime/update/handoff.h"
#include "client/runtime/update/relaunch.h"
#include "client/runtime/update/staging.h"
#include "client/runtime/update/test_support.h"
#include "testing/identity/identity_test_support.h"
#include "testing/pesign/pe_image.h"
#include "testing/support/eventually.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"

#ifndef VANTORA_UPDATE_WORKER_DOUBLE
#error "the worker double's path must be defined by the build"
#endif
#ifndef VANTORA_SYSTOOLS_PROGRAM
#error "the stand-in system tools' path must be defined by the build"
#endif
#ifndef VANTORA_IMAGE_RUNNER_DOUBLE
#error "the image runner double's path must be defined by the build"
#endif

namespace vantora::update {
namespace {

namespace stdfs = std::filesystem;
using fs::TestTempDir;
using testing::kOwner;

const std::string kJob = "0123456789abcdef0123456789abcdef";

struct Launch {
  uint32_t session;
  std::string owner;
  stdfs::path application;
  stdfs::path root;
};

// The worker run inside the test: the job the service's hand-off would have left in the staging
// folder (an osslsigncode-signed PE installer whose section tells the image runner double what
// to do, the envelope signed by a key made here, the job record and the state at installing),
// the machine's image runner, and the network host's service in the service table.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    if (!vantora::testing::HaveOsslsigncode()) {
      GTEST_SKIP() << "osslsigncode is not installed (scripts/setup installs it)";
    }
    program_data_.emplace("ProgramData", (dir_ / "ProgramData").string());
    stdfs::create_directories(platform::SystemFolder());
    stdfs::copy_file(VANTORA_IMAGE_RUNNER_DOUBLE, platform::SystemFolder() / "image-runner");
    ASSERT_TRUE(
        platform::InstallService(kUpdateServiceName, {"Vantora", "\"/x/vantora-core\"", 2}));
    auto signer = winsign::MakeSelfSignedSigner(dir_.path(), "pinned");
    ASSERT_TRUE(signer);
    signer_ = *signer;

    stdfs::create_directories(install());
    TestTempDir::Write(install() / "build-manifest.json",
                       R"({"version":"1.2.3","platform":"windows","arch":"x64","channel":"vuru"})");
    TestTempDir::Write(install() / "owner.sid", kOwner);
    ASSERT_TRUE(protectUpdateDirectory(staging()));

    options_.keyring = {key_.Entry()};
    options_.backend.signer_pin = signer_.cert_sha256;
    options_.now = [] { return WallTime(std::chrono::seconds(1800000000)); };
    options_.process_trusted = [](const stdfs::path&) { return true; };
    options_.launch_ui = [this](uint32_t session, const std::string& owner,
                                const stdfs::path& application, const stdfs::path& root) {
      std::lock_guard lock(mu_);
      launches_.push_back({session, owner, application, root});
      return launch_result_;
    };
  }

  stdfs::path install() const { return dir_ / "install"; }
  stdfs::path staging() const { return dir_ / "ProgramData" / "Vantora" / "update-staging"; }
  stdfs::path record() const { return dir_ / "installer.record"; }

  // Stages the job: an installer that installs `version` and exits with `exit_code`.
  void Stage(std::string_view version = "1.2.4", int exit_code = 0) {
    const std::string instructions =
        "\nrecord=" + record().string() + "\ninstall=" + install().string() +
        "\nversion=" + std::string(version) + "\nexit=" + std::to_string(exit_code) + "\n";
    Status s = vantora::testing::WriteSignedImage(staging() / "setup.exe", signer_, instructions);
    ASSERT_TRUE(s) << s.error().Text();
    const std::string bytes = TestTempDir::Read(staging() / "setup.exe");
    auto payload = testing::ValidPayload(options_.now());
    payload["size"] = bytes.size();
    payload["sha256"] = crypto::HexEncode(crypto::Sha256(bytes));
    payload_sha_ = crypto::HexEncode(crypto::Sha256(payload.dump()));
    TestTempDir::Write(staging() / "manifest.envelope", testing::Envelope(key_, payload));
    workerJobRecord job;
    job.jobId = kJob;
    job.sessionId = 2;
    job.installRoot = install().string();
    job.ownerSid = kOwner;
    job.expectedInstalledVersion = "1.2.3";
    job.channel = "vuru";
    job.arch = "x64";
    job.sourceHost = std::string(UpdateHosts()[0]);
    TestTempDir::Write(staging() / "worker-job.json", EncodeWorkerJob(job));
    StoredState state;
    state.Status = {kJob, "installing", 90, "1.2.4", ""};
    state.LastAttempt = options_.now();
    TestTempDir::Write(staging() / "update-state.json", EncodeState(state));
  }

  StoredState State() const {
    auto state = DecodeState(TestTempDir::Read(staging() / "update-state.json"));
    EXPECT_TRUE(state);
    return state ? *state : StoredState{};
  }

  // The events of update.log, in order.
  std::vector<std::string> Events() const { return testing::LogEvents(staging() / "update.log"); }

  platform::machine_test::TempMachineRoot machine_;
  TestTempDir dir_;
  std::optional<vantora::testing::ScopedEnv> program_data_;
  winsign::Signer signer_;
  testing::ManifestKey key_ = testing::MakeManifestKey("release-2026-1");
  std::string payload_sha_;
  WorkerOptions options_;
  std::mutex mu_;
  std::vector<Launch> launches_;
  Status launch_result_;
};

TEST_F(WorkerTest, InstallsAdvancesTheCheckpointAndRelaunchesTheInterface) {
  Stage();
  Status run = RunWorker(kJob, options_);
  ASSERT_TRUE(run) << run.error().Text();

  const StoredState state = State();
  EXPECT_EQ(state.Status, (JobStatus{kJob, "completed", 100, "1.2.4", ""}));
  EXPECT_EQ(state.checkpoint.Sequence, 8);
  EXPECT_EQ(state.checkpoint.PayloadSHA256, payload_sha_);
  EXPECT_EQ(state.checkpoint.AcceptedAt, options_.now());
  EXPECT_EQ(Events(), (std::vector<std::string>{"installed", "completed"}));
  for (std::string_view gone : {"setup.exe", "manifest.envelope", "worker-job.json"}) {
    EXPECT_FALSE(stdfs::exists(staging() / gone)) << gone;
  }
  EXPECT_TRUE(stdfs::exists(staging() / "update-state.json"));
  EXPECT_TRUE(stdfs::exists(staging() / "worker.lock"));

  // The installer ran silently with the owner, and the exact environment.
  const testing::StartRecord started = testing::ReadStartRecord(record());
  EXPECT_EQ(started.argv,
            (std::vector<std::string>{(staging() / "setup.exe").string(), "/VERYSILENT",
                                      "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-", "/SERVICEUPDATE",
                                      "/OWNERSID=" + kOwner}));
  auto expected = serviceWorkerEnvironment(staging() / "setup-temp");
  ASSERT_TRUE(expected);
  EXPECT_EQ(started.env, *expected);

  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].session, 2u);
  EXPECT_EQ(launches_[0].owner, kOwner);
  EXPECT_EQ(launches_[0].application, install() / platform::ExecutableName("vantora_client.exe"));
  EXPECT_EQ(launches_[0].root, install());
  // A successful install leaves the service to the installer.
  auto service = platform::QueryService(kUpdateServiceName);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->status.state, platform::kServiceStopped);

  // The same job again is a replay: refused, logged, nothing changed.
  const std::string before = TestTempDir::Read(staging() / "update-state.json");
  TestTempDir::Write(staging() / "worker-job.json",
                     R"({"schema":1,"jobId":")" + kJob + R"(","sessionId":2,"installRoot":")" +
                         install().string() + R"(","ownerSid":")" + kOwner +
                         R"(","expectedInstalledVersion":"1.2.3","channel":"vuru","arch":"x64",)"
                         R"("sourceHost":")" +
                         std::string(UpdateHosts()[0]) + R"("})");
  Status replay = RunWorker(kJob, options_);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().Code(), "update_worker_not_current");
  EXPECT_EQ(TestTempDir::Read(staging() / "update-state.json"), before);
  EXPECT_EQ(Events().back(), "worker_replay_denied");
  EXPECT_EQ(launches_.size(), 1u);
}

TEST_F(WorkerTest, AFailedInstallerBringsTheServiceAndTheInterfaceBack) {
  Stage("1.2.4", 1);
  Status run = RunWorker(kJob, options_);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Code(), "installer_failed");
  EXPECT_EQ(State().Status, (JobStatus{kJob, "failed", 0, "1.2.4", "installer_failed"}));
  EXPECT_EQ(State().checkpoint, Checkpoint{});
  auto service = platform::QueryService(kUpdateServiceName);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->status.state, platform::kServiceRunning);
  EXPECT_EQ(launches_.size(), 1u);
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"service_restart_running", "failed:installer_failed",
                                      "ui_restarted_after_failure"}));
  // The files of a failed job stay for the next one to replace.
  EXPECT_TRUE(stdfs::exists(staging() / "setup.exe"));
}

TEST_F(WorkerTest, AnInstallThatDidNotChangeTheVersionFails) {
  Stage("1.2.3");
  Status run = RunWorker(kJob, options_);
  ASSERT_FALSE(run);
  EXPECT_EQ(State().Status.ErrorCode, "installed_version_mismatch");
  EXPECT_EQ(launches_.size(), 1u);
}

TEST_F(WorkerTest, AnInterfaceThatCannotStartStillCompletesTheUpdate) {
  Stage();
  launch_result_ = Error("ui_session_user_mismatch");
  Status run = RunWorker(kJob, options_);
  ASSERT_FALSE(run);
  EXPECT_EQ(State().Status, (JobStatus{kJob, "completed", 100, "1.2.4", "ui_restart_failed"}));
  EXPECT_EQ(State().checkpoint.Sequence, 8);
  EXPECT_EQ(Events(), (std::vector<std::string>{"installed", "ui_restart_failed"}));
}

TEST_F(WorkerTest, RefusesJobsItCannotTrust) {
  Stage();
  // Another job's identifier.
  Status other = RunWorker("ffffffffffffffffffffffffffffffff", options_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Code(), "update_worker_not_current");
  // Not started as the staged worker.
  WorkerOptions untrusted = options_;
  untrusted.process_trusted = [](const stdfs::path&) { return false; };
  EXPECT_EQ(RunWorker(kJob, untrusted).error().Code(), "update_worker_identity_invalid");
  // A job record with a member it does not know.
  TestTempDir::Write(staging() / "worker-job.json", R"({"schema":1,"extra":true})");
  EXPECT_EQ(RunWorker(kJob, options_).error().Code(), "update_worker_job_invalid");
  EXPECT_EQ(Events(), (std::vector<std::string>{"worker_replay_denied", "worker_job_invalid"}));
  EXPECT_EQ(State().Status.State, "installing");
  EXPECT_TRUE(launches_.empty());
}

// The install root of a job record: an absolute path in clean form that is a real folder. A
// backslash is a Windows separator, so a path ending in one has a trailing separator.
TEST(WorkerJobTest, TheInstallRootIsACleanAbsoluteFolder) {
  TestTempDir dir;
  const stdfs::path install = dir.path() / "install";
  stdfs::create_directories(install);
  stdfs::create_directory_symlink(install, dir.path() / "linked");
  struct Case {
    std::string root;
    std::string code;  // empty: accepted
  };
  const Case cases[] = {
      {install.string(), ""},
      {install.string() + "\\", "installed_root_invalid"},
      {install.string() + "/", "installed_root_invalid"},
      {dir.path().string() + "\\install", "installed_root_invalid"},
      {install.string() + "/../install", "installed_root_invalid"},
      {"install", "installed_root_invalid"},
      {(dir.path() / "linked").string(), "reparse_path_rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    workerJobRecord job;
    job.jobId = kJob;
    job.sessionId = 2;
    job.installRoot = c.root;
    job.ownerSid = kOwner;
    job.expectedInstalledVersion = "1.2.3";
    job.channel = "vuru";
    job.arch = "x64";
    job.sourceHost = std::string(UpdateHosts()[0]);
    TestTempDir::Write(dir.path() / "worker-job.json", EncodeWorkerJob(job));
    Result<workerJobRecord> read = readWorkerJob(dir.path() / "worker-job.json");
    if (c.code.empty()) {
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(read->installRoot, c.root);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Code(), c.code) << read.error().Text();
    }
  }
}

TEST_F(WorkerTest, TheInterfaceStartsOnlyForTheOwnerOfTheSession) {
  ASSERT_TRUE(platform::SetSessionUser(2, *platform::ParseSid("S-1-5-21-1-2-3-2002")));
  const stdfs::path app = dir_ / "vantora_client";
  EXPECT_EQ(launchUserUI(2, kOwner, app, install()).error().Code(), "ui_session_user_mismatch");
  EXPECT_EQ(launchUserUI(0, kOwner, app, install()).error().Code(), "ui_launch_parameters_invalid");
  EXPECT_EQ(launchUserUI(2, "S-1-5-18", app, install()).error().Code(),
            "ui_launch_parameters_invalid");
  EXPECT_EQ(launchUserUI(3, kOwner, app, install()).error().Code(), "ui_session_token_unavailable");
}

// A VPN session that owns the network while the service runs gets its resume record before the
// installer replaces the host, unless the service wrote one already.
TEST_F(WorkerTest, ARunningSessionIsRecordedForResumeBeforeTheInstallerRuns) {
  const stdfs::path data = dir_ / "ProgramData" / "Vantora";
  const stdfs::path work = data / "engine-work";
  stdfs::create_directories(work);
  const WallTime now = options_.now();
  // The service is stopped: nothing to resume.
  TestTempDir::Write(work / "vuru-vpn.owner.json", "{}");
  TestTempDir::Write(work / "vuru-settings.json", R"({"strictMode":true,"autoConnect":false})");
  ensureWorkerUpdateResume(data, now);
  EXPECT_FALSE(stdfs::exists(work / "update-resume.json"));

  ASSERT_TRUE(platform::RequestServiceStart(kUpdateServiceName));
  ensureWorkerUpdateResume(data, now);
  EXPECT_EQ(TestTempDir::Read(work / "update-resume.json"),
            "{\n  \"savedAt\": \"2027-01-15T08:00:00Z\",\n  \"schema\": 1,\n"
            "  \"strictMode\": true,\n  \"wasConnected\": true\n}");
  EXPECT_FALSE(stdfs::exists(work / ".update-resume.tmp"));

  // A record the service wrote stays as it is.
  TestTempDir::Write(work / "update-resume.json", "service's own");
  ensureWorkerUpdateResume(data, now);
  EXPECT_EQ(TestTempDir::Read(work / "update-resume.json"), "service's own");

  // No session owns the network: nothing is written.
  stdfs::remove(work / "update-resume.json");
  stdfs::remove(work / "vuru-vpn.owner.json");
  ensureWorkerUpdateResume(data, now);
  EXPECT_FALSE(stdfs::exists(work / "update-resume.json"));
}

// When the installer's own signature check cannot run, the PowerShell verifier decides; it has
// no limit of its own, so the job's context bounds it: when the job ends, the verifier and what
// it started are killed and the installer is refused.
TEST_F(WorkerTest, ThePowerShellFallbackEndsWithTheJob) {
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  ASSERT_TRUE(platform::AddFaultRule(
      platform::DelayRule("tool.powershell", std::chrono::hours(1), 1, /*count=*/0)));
  // A signature file that cannot be read: the native check cannot run.
  const stdfs::path file = dir_ / "setup.exe";
  TestTempDir::Write(file, "installer");
  stdfs::create_directory(dir_ / "setup.exe.sig");
  ScopedContext job = WithCancel(Context::Background());
  auto verdict = std::async(std::launch::async,
                            [&] { return verifyAuthenticode(job.ctx, file, signer_.cert_sha256); });
  auto runs = [] {
    auto records = platform::ReadLaunchRecords();
    return records ? *records : std::vector<platform::LaunchRecord>{};
  };
  // The verifier logs its start before it hangs: then the job ends.
  ASSERT_TRUE(
      vantora::testing::Eventually([&] { return runs().size() == 1; }, std::chrono::minutes(2)));
  job.cancel.Cancel();
  ASSERT_EQ(verdict.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  Status s = verdict.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), "artifact_signature_invalid");
  for (const platform::LaunchRecord& run : runs()) {
    EXPECT_TRUE(::kill(run.pid, 0) != 0 && errno == ESRCH) << run.pid;
  }
}

// The interface of a real second account: started as that user at medium integrity with the
// user's own environment, for a standard user and for an administrator's filtered token; never
// for an administrator whose logon gives only an elevated token.
TEST_F(WorkerTest, TheInterfaceRunsAsTheUserAtMediumIntegrity) {
  Result<::vantora::platform::testing::Account> account =
      ::vantora::platform::testing::EnsureTestAccount();
  if (!account) GTEST_SKIP() << "no second account: " << account.error().Text();
  const platform::Sid user = platform::SidForUid(account->uid);
  ASSERT_TRUE(platform::SetSessionUser(2, user));
  // The interface stand-in writes how it was started beside itself, in a folder of the user's.
  const stdfs::path home = dir_ / "user";
  stdfs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), account->uid, account->gid), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const stdfs::path app = home / "vantora_client";
  stdfs::copy_file(VANTORA_UPDATE_WORKER_DOUBLE, app);
  ASSERT_EQ(::chmod(app.c_str(), 0755), 0);

  struct Case {
    platform::LogonKind logon;
    std::string code;
  };
  const std::vector<Case> cases = {
      {platform::LogonKind::kStandard, "ok"},
      {platform::LogonKind::kAdministrator, "ok"},
      {platform::LogonKind::kAdministratorUac, "ui_integrity_not_medium"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    stdfs::remove(home / "vantora_client.record");
    ASSERT_TRUE(platform::SetSessionLogon(2, c.logon));
    Status launched = launchUserUI(2, user.ToString(), app, home);
    EXPECT_EQ(launched ? "ok" : std::string(launched.error().Code()), c.code);
    if (!launched) {
      EXPECT_FALSE(stdfs::exists(home / "vantora_client.record"));
      continue;
    }
    ASSERT_TRUE(vantora::testing::Eventually(
        [&] { return stdfs::exists(home / "vantora_client.record"); }, std::chrono::minutes(2)));
    struct stat st {};
    ASSERT_EQ(::stat((home / "vantora_client.record").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account->uid);
    const testing::StartRecord started = testing::ReadStartRecord(home / "vantora_client.record");
    EXPECT_EQ(started.argv, std::vector<std::string>{app.string()});
    auto token = platform::QuerySessionUserToken(2);
    ASSERT_TRUE(token);
    auto env = platform::UserEnvironment(*token);
    ASSERT_TRUE(env);
    EXPECT_EQ(started.env, *env);
  }
}

}  // namespace
}  // namespace vantora::update
