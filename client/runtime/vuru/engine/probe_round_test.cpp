// The probe round through a real tunnel relay: the responder answers DNS and HTTPS on loopback
// sockets behind the emulated adapter, with certificates from a CA made for the test.
#include <gtest/gtest.h>

#include <chrono>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/certstore/emulated_roots.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/vuru/engine/probe_dns.h"
#include "client/runtime/vuru/engine/probe_network.h"
#include "client/runtime/vuru/prepare/gate.h"
#include "client/runtime/vuru/session/failure_codes.h"
#include "testing/engines/tun_responder.h"

namespace vantora::vuru {
namespace {

using std::chrono::milliseconds;
using vantora::testing::ProbeAnswer;
using vantora::testing::TunResponder;
namespace relay = platform::tunnel_relay;

constexpr uint32_t kResponderTunIndex = 41;
constexpr char kTunDns[] = "10.255.0.53";
const std::string kPrimaryHost(kVuruPrimaryProbeHost);
const std::string kSecondaryHost(kVuruSecondaryProbeHost);

class ProbeRoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<vantora::testing::TestCa> ca = vantora::testing::TestCa::Create();
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_.emplace(std::move(*ca));
    Result<std::unique_ptr<TunResponder>> responder = TunResponder::Start(kResponderTunIndex, *ca_);
    ASSERT_TRUE(responder) << responder.error().Text();
    responder_ = std::move(*responder);
    options_.connect_timeout = std::chrono::seconds(2);
    // Long enough that no handshake on a loaded machine runs out; the one test that needs a
    // handshake to time out sets its own.
    options_.https.handshake_timeout = std::chrono::seconds(30);
    options_.https.request_timeout = std::chrono::seconds(5);
    options_.https.trusted_ca_pem = ca_->CertificatePem();
  }

  // A first-round request through the adapter `index` that records into the test's trace.
  VuruProbeRequest Request(uint32_t index = kResponderTunIndex) {
    trace_.Begin();
    VuruProbeRequest request;
    request.interface_index = index;
    request.dns_servers = {kTunDns};
    request.first_round = true;
    request.trace = &trace_;
    request.timing = [this](std::string_view stage, Duration elapsed) {
      std::lock_guard lock(mu_);
      timings_.emplace_back(stage);
      elapsed_.push_back(elapsed);
    };
    return request;
  }

  VuruProbeOutcome Run(uint32_t index = kResponderTunIndex) {
    return NewVuruProbeRound(cache_, options_)(Context::Background(), Request(index));
  }

  // The checks of one stage and endpoint in the current round.
  std::vector<ConnectionCheck> Checks(std::string_view stage, std::string_view endpoint) const {
    std::vector<ConnectionCheck> out;
    for (const ConnectionCheck& c : trace_.Snapshot().checks) {
      if (c.stage == stage && c.endpoint == endpoint) out.push_back(c);
    }
    return out;
  }

  bool HasCheck(std::string_view stage, std::string_view endpoint, std::string_view code,
                int http_status) const {
    return std::ranges::any_of(Checks(stage, endpoint), [&](const ConnectionCheck& c) {
      return c.code == code && c.http_status == http_status;
    });
  }

  bool Dialled(relay::Transport transport, const std::string& ip, int port) const {
    std::vector<relay::Destination> seen = responder_->Destinations();
    return std::ranges::find(seen, relay::Destination{transport, ip, port}) != seen.end();
  }

  platform::machine_test::TempMachineRoot root_;
  std::optional<vantora::testing::TestCa> ca_;
  std::unique_ptr<TunResponder> responder_;
  std::shared_ptr<VuruHealthAddresses> cache_ = std::make_shared<VuruHealthAddresses>();
  VuruProbeRoundOptions options_;
  ConnectionTrace trace_;
  std::mutex mu_;
  std::vector<std::string> timings_;
  std::vector<Duration> elapsed_;  // beside timings_
};

TEST_F(ProbeRoundTest, SecondaryAnswersWhilePrimaryTimesOut) {
  // The primary's handshake runs out; the secondary answers only after the client hung up on
  // the primary, so both verdicts are in. The limit is wide so the secondary's own handshake
  // never runs out on a loaded machine.
  constexpr milliseconds kHandshake(3000);
  options_.https.handshake_timeout = kHandshake;
  responder_->SetAnswer(kPrimaryHost, ProbeAnswer::kHang);
  responder_->SetAnswerAfterHangUp(kSecondaryHost, kPrimaryHost);
  VuruProbeOutcome outcome = Run();
  ASSERT_TRUE(outcome.status) << outcome.status.error().Text();
  ASSERT_TRUE(outcome.round_trip_ms);

  for (const std::string label : {"primary", "secondary"}) {
    std::vector<ConnectionCheck> dns = Checks("dns", label);
    ASSERT_EQ(dns.size(), 1u) << label;
    EXPECT_EQ(dns[0].result, "passed");
    EXPECT_EQ(dns[0].answer_count, 1);
  }
  std::vector<ConnectionCheck> tls = Checks("tls", "primary");
  ASSERT_EQ(tls.size(), 1u);
  EXPECT_EQ(tls[0].code, "vuru_tls_timeout");
  std::vector<ConnectionCheck> failed = Checks("https", "primary");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].result, "failed");
  EXPECT_EQ(failed[0].code, "vuru_tls_timeout");
  std::vector<ConnectionCheck> passed = Checks("https", "secondary");
  ASSERT_FALSE(passed.empty());
  EXPECT_EQ(passed.back().result, "passed");
  EXPECT_EQ(passed.back().http_status, 204);

  EXPECT_EQ(cache_->get(kSecondaryHost), vantora::testing::kSecondaryProbeTestAddress);
  EXPECT_EQ(responder_->ProbeRequests(kPrimaryHost), 0u);
  std::lock_guard lock(mu_);
  EXPECT_NE(std::ranges::find(timings_, "health_dns"), timings_.end());
  EXPECT_NE(std::ranges::find(timings_, "health_https"), timings_.end());
  // The stages' times reach the timing line as measured, not cut to whole milliseconds: the
  // primary's HTTPS stage lasted its handshake limit at least, and of the four readings of a
  // clock with nanosecond steps, not every one falls on a whole millisecond.
  Duration longest_https{0};
  for (size_t i = 0; i < timings_.size(); ++i) {
    if (timings_[i] == "health_https") longest_https = std::max(longest_https, elapsed_[i]);
  }
  EXPECT_GE(longest_https, kHandshake);
  EXPECT_TRUE(std::ranges::any_of(
      elapsed_, [](Duration d) { return d % milliseconds(1) != Duration::zero(); }));
}

TEST_F(ProbeRoundTest, AnswersThatAreNotAVerified204Fail) {
  struct Case {
    ProbeAnswer answer;
    std::string code;
    std::string stage;  // the check that carries the code besides https
    int http_status;
  };
  // A certificate the trust store does not know fails the handshake as a certificate error: no
  // request is ever sent over an unverified connection.
  for (const Case& c : {Case{ProbeAnswer::kRedirect, "vuru_http_status_failed", "https", 301},
                        Case{ProbeAnswer::kUnverified, "vuru_tls_certificate_invalid", "tls", 0},
                        Case{ProbeAnswer::kRefuse, "vuru_tcp_refused", "tcp", 0}}) {
    responder_->SetAnswer(kPrimaryHost, c.answer);
    responder_->SetAnswer(kSecondaryHost, c.answer);
    VuruProbeOutcome outcome = Run();
    ASSERT_FALSE(outcome.status) << c.code;
    EXPECT_EQ(ProbeFailureCode("health", outcome.status.error()), c.code);
    EXPECT_FALSE(outcome.round_trip_ms);
    for (const std::string label : {"primary", "secondary"}) {
      EXPECT_TRUE(HasCheck("https", label, c.code, c.http_status)) << c.code << " " << label;
      EXPECT_TRUE(HasCheck(c.stage, label, c.code, c.stage == "https" ? c.http_status : 0))
          << c.code << " " << label;
    }
  }
  // The redirect was answered, and never followed.
  EXPECT_GE(responder_->ProbeRequests(kPrimaryHost), 1u);
}

TEST_F(ProbeRoundTest, WithoutATestCaTheMachinesTrustStoreDecides) {
  options_.https.trusted_ca_pem.reset();
  VuruProbeOutcome unknown = Run();
  ASSERT_FALSE(unknown.status);
  EXPECT_EQ(ProbeFailureCode("health", unknown.status.error()), "vuru_tls_certificate_invalid")
      << unknown.status.error().Text();

  // The machine trusts the CA from here on, as every process of the machine does.
  ASSERT_TRUE(platform::certstore::AddEmulatedRoot("probe-ca", ca_->CertificatePem()));
  VuruProbeOutcome trusted = Run();
  ASSERT_TRUE(trusted.status) << trusted.status.error().Text();
  EXPECT_TRUE(trusted.round_trip_ms);
}

TEST_F(ProbeRoundTest, StaleCachedAddressIsAbandonedForTheFirstResolvedOne) {
  cache_->put(kPrimaryHost, "198.18.0.99");
  responder_->SetHost("stale.example", {"198.18.0.99"}, ProbeAnswer::kHang);
  responder_->SetHost(kPrimaryHost, {"198.18.0.7", "198.18.0.8"}, ProbeAnswer::kNoContent);
  responder_->SetAnswer(kSecondaryHost, ProbeAnswer::kRefuse);
  // A speculative probe that was waited for would hang for the whole handshake limit, far past
  // the test's own time limit; without that fault the round takes well under a second.
  options_.https.handshake_timeout = std::chrono::hours(1);
  const auto start = std::chrono::steady_clock::now();
  VuruProbeOutcome outcome = Run();
  ASSERT_TRUE(outcome.status) << outcome.status.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  EXPECT_EQ(cache_->get(kPrimaryHost), "198.18.0.7");
  EXPECT_TRUE(Dialled(relay::Transport::kTcp, "198.18.0.7", 443));
  EXPECT_FALSE(Dialled(relay::Transport::kTcp, "198.18.0.8", 443));
}

TEST_F(ProbeRoundTest, TruncatedDnsAnswersAreAskedAgainOverTcp) {
  responder_->SetTruncateUdp(true);
  VuruProbeOutcome outcome = Run();
  ASSERT_TRUE(outcome.status) << outcome.status.error().Text();
  EXPECT_TRUE(Dialled(relay::Transport::kUdp, kTunDns, 53));
  EXPECT_TRUE(Dialled(relay::Transport::kTcp, kTunDns, 53));
}

TEST_F(ProbeRoundTest, AFaultInsideAPathBecomesThatPathsFailure) {
  struct Case {
    std::string throwing_stage;  // the timing line whose writer throws
    std::string code;
    std::string text;
  };
  for (const Case& c :
       {Case{"health_dns", "connect_engine_start_failed", "probe panic recovered: timing broke"},
        Case{"health_https", "vuru_https_failed", "https probe panic recovered: timing broke"}}) {
    VuruProbeRequest request = Request();
    request.timing = [&](std::string_view stage, Duration) {
      if (stage == c.throwing_stage) throw std::runtime_error("timing broke");
    };
    VuruProbeOutcome outcome = NewVuruProbeRound(cache_, options_)(Context::Background(), request);
    ASSERT_FALSE(outcome.status) << c.throwing_stage;
    EXPECT_EQ(ProbeFailureCode("health", outcome.status.error()), c.code);
    EXPECT_TRUE(outcome.status.error().Is(c.text)) << outcome.status.error().Text();
  }
}

TEST_F(ProbeRoundTest, LookupFailuresAreNameResolutionFailures) {
  const VuruProbeDialer dialer(kResponderTunIndex);
  Result<std::vector<std::string>> unknown =
      LookupProbeHost(Context::Background(), dialer, kTunDns, "unknown.example");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().HasWinCode(win::kWsaHostNotFound)) << unknown.error().Text();
  EXPECT_EQ(ProbeFailureCode("https", unknown.error()), "vuru_dns_failed");

  responder_->SetDnsSilent(true);
  ScopedContext limited = WithTimeout(Context::Background(), milliseconds(200));
  Result<std::vector<std::string>> silent =
      LookupProbeHost(limited.ctx, dialer, kTunDns, kPrimaryHost);
  ASSERT_FALSE(silent);
  EXPECT_EQ(ProbeFailureCode("https", silent.error()), "vuru_dns_timeout") << silent.error().Text();
}

TEST_F(ProbeRoundTest, AnAdapterWithoutATunnelReachesNothing) {
  VuruProbeOutcome outcome = Run(kResponderTunIndex + 1);
  ASSERT_FALSE(outcome.status);
  EXPECT_EQ(ProbeFailureCode("health", outcome.status.error()), "vuru_dns_failed");
  for (const std::string label : {"primary", "secondary"}) {
    std::vector<ConnectionCheck> dns = Checks("dns", label);
    ASSERT_FALSE(dns.empty());
    EXPECT_EQ(dns.back().result, "failed");
  }
  EXPECT_TRUE(responder_->Destinations().empty());
}

}  // namespace
}  // namespace vantora::vuru
