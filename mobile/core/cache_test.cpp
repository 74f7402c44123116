// The protected cache of the current subscription profile: only a file sealed for this account
// is believed, and the controller starts from it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "client/runtime/internal/crypto/bytes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/profile/protectedfile/protected_file.h"
#include "client/runtime/profile/subscription/link_policy.h"
#include "mobile/core/controller.h"
#include "testing/httpserver/http_server.h"
#include "testing/identity/identity_test_support.h"
#include "testing/mobile/android_host_double.h"
#include "testing/support/root.h"

namespace vantora::mobile {
namespace {

namespace stdfs = std::filesystem;

// The token in the path is what a later test searches for in the written file, to prove that the
// link is not stored readable.
constexpr char kLink[] = "https://sub.example.app/s/cached-secret-token";
const WallTime kExpiry = WallTime(std::chrono::seconds(1'900'000'000));

// The node's id is taken from the parsed link rather than written out; the tests expect "hy", the
// name after the "#".
MobileSubscriptionProfile Profile() {
  MobileSubscriptionProfile profile;
  profile.url = kLink;
  profile.expiresAt = kExpiry;
  profile.nodes.push_back(MobileNode::fromUri("hysteria2://pw@hy.example.com#hy").value());
  profile.selectedNodeId = profile.nodes.front().id;
  return profile;
}

// Sealing is done under the account running the test, which is what makes the result this
// account's own file.
std::string Sealed(const MobileSubscriptionProfile& profile) {
  return crypto::AsString(profile::protectData(crypto::AsBytes(profile.toJson().dump(2))).value());
}

// The temporary stream is closed at the end of the statement, so the bytes can be read at once. It
// does not create folders, so tests make the parent first.
void Write(const stdfs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as empty text, which then fails the header check.
std::string Read(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MobileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { VANTORA_REQUIRE_ROOT(); }

  // Each call gives a manager that knows only the cache path, so whatever it loads must have come
  // from the file.
  MobileSubscriptionManager Manager() {
    MobileSubscriptionOptions options;
    options.cacheFile = file_;
    return MobileSubscriptionManager(options);
  }

  platform::testing::ScopedMachineRoot root_;
  fs::TestTempDir dir_;
  // Built from `dir_`, so it has to stay declared after it. The "cache" folder does not exist
  // until a test or the manager creates it.
  stdfs::path file_ = dir_.path() / "cache" / "subscription.json";
};

TEST_F(MobileCacheTest, OwnSealedCacheIsRestoredAndWrittenSealedAgain) {
  stdfs::create_directories(file_.parent_path());
  Write(file_, Sealed(Profile()));
  MobileSubscriptionManager manager = Manager();
  std::optional<MobileSubscriptionProfile> loaded = manager.loadFromCache();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->url, kLink);
  EXPECT_EQ(loaded->expiresAt, kExpiry);
  EXPECT_EQ(loaded->selectedNodeId, "hy");

  // Removing the folder as well as the file shows that saving creates the folder again and writes
  // from the profile in memory.
  stdfs::remove_all(file_.parent_path());
  manager.saveToCache();
  std::string written = Read(file_);
  EXPECT_TRUE(written.starts_with(profile::protectedHeader));
  // The header alone would not prove sealing, so the secret part of the link must not be found
  // either.
  EXPECT_EQ(written.find("cached-secret-token"), std::string::npos);
}

TEST_F(MobileCacheTest, FilesNotSealedForThisAccountAreNotBelieved) {
  Result<platform::testing::Account> other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  stdfs::create_directories(file_.parent_path());
  // The same profile sealed by a second account (which could place it there), handed back
  // over a pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The callback's result comes back as `rc`: 10 means sealing failed, 11 a short or failed write.
  // Nothing reads the pipe until `RunAs` has returned, so the sealed profile has to fit into the
  // pipe's buffer.
  int rc = platform::testing::RunAs(*other, [&] {
    ::close(fds[0]);
    Result<crypto::Bytes> sealed =
        profile::protectData(crypto::AsBytes(Profile().toJson().dump(2)));
    if (!sealed) return 10;
    return ::write(fds[1], sealed->data(), sealed->size()) == ssize_t(sealed->size()) ? 0 : 11;
  });
  ::close(fds[1]);
  std::string foreign;
  char buffer[4096];
  // This side's write end is already closed; otherwise `read` would wait for more data instead of
  // returning 0 after the last byte.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) foreign.append(buffer, size_t(n));
  ::close(fds[0]);
  ASSERT_EQ(rc, 0);
  // Makes sure the foreign file carries the right header, so that its refusal below cannot be put
  // down to a missing one.
  ASSERT_TRUE(foreign.starts_with(profile::protectedHeader));

  struct Case {
    const char* name;
    std::string content;
  };
  // Each case fails at a different point: no header at all, a proper file sealed by another
  // account, a header with an unreadable body, and nothing but white space.
  Case cases[] = {
      {"plain JSON of a profile", Profile().toJson().dump(2)},
      {"another account's sealed file", foreign},
      {"header with a damaged blob", std::string(profile::protectedHeader) + "garbage"},
      {"blank", "  \n"},
  };
  for (const Case& c : cases) {
    Write(file_, c.content);
    MobileSubscriptionManager manager = Manager();
    EXPECT_FALSE(manager.loadFromCache()) << c.name;
    // A refused file must not leave a half-loaded profile in the manager either.
    EXPECT_FALSE(manager.currentProfile()) << c.name;
  }
}

// A saved profile is cached whole and comes back whole: header bytes that are not text become
// well-formed text before anything is published, and a document as deep as the gateway's reader
// allows is still read back from the cache, which holds it one level down.
TEST_F(MobileCacheTest, AnswersAtTheEdgeOfWhatIsReadAreCachedWhole) {
  const std::string host = "sub." + std::string(profile::subscription::PrimaryServiceDomain());
  auto https = vantora::testing::HttpsTestServer::Start({host});
  ASSERT_TRUE(https) << https.error().Text();
  const std::string outbound =
      R"({"tag": "hy", "protocol": "hysteria", "settings": {"address": "203.0.113.9", "port": 443}})";
  // The bytes FF and FE can never occur in UTF-8, so the title cannot be stored in JSON as
  // received.
  https->server->Handle("GET", "/s/title",
                        vantora::testing::Reply::Text(200, "hysteria2://pw@hy.example.com#hy")
                            .WithHeader("Profile-Title", "plan \xFF\xFE"));
  // The 512 arrays sit inside the outer object, which makes 513 levels, and 514 once the document
  // is a member of the cached profile.
  https->server->Handle("GET", "/s/deep",
                        vantora::testing::Reply::Text(
                            200, R"({"outbounds": [)" + outbound + R"(], "extra": )" +
                                     std::string(512, '[') + std::string(512, ']') + "}"));
  MobileSubscriptionOptions options;
  options.cacheFile = file_;
  options.trustedCaPem = https->ca.CertificatePem();
  // Sends connections meant for the host's port 443 to the local server, so the link keeps its
  // real host name and default port.
  options.connectTo = {host + ":443:127.0.0.1:" + std::to_string(https->server->port())};

  for (const char* path : {"/s/title", "/s/deep"}) {
    MobileSubscriptionManager manager(options);
    int published = 0;
    manager.listen([&](const auto&) { ++published; });
    auto saved = manager.saveSubscription(Context::Background(), "https://" + host + path);
    ASSERT_TRUE(saved) << path << ": " << saved.error().Text();
    // Exactly one publication per save: listeners never see an earlier state with the raw title.
    EXPECT_EQ(published, 1) << path;

    // A second manager shares nothing with the first but the file, so this reads what was really
    // written.
    MobileSubscriptionManager later(options);
    std::optional<MobileSubscriptionProfile> loaded = later.loadFromCache();
    ASSERT_TRUE(loaded) << path;
    EXPECT_EQ(loaded->toJson(), saved->toJson()) << path;
    if (std::string_view(path) == "/s/title") {
      // Each bad byte is replaced separately by U+FFFD, three bytes in UTF-8, hence the sequence
      // appears twice.
      EXPECT_EQ(loaded->title, "plan \xEF\xBF\xBD\xEF\xBF\xBD");
    } else {
      // "extra" holds the deep arrays, so finding it shows that the document was not trimmed to
      // the parts the app uses.
      EXPECT_TRUE(loaded->rawProfileJson && loaded->rawProfileJson->contains("extra"));
    }
  }
}

TEST_F(MobileCacheTest, ControllerStartsFromTheCachedProfile) {
  stdfs::create_directories(file_.parent_path());
  Write(file_, Sealed(Profile()));
  vantora::testing::AndroidHostDouble host;
  MethodChannelMobilePlatformBridge bridge(host, host);
  MobileVpnControllerOptions options;
  options.subscription.cacheFile = file_;
  // The state is checked with no call in between, so the constructor itself has to load the cache.
  MobileVpnController controller(bridge, options);
  EXPECT_EQ(controller.state().subscriptionUrl, kLink);
  EXPECT_EQ(controller.state().subscriptionExpiresAt, kExpiry);
  EXPECT_EQ(controller.state().selectedNodeId, "hy");
  ASSERT_TRUE(controller.profile());
  EXPECT_EQ(controller.profile()->nodes.size(), 1u);

  // A plain file in its place starts without a subscription.
  Write(file_, Profile().toJson().dump(2));
  // Uses the same options and bridge, so the changed file is the only reason for a different
  // start.
  MobileVpnController fresh(bridge, options);
  EXPECT_FALSE(fresh.state().hasSubscription());
  EXPECT_FALSE(fresh.profile());
}

}  // namespace
}  // namespace vantora::mobile
