/*
 * Drives the managed egress check in two ways. The fixture's tests run real exchanges through a
 * tinyproxy process to HTTPS and HTTP servers, then read the progress that each failure carries.
 * The startup tests leave the network out: they hand the wait a scripted check function and count
 * its calls. Where the 8 s budget matters, a due-time clock replaces real time, moved by a helper
 * thread or by the scripted check itself.
 */
#include "client/runtime/managedtun/health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/managedtun/http_exchange.h"
#include "client/runtime/managedtun/test_support.h"
#include "testing/engines/engines_fixture.h"
#include "testing/engines/private_loopback.h"
#include "testing/httpserver/http_server.h"
#include "testing/httpserver/test_ca.h"
#include "testing/support/due_time_clock.h"

namespace vantora::managedtun {
namespace {

namespace vt = vantora::testing;

// The profile's password, which the proxy hop demands.
constexpr char kPassword[] = "hy-secret";

// The health checks through Debian's tinyproxy, the stand-in for the engine's local proxy, to
// HTTPS and HTTP servers of the test's own CA on this test's private loopback.
class ManagedEgressTest : public ::testing::Test {
 protected:
  // Starts the proxy and the HTTPS server in turn. A skip or a failed assertion here keeps the
  // test body from running, so the tests can use proxy_ and https_ without checking them.
  void SetUp() override {
    if (!vt::TinyproxyAvailable()) GTEST_SKIP() << "tinyproxy is not installed";
    vt::UsePrivateLoopback();
    Result<std::unique_ptr<vt::Tinyproxy>> proxy =
        vt::Tinyproxy::Start(dir_.path(), "vantora", kPassword);
    ASSERT_TRUE(proxy.has_value()) << proxy.error().Text();
    proxy_ = std::move(*proxy);
    Result<std::unique_ptr<vt::HttpServer>> https =
        vt::HttpServer::Start({.tls = *ca_->IssueLoopback()});
    ASSERT_TRUE(https.has_value());
    https_ = std::move(*https);
    https_->Handle("GET", "/generate_204", vt::Reply::Text(204, ""));
    // The target names no port, so a client that followed it would go to 443 and not come back to
    // this server. The 301 kept in the progress is what shows that the redirect itself was taken
    // as the answer.
    https_->Handle("GET", "/moved", vt::Reply::Redirect(301, "https://localhost/generate_204"));
  }

  // Names the proxy's own process as the listener owner and the test CA as the one trusted root,
  // so each check that gets as far as a connection also goes through the ownership test.
  Status Check(const std::string& url, std::string_view password = kPassword) {
    profile::Profile p = testing::ManagedProfile("mihomo", url);
    p.Auth->Password = std::string(password);
    return checkManagedEgress(Context::Background(), p, proxy_->port(),
                              {.listener_owner = proxy_->pid(),
                               .trusted_roots_pem = ca_->CertificatePem()});
  }
  // A check that passed has no error to read, so that case is recorded as a test failure and
  // yields empty progress. An error without progress also yields empty progress, which lets the
  // field expectations after it fail instead of crashing.
  static ManagedHealthProgress Progress(const Status& status) {
    EXPECT_FALSE(status.has_value());
    if (status) return {};
    EXPECT_EQ(status.error().Text(), kManagedEgressFailed);
    return ManagedHealthFailureProgress(status.error()).value_or(ManagedHealthProgress{});
  }
  std::string Https(std::string path) {
    return "https://localhost:" + std::to_string(https_->port()) + path;
  }

  // Members are destroyed in reverse order, so the proxy goes before the directory it was started
  // in.
  fs::TestTempDir dir_;
  Result<vt::TestCa> ca_ = vt::TestCa::Create();
  std::unique_ptr<vt::Tinyproxy> proxy_;
  std::unique_ptr<vt::HttpServer> https_;
};

TEST_F(ManagedEgressTest, A204ThroughTheProxyPasses) {
  EXPECT_TRUE(Check(Https("/generate_204")).has_value());
  // The request count shows that the answer came from the server behind the proxy.
  EXPECT_EQ(https_->Requests().size(), 1u);
}

TEST_F(ManagedEgressTest, ARedirectIsTheAnswerAndIsNotFollowed) {
  ManagedHealthProgress p = Progress(Check(Https("/moved")));
  EXPECT_EQ(p.FailureKind, kFailureOther);
  EXPECT_EQ(p.HTTPStatus, 301);
  // The two statuses belong to different answers: 200 is the proxy's to CONNECT, 301 the server's
  // to the GET inside the tunnel.
  EXPECT_EQ(p.ProxyStatus, 200);
  EXPECT_TRUE(p.ProxyDialStarted && p.ProxyConnected && p.TLSStarted && p.TLSComplete);
  EXPECT_EQ(https_->Requests().size(), 1u);
  // Comparing the whole text pins the order of the keys and the absence of socketCode, which
  // belongs to failures of kind "socket".
  EXPECT_EQ(*ManagedHealthProgressJSON(p).Dump(),
            R"({"proxyDialStarted":true,"proxyConnected":true,"proxyStatus":200,)"
            R"("tlsStarted":true,"tlsComplete":true,"httpStatus":301,"canceled":false,)"
            R"("timeout":false,"endOfStream":false,"failureKind":"other","nonTLSHTTP":false})");
}

TEST_F(ManagedEgressTest, APlainHTTPServerBehindAnHttpsURLIsARecordHeaderFailure) {
  // Started without a certificate, this server speaks plain HTTP. It needs no handler, because the
  // handshake fails before any GET is sent. Its reply starts with "HTTP/", five bytes standing
  // where the five-byte TLS record header is due.
  Result<std::unique_ptr<vt::HttpServer>> plain = vt::HttpServer::Start();
  ASSERT_TRUE(plain.has_value());
  ManagedHealthProgress p =
      Progress(Check("https://localhost:" + std::to_string((*plain)->port()) + "/generate_204"));
  EXPECT_EQ(p.FailureKind, kFailureTLSRecordHeader);
  EXPECT_TRUE(p.NonTLSHTTP);
  EXPECT_TRUE(p.TLSStarted);
  EXPECT_FALSE(p.TLSComplete);
}

TEST_F(ManagedEgressTest, ACertificateForAnotherNameIsACertificateFailure) {
  // The issuing CA is the trusted one, which leaves the name as the reason for the refusal: the
  // URL says localhost, the certificate other.example.
  Result<std::unique_ptr<vt::HttpServer>> other =
      vt::HttpServer::Start({.tls = *ca_->Issue({"other.example"}, {})});
  ASSERT_TRUE(other.has_value());
  ManagedHealthProgress p =
      Progress(Check("https://localhost:" + std::to_string((*other)->port()) + "/generate_204"));
  EXPECT_EQ(p.FailureKind, kFailureCertificate);
  EXPECT_FALSE(p.TLSComplete);
}

TEST_F(ManagedEgressTest, AnHttpURLGoesWithoutConnectAndShowsTheProxysRefusal) {
  Result<std::unique_ptr<vt::HttpServer>> plain = vt::HttpServer::Start();
  ASSERT_TRUE(plain.has_value());
  (*plain)->Handle("GET", "/generate_204", vt::Reply::Text(204, ""));
  const std::string url = "http://localhost:" + std::to_string((*plain)->port()) + "/generate_204";
  // Passing with the right password first ties the refusal below to the password alone.
  EXPECT_TRUE(Check(url).has_value());
  // The proxy's own refusal is the answer (tinyproxy refuses wrong credentials with 401).
  ManagedHealthProgress refused = Progress(Check(url, "wrong-password"));
  EXPECT_EQ(refused.HTTPStatus, 401);
  // Stays 0 although the proxy did answer: this field is for CONNECT, and an http URL sends its
  // GET straight to the proxy.
  EXPECT_EQ(refused.ProxyStatus, 0);
  EXPECT_FALSE(refused.TLSStarted);
  EXPECT_EQ(refused.FailureKind, kFailureOther);
}

TEST_F(ManagedEgressTest, PolicyRefusalsComeBeforeAnyConnection) {
  EXPECT_EQ(Check(Https("/generate_204"), "").error().Text(), "invalid_profile");
  profile::Profile no_url = testing::ManagedProfile("mihomo", Https("/generate_204"));
  no_url.HealthURL.clear();
  EXPECT_EQ(checkManagedEgress(Context::Background(), no_url, proxy_->port()).error().Text(),
            kManagedHealthURLRequired);
  // Covers both refusals above: neither let a request through to the server.
  EXPECT_EQ(https_->Requests().size(), 0u);
}

// A port the engine was to take but another program holds gets no credentials.
TEST_F(ManagedEgressTest, CredentialsGoOnlyToTheExpectedListener) {
  Result<int> port = vt::PickFreePort();
  ASSERT_TRUE(port.has_value());
  auto foreign = vt::ForeignProxy::Start(*port, dir_.path() / "foreign.log");
  ASSERT_TRUE(foreign.has_value()) << foreign.error().Text();
  profile::Profile p = testing::ManagedProfile("mihomo", Https("/generate_204"));
  // The expected owner is this test process, while another program holds the port, so the
  // ownership test has to refuse.
  Status checked = checkManagedEgress(Context::Background(), p, *port,
                                      {.listener_owner = ::getpid(),
                                       .trusted_roots_pem = ca_->CertificatePem()});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().Text(), kProxyListenerNotOwned);
  // The connection is opened before the owner is checked, so the promise tested is that no byte is
  // sent on it, not that no connection is made.
  EXPECT_EQ((*foreign)->Received(), "");
}

TEST(ManagedStartupHealth, RetriesOnlyAnEarlyCloseDuringTheHandshakeWhileTheEngineRuns) {
  // The base case for a retry: CONNECT was answered with 200, TLS began, and TLSComplete stays
  // false. The other cases are copies that change just what they test.
  ManagedHealthProgress aborted{.ProxyDialStarted = true,
                                .ProxyConnected = true,
                                .ProxyStatus = 200,
                                .TLSStarted = true,
                                .FailureKind = std::string(kFailureSocket),
                                .SocketCode = win::kWsaConnectionAborted};
  ManagedHealthProgress closed = aborted;
  closed.FailureKind = kFailureEndOfStream;
  closed.SocketCode = 0;
  closed.EndOfStream = true;
  ManagedHealthProgress reset = aborted;
  // Differs from the aborted case in the socket code alone, and that is enough to end the wait
  // after one check.
  reset.SocketCode = win::kWsaConnectionReset;
  ManagedHealthProgress before_connect = aborted;
  // TLSStarted stays true from the copy, so the proxy's status is the one thing that rules out a
  // retry here.
  before_connect.ProxyStatus = 407;
  struct Case {
    const char* name;
    ManagedHealthProgress progress;
    bool running;
    int calls;  // checks made: 3 when retried until the third passes
  };
  const Case cases[] = {
      {"aborted, engine running", aborted, true, 3},
      {"closed, engine running", closed, true, 3},
      {"aborted, engine gone", aborted, false, 1},
      {"reset", reset, true, 1},
      {"refused CONNECT", before_connect, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    Status result = waitManagedStartupHealth(
        Context::Background(),
        [&](const Context&) -> Status {
          // The third call passes, so a retried case makes two pauses of 100 ms, far inside the 8
          // s budget. A case that is not retried ends on its first failure.
          if (++calls == 3) return OkStatus();
          return managedHealthError(c.progress);
        },
        [&] { return c.running; });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(result.has_value(), c.calls == 3);
  }
}

TEST(ManagedStartupHealth, TheBudgetEndsTheRetriesWithBothErrors) {
  vantora::testing::DueTimeClock clock;
  ManagedHealthProgress aborted{.ProxyConnected = true,
                                .ProxyStatus = 200,
                                .TLSStarted = true,
                                .FailureKind = std::string(kFailureSocket),
                                .SocketCode = win::kWsaConnectionAborted};
  // Moves the clock while the wait blocks the main thread. It is declared after the clock, so it
  // is joined before the clock is destroyed.
  std::jthread advance([&] {
    const SteadyTime end = clock.Steady() + kStartupHealthBudget;
    // Steps from 100 ms to 8000 ms in 80 moves. Each waits for two pending timers, the budget's
    // deadline and the retry's sleep, so time does not run ahead of the code under test.
    for (SteadyTime t = clock.Steady() + kStartupHealthRetry; t <= end; t += kStartupHealthRetry) {
      if (!clock.AdvanceTo(t, 2)) return;
    }
  });
  Status result = waitManagedStartupHealth(
      Context::Background(clock), [&](const Context&) { return Status(managedHealthError(aborted)); },
      [] { return true; });
  ASSERT_FALSE(result.has_value());
  // The result joins two errors, and Is finds each of them: the last check's failure and the
  // expired budget.
  EXPECT_TRUE(result.error().Is(kManagedEgressFailed));
  EXPECT_TRUE(result.error().Is(kContextDeadlineExceeded));
}

// The time runs out while a later check is still under way (its exchange reports the time-out):
// the failure that made the wait try again is what the result reports first, not only the
// check the end of the wait cut short.
TEST(ManagedStartupHealth, TheBudgetEndingDuringACheckKeepsTheFailureBeforeIt) {
  vantora::testing::DueTimeClock clock;
  // Taken before the helper thread starts, since that thread moves the clock and both later points
  // in time are counted from here.
  const SteadyTime start = clock.Steady();
  const ManagedHealthProgress aborted{.ProxyConnected = true,
                                      .ProxyStatus = 200,
                                      .TLSStarted = true,
                                      .FailureKind = std::string(kFailureSocket),
                                      .SocketCode = win::kWsaConnectionAborted};
  // Unlike the failure above, this one is of no kind that earns a retry: it reports the time-out
  // itself.
  const ManagedHealthProgress cut_short{.ProxyConnected = true,
                                        .ProxyStatus = 200,
                                        .TLSStarted = true,
                                        .Timeout = true,
                                        .FailureKind = std::string(kFailureContextOrTimeout)};
  // The one retry's sleep: the budget's deadline and the sleep pending.
  std::jthread advance([&] { clock.AdvanceTo(start + kStartupHealthRetry, 2); });
  int calls = 0;
  Status result = waitManagedStartupHealth(
      Context::Background(clock),
      [&](const Context& c) -> Status {
        // The first call fails in the way that is retried. The second starts at 100 ms and moves
        // the clock the remaining 7900 ms, so the budget ends while the check is still running.
        if (++calls == 1) return managedHealthError(aborted);
        // The exchange runs until the budget ends.
        clock.Advance(start + kStartupHealthBudget - clock.Steady());
        EXPECT_TRUE(c.Done());
        return managedHealthError(cut_short);
      },
      [] { return true; });
  EXPECT_EQ(calls, 2);
  ASSERT_FALSE(result.has_value());
  // Looking up the progress in a joined error gives the first one found, so this shows the order:
  // the aborted connection leads.
  std::optional<ManagedHealthProgress> first = ManagedHealthFailureProgress(result.error());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->FailureKind, kFailureSocket);
  EXPECT_EQ(first->SocketCode, win::kWsaConnectionAborted);
  // Exactly two parts: the earlier failure, then the failure of the check that was cut short.
  ASSERT_EQ(result.error().Joined().size(), 2u);
  EXPECT_EQ(ManagedHealthFailureProgress(result.error().Joined()[1])->FailureKind,
            kFailureContextOrTimeout);
}

}  // namespace
}  // namespace vantora::managedtun
