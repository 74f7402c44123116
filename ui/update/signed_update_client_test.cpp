// The signed update client against a loopback HTTPS backend answering under both backend
// domains, with manifests signed by a key made for the test and checkpoints in a private folder.
#include "ui/update/signed_update_client.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/update/test_support.h"
#include "ui/testing/backend_test_support.h"
#include "ui/testing/debug_capture.h"
#include "ui/update/semver.h"

namespace vantora::ui::update {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;
using support::DomainFallbackManager;
using vantora::testing::Reply;

// The tests rely on a fixed try order: this path first on a domain, then kFallbackPath on the same
// domain, then the same pair on the other domain.
constexpr char kManifestPath[] = "/client/windows/updates/v1/vuru.json";
constexpr char kFallbackPath[] = "/client/windows/latest.json.sig";
const WallTime kManifestIssued = WallTime(std::chrono::seconds(1'790'000'000));

// Each call of Client() builds a new client, so what one check leaves for the next passes through
// the checkpoint folder under root_ or the process-wide active domain, not through the client
// object.
class SignedUpdateClientTest : public support::testing::BackendFixture {
 protected:
  SignedUpdateClientTest() : key_(vantora::update::testing::MakeManifestKey("release-2026-1")) {}

  SignedUpdateClient Client() {
    SignedUpdateClientOptions options;
    // The active domain is read when the client is built, so a client made after a fallback starts
    // on the domain that answered last.
    options.endpoint = "https://" + DomainFallbackManager::activeDomain().toStdString() + kManifestPath;
    options.platform = "windows";
    options.arch = "x64";
    options.keyring = {{key_.key_id, key_.public_base64, "any", "any"}};
    // The clock reads now_ at each call through the captured fixture, so the client must not
    // outlive the test.
    options.clock = [this] { return now_; };
    options.checkpointRoot = root_.path();
    // Requests name the real backend domains but connect to the loopback server's port, and the
    // test CA vouches for its certificate.
    options.transport = {.trusted_ca_pem = ca_pem_, .connect_port = server_->port()};
    return SignedUpdateClient(std::move(options));
  }
  // Replaces the sequence in an otherwise valid payload. The returned text is both what gets
  // signed and what the checkpoint digest is computed over, so a test that checks the digest must
  // keep this exact string.
  std::string Payload(int64_t sequence) const {
    ordered_json payload = vantora::update::testing::ValidPayload(kManifestIssued);
    payload["sequence"] = sequence;
    return payload.dump();
  }
  Reply Manifest(const std::string& payload) const {
    return Reply::Text(200, vantora::update::testing::Envelope(key_, payload), "application/json");
  }
  // The last folder is the scope name, the same "windows-vuru-x64" that the tests hand to
  // FileManifestCheckpointStore directly.
  stdfs::path ScopeFolder() const { return root_.path() / "vantora-update-v1" / "windows-vuru-x64"; }
  // With the error code overload a folder that does not exist yet gives an empty list instead of
  // an exception, so this also works before the first checkpoint. The order of names is
  // unspecified, so tests compare it only when one file is expected.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(ScopeFolder(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  vantora::update::testing::ManifestKey key_;
  WallTime now_ = kManifestIssued + std::chrono::hours(2);
  fs::TestTempDir root_;
};

// No handler is registered, so none of the answers holds a manifest and the client has to walk
// through its whole order of attempts.
TEST_F(SignedUpdateClientTest, EachPathIsAskedOnBothDomainsInOrder) {
  ui::testing::DebugCapture debug;
  EXPECT_FALSE(Client().check(Context::Background(), "0.11.2"));
  const auto requests = server_->Requests();
  // Stops the test here on a wrong count, because the loop below indexes four requests.
  ASSERT_EQ(requests.size(), 4u);
  const std::string primary = DomainFallbackManager::primaryDomain().toStdString();
  const std::string secondary = DomainFallbackManager::secondaryDomain().toStdString();
  const std::pair<std::string, std::string> expected[] = {
      {primary, kManifestPath}, {primary, kFallbackPath}, {secondary, kManifestPath}, {secondary, kFallbackPath}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].Header("Host"), expected[i].first) << i;
    EXPECT_EQ(requests[i].path, expected[i].second) << i;
    EXPECT_EQ(requests[i].Header("User-Agent"), "Vantora-UpdateManifest/1 (0.11.2; windows)");
    EXPECT_EQ(requests[i].Header("Accept"), "application/json");
  }
  // One line is logged per refused attempt, hence four for a single check.
  EXPECT_EQ(debug.StartingWith(QStringLiteral("[SignedUpdateClient] Manifest verification rejected: ")).size(), 4);
  EXPECT_TRUE(Files().empty());
}

TEST_F(SignedUpdateClientTest, ARedirectIsNotFollowed) {
  server_->Handle("GET", kManifestPath, Reply::Redirect(302, "/moved"));
  // The target holds a manifest that would verify, so following the redirect would make the check
  // succeed as well as show up in the request list.
  server_->Handle("GET", "/moved", Manifest(Payload(8)));
  EXPECT_FALSE(Client().check(Context::Background(), "0.11.2"));
  for (const auto& request : server_->Requests()) EXPECT_NE(request.path, "/moved");
}

TEST_F(SignedUpdateClientTest, AnAcceptedManifestLeavesItsCheckpointAndAnOlderOneIsRefused) {
  // Kept in a variable because the file name and content below need the digest of exactly the
  // signed text.
  const std::string payload = Payload(8);
  server_->Handle("GET", kManifestPath, Manifest(payload));
  std::optional<VerifiedUpdateManifest> m = Client().check(Context::Background(), "0.11.2");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sequence, 8);
  const std::string digest = Sha256Digest::compute(payload);
  const std::string name = "8_" + digest + ".json";
  ASSERT_EQ(Files(), std::vector<std::string>{name});
  // Compares the file byte for byte: member order, no spaces, and the time taken from the test
  // clock rather than from the machine.
  EXPECT_EQ(fs::TestTempDir::Read(ScopeFolder() / name),
            R"({"sequence":8,"payloadSha256":")" + digest + R"(","acceptedAt":")" +
                FormatIsoUtc(now_) + R"("})");
  EXPECT_TRUE(FormatIsoUtc(now_).ends_with("Z"));
  // The same manifest again is accepted and adds nothing.
  EXPECT_TRUE(Client().check(Context::Background(), "0.11.2"));
  EXPECT_EQ(Files().size(), 1u);

  // A replayed older manifest gives nothing, on either domain, and writes no file.
  server_->Handle("GET", kManifestPath, Manifest(Payload(7)));
  // Both paths serve sequence 7, below the stored 8, so the refusal holds for each attempt and not
  // just for the first path.
  server_->Handle("GET", kFallbackPath, Manifest(Payload(7)));
  EXPECT_FALSE(Client().check(Context::Background(), "0.11.2"));
  EXPECT_EQ(Files(), std::vector<std::string>{name});
  // Another manifest under sequence 8 is refused too.
  server_->Handle("GET", kManifestPath, Manifest(vantora::update::testing::ValidPayload(kManifestIssued).dump() + " "));
  // The added space leaves the JSON value alone but changes the payload digest, so an equal
  // sequence is not enough to be accepted again. The fallback path still serves 7, which is
  // refused as well.
  EXPECT_FALSE(Client().check(Context::Background(), "0.11.2"));
}

TEST_F(SignedUpdateClientTest, TheFallbackFileAndTheOtherDomainServe) {
  server_->Handle("GET", kFallbackPath, Manifest(Payload(9)));
  std::optional<VerifiedUpdateManifest> m = Client().check(Context::Background(), "0.11.2");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sequence, 9);
  // Two requests mean the first path failed and the fallback path on the same domain served; the
  // second domain was not needed.
  EXPECT_EQ(server_->Requests().size(), 2u);

  // The primary unreachable: the secondary answers and becomes the active domain.
  Resolve(DomainFallbackManager::primaryDomain(), "127.0.0.2");
  // Sequence 10 is above the 9 stored by the first check, so the checkpoint does not stand in the
  // way of the new answer.
  server_->Handle("GET", kManifestPath, Manifest(Payload(10)));
  m = Client().check(Context::Background(), "0.11.2");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sequence, 10);
  EXPECT_EQ(DomainFallbackManager::activeDomain(), DomainFallbackManager::secondaryDomain());
}

TEST_F(SignedUpdateClientTest, AnUntrustworthyCheckpointStopsEveryCheck) {
  server_->Handle("GET", kManifestPath, Manifest(Payload(8)));
  // Stores a good checkpoint at 8 first. Without a bad file beside it the same manifest would be
  // accepted again, so the refusals below come from the added file.
  ASSERT_TRUE(Client().check(Context::Background(), "0.11.2"));
  const std::string digest(64, 'd');
  // Both names carry a sequence below 8, so neither file can cause a refusal by being ahead of the
  // manifest. One is 4097 spaces; the other is complete but has the additional member "x".
  const std::pair<std::string, std::string> bad[] = {
      {"5_" + digest + ".json", std::string(4097, ' ')},
      {"6_" + digest + ".json", R"({"sequence":6,"payloadSha256":")" + digest +
                                    R"(","acceptedAt":"2026-01-01T00:00:00.000Z","x":1})"},
  };
  for (const auto& [name, content] : bad) {
    fs::TestTempDir::Write(ScopeFolder() / name, content);
    EXPECT_FALSE(Client().check(Context::Background(), "0.11.2")) << name;
    // Removing the file returns the folder to its good state, so each case is tested alone.
    stdfs::remove(ScopeFolder() / name);
  }
  // The content counts, not the name: a file named 5_ that says 9 holds the scope at 9.
  fs::TestTempDir::Write(ScopeFolder() / ("5_" + digest + ".json"),
                         R"({"sequence":9,"payloadSha256":")" + digest +
                             R"(","acceptedAt":"2026-01-01T00:00:00.000Z"})");
  Result<std::optional<ManifestCheckpoint>> stored =
      FileManifestCheckpointStore(root_.path()).read("windows-vuru-x64");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->sequence, 9);
  EXPECT_FALSE(Client().check(Context::Background(), "0.11.2"));  // 8 is now a rollback
  // The store refuses 8 under a stored 9 by itself, so the rollback rule holds even for a caller
  // that writes without checking first.
  EXPECT_EQ(FileManifestCheckpointStore(root_.path()).write("windows-vuru-x64", {8, digest, now_}).error().Code(),
            "manifest_checkpoint_rollback");
  // This scope name is answered with an error, not as a scope that has no checkpoint yet.
  EXPECT_EQ(FileManifestCheckpointStore(root_.path()).read("linux-vuru-x64").error().Code(),
            "manifest_scope_invalid");
}

TEST_F(SignedUpdateClientTest, EndpointsOffTheBackendAreRefusedWithoutARequest) {
  // The cases differ from the accepted endpoint in one thing each: the path's version, an added
  // query, a user name, and the host.
  for (const std::string& endpoint :
       {"https://" + DomainFallbackManager::primaryDomain().toStdString() + "/client/windows/updates/v3/vuru.json",
        "https://" + DomainFallbackManager::primaryDomain().toStdString() + kManifestPath + "?x=1",
        "https://user@" + DomainFallbackManager::primaryDomain().toStdString() + kManifestPath,
        std::string("https://example.org") + kManifestPath}) {
    // Starts from the options of a working client, so the endpoint is the only possible reason for
    // the refusal.
    SignedUpdateClientOptions options = Client().options();
    options.endpoint = endpoint;
    EXPECT_FALSE(SignedUpdateClient(options).check(Context::Background(), "0.11.2")) << endpoint;
  }
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace vantora::ui::update
