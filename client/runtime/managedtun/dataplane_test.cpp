/*
 * Tests the data-plane probe stage by stage: the route check, the choice of address, then the
 * request itself. The first two run over tables of cases with made-up routes and lookup answers,
 * so neither the machine's route table nor a resolver is involved. The last talks to a local TLS
 * server through a dial function that records the address asked for and connects to loopback
 * instead. checkManagedDataPlane, which joins the stages on the live route table, is not called
 * here.
 */
#include "client/runtime/managedtun/dataplane.h"

#include <gtest/gtest.h>

#include "client/runtime/managedtun/health.h"
#include "client/runtime/managedtun/test_support.h"
#include "client/runtime/networkhost/inventory/test_support.h"
#include "testing/engines/private_loopback.h"
#include "testing/httpserver/http_server.h"
#include "testing/httpserver/test_ca.h"

namespace vantora::managedtun {
namespace {

using networkhost::inventory::ExistingRoute;
using networkhost::inventory::testing::Route;
using testing::Addr;

// The tables pair kTunnel with interface index 30 and kUplink with index 7; a route counts as the
// tunnel's only when both index and id agree.
constexpr char kTunnel[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kUplink[] = "6b29fc40-ca47-1067-b31d-00dd010662da";

// Accepts just two rows, one address in each half, both with the uplink's default route present to
// show that it does no harm. The refused rows cover a missing half, narrower routes, a gateway, a
// duplicate, a wrong or absent interface, a malformed row and a private address.
TEST(ManagedProbeRoute, OnlyTheOneHalfRouteOnTheTunnelCarriesTheAddress) {
  const ExistingRoute low = Route("0.0.0.0/1", 30, "", kTunnel);
  const ExistingRoute high = Route("128.0.0.0/1", 30, "", kTunnel);
  const ExistingRoute uplink_default = Route("0.0.0.0/0", 7, "192.168.1.1", kUplink);
  struct Case {
    const char* name;
    std::string address;
    std::vector<ExistingRoute> routes;
    bool ok;
  };
  const Case cases[] = {
      {"8.8.8.8 on 0.0.0.0/1", "8.8.8.8", {uplink_default, low, high}, true},
      {"142.250.1.1 on 128.0.0.0/1", "142.250.1.1", {uplink_default, low, high}, true},
      {"wrong half only", "142.250.1.1", {uplink_default, low}, false},
      {"a host route elsewhere", "8.8.8.8",
       {uplink_default, low, high, Route("8.8.8.8/32", 7, "192.168.1.1", kUplink)}, false},
      {"a host route on the tunnel", "8.8.8.8",
       {low, high, Route("8.8.8.8/32", 30, "", kTunnel)}, false},
      {"a gateway on the half route", "8.8.8.8", {Route("0.0.0.0/1", 30, "10.0.0.1", kTunnel)},
       false},
      {"the half route twice", "8.8.8.8", {low, Route("0.0.0.0/1", 30, "", kTunnel)}, false},
      {"the half route on another interface", "8.8.8.8", {Route("0.0.0.0/1", 7, "", kUplink)},
       false},
      {"the half route without interface id", "8.8.8.8", {Route("0.0.0.0/1", 30, "", "")},
       false},
      {"an invalid row", "8.8.8.8", {low, Route("10.0.0.0/8", 0, "", "")}, false},
      {"a private address", "10.1.1.1", {uplink_default, low, high}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status checked = checkManagedProbeRoute(c.routes, Addr(c.address), 30, kTunnel);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!checked) {
      EXPECT_EQ(checked.error().Text(), kManagedProbeRouteUnconfirmed);
    }
  }
  // The tunnel's identity must be canonical: upper case does not match.
  EXPECT_FALSE(checkManagedProbeRoute({low}, Addr("8.8.8.8"), 30,
                                      "0F8FAD5B-D9CB-469F-A165-70867728950E"));
  // A matching id is not enough: index 0 fails although the route carries kTunnel.
  EXPECT_FALSE(checkManagedProbeRoute({low}, Addr("8.8.8.8"), 0, kTunnel));
}

// Checks that unusable answers are skipped in order, and that the URL's own faults refuse the
// target whatever the lookup says.
TEST(ManagedProbeTarget, TheFirstPublicAddressThatIsNotTheEndpoint) {
  const netaddr::Address endpoint = Addr("198.51.100.20");
  struct Case {
    const char* url;
    std::vector<std::string> answers;
    std::string want;  // "" for unavailable
  };
  const Case cases[] = {
      {"https://h.example.com/generate_204", {"192.168.1.5", "8.8.4.4"}, "8.8.4.4"},
      {"https://h.example.com/", {"10.0.0.1", "172.16.0.1"}, ""},
      {"https://h.example.com/", {"198.51.100.20"}, ""},
      {"https://8.8.8.8:8443/x", {}, "8.8.8.8"},
      {"http://h.example.com/", {"8.8.4.4"}, ""},
      {"https://u@h.example.com/", {"8.8.4.4"}, ""},
      {"https://h.example.com/#frag", {"8.8.4.4"}, ""},
      {"https://h.example.com:0/", {"8.8.4.4"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    profile::Profile p = testing::ManagedProfile("mihomo", c.url);
    p.HealthURL = c.url;
    Result<managedProbeTarget> target = prepareManagedProbeTarget(
        Context::Background(), p, endpoint,
        [&](const Context&, std::string_view) -> Result<std::vector<netaddr::Address>> {
          // Gives the case's answers for whatever host is asked, in the order listed, since the
          // order decides which address wins.
          std::vector<netaddr::Address> out;
          for (const std::string& a : c.answers) out.push_back(Addr(a));
          return out;
        });
    if (c.want.empty()) {
      EXPECT_EQ(target.error().Text(), kManagedProbeTargetUnavailable);
    } else {
      ASSERT_TRUE(target.has_value()) << target.error().Text();
      EXPECT_EQ(target->address->ToString(), c.want);
      EXPECT_EQ(target->url, c.url);
    }
  }
  profile::Profile p = testing::ManagedProfile("mihomo", "https://h.example.com/x");
  EXPECT_EQ(preparePinnedManagedProbeTarget(Context::Background(), p, endpoint,
                                            Addr("192.168.1.1"))
                .error()
                .Text(),
            kManagedProbeTargetUnavailable);
  Result<managedProbeTarget> pinned =
      preparePinnedManagedProbeTarget(Context::Background(), p, endpoint, Addr("8.8.8.8"));
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->url, "https://h.example.com/x");
  EXPECT_EQ(pinned->port, "443");
}

// The probe dials the target's address, never resolving the URL's host; the server is reached
// through the dial function, which stands for the tunnel.
TEST(ManagedProbeHTTP, OnlyASuccessPassesAndRedirectsAreNotFollowed) {
  vantora::testing::UsePrivateLoopback();
  Result<vantora::testing::TestCa> ca = vantora::testing::TestCa::Create();
  ASSERT_TRUE(ca.has_value());
  auto server = vantora::testing::HttpServer::Start({.tls = *ca->IssueLoopback()});
  ASSERT_TRUE(server.has_value());
  (*server)->Handle("GET", "/ok", vantora::testing::Reply::Text(204, ""));
  (*server)->Handle("GET", "/moved",
                    vantora::testing::Reply::Redirect(302, "https://localhost/ok"));
  // Holds each "address:port" the probe asked for, which is the only trace of it, as the dial
  // connects to loopback whatever it is given.
  std::vector<std::string> dialled;
  ProbeDial dial = [&](const Context& ctx, const std::string& address, const std::string& port) {
    dialled.push_back(address + ":" + port);
    return platform::net::DialTcp4(ctx, "127.0.0.1", (*server)->port(), std::chrono::seconds(8));
  };
  const std::string base = "https://localhost:" + std::to_string((*server)->port());
  auto probe = [&](std::string path) {
    return probeManagedHTTP(Context::Background(),
                            {base + path, Addr("8.8.8.8"), std::to_string((*server)->port())},
                            dial, ca->CertificatePem());
  };
  EXPECT_TRUE(probe("/ok").has_value());
  Status moved = probe("/moved");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Text(), kManagedProbeEgressUnconfirmed);
  EXPECT_EQ(dialled.front(), "8.8.8.8:" + std::to_string((*server)->port()));
  // One request for "/ok" and one for "/moved". The dial leads every connection to this server, so
  // a redirect followed through it would add a third.
  EXPECT_EQ((*server)->Requests().size(), 2u);
  // A server whose certificate nobody trusts is no egress either.
  Status untrusted = probeManagedHTTP(
      Context::Background(), {base + "/ok", Addr("8.8.8.8"), std::to_string((*server)->port())},
      dial, vantora::testing::TestCa::Create()->CertificatePem());
  // The roots given here come from a second, newly created CA, so the certificate check fails and
  // is reported as an egress error, like any other transport failure.
  EXPECT_EQ(untrusted.error().Text(), kManagedProbeEgressUnconfirmed);
  // A dial is passed although it is never used: a missing one is tested first and would give the
  // egress error instead of the target one.
  EXPECT_EQ(probeManagedHTTP(Context::Background(), {}, dial).error().Text(),
            kManagedProbeTargetUnavailable);
}

}  // namespace
}  // namespace vantora::managedtun
