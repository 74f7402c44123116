// The session's subscription client and the retrying import against a real loopback HTTPS
// gateway that answers under both service domains (a CA made at test time).
#include <gtest/gtest.h>

#include <thread>

#include "client/runtime/profile/subscription/errors.h"
#include "client/runtime/profile/subscription/manager.h"
#include "client/runtime/vuru/import/importer.h"
#include "client/runtime/vuru/import/subscription_client.h"
#include "client/runtime/vuru/import/test_support.h"
#include "testing/httpserver/http_server.h"

namespace vantora::vuru {
namespace {

using namespace std::chrono_literals;
using vantora::testing::HttpServer;
using vantora::testing::RecordedRequest;
using vantora::testing::Reply;
using vantora::testing::TestCa;
namespace sub = profile::subscription;

// Two outbounds whose tags, in this order, are what the retry test expects in OutboundTags.
const std::string kProfile = R"({"remarks":"NL","outbounds":[{"tag":"proxy","protocol":"vless"},)"
                             R"({"tag":"direct","protocol":"freedom"}]})";

class ImportFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The third name lies outside both service domains; the redirect test uses it as a target that
    // has to be refused.
    Result<vantora::testing::HttpsTestServer> https = vantora::testing::HttpsTestServer::Start(
        {"sub.vantora.app", "sub.vantora.net", "other.example.com"});
    ASSERT_TRUE(https) << https.error().Text();
    ca_.emplace(std::move(https->ca));
    server_ = std::move(https->server);
  }

  // Every name on port 443 reaches the loopback server.
  sub::Client MakeClient() {
    sub::HttpClientOptions http;
    http.trusted_ca_pem = ca_->CertificatePem();
    // In this libcurl connect-to form the two empty leading fields match any host and port. Just
    // the connection target changes, so the Host header still tells the two domains apart.
    http.connect_to = {"::127.0.0.1:" + std::to_string(server_->port())};
    return newVuruSubscriptionClient(std::move(http),
                                     {sub::WithHWIDProvider([] { return std::string("hw-1"); })});
  }

  vuruRetryingImporter MakeImporter() {
    vuruRetryingImporter importer;
    // Budget, attempt timeout and delays keep their defaults, so the clock steps below follow the
    // real pause of one second.
    importer.next = std::make_shared<vuruManagerImporter>(
        std::make_shared<sub::Manager>(std::nullopt, MakeClient()));
    return importer;
  }

  // Answers `status` on the primary domain and the profile on the secondary one.
  void FailOnPrimary(int status) {
    // Both domains end at the same server, so one handler serves them and the Host header picks
    // the answer.
    server_->Handle("GET", "/s/tok", [status](const RecordedRequest& r) {
      if (r.Header("Host") == "sub.vantora.app") return Reply::Text(status, "upstream failed");
      return Reply::Text(200, kProfile);
    });
  }

  // The Host of each request in the order recorded, which shows both how many attempts were made
  // and where each one went.
  std::vector<std::string> Hosts() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : server_->Requests())
      out.push_back(r.Header("Host").value_or(""));
    return out;
  }

  std::optional<TestCa> ca_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(ImportFetchTest, ServerErrorMovesToTheOtherDomainAfterOneSecond) {
  FailOnPrimary(502);
  testing::TimerWatchClock clock;
  vuruRetryingImporter importer = MakeImporter();

  std::optional<Result<Subscription>> result;
  // Import blocks in its pause until the clock moves, so it needs a thread of its own while this
  // one advances the time.
  std::thread worker([&] {
    result = importer.Import(Context::Background(clock), "https://sub.vantora.app/s/tok");
  });
  // The timer at 1 s is the pause after the first failure; the attempt and budget limits lie at 12
  // s and 30 s. Once it is set, the first request is over and the clock may move.
  ASSERT_TRUE(clock.WaitForTimerAt(1s));
  EXPECT_EQ(Hosts(), std::vector<std::string>{"sub.vantora.app"});
  clock.Advance(999ms);
  // At 999 ms the pause still has 1 ms to run, so no second request may have been sent.
  EXPECT_EQ(server_->Requests().size(), 1u);
  clock.Advance(1ms);
  worker.join();

  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result) << (*result).error().Text();
  EXPECT_EQ((*result)->OutboundTags, (std::vector<std::string>{"proxy", "direct"}));
  EXPECT_EQ(Hosts(), (std::vector<std::string>{"sub.vantora.app", "sub.vantora.net"}));
}

TEST_F(ImportFetchTest, NotFoundEndsTheImportAfterOneAttempt) {
  FailOnPrimary(404);
  testing::TimerWatchClock clock;
  vuruRetryingImporter importer = MakeImporter();
  Result<Subscription> result =
      importer.Import(Context::Background(clock), "https://sub.vantora.app/s/tok");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(sub::ErrSubscriptionNotFound)) << result.error().Text();
  EXPECT_EQ(Hosts(), std::vector<std::string>{"sub.vantora.app"});
  // No time has passed on the clock, so the import returned before any pause.
  EXPECT_EQ(clock.Elapsed(), 0s);
}

TEST_F(ImportFetchTest, RedirectsStayOnServiceLinksAndWithinTheChainLimit) {
  server_->Handle("GET", "/s/tok", Reply::Text(200, kProfile));
  server_->Handle("GET", "/away", Reply::Redirect(302, "https://other.example.com/s/tok"));
  server_->Handle("GET", "/plain", Reply::Redirect(302, "http://sub.vantora.net/s/tok"));
  server_->Handle("GET", "/port", Reply::Redirect(302, "https://sub.vantora.net:8443/s/tok"));
  server_->Handle("GET", "/across", Reply::Redirect(302, "https://sub.vantora.net/s/tok"));
  // /hops/N redirects N more times before the profile.
  for (int n = 1; n <= 5; ++n) {
    // /hops/1 leads straight to the profile, so /hops/4 takes four redirects (4, 3, 2, 1, profile)
    // and /hops/5 takes five, one more than the client follows.
    const std::string next = n == 1 ? "/s/tok" : "/hops/" + std::to_string(n - 1);
    server_->Handle("GET", "/hops/" + std::to_string(n),
                    Reply::Redirect(302, "https://sub.vantora.app" + next));
  }
  struct Case {
    std::string path;
    bool fetched;
  } cases[] = {
      {"/across", true}, {"/hops/4", true}, {"/hops/5", false},
      {"/away", false},  {"/plain", false}, {"/port", false},
  };
  // The client is used without the retrying importer, so each case is one fetch and a refused
  // redirect is not repeated after pauses on the real clock.
  sub::Client client = MakeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Subscription> got =
        client.Fetch(Context::Background(), "https://sub.vantora.app" + c.path);
    EXPECT_EQ(got.has_value(), c.fetched);
    if (!got && !c.fetched) {
      // A refused redirect is a transport failure of that fetch, which the import retries.
      const auto failure = sub::SubscriptionError::From(got.error());
      ASSERT_TRUE(failure);
      // The redirect to plain http has a code of its own, insecure_url. vuruImportRetryable does
      // not list it, so unlike the other refusals it would end an import at once.
      EXPECT_EQ(failure->Code, c.path == "/plain" ? "insecure_url" : "network_error");
      // The failure text keeps the reason; its code is the transport failure's.
      if (c.path != "/plain") {
        EXPECT_TRUE(got.error().Text().ends_with(kRedirectRejected)) << got.error().Text();
      }
    }
  }
}

}  // namespace
}  // namespace vantora::vuru
