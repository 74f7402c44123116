#include "mobile/core/subscription.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/profile/subscription/link_policy.h"
#include "client/runtime/internal/strings/ascii.h"
#include "mobile/core/documents.h"
#include "mobile/core/generator.h"
#include "testing/httpserver/http_server.h"
#include "testing/support/hash_collisions.h"

namespace vantora::mobile {
namespace {

using vantora::testing::HttpsTestServer;
using vantora::testing::RecordedRequest;
using vantora::testing::Reply;
namespace sub = profile::subscription;

constexpr const char* kVless =
    "vless://11111111-2222-4333-8444-555555555555@vl.example.com:443?type=tcp#vl";
constexpr const char* kHy = "hysteria2://pw@203.0.113.10:443#hy";

std::string ServiceHost() { return "sub." + std::string(sub::PrimaryServiceDomain()); }

// A loopback HTTPS gateway answering under a service name, and a manager that reaches it.
class MobileSubscriptionFetchTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto https = HttpsTestServer::Start({ServiceHost(), "localhost"});
    ASSERT_TRUE(https) << https.error().Text();
    server_ = std::make_unique<HttpsTestServer>(std::move(*https));
  }
  MobileSubscriptionOptions Options() {
    MobileSubscriptionOptions options;
    options.appVersion = "3.4.5";
    options.trustedCaPem = server_->ca.CertificatePem();
    options.connectTo = {ServiceHost() + ":443:127.0.0.1:" + std::to_string(server_->server->port())};
    options.headersProvider = [](const Context&) -> Result<HeaderList> {
      return HeaderList{{"x-hwid", "device-123"}, {"User-Agent", "HostAgent/1"}};
    };
    return options;
  }
  std::string Link(std::string_view path = "/s/token") { return "https://" + ServiceHost() + std::string(path); }
  void Serve(Reply reply, std::string_view path = "/s/token") {
    server_->server->Handle("GET", path, std::move(reply));
  }
  RecordedRequest LastRequest() { return server_->server->Requests().back(); }

  std::unique_ptr<HttpsTestServer> server_;
};

TEST_F(MobileSubscriptionFetchTest, SendsTheDeviceHeadersAndSavesTheProfile) {
  Serve(Reply::Text(200, std::string(kVless) + "\n" + kHy)
            .WithHeader("Profile-Title", "base64:" + crypto::Base64Encode(std::string_view("Мой план")))
            .WithHeader("Subscription-Userinfo", "upload=1; download=2; total=30; expire=1900000000")
            .WithHeader("X-Vantora-Status", "active"));
  MobileSubscriptionManager manager(Options());
  int published = 0;
  manager.listen([&](const auto& profile) { published += profile.has_value(); });
  auto saved = manager.saveSubscription(Context::Background(), "  vantora://" + Link().substr(8) + "  ");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(published, 1);
  EXPECT_EQ(saved->title, "Мой план");
  EXPECT_EQ(saved->totalBytes, 30);
  ASSERT_EQ(saved->nodes.size(), 2u);
  EXPECT_EQ(saved->selectedNodeId, "hy");
  ASSERT_TRUE(saved->cleanXrayConfig);
  EXPECT_EQ((*saved->cleanXrayConfig)["outbounds"][0]["tag"], "hy");

  RecordedRequest request = LastRequest();
  EXPECT_EQ(request.Header("User-Agent"), "HostAgent/1") << "the host's value replaces the default";
  EXPECT_EQ(request.Header("x-device-os"), "Android");
  EXPECT_EQ(request.Header("Accept"), "application/json, text/plain, */*");
  EXPECT_EQ(request.Header("X-Vantora-Client"), "android/3.4.5");
  EXPECT_EQ(request.Header("x-hwid"), "device-123");
}

// A saved profile's documents are not copied: the profile returned and the one published share
// them, and each node's outbound is its place in the subscription's document.
TEST_F(MobileSubscriptionFetchTest, TheSavedAndThePublishedProfileShareTheirDocuments) {
  Serve(Reply::Text(200, R"({"outbounds":[
      {"tag":"hy","protocol":"hysteria2","settings":{"address":"203.0.113.10"}},
      {"tag":"direct","protocol":"freedom"},
      {"tag":"vl","protocol":"vless","settings":{"vnext":[{"address":"vl.example.com"}]}}]})"));
  MobileSubscriptionManager manager(Options());
  const MobileSubscriptionProfile* published = nullptr;
  manager.listen([&](const auto& profile) { published = profile ? &*profile : nullptr; });
  auto saved = manager.saveSubscription(Context::Background(), Link());
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_TRUE(published != nullptr && saved->rawProfileJson && saved->cleanXrayConfig);
  EXPECT_EQ(published->rawProfileJson, saved->rawProfileJson);
  EXPECT_EQ(published->cleanXrayConfig, saved->cleanXrayConfig);
  const Json& outbounds = saved->rawProfileJson->at("outbounds");
  ASSERT_EQ(saved->nodes.size(), 2u);
  EXPECT_EQ(saved->nodes[0].rawOutbound.get(), &outbounds[0]);
  EXPECT_EQ(saved->nodes[1].rawOutbound.get(), &outbounds[2]);
  EXPECT_EQ(published->nodes[1].rawOutbound, saved->nodes[1].rawOutbound);
}

TEST_F(MobileSubscriptionFetchTest, HostClientHeaderIsRewritten) {
  Serve(Reply::Text(200, kVless));
  MobileSubscriptionOptions options = Options();
  options.headersProvider = [](const Context&) -> Result<HeaderList> {
    return HeaderList{{"X-Vantora-Client", "android-vuru/9.9.9"}};
  };
  MobileSubscriptionManager manager(options);
  ASSERT_TRUE(manager.saveSubscription(Context::Background(), Link()));
  EXPECT_EQ(LastRequest().Header("X-Vantora-Client"), "android/9.9.9");
}

// A link outside the service gets the generic headers only: the device's identity stays home.
TEST_F(MobileSubscriptionFetchTest, IdentityHeadersStayOffOtherHosts) {
  Serve(Reply::Text(200, kVless));
  MobileSubscriptionManager manager(Options());
  ASSERT_TRUE(manager.saveSubscription(Context::Background(),
                                       "https://localhost:" + std::to_string(server_->server->port()) + "/s/token"));
  RecordedRequest request = LastRequest();
  EXPECT_FALSE(request.Header("x-hwid"));
  EXPECT_EQ(request.Header("User-Agent"), "Vantora/Android (Linux; Android 14)");
  EXPECT_EQ(request.Header("X-Vantora-Client"), "android/3.4.5");
}

TEST_F(MobileSubscriptionFetchTest, StatusHeaderAndCodes) {
  struct Case {
    Reply reply;
    std::string_view code;
    std::string text;  // empty: not compared
  } cases[] = {
      {Reply::Text(200, kVless).WithHeader("X-Vantora-Status", "ExPiReD "), kSubscriptionExpired,
       std::string(kExpiredText)},
      {Reply::Text(404, "").WithHeader("X-Vantora-Status", "expired"), kSubscriptionExpired, ""},
      {Reply::Text(200, "[]").WithHeader("X-Vantora-Status", "active"), kSubscriptionState,
       std::string(kNoActiveNodesText)},
      {Reply::Text(200, "[]"), kSubscriptionState, std::string(kNoNodesOrExpiredText)},
      {Reply::Text(403, "").WithHeader("X-Vantora-Status", "active"), kSubscriptionHttp,
       "Шлюз подписок вернул код 403 для статуса active"},
      {Reply::Text(429, ""), kSubscriptionState, ""},
      {Reply::Text(500, ""), kSubscriptionHttp, "Шлюз подписок вернул код 500"},
      {Reply::Text(200, kVless).WithHeader("X-Vantora-Status", "limit"), kSubscriptionLimit, ""},
  };
  for (Case& c : cases) {
    Serve(c.reply);
    MobileSubscriptionManager manager(Options());
    auto saved = manager.saveSubscription(Context::Background(), Link());
    ASSERT_FALSE(saved) << c.code;
    EXPECT_TRUE(saved.error().Is(c.code)) << c.code << ": " << saved.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(saved.error().Text(), c.text);
    }
    EXPECT_FALSE(manager.currentProfile());
  }
}

TEST_F(MobileSubscriptionFetchTest, LinkChecksBeforeAnyFetch) {
  MobileSubscriptionManager manager(Options());
  struct Case {
    std::string link;
    std::string text;
  } cases[] = {{"   ", std::string(kEmptyLinkText)},
               {"http://example.com/sub", std::string(kInsecureAddressText)},
               {"HTTPS://" + ServiceHost() + "/s", std::string(kBadFormatText)},
               {"vantora://HTTPS://" + ServiceHost() + "/s", std::string(kBadFormatText)},
               {"not a link", std::string(kBadFormatText)}};
  for (const Case& c : cases) {
    auto saved = manager.saveSubscription(Context::Background(), c.link);
    ASSERT_FALSE(saved) << c.link;
    EXPECT_EQ(saved.error().Text(), c.text) << c.link;
  }
  EXPECT_TRUE(server_->server->Requests().empty());
}

TEST_F(MobileSubscriptionFetchTest, ExpiredAnswerIsConfirmedOnce) {
  const WallTime now = WallTime(std::chrono::seconds(1'800'000'000));
  std::optional<Reply> second;
  std::vector<Duration> waits;
  MobileSubscriptionOptions options = Options();
  options.now = [now] { return now; };
  // The confirmation wait: the gateway's next answer is set while the manager waits.
  options.wait = [&](const Context&, Duration d) -> Status {
    waits.push_back(d);
    Serve(*second);
    return OkStatus();
  };
  MobileSubscriptionManager manager(options);
  Serve(Reply::Text(200, kVless));
  ASSERT_TRUE(manager.saveSubscription(Context::Background(), Link()));
  const Reply expired = Reply::Text(200, "").WithHeader("X-Vantora-Status", "expired");

  // The confirmation could not be made: the save is reported as failed, nothing changes.
  Serve(expired);
  second = Reply::ResetWithoutAnswer();
  auto unconfirmed = manager.saveSubscription(Context::Background(), Link());
  ASSERT_FALSE(unconfirmed);
  EXPECT_TRUE(unconfirmed.error().Is(kSubscriptionState)) << unconfirmed.error().Text();
  EXPECT_EQ(waits, std::vector<Duration>{std::chrono::seconds(10)});
  ASSERT_TRUE(manager.currentProfile());
  EXPECT_EQ(manager.currentProfile()->nodes.size(), 1u);

  Serve(expired);
  second = expired;
  auto confirmed = manager.saveSubscription(Context::Background(), Link());
  ASSERT_FALSE(confirmed);
  EXPECT_TRUE(confirmed.error().Is(kSubscriptionExpired));
  ASSERT_TRUE(manager.currentProfile());
  EXPECT_TRUE(manager.currentProfile()->nodes.empty());
  ASSERT_TRUE(manager.currentProfile()->cleanXrayConfig);
  EXPECT_EQ(*manager.currentProfile()->cleanXrayConfig, Json::object());
  EXPECT_EQ(manager.currentProfile()->expiresAt, now - std::chrono::seconds(1));

  // Without a profile holding nodes there is no confirmation: the first answer is the result.
  Serve(expired);
  auto at_once = manager.saveSubscription(Context::Background(), Link());
  ASSERT_FALSE(at_once);
  EXPECT_TRUE(at_once.error().Is(kSubscriptionExpired));
  EXPECT_EQ(waits.size(), 2u);
}

// What a hostile gateway can send is refused with words the phone shows, and the profile the
// user holds, saved from a good answer before, stays exactly as it was.
TEST_F(MobileSubscriptionFetchTest, HostileAnswersLeaveTheProfileAsItWas) {
  MobileSubscriptionManager manager(Options());
  int published = 0;
  manager.listen([&](const auto&) { ++published; });
  Serve(Reply::Text(200, std::string(kVless) + "\n" + kHy));
  ASSERT_TRUE(manager.saveSubscription(Context::Background(), Link()));
  const Json before = manager.currentProfile()->toJson();

  const std::string evil = "https://evil.example/s/token";
  struct Case {
    std::string name;
    Reply reply;
    std::string_view code;
    std::string text;
  } cases[] = {
      {"30,000 nested brackets", Reply::Text(200, std::string(30000, '[') + std::string(30000, ']')),
       kSubscriptionFormat, std::string(kDocumentTooDeepText)},
      {"nesting one level past the cap", Reply::Text(200, std::string(514, '[') + std::string(514, ']')),
       kSubscriptionFormat, std::string(kDocumentTooDeepText)},
      {"a name that is not UTF-8",
       Reply::Text(200, "vless://11111111-2222-4333-8444-555555555555@vl.example.com#%FF%FE"),
       kSubscriptionState, std::string(kNoNodesOrExpiredText)},
      {"a parameter that is not UTF-8",
       Reply::Text(200, "vless://u@vl.example.com?security=reality&sni=%C0%AF#vl"),
       kSubscriptionState, std::string(kNoNodesOrExpiredText)},
      {"an answer that is not UTF-8 text",
       Reply::Text(200, std::string(kVless) + "\n\xff\xfe"), kSubscriptionFormat,
       std::string(kFetchFailedText)},
      {"a redirect off the service", Reply::Redirect(302, evil), kSubscriptionRedirect,
       std::string(kOffServiceRedirectText)},
      {"a body past the cap, read cut before",
       Reply::Text(200, std::string(kVless) + "\n" + std::string(5 << 20, 'x')), kSubscriptionFormat,
       std::string(kBodyTooLargeText)},
  };
  for (const Case& c : cases) {
    Serve(c.reply, "/s/other");
    auto saved = manager.saveSubscription(Context::Background(), Link("/s/other"));
    ASSERT_FALSE(saved) << c.name;
    EXPECT_TRUE(saved.error().Is(c.code)) << c.name << ": " << saved.error().Text();
    EXPECT_EQ(saved.error().Text(), c.text) << c.name;
    EXPECT_EQ(manager.currentProfile()->toJson(), before) << c.name;
  }
  EXPECT_EQ(published, 1);
}

// An empty list inside 512 lists is as deep as a document may be: it is read (and holds no
// profile), not refused for its depth.
TEST(MobileSubscriptionParseTest, NestingUpToTheCapIsRead) {
  MobileSubscriptionManager manager;
  auto deep = manager.parseSubscriptionPayload(std::string(513, '[') + std::string(513, ']'), {}, "u");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), kNoNodesOrExpiredText);
}

// A header value may carry any bytes; what the profile keeps of it is well-formed text, so the
// profile's JSON form (the cache, the host's configuration) can always be written.
TEST(MobileSubscriptionParseTest, HeaderBytesBecomeWellFormedText) {
  MobileSubscriptionManager manager;
  auto profile = manager.parseSubscriptionPayload(
      kHy, {{"Profile-Title", "Plan \xFF\xFE"}, {"exclude-routes", "10.1.0.0/16,\xC0\xAF"}}, "u");
  ASSERT_TRUE(profile) << profile.error().Text();
  EXPECT_EQ(profile->title, "Plan \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(profile->excludeRoutes,
            (std::vector<std::string>{"10.1.0.0/16", "\xEF\xBF\xBD\xEF\xBF\xBD"}));
  EXPECT_NO_THROW(profile->toJson().dump());
}

// An expired or revoked answer for another link says nothing about the profile the user holds:
// it is not confirmed, and the profile keeps its nodes and configuration.
TEST_F(MobileSubscriptionFetchTest, AnotherExpiredLinkLeavesTheProfile) {
  int waits = 0;
  MobileSubscriptionOptions options = Options();
  options.wait = [&](const Context&, Duration) -> Status {
    ++waits;
    return OkStatus();
  };
  MobileSubscriptionManager manager(options);
  Serve(Reply::Text(200, kVless));
  ASSERT_TRUE(manager.saveSubscription(Context::Background(), Link()));
  const Json before = manager.currentProfile()->toJson();
  for (const char* status : {"expired", "revoked"}) {
    Serve(Reply::Text(200, "").WithHeader("X-Vantora-Status", status), "/s/other");
    auto saved = manager.saveSubscription(Context::Background(), Link("/s/other"));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().Is(kSubscriptionExpired) || saved.error().Is(kSubscriptionRevoked));
    EXPECT_EQ(manager.currentProfile()->toJson(), before) << status;
  }
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(server_->server->RequestsTo("/s/other").size(), 2u);
}

// Each failure of the exchange in the phone's words: a server that cannot be reached is "no
// internet"; a failure with no words of its own for the phone (the library's own, in English)
// is shown in the general words, its own kept behind them.
TEST_F(MobileSubscriptionFetchTest, TransportFailuresKeepTheirKind) {
  MobileSubscriptionManager manager(Options());
  Serve(Reply::ResetWithoutAnswer());
  auto reset = manager.saveSubscription(Context::Background(), Link());
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().Text().starts_with("Нет подключения к интернету")) << reset.error().Text();

  Serve(Reply::CloseWithoutAnswer());
  auto closed = manager.saveSubscription(Context::Background(), Link());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(kSubscriptionTransport)) << closed.error().Text();
  EXPECT_EQ(closed.error().Text(), kFetchFailedText);
  ASSERT_NE(closed.error().Cause(), nullptr);
  EXPECT_FALSE(closed.error().Cause()->Text().empty()) << "the library's words stay in the chain";

  // An unreachable port on the loopback: nobody listens there once the server is stopped.
  const uint16_t port = server_->server->port();
  server_->server->Stop();
  MobileSubscriptionOptions options = Options();
  options.connectTo = {ServiceHost() + ":443:127.0.0.1:" + std::to_string(port)};
  MobileSubscriptionManager unreachable(options);
  auto refused = unreachable.saveSubscription(Context::Background(), Link());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("Нет подключения к интернету")) << refused.error().Text();
}

// The answer's headers have the connection's and the request's phases, 15 s each: a gateway that
// answers within them is read, one that keeps silent past them ends the fetch as a time-out.
TEST_F(MobileSubscriptionFetchTest, SilentGatewayEndsAfterTheRequestPhases) {
  for (const Duration wait : {Duration(std::chrono::seconds(29)), Duration(std::chrono::seconds(30))}) {
    ManualClock clock;
    DoneSignal release;
    server_->server->Handle("GET", "/s/slow", [release](const RecordedRequest&, const Context& ctx) {
      IgnoreError(release.Wait(ctx));
      return Reply::Text(200, kVless);
    });
    MobileSubscriptionManager manager(Options());
    std::optional<Result<SubscriptionFetchResult>> fetched;
    const size_t requests = server_->server->Requests().size();
    std::thread fetch([&] {
      fetched = manager.fetchSubscriptionPayload(Context::Background(clock), Link("/s/slow"));
    });
    ASSERT_TRUE(server_->server->WaitForRequests(requests + 1));
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(wait);
    release.Fire();
    fetch.join();
    ASSERT_TRUE(fetched);
    if (wait < std::chrono::seconds(30)) {
      EXPECT_TRUE(*fetched) << fetched->error().Text();
    } else {
      ASSERT_FALSE(*fetched);
      EXPECT_EQ(fetched->error().Text(),
                "Превышено время ожидания ответа от сервера подписок. Проверьте подключение к "
                "интернету.");
    }
  }
}

TEST(MobileSubscriptionLinkTest, Normalisation) {
  using M = MobileSubscriptionManager;
  EXPECT_EQ(M::normalizeSubscriptionUrl(" VANTORA://https://a.example/s "), "https://a.example/s");
  EXPECT_EQ(M::normalizeSubscriptionUrl("vantora://open?url=vantora%3A%2F%2Fhttps%3A%2F%2Fb.example%2Fs"),
            "https://b.example/s");
  EXPECT_EQ(M::normalizeSubscriptionUrl("vantora://c.example/s/t"), "https://c.example/s/t");
  EXPECT_EQ(M::normalizeSubscriptionUrl(""), "");
  // Deep links wrapped in deep links are unwrapped at most 8 levels deep.
  auto wrapped = [](int levels, std::string inner) {
    for (int i = 0; i < levels; ++i) inner = "vantora://open?url=" + sub::QueryEscape(inner);
    return inner;
  };
  EXPECT_EQ(M::normalizeSubscriptionUrl(wrapped(8, "https://d.example/s")), "https://d.example/s");
  const std::string ninth = wrapped(1, "https://d.example/s");
  EXPECT_EQ(M::normalizeSubscriptionUrl(wrapped(8, ninth)), "https://" + ninth.substr(10));
  // A link that wraps itself 320 KB deep is read within the cap, and is no link of the service.
  const std::string_view layer = "vantora://open?url=";
  std::string self;
  for (size_t i = 0; i < 320 * 1024 / layer.size(); ++i) self += layer;
  self += "https://sub." + std::string(sub::PrimaryServiceDomain()) + "/s";
  EXPECT_FALSE(M::isValidVantoraSubscriptionUrl(self));
  EXPECT_TRUE(M::normalizeSubscriptionUrl(self).starts_with("https://open?url=vantora://"));
  const std::string host = std::string(sub::PrimaryServiceDomain());
  EXPECT_TRUE(M::isValidVantoraSubscriptionUrl("https://sub." + host + "/s"));
  EXPECT_FALSE(M::isValidVantoraSubscriptionUrl("https://" + host + ":8443/s"));
  EXPECT_FALSE(M::isValidVantoraSubscriptionUrl("https://u@" + host + "/s"));
  EXPECT_FALSE(M::isValidVantoraSubscriptionUrl("http://" + host + "/s"));
  for (const char* h : {"localhost", "127.0.0.5", "[::1]", "::1"}) EXPECT_TRUE(M::isLoopbackHost(h)) << h;
  for (const char* h : {"", "example.com", "10.0.0.1"}) EXPECT_FALSE(M::isLoopbackHost(h)) << h;
}

TEST(MobileSubscriptionParseTest, HeadersAndBodies) {
  MobileSubscriptionManager manager;
  HeaderList headers = {{"profile-update-interval", "abc"},
                        {"Subscription-Userinfo", "upload=5; junk; expire=0"},
                        {"Profile-Title", "base64:%%%"},
                        {"exclude-routes", "10.0.0.0/8, geoip:ru, ,10.0.0.0/8"},
                        {"per-app-proxy-mode", " ByPass "},
                        {"per-app-proxy-list", "com.a.b, bad, com.a.b,com.c.d"}};
  std::string links = std::string(kVless) + "\r\n\n" + kHy + "\nnot a link\nvmess://x@y";
  auto profile = manager.parseSubscriptionPayload(crypto::Base64Encode(std::string_view(links)), headers, "u");
  ASSERT_TRUE(profile) << profile.error().Text();
  EXPECT_EQ(profile->nodes.size(), 2u);
  EXPECT_EQ(profile->updateIntervalHours, 24);
  EXPECT_EQ(profile->uploadBytes, 5);
  EXPECT_FALSE(profile->expiresAt);
  EXPECT_EQ(profile->title, "base64:%%%");
  EXPECT_EQ(profile->excludeRoutes, (std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/8"}));
  EXPECT_EQ(profile->disallowedApplications, (std::vector<std::string>{"com.a.b", "com.c.d"}));
  EXPECT_FALSE(profile->rawProfileJson);

  headers[4].second = "proxy";
  headers.erase(headers.begin() + 2);  // without a title header the document's remarks name it
  auto document = manager.parseSubscriptionPayload(R"({"remarks": "Plan", "outbounds": [
      {"tag": "a", "protocol": "vless", "settings": {"vnext": [{"address": "one.example"}]}},
      {"tag": "b", "protocol": "trojan"},
      {"tag": "a", "protocol": "vless", "settings": {"vnext": [{"address": "two.example"}]}}]})",
                                                   headers, "u");
  ASSERT_TRUE(document);
  EXPECT_TRUE(document->disallowedApplications.empty());
  EXPECT_EQ(document->title, "Plan");
  ASSERT_EQ(document->nodes.size(), 2u);
  EXPECT_EQ(document->nodes[0].id, "a");
  EXPECT_EQ(document->nodes[0].server, "two.example");
  EXPECT_TRUE(document->rawProfileJson);

  auto broken = manager.parseSubscriptionPayload(std::string("{broken\n") + kVless, {}, "u");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->nodes.size(), 1u);
  auto empty = manager.parseSubscriptionPayload("  ", {}, "u");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(kSubscriptionFormat));
}

// A share link's name is its node's outbound tag: links named as the outbounds every
// configuration carries for itself are left out, so the stored configuration never holds two
// outbounds of one tag. Repeated names keep the first one's place and the last one's content.
TEST(MobileSubscriptionParseTest, EveryOutboundTagOnce) {
  MobileSubscriptionManager manager;
  const std::string links =
      "hysteria2://pw@one.example#a\n"
      "vless://11111111-2222-4333-8444-555555555555@d.example?type=tcp#direct\n"
      "hysteria2://pw@d.example#dns-out\n"
      "trojan://pw@b.example#Block\n"
      "vless://11111111-2222-4333-8444-555555555555@b.example?type=tcp#b\n"
      "hysteria2://pw@x.example#DNS-fallback\n"
      "hysteria2://pw@two.example#a\n";
  auto profile = manager.parseSubscriptionPayload(links, {}, "https://sub.example/s/t");
  ASSERT_TRUE(profile) << profile.error().Text();
  std::vector<std::string> ids;
  for (const MobileNode& node : profile->nodes) ids.push_back(node.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(profile->nodes[0].server, "two.example");

  for (const MobileNode& node : profile->nodes) {
    auto config = generateCleanXrayConfig(*profile, &node, SocksCredentials{"u", "p"});
    ASSERT_TRUE(config) << config.error().Text();
    std::set<std::string> tags;
    for (const Json& outbound : (*config)["outbounds"]) {
      const std::string tag = strings::AsciiLower(outbound["tag"].get<std::string>());
      EXPECT_TRUE(tags.insert(tag).second) << "the tag " << tag << " twice";
    }
    EXPECT_TRUE(tags.contains("direct") && tags.contains("dns-out") && tags.contains("block"));
  }
}

// Many repeated names, so that ids meet in the index kept of them: each id once, in the order of
// its first link, with its last link's server.
TEST(MobileSubscriptionParseTest, ManyRepeatedNamesKeepFirstPlaceLastContent) {
  MobileSubscriptionManager manager;
  std::string links;
  for (int i = 0; i < 400; ++i) {
    links += "hysteria2://pw@s" + std::to_string(i) + ".example#n" + std::to_string(i * 7 % 97) + "\n";
  }
  auto profile = manager.parseSubscriptionPayload(links, {}, "https://sub.example/s/t");
  ASSERT_TRUE(profile) << profile.error().Text();
  ASSERT_EQ(profile->nodes.size(), 97u);
  for (int k = 0; k < 97; ++k) {
    SCOPED_TRACE(k);
    const int first = k;  // i * 7 % 97 runs through every name in its first 97 links
    int last = first;
    for (int i = 0; i < 400; ++i) {
      if (i * 7 % 97 == first * 7 % 97) last = i;
    }
    EXPECT_EQ(profile->nodes[k].id, "n" + std::to_string(first * 7 % 97));
    EXPECT_EQ(profile->nodes[k].server, "s" + std::to_string(last) + ".example");
  }
}

// Outbound tags made to share one value of the standard string hash, some given again: each id
// once, in the order of its first outbound, with its last outbound's server.
TEST(MobileSubscriptionParseTest, TagsSharingOneStandardHashAreEachKeptOnce) {
  const std::vector<std::string> tags = test_keys::CollidingKeys(512);
  for (const std::string& tag : tags) {
    ASSERT_EQ(std::hash<std::string>{}(tag), std::hash<std::string>{}(tags[0]));
    ASSERT_TRUE(tag.front() != ' ' && tag.back() != ' ' && isServerOutboundTag(tag)) << tag;
  }
  constexpr size_t kRepeated = 64;  // the first tags given again at the end
  std::string doc = R"({"outbounds":[)";
  for (size_t i = 0; i < tags.size() + kRepeated; ++i) {
    doc += std::string(i == 0 ? "" : ",") + R"({"tag":")" + tags[i % tags.size()] +
           R"(","protocol":"vless","settings":{"address":"s)" + std::to_string(i) +
           R"(.example"}})";
  }
  doc += "]}";
  MobileSubscriptionManager manager;
  auto profile = manager.parseSubscriptionPayload(doc, {}, "https://sub.example/s/t");
  ASSERT_TRUE(profile) << profile.error().Text();
  ASSERT_EQ(profile->nodes.size(), tags.size());
  for (size_t k = 0; k < tags.size(); ++k) {
    SCOPED_TRACE(k);
    const size_t last = k < kRepeated ? k + tags.size() : k;
    EXPECT_EQ(profile->nodes[k].id, tags[k]);
    EXPECT_EQ(profile->nodes[k].server, "s" + std::to_string(last) + ".example");
  }
}

}  // namespace
}  // namespace vantora::mobile
