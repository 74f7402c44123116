// The self-update through the service host program as the desktop reaches it: the real
// per-request client, run as the signed-in user, asks the host over its control pipe for
// `update.status` and `update.apply`; the job fetches a manifest signed by a key made here from
// a loopback HTTPS server holding both update hosts' names, stages an osslsigncode-signed PE
// installer, and hands over to the worker, which the hand-off starts as its own program (the
// host program copied to vn-update.exe) with nothing but the system environment. The worker runs
// the installer through the machine's image runner, confirms the new version, advances the
// checkpoint and starts the interface in the user's session.
#include "testing/updatehost/update_host_fixture.h"

namespace vantora::update {
namespace {

class UpdateHostTest : public UpdateHostFixture {};

TEST_F(UpdateHostTest, AnUpdateRunsFromTheRequestToTheRelaunchedInterface) {
  // No job yet.
  json idle = Request("update.status");
  EXPECT_TRUE(idle["hostEpoch"].is_string()) << idle.dump();
  idle.erase("hostEpoch");
  EXPECT_EQ(idle, json::parse(R"({"id":"cli","ok":true,"schema":1,"state":"idle",
                                  "update":{"progress":0,"state":"idle"}})"));

  Publish(installer_signer_, 0, /*hold=*/true);
  const json applied = Request("update.apply");
  EXPECT_EQ(applied.value("ok", false), true) << applied.dump();
  EXPECT_EQ(applied.value("state", ""), "checking_manifest");
  EXPECT_EQ(applied["update"].value("progress", -1), 5);
  const std::string job = applied["update"].value("jobId", "");
  ASSERT_TRUE(validJobID(job)) << applied.dump();

  // While the installer downloads, the job is seen at work; a second apply is answered by it.
  ASSERT_NO_FATAL_FAILURE(AwaitDownload());
  const json working = Request("update.status");
  EXPECT_EQ(working.value("state", ""), "downloading") << working.dump();
  EXPECT_EQ(
      working["update"],
      (json{{"jobId", job}, {"progress", 15}, {"state", "downloading"}, {"version", "1.2.4"}}));
  EXPECT_EQ(Request("update.apply")["update"], working["update"]);
  download_go_->Fire();

  const json done = Settled();
  EXPECT_EQ(done["update"],
            (json{{"jobId", job}, {"progress", 100}, {"state", "completed"}, {"version", "1.2.4"}}))
      << done.dump() << HostLog();
  WaitForTheWorker();
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"accepted", "worker_started", "installed", "completed"}));
  auto state = DecodeState(TestTempDir::Read(staging() / "update-state.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->checkpoint.Sequence, 8);
  EXPECT_EQ(state->checkpoint.PayloadSHA256, payload_sha_);
  for (std::string_view gone : {"setup.exe", "manifest.envelope", "worker-job.json"}) {
    EXPECT_FALSE(stdfs::exists(staging() / gone)) << gone;
  }
  EXPECT_NE(TestTempDir::Read(install() / "build-manifest.json").find("\"1.2.4\""),
            std::string::npos);

  // The worker ran the installer with the system environment of this machine, so the image
  // runner of this test's machine ran it, with the owner and the setup folder.
  const testing::StartRecord installer = testing::ReadStartRecord(installer_record());
  EXPECT_EQ(installer.argv,
            (std::vector<std::string>{(staging() / "setup.exe").string(), "/VERYSILENT",
                                      "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-", "/SERVICEUPDATE",
                                      "/OWNERSID=" + owner_}));
  auto expected = serviceWorkerEnvironment(staging() / "setup-temp");
  ASSERT_TRUE(expected);
  EXPECT_EQ(installer.env, *expected);
  EXPECT_EQ(installer.env.front(), "SystemRoot=" + (machine_.path() / "tools").string());

  // The interface came back in the user's session, as the user.
  ASSERT_TRUE(Eventually([&] { return stdfs::exists(user_folder() / "ui.started"); },
                         std::chrono::seconds(60)));
  EXPECT_EQ(TestTempDir::Read(user_folder() / "ui.started"), std::to_string(account_.uid) + "\n");

  // Within ten minutes of the last job, no other starts; the finished one is still the answer.
  const json again = Request("update.apply");
  EXPECT_EQ(again.value("ok", true), false);
  EXPECT_EQ(again.value("error", ""), "update_rejected");
  EXPECT_EQ(again.value("errorCode", ""), "update_rate_limited");
  EXPECT_EQ(Request("update.status")["update"], done["update"]);
}

// An installer signed by another certificate never reaches the worker.
TEST_F(UpdateHostTest, AnInstallerOfAnotherSignerFailsTheJob) {
  auto other = winsign::MakeSelfSignedSigner(dir_.path() / "keys", "other");
  ASSERT_TRUE(other);
  Publish(*other);
  ASSERT_EQ(Request("update.apply").value("ok", false), true);
  const json done = Settled();
  EXPECT_EQ(done.value("state", ""), "failed") << done.dump();
  EXPECT_EQ(done["update"].value("errorCode", ""), "artifact_signature_invalid");
  EXPECT_EQ(done["update"].value("version", ""), "1.2.4");
  EXPECT_FALSE(stdfs::exists(staging() / "vn-update.exe"));
  EXPECT_EQ(EventsEndingWith("failed:artifact_signature_invalid"),
            (std::vector<std::string>{"accepted", "failed:artifact_signature_invalid"}));
}

// A failing installer: the worker brings the service back and the interface with it.
TEST_F(UpdateHostTest, AFailedInstallerBringsTheServiceAndTheInterfaceBack) {
  Publish(installer_signer_, 1);
  ASSERT_EQ(Request("update.apply").value("ok", false), true);
  const json done = Settled();
  EXPECT_EQ(done.value("state", ""), "failed") << done.dump() << HostLog();
  EXPECT_EQ(done["update"].value("errorCode", ""), "installer_failed");
  WaitForTheWorker();
  auto service = platform::QueryService(kUpdateServiceName);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->status.state, platform::kServiceRunning);
  EXPECT_TRUE(Eventually([&] { return stdfs::exists(user_folder() / "ui.started"); },
                         std::chrono::seconds(60)));
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"accepted", "worker_started", "service_restart_running",
                                      "failed:installer_failed", "ui_restarted_after_failure"}));
}

}  // namespace
}  // namespace vantora::update
