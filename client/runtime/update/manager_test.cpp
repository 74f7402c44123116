/*
 * Drives a real Manager and WindowsBackend from the request to the started worker. SetUp starts a
 * loopback HTTPS server, makes two signing certificates and lays out an install folder; a test
 * then publishes an installer with its manifest and calls Apply, and Finish waits for the job and
 * returns the stored status. The manager's time comes from TestClock, which also dates the
 * manifests, so cooldown and staleness are reached without waiting. Tests that do not publish
 * cover requests settled from the arguments or the stored state alone.
 */
#include "client/runtime/update/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/winsign/signing.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/update/handoff.h"
#include "client/runtime/update/staging.h"
#include "client/runtime/update/test_support.h"
#include "testing/httpserver/http_server.h"
#include "testing/pesign/pe_image.h"
#include "testing/support/eventually.h"
#include "testing/support/root.h"

#ifndef VANTORA_UPDATE_WORKER_DOUBLE
#error "the worker double's path must be defined by the build"
#endif

namespace vantora::update {
namespace {

namespace stdfs = std::filesystem;
using fs::TestTempDir;
using vantora::testing::HttpsTestServer;
using vantora::testing::Reply;
using testing::kOwner;

TEST(SymbolicErrorTest, BareCodesPassAndTheRestFallBack) {
  EXPECT_EQ(symbolicError(Error("artifact_hash_mismatch"), "x"), "artifact_hash_mismatch");
  // The colon and the space disqualify the text even though it begins with a code.
  EXPECT_EQ(symbolicError(Error::WithText("a", "artifact_signature_invalid: bad digest"), "y"),
            "y");
  EXPECT_EQ(symbolicError(Error::WithText("a", std::string(65, 'a')), "z"), "z");
  EXPECT_EQ(symbolicError(Error::WithText("a", "Upper_case"), "z"), "z");
}

// A wall clock the test moves by hand.
class TestClock {
 public:
  // Locked because the job thread reads the clock in run while the test thread may be moving it.
  WallTime Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<WallTime::duration>(d);
  }

 private:
  std::mutex mu_;
  WallTime now_ = WallTime(std::chrono::seconds(1800000000));
};

// The whole service side against a loopback HTTPS server holding both update hosts' names: a
// manifest signed by a key made here, a real PE installer signed by osslsigncode with a
// certificate made here, and the worker double in place of the core program.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    if (!vantora::testing::HaveOsslsigncode()) {
      // Skipping here leaves manager_ empty, which is why TearDown tests it.
      GTEST_SKIP() << "osslsigncode is not installed (scripts/setup installs it)";
    }
    auto server =
        HttpsTestServer::Start({std::string(UpdateHosts()[0]), std::string(UpdateHosts()[1])});
    ASSERT_TRUE(server) << server.error().Text();
    server_.emplace(std::move(*server));
    auto pinned = winsign::MakeSelfSignedSigner(dir_.path(), "pinned");
    ASSERT_TRUE(pinned);
    pinned_ = *pinned;
    auto other = winsign::MakeSelfSignedSigner(dir_.path(), "other");
    ASSERT_TRUE(other);
    other_ = *other;

    stdfs::create_directories(install());
    stdfs::create_directories(data());
    // Published versions are compared with this 1.2.3: 1.2.4 is an update, 1.2.3+build.5 is not.
    TestTempDir::Write(install() / "build-manifest.json",
                       R"({"version":"1.2.3","platform":"windows","arch":"x64","channel":"vuru"})");
    TestTempDir::Write(install() / "owner.sid", kOwner);

    BackendOptions options;
    options.trusted_ca_pem = server_->ca.CertificatePem();
    for (std::string_view host : UpdateHosts()) {
      // Sends connections for port 443 of each update host to the loopback port. URLs and Host
      // headers keep the real names, which the tests check.
      options.connect_to.push_back(std::string(host) +
                                   ":443:127.0.0.1:" + std::to_string(server_->server->port()));
    }
    // Only the first certificate is pinned, so an image signed by other_ carries a signature from
    // the wrong signer.
    options.signer_pin = pinned_.cert_sha256;
    options.worker_source = VANTORA_UPDATE_WORKER_DOUBLE;
    ASSERT_TRUE(protectUpdateDirectory(data() / "update-staging"));
    backend_ = std::make_shared<WindowsBackend>(install(), data(), options);
    manager_ = std::make_unique<Manager>(backend_, std::vector<PublicKey>{key_.Entry()},
                                         [this] { return clock_.Now(); });
  }

  void TearDown() override {
    // A test may end with a job still running; it is joined here while the server and the folders
    // still exist.
    if (manager_) manager_->WaitForJobs();
  }

  stdfs::path install() const { return dir_ / "install"; }
  stdfs::path data() const { return dir_ / "data"; }
  stdfs::path staging() const { return data() / "update-staging"; }

  // Serves a signed installer (signed by `signer`) and a manifest for it from the primary host.
  void Publish(const winsign::Signer& signer, std::string version = "1.2.4") {
    const stdfs::path image = dir_ / "published.exe";
    Status s = vantora::testing::WriteSignedImage(image, signer);
    ASSERT_TRUE(s) << s.error().Text();
    const std::string bytes = TestTempDir::Read(image);
    auto payload = testing::ValidPayload(clock_.Now());
    payload["version"] = version;
    // Size and digest are taken from the signed bytes, so the installer passes those checks
    // whoever signed it and a refusal comes from the signer.
    payload["size"] = bytes.size();
    payload["sha256"] = crypto::HexEncode(crypto::Sha256(bytes));
    server_->server->Handle("GET", "/client/windows/updates/v1/vuru.json",
                            Reply::Text(200, testing::Envelope(key_, payload), "application/json"));
    server_->server->Handle("GET", "/client/windows/setup.exe",
                            Reply::Text(200, bytes, "application/octet-stream"));
  }

  // Checks both answers of a job: Apply reports "checking_manifest" at 5 as soon as the job is
  // accepted, and Status after the wait gives what the job stored last.
  JobStatus Finish(const UpdateOutcome& applied) {
    EXPECT_FALSE(applied.error) << applied.error->Text();
    EXPECT_EQ(applied.status.State, "checking_manifest");
    EXPECT_EQ(applied.status.Progress, 5);
    manager_->WaitForJobs();
    UpdateOutcome now = manager_->Status(ctx_);
    EXPECT_FALSE(now.error);
    return now.status;
  }

  std::string Log() const { return TestTempDir::Read(staging() / "update.log"); }

  platform::machine_test::TempMachineRoot machine_;
  TestTempDir dir_;
  std::optional<HttpsTestServer> server_;
  winsign::Signer pinned_;
  winsign::Signer other_;
  testing::ManifestKey key_ = testing::MakeManifestKey("release-2026-1");
  TestClock clock_;
  std::shared_ptr<WindowsBackend> backend_;
  // Declared after the clock and so destroyed before it: the destructor joins jobs that may still
  // call clock_.Now().
  std::unique_ptr<Manager> manager_;
  Context ctx_ = Context::Background();
};

TEST_F(ManagerTest, NoStateIsIdle) {
  UpdateOutcome status = manager_->Status(ctx_);
  EXPECT_FALSE(status.error);
  EXPECT_EQ(status.status, (JobStatus{"", "idle", 0, "", ""}));
  // Idle is made up for the answer and not stored.
  EXPECT_FALSE(stdfs::exists(staging() / "update-state.json"));
}

TEST_F(ManagerTest, SessionZeroIsRefusedAndWritesNothing) {
  // Session 0 is refused before the state is read, so not even a failed status is stored.
  UpdateOutcome out = manager_->Apply(ctx_, 0);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Code(), "interactive_session_required");
  EXPECT_EQ(out.status.State, "failed");
  EXPECT_FALSE(stdfs::exists(staging() / "update-state.json"));
}

TEST_F(ManagerTest, AJobReachesTheWorkerWithItsExactCommandAndEnvironment) {
  Publish(pinned_);
  const JobStatus done = Finish(manager_->Apply(ctx_, 3));
  EXPECT_EQ(done.State, "installing");
  EXPECT_EQ(done.Progress, 90);
  EXPECT_EQ(done.Version, "1.2.4");
  EXPECT_TRUE(done.ErrorCode.empty());

  auto requests = server_->server->Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/client/windows/updates/v1/vuru.json");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
  EXPECT_EQ(requests[0].Header("Host"), std::string(UpdateHosts()[0]));

  // The job record, members in their order.
  const std::string record = TestTempDir::Read(staging() / "worker-job.json");
  // Compared byte for byte, so a changed member order or added whitespace fails. The version
  // recorded is the installed 1.2.3, not the offered 1.2.4.
  EXPECT_EQ(record, "{\"schema\":1,\"jobId\":\"" + done.JobID +
                        "\",\"sessionId\":3,"
                        "\"installRoot\":\"" +
                        install().string() + "\",\"ownerSid\":\"" + kOwner +
                        "\",\"expectedInstalledVersion\":\"1.2.3\",\"channel\":\"vuru\","
                        "\"arch\":\"x64\",\"sourceHost\":\"" +
                        std::string(UpdateHosts()[0]) + "\"}");
  EXPECT_TRUE(stdfs::exists(staging() / "manifest.envelope"));

  // The worker double writes how it was started.
  const stdfs::path spawned = staging() / "vn-update.exe.record";
  // The manager does not wait for the worker, so a finished job does not mean that the worker has
  // written its record yet.
  ASSERT_TRUE(vantora::testing::Eventually([&] { return stdfs::exists(spawned); },
                                           std::chrono::minutes(2)));
  const testing::StartRecord started = testing::ReadStartRecord(spawned);
  EXPECT_EQ(started.argv, (std::vector<std::string>{(staging() / "vn-update.exe").string(),
                                                    "--update-worker", done.JobID}));
  const std::vector<std::string>& env = started.env;
  auto expected = serviceWorkerEnvironment(staging() / "setup-temp");
  ASSERT_TRUE(expected);
  // Equality of the whole list shows that nothing from the test process's own environment is
  // passed on.
  EXPECT_EQ(env, *expected);
  ASSERT_EQ(env.size(), 12u);
  EXPECT_EQ(env[10], "TEMP=" + (staging() / "setup-temp").string());
  EXPECT_EQ(env[11], "TMP=" + (staging() / "setup-temp").string());

  const std::string log = Log();
  // Acceptance is logged before a manifest is known, hence the empty version and sequence 0; the
  // start line carries the manifest's sequence.
  EXPECT_NE(log.find(" event=accepted version= sequence=0\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" event=worker_started version=1.2.4 sequence=8\n"), std::string::npos) << log;

  // While the job runs, asking again answers with it and starts nothing.
  clock_.Advance(std::chrono::minutes(5));
  const size_t asked = server_->server->Requests().size();
  // Five minutes lies within both the 30-minute stale limit and the ten-minute cooldown. Apply
  // looks at the busy state first, so the answer is the running job and not a rate-limit error.
  UpdateOutcome again = manager_->Apply(ctx_, 3);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.status, done);
  manager_->WaitForJobs();
  EXPECT_EQ(server_->server->Requests().size(), asked);
}

TEST_F(ManagerTest, AnInstallerSignedByAnotherCertificateFails) {
  Publish(other_);
  const JobStatus done = Finish(manager_->Apply(ctx_, 3));
  EXPECT_EQ(done.State, "failed");
  EXPECT_EQ(done.Progress, 0);
  EXPECT_EQ(done.ErrorCode, "artifact_signature_invalid");
  // fail reads the stored state again, so the version written with "downloading" survives while
  // the progress returns to 0.
  EXPECT_EQ(done.Version, "1.2.4");
  EXPECT_FALSE(stdfs::exists(staging() / "vn-update.exe"));
  // The sequence logged is the checkpoint's, still 0, and not the manifest's.
  EXPECT_NE(Log().find(" event=failed:artifact_signature_invalid version=1.2.4 sequence=0\n"),
            std::string::npos)
      << Log();

  // A second job within ten minutes of the first is refused and changes nothing; at ten
  // minutes a new one starts.
  clock_.Advance(std::chrono::minutes(9) + std::chrono::seconds(59));
  // At 9 minutes 59 seconds the cooldown has one second left, and the first job's failure does not
  // lift it.
  UpdateOutcome again = manager_->Apply(ctx_, 3);
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->Code(), "update_rate_limited");
  EXPECT_EQ(again.status.State, "failed");
  // The refusal was returned but not stored, so Status still gives the first job's result.
  EXPECT_EQ(manager_->Status(ctx_).status, done);
  clock_.Advance(std::chrono::seconds(1));
  // Now exactly ten minutes after the first acceptance: the comparison is strict, so the request
  // passes.
  UpdateOutcome later = manager_->Apply(ctx_, 3);
  EXPECT_FALSE(later.error);
  EXPECT_EQ(later.status.State, "checking_manifest");
  EXPECT_NE(later.status.JobID, done.JobID);
}

TEST_F(ManagerTest, TheSameVersionIsUpToDateAndKeepsTheCheckpoint) {
  // Build metadata after "+" carries no weight in semantic versioning, so this ranks equal to the
  // installed 1.2.3.
  Publish(pinned_, "1.2.3+build.5");
  const JobStatus done = Finish(manager_->Apply(ctx_, 3));
  EXPECT_EQ(done.State, "up_to_date");
  EXPECT_EQ(done.Progress, 100);
  EXPECT_TRUE(done.Version.empty());
  auto state = backend_->ReadState(ctx_);
  ASSERT_TRUE(state);
  // Finding nothing newer does not advance the checkpoint: run writes back the one it read.
  EXPECT_EQ(state->checkpoint, Checkpoint{});
  EXPECT_NE(Log().find(" event=up_to_date version=1.2.3 sequence=0\n"), std::string::npos);
}

TEST_F(ManagerTest, ThePrimaryHostDownTheSecondaryServesAndItsHostResolvesTheUrl) {
  Publish(pinned_);
  // The primary host fails; the secondary answers with the signed manifest.
  const std::string envelope = [&] {
    const std::string bytes = TestTempDir::Read(dir_ / "published.exe");
    auto payload = testing::ValidPayload(clock_.Now());
    payload["size"] = bytes.size();
    payload["sha256"] = crypto::HexEncode(crypto::Sha256(bytes));
    return testing::Envelope(key_, payload);
  }();
  // Takes over the manifest route that Publish set; the installer route stays as it was.
  server_->server->Handle("GET", "/client/windows/updates/v1/vuru.json",
                          [envelope](const vantora::testing::RecordedRequest& r) {
                            if (r.Header("Host") == std::string(UpdateHosts()[0])) {
                              return Reply::Text(503, "down");
                            }
                            return Reply::Text(200, envelope, "application/json");
                          });
  const JobStatus done = Finish(manager_->Apply(ctx_, 3));
  EXPECT_EQ(done.State, "installing");
  auto requests = server_->server->Requests();
  // The three are the manifest refused by the primary, the manifest from the secondary and the
  // installer.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/client/windows/setup.exe");
  // The artifact URL is resolved against the host that served the manifest, so the download does
  // not go back to the primary.
  EXPECT_EQ(requests[2].Header("Host"), std::string(UpdateHosts()[1]));
}

TEST_F(ManagerTest, BusyJobsAnswerForThemselvesUntilTheyAreStale) {
  StoredState state;
  // Stored by hand with no job thread behind it, so the state changes only through the calls made
  // below.
  state.Status = {"0123456789abcdef0123456789abcdef", "downloading", 15, "1.2.4", ""};
  state.LastAttempt = clock_.Now();
  ASSERT_TRUE(backend_->WriteState(ctx_, state));
  clock_.Advance(std::chrono::minutes(5));
  UpdateOutcome running = manager_->Apply(ctx_, 3);
  EXPECT_FALSE(running.error);
  EXPECT_EQ(running.status, state.Status);
  EXPECT_TRUE(server_->server->Requests().empty());

  clock_.Advance(std::chrono::minutes(26));  // 31 minutes after acceptance
  // Past the 30-minute limit, Status itself turns the state to failed and stores it, keeping the
  // identifier and the version.
  UpdateOutcome stale = manager_->Status(ctx_);
  EXPECT_FALSE(stale.error);
  EXPECT_EQ(stale.status,
            (JobStatus{state.Status.JobID, "failed", 0, "1.2.4", "update_worker_stale"}));
  EXPECT_NE(Log().find(" event=failed:update_worker_stale version=1.2.4 sequence=0\n"),
            std::string::npos);

  // A busy state with no attempt time is stale at once.
  state.LastAttempt.reset();
  ASSERT_TRUE(backend_->WriteState(ctx_, state));
  EXPECT_EQ(manager_->Status(ctx_).status.ErrorCode, "update_worker_stale");
}

TEST_F(ManagerTest, AnUnreadableStateFailsBothRequests) {
  // Two JSON values in one file are not one document, so reading the state fails. Neither call
  // takes this for an empty, idle state, and Apply returns before it would write.
  TestTempDir::Write(staging() / "update-state.json", "{} {}");
  EXPECT_EQ(manager_->Status(ctx_).error->Code(), "update_state_unavailable");
  EXPECT_EQ(manager_->Apply(ctx_, 3).error->Code(), "update_state_unavailable");
}

}  // namespace
}  // namespace vantora::update
