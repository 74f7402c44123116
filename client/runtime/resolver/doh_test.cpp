// The DoH client against answers a real DoH server cannot be made to give: the project's HTTPS
// test server on the bootstrap address 192.0.2.54:443 of the test's own network namespace,
// reached through tinyproxy like the engine's ingress.
#include "client/runtime/resolver/doh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/runtime/resolver/errors.h"
#include "client/runtime/resolver/relay.h"
#include "testing/dns/dns_message.h"
#include "testing/dns/dns_peers.h"
#include "testing/engines/tun_responder.h"
#include "testing/httpserver/http_server.h"

namespace vantora::resolver {
namespace {

using testing::HeaderList;
using testing::Reply;
using testing::dns::DnsPeers;
using testing::dns::Query;

constexpr char kOddBootstrap[] = "192.0.2.54";

netaddr::Address Addr(std::string_view text) { return *netaddr::Address::Parse(text); }

std::string AnswerFor(const std::string& query) {
  return testing::AnswerDnsQuery(
             query,
             [](const std::string& name) {
               return name == "probe.test" ? std::optional<std::vector<std::string>>({"192.0.2.1"})
                                           : std::nullopt;
             })
      .value_or("");
}

class DoHAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::dns::PrivateNetworkWith({testing::dns::kBootstrap, kOddBootstrap})) {
      GTEST_SKIP() << "needs root and a network namespace of the test's own";
    }
    auto peers = DnsPeers::Start();
    ASSERT_TRUE(peers) << peers.error().Text();
    peers_ = std::move(*peers);
    auto ca = testing::TestCa::Create();
    ASSERT_TRUE(ca);
    ca_pem_ = ca->CertificatePem();
    auto identity = ca->Issue({testing::dns::kDoHHost}, {});
    ASSERT_TRUE(identity);
    auto server =
        testing::HttpServer::Start({.tls = *identity, .bind_address = kOddBootstrap, .port = 443});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    doh_ = *NewDoH({peers_->DoHURL(), Addr(kOddBootstrap), Addr("127.0.0.1"),
                    static_cast<uint16_t>(peers_->ProxyPort()), testing::dns::kProxyUser,
                    peers_->ProxyPassword()},
                   {.trusted_ca_pem = ca_pem_});
  }

  // Serves every query with `status` and `headers` around the right DNS answer.
  void Answer(int status, HeaderList headers) {
    server_->Handle("POST", testing::dns::kDoHPath,
                    [status, headers](const testing::RecordedRequest& request) {
                      Reply reply;
                      reply.status = status;
                      reply.headers = headers;
                      if (status == 200) reply.body = AnswerFor(request.body);
                      return reply;
                    });
  }

  std::unique_ptr<DnsPeers> peers_;
  std::string ca_pem_;
  std::unique_ptr<testing::HttpServer> server_;
  std::shared_ptr<DoH> doh_;
};

TEST_F(DoHAnswerTest, OnlyAPlainDnsMessageIsTakenAndTheRequestIsRfc8484) {
  const HeaderList dns_message = {{"Content-Type", "application/dns-message"}};
  struct Case {
    const char* name;
    int status;
    HeaderList headers;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plain", 200, dns_message, true},
      {"with a charset", 200, {{"Content-Type", "application/dns-message; charset=utf-8"}}, true},
      {"identity encoding",
       200,
       {{"Content-Type", "application/dns-message"}, {"Content-Encoding", "identity"}},
       false},
      {"another media type", 200, {{"Content-Type", "application/json"}}, false},
      {"no media type", 200, {}, false},
      {"status 204", 204, dns_message, false},
      {"redirect",
       301,
       {{"Location", "https://doh.probe.test/elsewhere"},
        {"Content-Type", "application/dns-message"}},
       false},
  };
  const std::string query = Query({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.status, c.headers);
    auto answer = doh_->Exchange(Context::Background(), query);
    EXPECT_EQ(answer.has_value(), c.accepted);
    if (answer) {
      EXPECT_EQ(*answer, AnswerFor(query));
    }
    if (!answer) {
      EXPECT_EQ(answer.error().Text(), "dns_relay_exchange_failed");
    }
  }
  const auto requests = server_->Requests();
  ASSERT_FALSE(requests.empty());
  const auto& first = requests.front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, testing::dns::kDoHPath);
  EXPECT_EQ(first.Header("Host"), testing::dns::kDoHHost);
  EXPECT_EQ(first.Header("Content-Type"), "application/dns-message");
  EXPECT_EQ(first.Header("Accept"), "application/dns-message");
  EXPECT_FALSE(first.Header("Accept-Encoding"));
  EXPECT_EQ(first.body, query) << "sent exactly as received";
  EXPECT_NE(peers_->ProxyLog().find(std::string("CONNECT ") + kOddBootstrap + ":443"),
            std::string::npos);
}

TEST_F(DoHAnswerTest, TheRelayAnswersServfailForWhatTheClientRefuses) {
  Answer(200, {{"Content-Type", "application/dns-message"}, {"Content-Encoding", "identity"}});
  auto relay = *NewRelay(doh_);
  ASSERT_TRUE(relay->Start(Context::Background()));
  auto out = testing::dns::Run({"dig", "@127.0.0.1", "+tries=1", "+timeout=20", "probe.test"});
  EXPECT_NE(out.out.find("status: SERVFAIL"), std::string::npos) << out.out;
  Answer(200, {{"Content-Type", "application/dns-message; charset=utf-8"}});
  out = testing::dns::Run({"dig", "@127.0.0.1", "+tries=1", "+timeout=20", "+short", "probe.test"});
  EXPECT_EQ(out.out, "192.0.2.1\n");
  EXPECT_TRUE(relay->Close(Context::Background()));
}

TEST_F(DoHAnswerTest, AWrongProxyPasswordIsNoAnswer) {
  auto wrong = *NewDoH(
      {peers_->DoHURL(), Addr(kOddBootstrap), Addr("127.0.0.1"),
       static_cast<uint16_t>(peers_->ProxyPort()), testing::dns::kProxyUser, "not-the-password"},
      {.trusted_ca_pem = ca_pem_});
  Answer(200, {{"Content-Type", "application/dns-message"}});
  auto answer = wrong->Exchange(Context::Background(), Query({}));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(ErrExchange));
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace vantora::resolver
