/*
 * Runs the Windows update backend against real files in a temporary folder and a loopback HTTPS
 * server that answers under the update hosts' names. The fixture starts the server first, since
 * the backend's options need its CA and port, then prepares the folders and builds the backend.
 * Each test plants files or server replies, calls the backend and compares the returned error
 * code, the bytes left on disk and, for downloads, the requests the server recorded. Failed
 * staging is also checked for what it leaves behind: no part file, and the earlier installer
 * unchanged.
 */
#include "client/runtime/update/backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/fs_fault_hooks.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/update/staging.h"
#include "client/runtime/update/test_support.h"
#include "testing/httpserver/http_server.h"
#include "testing/support/root.h"

namespace vantora::update {
namespace {

namespace stdfs = std::filesystem;
using fs::TestTempDir;
using vantora::testing::HttpsTestServer;
using vantora::testing::Reply;
using testing::Code;
using testing::kOwner;
using testing::Sha;

// Turns a result into one comparable string, "ok" or the error's code, so success and failure go
// through the same EXPECT_EQ. The value itself is dropped; tests that need it keep the result and
// assert on it first.
template <typename T>
std::string Code(const Result<T>& r) {
  return r ? "ok" : std::string(r.error().Code());
}

// `body` in the chunked transfer coding, as one chunk.
std::string Chunked(std::string_view body) {
  // The chunk size is written in hexadecimal without a prefix: 300000 bytes give "493e0". The body
  // must not be empty, because a chunk of size 0 is the end marker and the real one would then
  // follow as stray bytes.
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + std::string(body) + "\r\n0\r\n\r\n";
}

// A backend over a private data root and install folder, reaching the update hosts at a
// loopback HTTPS server that holds their names.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    // The server is started with both host names, so either of them can be used in an https URL by
    // the tests.
    auto server =
        HttpsTestServer::Start({std::string(UpdateHosts()[0]), std::string(UpdateHosts()[1])});
    ASSERT_TRUE(server) << server.error().Text();
    server_.emplace(std::move(*server));
    BackendOptions network;
    network.trusted_ca_pem = server_->ca.CertificatePem();
    for (std::string_view host : UpdateHosts()) {
      network.connect_to.push_back(std::string(host) +
                                   ":443:127.0.0.1:" + std::to_string(server_->server->port()));
    }
    stdfs::create_directories(dir_ / "install");
    stdfs::create_directories(dir_ / "data");
    // The backend does not exist yet, so its staging folder is spelled out here; the tests later
    // reach it through In() and updateRoot().
    ASSERT_EQ(Code(protectUpdateDirectory(dir_ / "data" / "update-staging")), "ok");
    backend_.emplace(dir_ / "install", dir_ / "data", network);
  }

  // Overwrites both files on each call, so a test can go from one installation to the next without
  // cleaning up. Neither argument is checked, which lets tests plant malformed records.
  void Install(std::string_view manifest, std::string_view owner = kOwner) {
    TestTempDir::Write(dir_ / "install" / "build-manifest.json", manifest);
    TestTempDir::Write(dir_ / "install" / "owner.sid", owner);
  }

  // Lists the partial downloads in the staging folder, known by their "artifact-" prefix.
  // setup.exe does not match, so an empty list means no download was left behind, whether or not
  // an installer is present.
  std::vector<std::string> PartFiles() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(backend_->updateRoot())) {
      if (e.path().filename().string().starts_with("artifact-")) {
        out.push_back(e.path().filename().string());
      }
    }
    return out;
  }

  // Members are destroyed in reverse order: the backend goes before the server it connects to, and
  // both go before the temporary folder that holds their files. Keep this order when adding
  // members.
  platform::machine_test::TempMachineRoot machine_;
  TestTempDir dir_;
  std::optional<HttpsTestServer> server_;
  std::optional<WindowsBackend> backend_;
  Context ctx_ = Context::Background();
};

TEST_F(BackendTest, ReadsTheInstallation) {
  // The owner file ends in a line break here, and the SID is expected back without it.
  Install(R"({"version":"1.2.3","platform":"windows","arch":"x64","channel":"vuru"})",
          kOwner + "\r\n");
  auto installation = backend_->ReadInstallation(ctx_);
  ASSERT_TRUE(installation) << installation.error().Text();
  EXPECT_EQ(installation->Version, "1.2.3");
  EXPECT_EQ(installation->Channel, "vuru");
  EXPECT_EQ(installation->OwnerSID, kOwner);
  EXPECT_EQ(installation->InstallRoot, (dir_ / "install").string());

  struct Case {
    std::string manifest;
    std::string owner;
  };
  // Each row breaks one rule and keeps the rest valid: an unknown member, another architecture, a
  // "v" prefix, a leading zero in a version part, and the SID of the LocalSystem account as owner.
  const std::vector<Case> invalid = {
      {R"({"version":"1.2.3","platform":"windows","arch":"x64","channel":"vuru","x":"y"})", kOwner},
      {R"({"version":"1.2.3","platform":"windows","arch":"arm64","channel":"vuru"})", kOwner},
      {R"({"version":"v1.2.3","platform":"windows","arch":"x64","channel":"vuru"})", kOwner},
      {R"({"version":"1.02.3","platform":"windows","arch":"x64","channel":"vuru"})", kOwner},
      {R"({"version":"1.2.3","platform":"windows","arch":"x64","channel":"vuru"})", "S-1-5-18"},
  };
  for (const Case& c : invalid) {
    Install(c.manifest, c.owner);
    EXPECT_EQ(Code(backend_->ReadInstallation(ctx_)), "installed_metadata_invalid") << c.manifest;
  }
  // The order of removal matters. The manifest left by the last row is valid, so taking away only
  // the owner file shows the owner's error; with both gone, the manifest's error is the one
  // reported.
  stdfs::remove(dir_ / "install" / "owner.sid");
  EXPECT_EQ(Code(backend_->ReadInstallation(ctx_)), "installed_owner_unavailable");
  stdfs::remove(dir_ / "install" / "build-manifest.json");
  EXPECT_EQ(Code(backend_->ReadInstallation(ctx_)), "installed_metadata_unavailable");
}

TEST_F(BackendTest, StateRoundTripAndStrictReading) {
  // No state file has been written yet, and that reads as the default state, not as an error.
  auto empty = backend_->ReadState(ctx_);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, StoredState{});
  // No job: the zero times are written and the sequence left out.
  ASSERT_EQ(Code(backend_->WriteState(ctx_, StoredState{})), "ok");
  // The exact bytes are compared, so member order counts too. Empty strings are left out, while
  // state and progress are written even when empty or 0.
  EXPECT_EQ(TestTempDir::Read(backend_->In(kStateFile)),
            R"({"status":{"state":"","progress":0},"lastAttempt":"0001-01-01T00:00:00Z",)"
            R"("checkpoint":{"acceptedAt":"0001-01-01T00:00:00Z"}})");

  StoredState state;
  state.Status = {"0123456789abcdef0123456789abcdef", "installing", 90, "1.2.4", ""};
  // The extra 5 milliseconds show that the fraction of a second survives writing and reading;
  // cutting to whole seconds would make the comparison below fail.
  state.LastAttempt = WallTime(std::chrono::seconds(1800000000)) + std::chrono::milliseconds(5);
  state.checkpoint = {7, Sha("payload"), WallTime(std::chrono::seconds(1700000000))};
  ASSERT_EQ(Code(backend_->WriteState(ctx_, state)), "ok");
  auto back = backend_->ReadState(ctx_);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, state);

  // Three ways to be too generous: an unknown member at the top level, a second document after the
  // first, and an unknown member inside status. Each must fail the whole read.
  for (std::string_view doc : {R"({"status":{"state":"idle","progress":0},"extra":1})",
                               R"({"status":{"state":"idle","progress":0}} {})",
                               R"({"status":{"state":"idle","progress":0,"when":1}})"}) {
    TestTempDir::Write(backend_->In(kStateFile), doc);
    EXPECT_EQ(Code(backend_->ReadState(ctx_)), "update_state_invalid") << doc;
  }
}

TEST_F(BackendTest, LogLinesFollowTheirRules) {
  // The 900 milliseconds are cut off, not rounded: the line shows 00:00:00, where rounding would
  // give 00:00:01.
  const WallTime t = WallTime(std::chrono::seconds(1767225600)) + std::chrono::milliseconds(900);
  EXPECT_EQ(LogLine(t, "failed:artifact_hash_mismatch", "1.2.4+b.5", 8),
            "2026-01-01T00:00:00Z event=failed:artifact_hash_mismatch version=1.2.4+b.5 "
            "sequence=8\n");
  // A capital letter is enough to have the event replaced by update_event. An empty version is
  // allowed and stays empty, unlike the one with a space below, which becomes "-".
  EXPECT_EQ(LogLine(t, "Accepted", "", 0),
            "2026-01-01T00:00:00Z event=update_event version= "
            "sequence=0\n");
  EXPECT_EQ(LogLine(t, "", "1 2", 0),
            "2026-01-01T00:00:00Z event=update_event version=- "
            "sequence=0\n");
  backend_->LogUpdate("accepted", "", 0);
  backend_->LogUpdate("up_to_date", "1.2.3", 7);
  // Both lines must be present, so the second call has to append. The searches start at the space
  // before "event=" because the time comes from the running clock.
  const std::string log = TestTempDir::Read(backend_->In(kLogFile));
  EXPECT_NE(log.find(" event=accepted version= sequence=0\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" event=up_to_date version=1.2.3 sequence=7\n"), std::string::npos) << log;
}

TEST_F(BackendTest, FetchesTheManifestFromAnUpdateHost) {
  const std::string host(UpdateHosts()[0]);
  server_->server->Handle("GET", "/client/windows/updates/v1/vuru.json",
                          Reply::Text(200, "{\"envelope\":1}", "application/json"));
  auto envelope = backend_->FetchManifest(ctx_, host, "vuru");
  ASSERT_TRUE(envelope) << envelope.error().Text();
  EXPECT_EQ(*envelope, "{\"envelope\":1}");
  auto requests = server_->server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/client/windows/updates/v1/vuru.json");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
  EXPECT_EQ(requests[0].Header("Host"), host);

  // Nothing is asked of a host outside the list or for another channel.
  EXPECT_EQ(Code(backend_->FetchManifest(ctx_, "example.com", "vuru")),
            "manifest_endpoint_invalid");
  EXPECT_EQ(Code(backend_->FetchManifest(ctx_, host, "beta")), "manifest_endpoint_invalid");
  // The count is still the one from the first fetch, so both refusals happened before any request
  // went out.
  EXPECT_EQ(server_->server->Requests().size(), 1u);

  struct Case {
    Reply reply;
    std::string code;
  };
  // The size limit is inclusive: exactly maxEnvelopeBytes passes and one byte more fails. The
  // accepted body is just repeated letters, so fetching does not look at the content; an empty
  // body is refused all the same.
  const std::vector<Case> cases = {
      {Reply::Text(200, std::string(maxEnvelopeBytes, 'a')), "ok"},
      {Reply::Text(200, std::string(maxEnvelopeBytes + 1, 'a')), "manifest_response_invalid"},
      {Reply::Text(200, ""), "manifest_response_invalid"},
      {Reply::Redirect(301, "https://" + host + "/client/windows/updates/v1/stable.json"),
       "manifest_http_status"},
      {Reply::Text(404, "no"), "manifest_http_status"},
      {Reply::CloseWithoutAnswer(), "manifest_transport_failed"},
  };
  // The redirect's target answers 200 with a body, so a client that followed it would return "ok"
  // instead of manifest_http_status.
  server_->server->Handle("GET", "/client/windows/updates/v1/stable.json",
                          Reply::Text(200, "followed"));
  for (const Case& c : cases) {
    server_->server->Handle("GET", "/client/windows/updates/v1/vuru.json", c.reply);
    EXPECT_EQ(Code(backend_->FetchManifest(ctx_, host, "vuru")), c.code) << c.code;
  }
  // The redirect was handed back, not followed.
  for (const auto& r : server_->server->Requests())
    EXPECT_NE(r.path, "/client/windows/updates/v1/stable.json");
}

TEST_F(BackendTest, StagesTheInstallerOnlyWhenItsBytesMatch) {
  const std::string host(UpdateHosts()[1]);
  const std::string url = "https://" + host + "/client/windows/setup.exe";
  const std::string installer(300000, 'i');  // more than one copy buffer
  const std::string previous = "previous installer";
  // An installer from an earlier run is in place, so each failure below can show that it was not
  // touched.
  TestTempDir::Write(backend_->In(kArtifactFile), previous);

  struct Case {
    std::string name;
    Reply reply;
    int64_t size;
    std::string sha;
    std::string code;
  };
  // The digest row has the right length, so only the hash can fail. A declared length of 300000
  // against an expected 299999 is refused as a bad response. The chunked reply declares no length,
  // so the shortfall, 300000 bytes of 300001, shows only by counting what arrived.
  const std::vector<Case> cases = {
      {"wrong digest", Reply::Text(200, installer), 300000, Sha("other"), "artifact_hash_mismatch"},
      {"declared length differs", Reply::Text(200, installer), 299999, Sha(installer),
       "artifact_http_status"},
      {"no declared length, short",
       Reply{.status = 200,
             .headers = {{"Transfer-Encoding", "chunked"}},
             .body = Chunked(installer)},
       300001, Sha(installer), "artifact_size_mismatch"},
      {"not found", Reply::Text(404, "no"), 300000, Sha(installer), "artifact_http_status"},
      {"redirect", Reply::Redirect(302, url), 300000, Sha(installer), "artifact_http_status"},
  };
  for (const Case& c : cases) {
    server_->server->Handle("GET", "/client/windows/setup.exe", c.reply);
    EXPECT_EQ(Code(backend_->StageArtifact(ctx_, url, c.size, c.sha)), c.code) << c.name;
    EXPECT_TRUE(PartFiles().empty()) << c.name;
    EXPECT_EQ(TestTempDir::Read(backend_->In(kArtifactFile)), previous) << c.name;
  }
  // A plain http URL and a size of zero are both refused as bad requests, even though the digest
  // is the right one.
  EXPECT_EQ(Code(backend_->StageArtifact(ctx_, "http://" + host + "/client/windows/setup.exe",
                                         300000, Sha(installer))),
            "artifact_request_invalid");
  EXPECT_EQ(Code(backend_->StageArtifact(ctx_, url, 0, Sha(installer))),
            "artifact_request_invalid");

  server_->server->Handle("GET", "/client/windows/setup.exe", Reply::Text(200, installer));
  ASSERT_EQ(Code(backend_->StageArtifact(ctx_, url, 300000, Sha(installer))), "ok");
  EXPECT_EQ(TestTempDir::Read(backend_->In(kArtifactFile)), installer);
  // After success the part file is gone as well, leaving setup.exe as the only copy.
  EXPECT_TRUE(PartFiles().empty());
  auto last = server_->server->Requests().back();
  EXPECT_EQ(last.Header("Accept"), "application/octet-stream");
}

// The part file's last steps fail as the system reports them: the installer is not published,
// the part file goes and the previous setup.exe stays.
TEST_F(BackendTest, StagingFailsWhenThePartFileCannotBeFlushedOrClosed) {
  const std::string url = "https://" + std::string(UpdateHosts()[0]) + "/client/windows/setup.exe";
  const std::string installer(1000, 'i');
  const std::string previous = "previous installer";
  TestTempDir::Write(backend_->In(kArtifactFile), previous);
  server_->server->Handle("GET", "/client/windows/setup.exe", Reply::Text(200, installer));
  // Wraps the current file operations so that fault rules can act on them. It has to outlive the
  // staging calls below, since the override lasts only as long as this object.
  fs::ScopedFileOpsOverride hooks(platform::WithFsFaultHooks(fs::Ops()));

  for (const auto& [op, code] : {std::pair{fs::kOpFlush, "artifact_flush_failed"},
                                 std::pair{fs::kOpClose, "artifact_close_failed"}}) {
    platform::FaultRule rule = platform::FailRule(std::string(op), 5);  // access denied
    // Limits the fault to the part file, so the same operation on other files still works.
    rule.match = "artifact-";
    ASSERT_TRUE(platform::AddFaultRule(rule));
    EXPECT_EQ(Code(backend_->StageArtifact(ctx_, url, 1000, Sha(installer))), code);
    EXPECT_TRUE(PartFiles().empty()) << code;
    EXPECT_EQ(TestTempDir::Read(backend_->In(kArtifactFile)), previous) << code;
    // Without this the flush rule would stay active in the second round and hide the close failure
    // behind artifact_flush_failed.
    ASSERT_TRUE(platform::ClearFaultRules());
  }
  // The hooks are still installed but hold no rules, so the same reply now stages, which ties the
  // failures above to the injected faults.
  ASSERT_EQ(Code(backend_->StageArtifact(ctx_, url, 1000, Sha(installer))), "ok");
  EXPECT_EQ(TestTempDir::Read(backend_->In(kArtifactFile)), installer);
}

}  // namespace
}  // namespace vantora::update
