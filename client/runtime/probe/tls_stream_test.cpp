// TLS client configurations against a loopback HTTPS server: each configuration trusts the roots
// the machine has when it is made (and only them), however many configurations came before.
#include "client/runtime/probe/tls_stream.h"

#include <gtest/gtest.h>

#include "client/runtime/platform/certstore/emulated_roots.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/net/tcp.h"
#include "testing/httpserver/http_server.h"
#include "testing/httpserver/test_ca.h"

namespace vantora::probe {
namespace {

using std::chrono::seconds;

// Drives whole connections and reduces each to a short string, so that a test reads as a list of
// expected outcomes. Handshake makes a new configuration on every call, which is what sends each
// call through the shared trust store cache.
class TlsStreamTest : public ::testing::Test {
 protected:
  // A server for "127.0.0.1" whose chain the CA `ca` signed.
  static std::unique_ptr<testing::HttpServer> ServerOf(const testing::TestCa& ca) {
    Result<testing::ServerIdentity> identity = ca.IssueLoopback();
    // EXPECT with a null return, because ASSERT only works in functions returning void; the tests
    // assert the pointer themselves.
    EXPECT_TRUE(identity) << identity.error().Text();
    if (!identity) return nullptr;
    auto server = testing::HttpServer::Start({.tls = *identity});
    EXPECT_TRUE(server) << server.error().Text();
    if (!server) return nullptr;
    (*server)->Handle("GET", "/generate_204", testing::Reply::Text(204, ""));
    return std::move(*server);
  }

  // One handshake with a configuration made now: "" when the chain was verified, else why not.
  static std::string Handshake(const testing::HttpServer& server,
                               const std::optional<std::string>& trusted_ca_pem = std::nullopt) {
    const Context ctx = Context::Background();
    Result<TlsClientConfig> config = TlsClientConfig::New(ctx, trusted_ca_pem);
    if (!config) return "config: " + config.error().Text();
    Result<platform::net::Socket> socket =
        platform::net::DialTcp4(ctx, "127.0.0.1", server.port(), seconds(10));
    if (!socket) return "dial: " + socket.error().Text();
    TlsStream stream(*socket, *config);
    Status handshake = stream.Handshake(ctx, "127.0.0.1");
    // "refused" is kept for a rejected certificate; any other failure returns its own text, so a
    // network fault cannot satisfy a test that expects a refusal.
    if (!handshake) return stream.CertificateRefused() ? "refused" : handshake.error().Text();
    if (!stream.ChainVerified()) return "unverified";
    // The request shows that the verified session also carries data both ways; the server's 204 is
    // the answer that counts as success.
    if (Status st = stream.Write(ctx,
                                 "GET /generate_204 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Connection: close\r\n\r\n");
        !st) {
      return "write: " + st.error().Text();
    }
    Result<std::string> head = stream.ReadHead(ctx);
    if (!head) return "read: " + head.error().Text();
    Result<int> status = HttpStatusOf(*head);
    return status && *status == 204 ? "" : "status: " + *head;
  }

  // Made anew for each test, before its body runs, and destroyed after it.
  platform::machine_test::TempMachineRoot root_;
};

TEST_F(TlsStreamTest, TheMachinesRootsCountFromTheNextConfigurationOn) {
  Result<testing::TestCa> ca = testing::TestCa::Create("Probe CA");
  ASSERT_TRUE(ca) << ca.error().Text();
  std::unique_ptr<testing::HttpServer> server = ServerOf(*ca);
  ASSERT_TRUE(server);

  // A "refused" needs a configuration that could be made, so the machine's roots must hold at
  // least one certificate even without the probe's CA.
  EXPECT_EQ(Handshake(*server), "refused");
  ASSERT_TRUE(platform::certstore::AddEmulatedRoot("probe", ca->CertificatePem()));
  // Adding the root changes the text of the roots, so the store cached by the previous call no
  // longer matches and a new one is parsed.
  EXPECT_EQ(Handshake(*server), "");
  // The text is unchanged this time, which takes the path that reuses the cached store.
  EXPECT_EQ(Handshake(*server), "");
  ASSERT_TRUE(platform::certstore::RemoveEmulatedRoot("probe"));
  // A store kept beyond the removal would still accept this server.
  EXPECT_EQ(Handshake(*server), "refused");
}

TEST_F(TlsStreamTest, GivenRootsAreTheOnlyOnesTrusted) {
  Result<testing::TestCa> first = testing::TestCa::Create("First CA");
  Result<testing::TestCa> second = testing::TestCa::Create("Second CA");
  ASSERT_TRUE(first && second);
  std::unique_ptr<testing::HttpServer> first_server = ServerOf(*first);
  std::unique_ptr<testing::HttpServer> second_server = ServerOf(*second);
  ASSERT_TRUE(first_server && second_server);
  // The machine trusts the first CA only, so the outcomes differ between the given sets and the
  // machine's roots.
  ASSERT_TRUE(platform::certstore::AddEmulatedRoot("first", first->CertificatePem()));

  // Each configuration trusts the set it was given, whichever came just before it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Handshake(*first_server, first->CertificatePem()), "");
    EXPECT_EQ(Handshake(*second_server, first->CertificatePem()), "refused");
    EXPECT_EQ(Handshake(*second_server, second->CertificatePem()), "");
    // The machine trusts this server's CA, yet the handshake is refused: a given set replaces the
    // machine's roots and does not add to them.
    EXPECT_EQ(Handshake(*first_server, second->CertificatePem()), "refused");
    EXPECT_EQ(Handshake(*first_server), "");
    EXPECT_EQ(Handshake(*second_server), "refused");
  }
  // The text is not empty but holds no PEM certificate. ParseAnchors clears OpenSSL's end-of-text
  // error before it reports this, so no OpenSSL text follows the message.
  EXPECT_EQ(Handshake(*first_server, std::string("no certificate here")),
            "config: tls: no trusted certificate");
}

}  // namespace
}  // namespace vantora::probe
