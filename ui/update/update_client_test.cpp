// The unsigned update client against a loopback HTTPS backend under both backend domains (and a
// plain loopback test server), and the change list's version window.
#include "ui/update/update_client.h"

#include <gtest/gtest.h>

#include "ui/testing/backend_test_support.h"

namespace vantora::ui::update {
namespace {

using nlohmann::ordered_json;
using support::DomainFallbackManager;
using vantora::testing::Reply;

constexpr char kLatest[] = "/client/windows/latest.json";
constexpr char kChangelog[] = "/client/windows/changelog.json";

// The smallest description these tests need to be accepted: a version and a download URL.
std::string Description(const std::string& version, const std::string& url) {
  return ordered_json{{"version", version}, {"url", url}}.dump();
}

// Tests set answers by path on one loopback server that stands for both domains. HandleByDomain is
// for the cases where the domains must answer differently.
class UpdateClientTest : public support::testing::BackendFixture {
 protected:
  UpdateClientOptions Options() const {
    UpdateClientOptions options;
    // The endpoint names the primary domain on purpose: checkUpdate swaps in the active one, so a
    // test can see the switch in the Host header.
    options.endpointUrl = Primary(kLatest);
    options.transport = {.trusted_ca_pem = ca_pem_, .connect_port = server_->port()};
    return options;
  }
  static std::string Primary(const std::string& path) {
    return "https://" + DomainFallbackManager::primaryDomain().toStdString() + path;
  }
  static std::string Secondary(const std::string& path) {
    return "https://" + DomainFallbackManager::secondaryDomain().toStdString() + path;
  }
  // The backend's answers for `path`, by the domain asked.
  void HandleByDomain(const std::string& path, Reply primary, Reply secondary) {
    // The replies are captured by value because the server keeps the handler after this call
    // returns.
    server_->Handle("GET", path, [primary, secondary](const vantora::testing::RecordedRequest& r) {
      // A prefix is compared, so a port after the domain in the Host header would not matter.
      const bool on_primary =
          r.Header("Host").value_or("").starts_with(DomainFallbackManager::primaryDomain().toStdString());
      return on_primary ? primary : secondary;
    });
  }
};

TEST_F(UpdateClientTest, ThePrimaryFailingTheSecondaryAnswersAndBecomesActive) {
  const std::string installer = Primary("/client/windows/setup.exe");
  // The primary's 404 fails the status check, which sends checkUpdate to the secondary with the
  // same path.
  HandleByDomain(kLatest, Reply::Text(404, "no"),
                 Reply::Text(200, Description("1.4.0", installer), "application/json"));
  UpdateClientOptions options = Options();
  options.platform = "windows";
  options.clientVersion = "1.2.0";
  // The spaces around the token show that it is trimmed before it goes into the header.
  options.tokenProvider = [](const Context&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>("  tok-1  ");
  };
  UpdateClient client(options);
  std::optional<UpdateInfo> info = client.checkUpdate(Context::Background());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version(), "1.4.0");
  EXPECT_EQ(info->url(), installer);
  EXPECT_EQ(DomainFallbackManager::activeDomain(), DomainFallbackManager::secondaryDomain());
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The checks cover both requests: the retry carries the same headers as the first try, the token
  // included, since both domains belong to the backend.
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, kLatest);
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), "Vantora-Client-Vuru");
    EXPECT_EQ(r.Header("X-Vantora-Client"), "windows/1.2.0");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
  }
  // The next check starts on the domain that answered.
  client.checkUpdate(Context::Background());
  // The endpoint in the options still names the primary, so this Host can only come from the
  // active domain recorded by the first check.
  EXPECT_TRUE(server_->Requests().back().Header("Host").value_or("").starts_with(
      DomainFallbackManager::secondaryDomain().toStdString()));
}

TEST_F(UpdateClientTest, BlankOrFailingTokensSendNoAuthorization) {
  server_->Handle("GET", kLatest, Reply::Text(200, Description("1.4.0", Primary("/s.exe"))));
  using Provider = std::function<Result<std::optional<std::string>>(const Context&)>;
  // In order: a blank token, no token, an error, and no provider at all.
  const std::vector<Provider> providers = {
      [](const Context&) -> Result<std::optional<std::string>> { return std::optional<std::string>("   "); },
      [](const Context&) -> Result<std::optional<std::string>> { return std::optional<std::string>(); },
      [](const Context&) -> Result<std::optional<std::string>> { return Error("token_store_locked"); },
      nullptr};
  for (const Provider& provider : providers) {
    UpdateClientOptions options = Options();
    options.tokenProvider = provider;
    // The check must still succeed, since a missing token only leaves out the header and does not
    // stop the request.
    EXPECT_TRUE(UpdateClient(options).checkUpdate(Context::Background()));
    EXPECT_FALSE(server_->Requests().back().Header("Authorization"));
  }
}

TEST_F(UpdateClientTest, AnswersThatGiveNothing) {
  struct Case {
    const char* name;
    Reply reply;
  };
  // Handlers are set by path, so both domains give the same reply and the retry cannot rescue a
  // case. The "too long" body is one byte over kMaxUpdateDocumentBytes.
  const std::vector<Case> cases = {
      {"not UTF-8", Reply::Text(200, "{\"version\":\"1.4.0\",\"url\":\"\xff\"}")},
      {"not an object", Reply::Text(200, "[1]")},
      {"duplicate key", Reply::Text(200, "{\"version\":\"1\",\"version\":\"2\",\"url\":\"x\"}")},
      {"outside the allow-list", Reply::Text(200, Description("1.4.0", "https://evil.example/s.exe"))},
      {"too long", Reply::Text(200, std::string(kMaxUpdateDocumentBytes + 1, ' '))},
      {"a redirect", Reply::Redirect(302, Secondary("/stolen"))},
  };
  for (const Case& c : cases) {
    server_->Handle("GET", kLatest, c.reply);
    EXPECT_FALSE(UpdateClient(Options()).checkUpdate(Context::Background())) << c.name;
    // The domain is marked only after an accepted description, so two failures leave the primary
    // active for the next case.
    EXPECT_EQ(DomainFallbackManager::activeDomain(), DomainFallbackManager::primaryDomain()) << c.name;
  }
  // The redirect target is checked across the requests of all cases, since a failed check alone
  // would not show whether it had been asked.
  for (const auto& r : server_->Requests()) EXPECT_NE(r.path, "/stolen");
}

TEST_F(UpdateClientTest, ARedirectIsNeverFollowedSoTheTokenStaysWithItsOrigin) {
  server_->Handle("GET", kChangelog, Reply::Redirect(302, Secondary("/collect")));
  // The target would answer with an empty list, so the empty result above the count proves little;
  // the single recorded request is what shows that the redirect was not followed.
  server_->Handle("GET", "/collect", Reply::Text(200, "[]"));
  UpdateClientOptions options = Options();
  options.tokenProvider = [](const Context&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>("secret-token");
  };
  EXPECT_TRUE(UpdateClient(options).fetchChangelogChanges(Context::Background(), "1.2.0", "1.4.0").empty());
  const auto requests = server_->Requests();
  // One request also shows that the change list is not asked again on the other domain.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, kChangelog);
  // The token did go to the origin that was asked, so the test is not passing merely because no
  // token was sent.
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer secret-token");
}

TEST_F(UpdateClientTest, ATestServerOutsideTheBackendIsNotRetriedAndMayOverrideTheHostList) {
  // Pins the name to the address of the plain server, so both spellings of the host in the loop
  // reach it.
  Resolve(QStringLiteral("localhost"), "127.0.0.1");
  Result<std::unique_ptr<vantora::testing::HttpServer>> local = vantora::testing::HttpServer::Start();
  ASSERT_TRUE(local);
  (*local)->Handle("GET", "/latest.json", Reply::Text(200, Description("2.0.0", "https://files.example/a.apk")));
  // These are the two spellings FetchDescription compares with; each must let the foreign download
  // URL through.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    UpdateClientOptions options;
    options.endpointUrl = (*local)->Origin(host) + "/latest.json";
    options.allowTestOverride = true;
    std::optional<UpdateInfo> info = UpdateClient(options).checkUpdate(Context::Background());
    ASSERT_TRUE(info) << host;
    EXPECT_EQ(info->url(), "https://files.example/a.apk");
    options.allowTestOverride = false;  // plain http and the foreign URL both refused
    EXPECT_FALSE(UpdateClient(options).checkUpdate(Context::Background()));
  }
  // The same description from a backend domain is refused even with the override.
  server_->Handle("GET", kLatest, Reply::Text(200, Description("2.0.0", "https://files.example/a.apk")));
  UpdateClientOptions backend = Options();
  // The flag is on, but the endpoint's host is a backend domain, so the allow-list still applies
  // to the download URL.
  backend.allowTestOverride = true;
  EXPECT_FALSE(UpdateClient(backend).checkUpdate(Context::Background()));

  // Counts are taken before the failing check because both servers already hold requests from the
  // steps above.
  const size_t before = (*local)->Requests().size();
  (*local)->Handle("GET", "/latest.json", Reply::Text(500, "down"));
  UpdateClientOptions failing;
  failing.endpointUrl = (*local)->Origin() + "/latest.json";
  failing.allowTestOverride = true;
  const size_t backend_before = server_->Requests().size();
  EXPECT_FALSE(UpdateClient(failing).checkUpdate(Context::Background()));
  // Exactly one more request on the test server and none on the backend: a host outside the
  // backend has no alternative domain to retry.
  EXPECT_EQ((*local)->Requests().size(), before + 1);
  EXPECT_EQ(server_->Requests().size(), backend_before);
}

TEST_F(UpdateClientTest, TheChangelogBesideTheEndpointGivesTheLinesBetweenTheVersions) {
  // The entries are out of version order on purpose. 1.4.0 stands before 1.3.0, so its lines come
  // first in the result; 1.1.0, 1.2.0 and 1.5.0 fall outside the window, and the null and the
  // empty text are dropped.
  server_->Handle("GET", kChangelog, Reply::Text(200, R"({"versions":[
      {"version":"1.1.0","changes":["old"]},
      {"version":"1.4.0","changes":["four a"," four b "]},
      {"version":"1.2.0","changes":["installed"]},
      {"version":"1.5.0","changes":["future"]},
      {"version":"1.3.0","changes":["three",null,""]}]})"));
  UpdateClientOptions options = Options();
  // The platform changes the client header only; the path stays that of the endpoint.
  options.platform = "android";
  UpdateClient client(options);
  EXPECT_EQ(client.fetchChangelogChanges(Context::Background(), "1.2.0", "1.4.0"),
            (std::vector<std::string>{"four a", "four b", "three"}));
  // Without a client version the header carries the installed one.
  EXPECT_EQ(server_->Requests().back().Header("X-Vantora-Client"), "android/1.2.0");
  // An object under "versions" makes the resolver return its error, which the client turns into an
  // empty list.
  server_->Handle("GET", kChangelog, Reply::Text(200, R"({"versions":{"1.4.0":["x"]}})"));
  EXPECT_TRUE(client.fetchChangelogChanges(Context::Background(), "1.2.0", "1.4.0").empty());
  // The byte 0xC3 opens a two-byte UTF-8 sequence that the closing quote breaks off, so the strict
  // reader refuses the whole document.
  server_->Handle("GET", kChangelog, Reply::Text(200, "[{\"version\":\"1.4.0\",\"changes\":[\"\xc3\"]}]"));
  EXPECT_TRUE(client.fetchChangelogChanges(Context::Background(), "1.2.0", "1.4.0").empty());
  // The body would parse, but the status already made Fetch fail.
  server_->Handle("GET", kChangelog, Reply::Text(404, "[]"));
  EXPECT_TRUE(client.fetchChangelogChanges(Context::Background(), "1.2.0", "1.4.0").empty());
}

// Calls the resolver without a server, so the choice of entries and the handling of odd values are
// tested apart from the transport.
TEST(ChangelogResolverTest, VersionWindowsAndLineForms) {
  struct Case {
    const char* name;
    std::string payload;
    const char* installed;
    const char* target;
    std::vector<std::string> lines;
  };
  // With "dev" installed no window exists and the entry 1.3.0 is left out by text. The numeric
  // version 1.3 is taken through its text form "1.3", which must parse to lie between 1.2.0 and
  // 1.4.0, because it does not equal the target's text. An empty version and the bare text "junk"
  // are skipped.
  const std::vector<Case> cases = {
      {"window, file order",
       R"([{"version":"1.1.0","changes":["a"]},{"version":"1.2.0","changes":["b"]},)"
       R"({"version":"1.3.0","changes":["c"]},{"version":"1.4.0","changes":["d","e"]},)"
       R"({"version":"1.5.0","changes":["f"]}])",
       "1.2.0", "1.4.0", {"c", "d", "e"}},
      {"unparsed installed: target text matches, shared line once",
       R"([{"version":"1.4.0","changes":["same","one"]},{"version":" v1.4.0 ","changes":["same","two"]},)"
       R"({"version":"1.3.0","changes":["not by text"]}])",
       "dev", "v1.4.0", {"same", "one", "two"}},
      {"string changes trimmed, numbers ignored",
       R"([{"version":"1.3.0","changes":"  only line  "},{"version":"1.4.0","changes":7}])",
       "1.2.0", "1.4.0", {"only line"}},
      {"non-text items by their text form",
       R"([{"version":1.3,"changes":[12, true]},{"version":"","changes":["x"]},"junk"])",
       "1.2.0", "1.4.0", {"12", "true"}},
      {"versions null", R"({"versions":null})", "1.2.0", "1.4.0", {}},
      {"no versions", R"({"other":[]})", "1.2.0", "1.4.0", {}},
      {"not JSON", "{", "1.2.0", "1.4.0", {}},
      {"a number", "3", "1.2.0", "1.4.0", {}},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> lines = ChangelogResolver::resolveChanges(c.payload, c.installed, c.target);
    // Documents that hold nothing usable must still succeed with an empty list; the error is kept
    // for the case after the loop.
    ASSERT_TRUE(lines) << c.name;
    EXPECT_EQ(*lines, c.lines) << c.name;
  }
  // Passes a parsed document instead of text, which takes the other branch of the payload variant.
  // Here "versions" is a text, neither an array nor null, so the resolver fails with its code.
  Result<std::vector<std::string>> refused =
      ChangelogResolver::resolveChanges(ordered_json{{"versions", "1.4.0"}}, "1.2.0", "1.4.0");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kChangelogVersionsInvalid));
}

}  // namespace
}  // namespace vantora::ui::update
