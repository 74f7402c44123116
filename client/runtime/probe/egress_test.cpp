// Egress checks through real cores: v2ray as Xray (alone and chained to a second v2ray over
// VMess), microsocks and the Nimbar double as SOCKS5 proxies, and a loopback HTTP server as the
// health URL.
#include "client/runtime/probe/egress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "client/runtime/engine/core/identity.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/certstore/emulated_roots.h"
#include "client/runtime/platform/net/tcp.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/probe/errors.h"
#include "client/runtime/probe/listener_owner.h"
#include "testing/engines/engines_fixture.h"
#include "testing/engines/private_loopback.h"
#include "testing/httpserver/http_server.h"
#include "testing/httpserver/test_ca.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::probe {
namespace {

using platform::net::FreePort;

using std::chrono::milliseconds;
using std::chrono::seconds;

// The default password satisfies the health policy, so a test names one only when it is the point:
// nullopt for a missing password, "" for an empty one.
engine::EngineProfile Profile(std::string engine, std::string url,
                              std::optional<std::string> password = "secret") {
  engine::EngineProfile p;
  p.engine = std::move(engine);
  p.health_url = std::move(url);
  p.auth_password = std::move(password);
  return p;
}

TEST(HealthPolicyTest, Table) {
  testing::TestProfileCodec codec;
  struct Case {
    engine::EngineProfile profile;
    // The expected error text; empty means that the policy accepts the profile.
    std::string code;
  } cases[] = {
      {Profile("xray", ""), "health_url_missing"},
      {Profile("xray", "http://h/", std::nullopt), "invalid_profile"},
      {Profile("xray", "http://h/", ""), "invalid_profile"},
      {Profile("xray", "ftp://h/"), "invalid_profile"},
      {Profile("xray", "http://u:p@h/"), "invalid_profile"},
      {Profile("nimbar", "https://h:8443/x"), ""},
  };
  for (const Case& c : cases) {
    Status s = CheckHealthPolicy(c.profile, codec);
    EXPECT_EQ(s ? std::string() : s.error().Text(), c.code) << c.profile.health_url;
  }
}

// Gives each test its own machine root, engine directory and health server. StartCore launches a
// core on a free port, and Check then probes it the way the engine manager would, with the pid
// that is expected to own the listener.
class EgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UsePrivateLoopback();
    ASSERT_TRUE(testing::InstallTestEngines(engines_.path()));
    auto server = testing::HttpServer::Start();
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    server_->Handle("GET", "/ok", testing::Reply::Text(200, "fine"));
    server_->Handle("GET", "/empty", testing::Reply::Text(204, ""));
    // Points at a path that answers 200, so a client that followed the redirect would wrongly
    // report success.
    server_->Handle("GET", "/moved", testing::Reply::Redirect(301, "/ok"));
    server_->Handle("GET", "/broken", testing::Reply::Text(500, "no"));
  }

  // Starts the core of `engine` with the configuration the test codec compiles for `profile`.
  std::shared_ptr<engine::Process> StartCore(const std::string& profile_json, int* port) {
    auto profile = codec_.Parse(profile_json);
    EXPECT_TRUE(profile.has_value());
    // Picked before the configuration is compiled, because the port is written into it.
    auto free = FreePort();
    EXPECT_TRUE(free.has_value());
    *port = *free;
    auto config = codec_.CompileRuntime(*profile, *port);
    auto p = engine::LocateEngine(engines_.path(), profile->engine, home_.path() / "work");
    EXPECT_TRUE(p.has_value());
    Status started = (*p)->Start(Context::Background(), *config);
    EXPECT_TRUE(started) << started.error().Text();
    // Check makes a single request without retrying, so the core must already be listening when
    // this returns.
    EXPECT_TRUE(testing::WaitListening(*port)) << "port " << *port;
    return *p;
  }

  Status Check(const engine::EngineProfile& profile, int port, pid_t pid) {
    return CheckProxyEgress(Context::Background(), profile, codec_, port, pid);
  }

  // Members are destroyed in reverse order: the server goes first and the machine root outlives
  // everything else here.
  platform::testing::ScopedMachineRoot machine_;
  fs::TestTempDir engines_;
  fs::TestTempDir home_;
  testing::TestProfileCodec codec_;
  std::unique_ptr<testing::HttpServer> server_;
};

TEST_F(EgressTest, AnswersThroughARealCore) {
  if (!testing::V2rayAvailable()) GTEST_SKIP() << "v2ray is not installed";
  int port = 0;
  auto core = StartCore(R"({"engine":"xray","auth":{"password":"secret"}})", &port);
  // Passed as the owner, so the password is sent only if this very process holds the port.
  pid_t pid = core->State().PID;
  struct Case {
    std::string url;
    std::optional<std::string> password;
    // Empty stands for success, as in the policy table.
    std::string code;
  } cases[] = {
      {server_->Url("/ok"), "secret", ""},
      {server_->Url("/empty"), "secret", ""},
      {server_->Url("/moved"), "secret", "remote_health_failed"},  // redirects are final
      {server_->Url("/broken"), "secret", "remote_health_failed"},
      {server_->Url("/ok"), "wrong", "remote_health_failed"},  // the proxy answers 407
      {"http://exa mple.net/", "secret", "health_url_invalid"},
  };
  for (const Case& c : cases) {
    Status s = Check(Profile("xray", c.url, c.password), port, pid);
    EXPECT_EQ(s ? std::string() : s.error().Text(), c.code) << c.url;
  }
  // Port 0 lies outside 1 to 65535 and is refused before any listener is looked up or dialled.
  EXPECT_EQ(Check(Profile("xray", server_->Url("/ok")), 0, pid).error().Text(),
            "runtime_not_running");
  auto ended = WithCancel(Context::Background());
  // Cancelled before the call, so the first context check returns and the context's own error
  // comes out, not remote_health_failed.
  ended.cancel.Cancel();
  EXPECT_EQ(CheckProxyEgress(ended.ctx, Profile("xray", server_->Url("/ok")), codec_, port, pid)
                .error()
                .Text(),
            "context canceled");
}

TEST_F(EgressTest, ProvesEgressThroughAChainOfTwoRealCores) {
  if (!testing::V2rayAvailable()) GTEST_SKIP() << "v2ray is not installed";
  // The second core is the far end of the chain; its port goes into the first core's upstream
  // below.
  auto remote = testing::RemoteV2ray::StartVmess("b831381d-6324-4d53-ad4f-8cda48b30811");
  ASSERT_TRUE(remote.has_value()) << remote.error().Text();
  int port = 0;
  auto core = StartCore(
      R"({"engine":"xray","auth":{"password":"secret"},"upstream":{"protocol":"vmess","port":)" +
          std::to_string((*remote)->port()) + R"(,"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}})",
      &port);
  EXPECT_TRUE(Check(Profile("xray", server_->Url("/ok")), port, core->State().PID));
  // Exactly one request shows that the check does not repeat itself and that the answer came from
  // this server.
  ASSERT_EQ(server_->Requests().size(), 1u);
  // The proxy credentials are meant for the local core alone and must not travel on to the health
  // server.
  EXPECT_EQ(server_->Requests()[0].Header("Proxy-Authorization"), std::nullopt);
}

// A listener of this test process stands where the core's should be.
class ForeignListener {
 public:
  ForeignListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel chooses a free one; getsockname reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 4);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ForeignListener() { ::close(fd_); }
  int port() const { return port_; }
  // A listening socket becomes readable once a connection waits in its backlog. Nothing has to
  // accept it, and the zero timeout makes this a plain look at the current state.
  bool WasConnected() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(EgressTest, CredentialsGoOnlyToTheCoresOwnListener) {
  int port = 0;
  auto core = StartCore(R"({"engine":"sing-box","auth":{"password":"secret"}})", &port);
  pid_t core_pid = core->State().PID;
  EXPECT_TRUE(CheckLoopbackListenerOwner(port, core_pid));
  // The control case: with the right owner the same profile succeeds, so the refusal further down
  // can only come from the listener.
  EXPECT_TRUE(Check(Profile("sing-box", server_->Url("/ok")), port, core_pid));

  ForeignListener foreign;
  EXPECT_FALSE(CheckLoopbackListenerOwner(foreign.port(), core_pid));
  // The same listener passes for this process's own pid, which shows that the refusal above is
  // about ownership and not about a listener that could not be found.
  EXPECT_TRUE(CheckLoopbackListenerOwner(foreign.port(), ::getpid()));
  Status s = Check(Profile("sing-box", server_->Url("/ok")), foreign.port(), core_pid);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "remote_health_failed");
  // The error text alone would also fit a failed request; this shows that no connection was even
  // opened.
  EXPECT_FALSE(foreign.WasConnected()) << "the password went to a stranger";

  ASSERT_TRUE(core->Stop(Context::Background()));
  // Once the core has stopped nobody holds the port, and the owner check must fail for the old pid
  // too.
  EXPECT_FALSE(LoopbackListenerExists(port));
  EXPECT_EQ(Check(Profile("sing-box", server_->Url("/ok")), port, core_pid).error().Text(),
            "remote_health_failed");
}

TEST_F(EgressTest, Socks5EgressThroughMicrosocksAndTheNimbarCore) {
  auto port = FreePort();
  ASSERT_TRUE(port.has_value());
  platform::SpawnOptions options;
  // An independent SOCKS5 server, so the dialling code is not tested against the Nimbar double
  // alone.
  options.exe = "/usr/bin/microsocks";
  options.argv = std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                          std::to_string(*port)};
  options.stdout_spec.mode = platform::OutputMode::kDiscard;
  options.stderr_spec.mode = platform::OutputMode::kDiscard;
  auto socks = platform::Spawn(Context::Background(), options);
  ASSERT_TRUE(socks.has_value()) << socks.error().Text();
  ASSERT_TRUE(testing::WaitListening(*port));
  // The SOCKS5 path sends no credentials, but the policy still asks for a password.
  EXPECT_TRUE(Check(Profile("nimbar", server_->Url("/ok")), *port, 0));
  EXPECT_EQ(Check(Profile("nimbar", server_->Url("/broken")), *port, 0).error().Text(),
            "remote_health_failed");
  // Refused by the policy before any dialling, although the proxy itself would have worked.
  EXPECT_EQ(Check(Profile("nimbar", server_->Url("/ok"), std::nullopt), *port, 0).error().Text(),
            "invalid_profile");
  // Calls the SOCKS5 check directly, without the engine choice in CheckProxyEgress; a 204 counts
  // as success here too.
  EXPECT_TRUE(CheckSocks5Egress(Context::Background(),
                                Profile("nimbar", server_->Origin() + "/empty"), codec_, *port));
  (void)socks->Terminate();
  (void)platform::Wait(*socks, Context::Background());

  int nimbar_port = 0;
  auto core = StartCore(R"({"engine":"nimbar","auth":{"password":"secret"}})", &nimbar_port);
  // Owner 0 is enough because the Nimbar path never looks at the listener's owner.
  EXPECT_TRUE(Check(Profile("nimbar", server_->Url("/ok")), nimbar_port, 0));
}

// An HTTPS health URL is trusted by the machine's roots, the certificates an administrator added
// included, and by nothing else: through an HTTP proxy core and through the Nimbar core.
TEST_F(EgressTest, HttpsHealthIsVerifiedAgainstTheMachinesRoots) {
  Result<testing::TestCa> ca = testing::TestCa::Create();
  ASSERT_TRUE(ca) << ca.error().Text();
  Result<testing::ServerIdentity> identity = ca->IssueLoopback();
  ASSERT_TRUE(identity) << identity.error().Text();
  // Its certificate comes from the test CA, which the machine does not know yet.
  auto server = testing::HttpServer::Start({.tls = *identity});
  ASSERT_TRUE(server) << server.error().Text();
  (*server)->Handle("GET", "/ok", testing::Reply::Text(200, "fine"));
  const std::string url = (*server)->Url("/ok");
  // Over plain HTTP both rounds would pass without any certificate being verified.
  ASSERT_TRUE(url.starts_with("https://")) << url;
  int http_port = 0;
  auto http_core = StartCore(R"({"engine":"sing-box","auth":{"password":"secret"}})", &http_port);
  int socks_port = 0;
  auto socks_core = StartCore(R"({"engine":"nimbar","auth":{"password":"secret"}})", &socks_port);
  // The order is fixed: the root stays installed once it is added, so the untrusted round has to
  // come first. The same two cores serve both rounds, which leaves the added root as the only
  // difference between them.
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "the CA added to the machine" : "the CA unknown to the machine");
    if (trusted) {
      ASSERT_TRUE(platform::certstore::AddEmulatedRoot("egress-ca", ca->CertificatePem()));
    }
    // A rejected certificate counts as a transport failure and shares its code with an unreachable
    // server.
    const std::string code = trusted ? "" : "remote_health_failed";
    Status through_http = Check(Profile("sing-box", url), http_port, http_core->State().PID);
    EXPECT_EQ(through_http ? "" : through_http.error().Text(), code);
    Status through_socks = Check(Profile("nimbar", url), socks_port, 0);
    EXPECT_EQ(through_socks ? "" : through_socks.error().Text(), code);
  }
}

// Time moves only when a test advances the clock, so an eight-second budget costs no real waiting.
class AwaitStartupEgressTest : public ::testing::Test {
 protected:
  // Declared before `ctx_`, which is built from it; members are initialised in declaration order.
  ManualClock clock_;
  Context ctx_ = Context::Background(clock_);
};

TEST_F(AwaitStartupEgressTest, OnlyRemoteHealthFailuresAreRetried) {
  int calls = 0;
  Status s = AwaitStartupEgress(ctx_, seconds(8), milliseconds(100), [&](const Context&) {
    ++calls;
    // Any error but remote_health_failed ends the wait at once. The loop therefore never sleeps,
    // and the call can run on the test's own thread.
    return Status(Error("active_profile_mismatch"));
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "active_profile_mismatch");
  EXPECT_EQ(calls, 1);
}

TEST_F(AwaitStartupEgressTest, RetriesEvery100msUntilSuccess) {
  std::atomic<int> calls = 0;
  Status s;
  // A separate thread is needed because the wait blocks between probes until this one advances the
  // clock.
  std::thread t([&] {
    s = AwaitStartupEgress(ctx_, seconds(8), milliseconds(100), [&](const Context&) {
      // Calls 1 and 2 fail and call 3 succeeds, so there are two sleeps and the loop below
      // advances twice.
      return ++calls < 3 ? Status(ErrRemoteHealthFailed) : OkStatus();
    });
  });
  for (int i = 0; i < 2; ++i) {
    // Advancing before the interval timer is set would move time past a sleep that had not begun,
    // and the thread would then wait for an advance that never comes.
    ASSERT_TRUE(clock_.WaitForTimers(2));  // the budget and the interval
    clock_.Advance(milliseconds(100));
  }
  // Must come before `s` is read: unlike `calls`, it is not atomic.
  t.join();
  EXPECT_TRUE(s.has_value());
  EXPECT_EQ(calls, 3);
}

TEST_F(AwaitStartupEgressTest, ACoreThatNeverAnswersEndsWithTheDeadlineAfter8s) {
  Status s;
  std::atomic<int> calls = 0;
  std::thread t([&] {
    s = AwaitStartupEgress(ctx_, seconds(8), milliseconds(100), [&](const Context&) {
      ++calls;
      return Status(ErrRemoteHealthFailed);
    });
  });
  // 80 steps of 100 ms make exactly the 8 s budget.
  for (int i = 0; i < 80; ++i) {
    ASSERT_TRUE(clock_.WaitForTimers(2));
    clock_.Advance(milliseconds(100));
  }
  t.join();
  ASSERT_FALSE(s.has_value());
  // The budget context's error wins over the last probe's remote_health_failed.
  EXPECT_EQ(s.error().Text(), "context deadline exceeded");
  // Probes run at 0, 100 and so on up to 7900 ms, which makes 80; at 8000 ms the budget is over
  // and no further probe starts.
  EXPECT_EQ(calls, 80);
}

}  // namespace
}  // namespace vantora::probe
