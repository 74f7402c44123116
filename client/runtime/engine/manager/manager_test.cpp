// The engine manager with real cores: v2ray as Xray and the doubles as sing-box, mihomo and
// Nimbar, against a loopback HTTP server as the health URL.
#include "client/runtime/engine/manager/manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/runtime/engine/core/identity.h"
#include "client/runtime/engine/core/session_dir.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/process/process_query.h"
#include "testing/engines/engines_fixture.h"
#include "testing/engines/private_loopback.h"
#include "testing/httpserver/http_server.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/eventually.h"

namespace vantora::engine {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

using vantora::testing::Eventually;

// How long a wait on another process may take before the test gives up: only a program that
// never gets there uses it up.
constexpr auto kPatience = std::chrono::seconds(60);

// The failure text of a status, for assertion messages.
std::string Why(const Status& s) { return s ? std::string() : s.error().Text(); }

// Each test gets its own engines folder, home folder and health server. The managers are locals of
// the test bodies, so they are destroyed before these members. Flipping healthy_ changes the
// answer of the health URL and, with it, the outcome of an egress proof.
class ManagerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can rely on the engines
  // and server_ being in place.
  void SetUp() override {
    testing::UsePrivateLoopback();
    ASSERT_TRUE(testing::InstallTestEngines(engines_.path()));
    auto server = testing::HttpServer::Start();
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    server_->Handle("GET", "/health", [this](const testing::RecordedRequest&) {
      return testing::Reply::Text(healthy_ ? 204 : 500, "");
    });
  }

  // The work root is only named here, not created, so a test can tell from its absence that a
  // start was refused early. A ManualClock passed in must outlive the manager, which keeps the
  // pointer.
  std::unique_ptr<Manager> NewManager(Clock* clock = &Clock::System()) {
    return std::make_unique<Manager>(
        ManagerOptions{engines_.path(), home_.path() / "engine-work", codec_, clock});
  }

  // `extra` is pasted unescaped after the health URL, so it must be empty or start with a comma
  // and hold whole JSON members: ,"id":"other" yields
  // {"engine":...,"healthUrl":"...","id":"other"}.
  EngineProfile Profile(const std::string& engine, const std::string& extra = "") {
    std::string doc = R"({"engine":")" + engine +
                      R"(","auth":{"password":"secret"},"healthUrl":")" + server_->Url("/health") +
                      "\"" + extra + "}";
    auto p = codec_->Parse(doc);
    // EXPECT, because ASSERT returns without a value and does not compile in a function that
    // returns a profile.
    EXPECT_TRUE(p.has_value());
    return *p;
  }

  int PrivateFolders() {
    int n = 0;
    // With the error code, a work root that does not exist gives an empty iteration instead of an
    // exception. A count of 0 therefore means either "never created" or "cleaned up".
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(home_.path() / "engine-work", ec)) {
      if (IsPrivateDirName(e.path().filename().string())) ++n;
    }
    return n;
  }

  void RequireV2ray() {
    if (!testing::V2rayAvailable()) GTEST_SKIP() << "v2ray is not installed";
  }

  platform::testing::ScopedMachineRoot machine_;
  fs::TestTempDir engines_;
  fs::TestTempDir home_;
  std::shared_ptr<testing::TestProfileCodec> codec_ = std::make_shared<testing::TestProfileCodec>();
  std::unique_ptr<testing::HttpServer> server_;
  // Atomic because the health handler reads it while the test thread changes it.
  std::atomic<bool> healthy_ = true;
  Context bg_ = Context::Background();
};

TEST_F(ManagerTest, ConnectProvesEgressThroughRealV2rayAndStopLeavesNothing) {
  RequireV2ray();
  auto m = NewManager();
  EXPECT_EQ(m->State(), "idle");
  // Stopping with nothing recorded is a success, not runtime_not_running.
  EXPECT_TRUE(m->Stop(bg_));
  EXPECT_TRUE(m->ConfirmProxyRetired(bg_));

  EngineProfile profile = Profile("xray");
  ASSERT_EQ(Why(m->Connect(bg_, profile)), "");
  EXPECT_EQ(m->State(), "proxy_ready");
  EXPECT_GE(server_->Requests().size(), 1u);
  EXPECT_TRUE(m->Health(bg_));
  EXPECT_TRUE(m->HealthRemote(bg_, profile));
  // Engine, password and health URL are the same and only the id differs, yet the running core
  // does not count as serving this profile.
  EXPECT_EQ(m->HealthRemote(bg_, Profile("xray", R"(,"id":"other")")).error().Text(),
            "active_profile_mismatch");
  // The refusals here must leave the running core alone, which the state check after them
  // confirms.
  EXPECT_EQ(m->Start(bg_, profile).error().Text(), "runtime_already_running");
  EXPECT_EQ(m->ConfirmProxyRetired(bg_).error().Text(), "proxy_retirement_unconfirmed");
  EXPECT_EQ(m->State(), "proxy_ready");

  ASSERT_TRUE(m->Stop(bg_));
  EXPECT_EQ(m->State(), "idle");
  EXPECT_EQ(PrivateFolders(), 0);
  EXPECT_TRUE(m->ConfirmProxyRetired(bg_));
  EXPECT_EQ(m->HealthRemote(bg_, profile).error().Text(), "runtime_not_running");
}

// One manager serves all the engines, so each later Connect also shows that the Stop before it
// cleared the record; otherwise it would answer runtime_already_running.
TEST_F(ManagerTest, ConnectThroughTheDoublesAndTheirRefusals) {
  auto m = NewManager();
  for (std::string engine : {"sing-box", "mihomo", "nimbar"}) {
    ASSERT_EQ(Why(m->Connect(bg_, Profile(engine))), "") << engine;
    EXPECT_EQ(m->State(), "proxy_ready") << engine;
    ASSERT_TRUE(m->Stop(bg_));
  }
  // The first document has no health URL and the second no password. The third is complete but
  // asks for a tunnel, and no tunnel starter was installed in this manager.
  struct Case {
    std::string doc, code;
  } cases[] = {
      {R"({"engine":"sing-box","auth":{"password":"p"}})", "health_url_missing"},
      {R"({"engine":"sing-box","healthUrl":"http://h/"})", "invalid_profile"},
      {R"({"engine":"sing-box","auth":{"password":"p"},"healthUrl":"http://h/","tun":{"enabled":true}})",
       "tun_network_host_unavailable"},
  };
  // The documents all parse, so the refusal comes from Connect itself, and it leaves nothing
  // recorded for the next case.
  for (const Case& c : cases) {
    auto profile = codec_->Parse(c.doc);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(m->Connect(bg_, *profile).error().Text(), c.code) << c.doc;
    EXPECT_EQ(m->State(), "idle");
  }
}

// Without an egress proof the state stays "running" and does not reach "proxy_ready". Restart
// replaces a live core, where Start would refuse, and the single folder left shows that the first
// core's folder went with it.
TEST_F(ManagerTest, StartAndRestartRunWithoutAWatch) {
  auto m = NewManager();
  ASSERT_EQ(Why(m->Start(bg_, Profile("sing-box"))), "");
  EXPECT_EQ(m->State(), "running");
  ASSERT_EQ(Why(m->Restart(bg_, Profile("mihomo"))), "");
  EXPECT_EQ(m->State(), "running");
  EXPECT_EQ(PrivateFolders(), 1);
  ASSERT_TRUE(m->Stop(bg_));
  EXPECT_EQ(PrivateFolders(), 0);
}

TEST_F(ManagerTest, ARecordNamingAnotherEngineFailsBeforeAnyProcess) {
  auto m = NewManager();
  stdfs::path record = BuildRecordPath(engines_.path(), "mihomo");
  std::string text = fs::TestTempDir::Read(record);
  // The 8 characters are the six letters of the name plus its two quotes. If the name were not in
  // the record, find would return npos and replace would throw, so the test cannot pass on an
  // unchanged record.
  text.replace(text.find("\"mihomo\""), 8, "\"sing-box\"");
  fs::TestTempDir::Write(record, text);
  Status s = m->Start(bg_, Profile("mihomo"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "engine_binary_verification_failed");
  // Checked on the folder itself, since PrivateFolders would also be 0 for a work root that was
  // created and then emptied.
  EXPECT_FALSE(stdfs::exists(home_.path() / "engine-work"));
  EXPECT_EQ(m->State(), "idle");
}

// The other fields have odd types and the two that count have upper-case keys. The digest is that
// of the real executable, so the binary check still has something true to match.
TEST_F(ManagerTest, ARecordIsReadForItsIdAndDigestOnly) {
  auto m = NewManager();
  stdfs::path record = BuildRecordPath(engines_.path(), "sing-box");
  auto digest = testing::Sha256HexOfFile(EngineExecutablePath(engines_.path(), "sing-box"));
  ASSERT_TRUE(digest.has_value());
  fs::TestTempDir::Write(record, R"({"version":{"major":1},"revision":[1,2],"ID":"sing-box",)"
                                 R"("SHA256":")" +
                                     *digest + R"(","extra":null})");
  ASSERT_EQ(Why(m->Start(bg_, Profile("sing-box"))), "");
  EXPECT_EQ(m->State(), "running");
  ASSERT_TRUE(m->Stop(bg_));
}

// Another program takes the port the manager chose for the core before the core can bind it.
class PortTakingCodec : public testing::TestProfileCodec {
 public:
  explicit PortTakingCodec(stdfs::path record) : record_(std::move(record)) {}

  // The manager has chosen the port by now but has not launched the core, so the port can be taken
  // in between. The previous holder is released first. If the new one cannot start, its error is
  // returned and the test sees the wrong code instead of passing without a conflict.
  Result<Config> CompileRuntime(const EngineProfile& profile, int port) const override {
    taker_.reset();
    auto taker = testing::ForeignProxy::Start(port, record_);
    if (!taker) return taker.error();
    taker_ = std::move(*taker);
    return TestProfileCodec::CompileRuntime(profile, port);
  }
  std::string Received() const { return taker_ ? taker_->Received() : ""; }

 private:
  stdfs::path record_;
  mutable std::unique_ptr<testing::ForeignProxy> taker_;
};

TEST_F(ManagerTest, APortHeldByAnotherProgramFailsTheStartAtOnceAndGetsNoPassword) {
  auto taking = std::make_shared<PortTakingCodec>(home_.path() / "taken.log");
  Manager m(ManagerOptions{engines_.path(), home_.path() / "engine-work", taking});
  std::vector<std::string> engines = {"sing-box", "mihomo", "nimbar"};
  if (testing::V2rayAvailable()) engines.insert(engines.begin(), "xray");
  for (const std::string& engine : engines) {
    SCOPED_TRACE(engine);
    // Both calls are tried because the owner check belongs to the start, not to the egress proof
    // that only Connect adds.
    for (bool connect : {true, false}) {
      // Before the owner check the start succeeded here, and the connect spent its whole egress
      // budget sending the password to the other program.
      Status s = connect ? m.Connect(bg_, Profile(engine)) : m.Start(bg_, Profile(engine));
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), "proxy_listener_not_owned");
      EXPECT_EQ(m.State(), "idle");
      EXPECT_TRUE(m.ConfirmProxyRetired(bg_));
      EXPECT_EQ(PrivateFolders(), 0);
      EXPECT_EQ(taking->Received(), "");
    }
  }
  // No start got as far as an egress proof, so the health URL was never fetched.
  EXPECT_EQ(server_->Requests().size(), 0u);
}

TEST_F(ManagerTest, ACoreThatExitsReadsStoppedAndIsReplacedOnTheNextStart) {
  auto m = NewManager();
  stdfs::path run_file = home_.path() / "running";
  ASSERT_EQ(Why(m->Start(bg_, Profile("sing-box",
                                      R"(,"double":{"run_file":")" + run_file.string() + "\"}"))),
            "");
  EXPECT_EQ(m->State(), "running");
  // The core ends without the manager's doing.
  ASSERT_EQ(::kill(std::stoi(fs::TestTempDir::Read(run_file)), SIGKILL), 0);
  // The exit is noticed asynchronously, hence the wait. The state is "stopped" and not "idle"
  // because the ended core is still recorded.
  ASSERT_TRUE(Eventually([&] { return m->State() == "stopped"; }, kPatience));
  // No Stop is needed first: only a core that still runs blocks a start. The folder count of 1
  // below shows that the dead core's folder was removed too.
  ASSERT_EQ(Why(m->Start(bg_, Profile("sing-box"))), "");
  EXPECT_EQ(m->State(), "running");
  EXPECT_EQ(PrivateFolders(), 1);
}

TEST_F(ManagerTest, StateAnswersAtOnceWhileACoreValidates) {
  auto m = NewManager();
  // The core writes this file when its test run begins; the run then hangs until Stop, so
  // every answer below is one that did not wait for the start.
  const stdfs::path checking = home_.path() / "checking";
  auto start = std::async(std::launch::async, [&] {
    return m->Start(bg_, Profile("sing-box", R"(,"double":{"check":"hang","env_file":")" +
                                                 checking.string() + "\"}"));
  });
  ASSERT_TRUE(Eventually([&] { return stdfs::exists(checking); }, kPatience));
  EXPECT_EQ(m->State(), "starting");

  // A second start waits for the operation lease; its own deadline ends the wait.
  auto short_ctx = WithTimeout(bg_, milliseconds(50));
  // The deadline error, and not runtime_already_running, shows that this call gave up while
  // waiting for the lease and never reached the check for a running core.
  EXPECT_EQ(m->Start(short_ctx.ctx, Profile("mihomo")).error().Text(), "context deadline exceeded");

  // Stop cancels the operation in progress before it does its own work, so it does not wait behind
  // a validation that would hang forever.
  ASSERT_TRUE(m->Stop(bg_));
  Status started = start.get();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text(), "engine_validation_canceled");
  EXPECT_EQ(m->State(), "idle");
  EXPECT_EQ(PrivateFolders(), 0);
}

TEST_F(ManagerTest, ARequestCancelledWhileItsCoreStartsLeavesNoCore) {
  auto m = NewManager();
  // `reached` tells when the start has got to the stage to be cancelled. The listen delay of
  // 600000 ms is ten minutes, far beyond the 60 s of patience, so the port cannot open on its own
  // during the test.
  struct Case {
    std::string behaviour;
    std::function<bool()> reached;
    std::string code;
  } cases[] = {
      // Cancelled while the core's test run hangs.
      {R"({"check":"hang"})", [&] { return PrivateFolders() == 1; }, "engine_validation_canceled"},
      // Cancelled while the started core has not opened its port yet.
      {R"({"listen_delay_ms":600000,"run_file":")" + (home_.path() / "running").string() + "\"}",
       [&] { return stdfs::exists(home_.path() / "running"); }, "local_listener_unavailable"},
  };
  for (const Case& c : cases) {
    auto request = WithCancel(bg_);
    auto start = std::async(std::launch::async, [&] {
      return m->Start(request.ctx, Profile("sing-box", R"(,"double":)" + c.behaviour));
    });
    ASSERT_TRUE(Eventually(c.reached, kPatience));
    // Only the request is cancelled and Stop is never called, so Start itself has to clean up,
    // although its own context is already dead by then.
    request.cancel.Cancel();
    Status s = start.get();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.code);
    EXPECT_EQ(m->State(), "idle");
    EXPECT_EQ(PrivateFolders(), 0);
  }
}

TEST_F(ManagerTest, StopDuringTheEgressWaitEndsTheConnect) {
  auto m = NewManager();
  healthy_ = false;
  auto connect = std::async(std::launch::async, [&] { return m->Connect(bg_, Profile("mihomo")); });
  // The second request proves that Connect is retrying after a failed answer, so Stop arrives in
  // the middle of the egress wait.
  ASSERT_TRUE(Eventually([&] { return server_->Requests().size() >= 2; }, kPatience));  // retrying
  ASSERT_TRUE(m->Stop(bg_));
  Status s = connect.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "context canceled");
  EXPECT_EQ(m->State(), "idle");
  EXPECT_EQ(PrivateFolders(), 0);
}

// The clock is declared before the manager so that it outlives the watch that uses it.
TEST_F(ManagerTest, AFailedWatchProbeReadsDegradedAndTheNextOneReady) {
  ManualClock clock;
  auto m = NewManager(&clock);
  EngineProfile profile = Profile("sing-box");
  ASSERT_EQ(Why(m->Connect(bg_, profile)), "");
  EXPECT_EQ(m->State(), "proxy_ready");
  size_t requests = server_->Requests().size();
  healthy_ = false;
  // The watch must have set its timer before the clock moves; a timer set after the advance would
  // count its 15 s from the later time and not fire.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(15));
  ASSERT_TRUE(Eventually([&] { return m->State() == "degraded"; }, kPatience));
  // Exactly one more request: a single failed probe is enough for "degraded", and a single good
  // one below brings back "proxy_ready".
  EXPECT_EQ(server_->Requests().size(), requests + 1);
  healthy_ = true;
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(15));
  ASSERT_TRUE(Eventually([&] { return m->State() == "proxy_ready"; }, kPatience));
  ASSERT_TRUE(m->Stop(bg_));
  EXPECT_EQ(m->State(), "idle");
}

TEST_F(ManagerTest, RestartOfACoreThatNeverStartsTriesFourTimes) {
  ManualClock clock;
  auto m = NewManager(&clock);
  stdfs::remove(BuildRecordPath(engines_.path(), "sing-box"));
  // The request and the manager share the manual clock, so the pauses between attempts pass only
  // when the test advances it.
  Context ctx = Context::Background(clock);
  auto restart =
      std::async(std::launch::async, [&] { return m->Restart(ctx, Profile("sing-box")); });
  // Four attempts have three pauses between them, each double the last. For the final one the
  // clock moves 999 ms and the restart must still be waiting; 1 ms more lets the fourth attempt
  // run and fail, after 1750 ms of manual time in all.
  for (auto pause : {milliseconds(250), milliseconds(500), milliseconds(1000)}) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(pause - milliseconds(1));
    EXPECT_EQ(restart.wait_for(milliseconds(20)), std::future_status::timeout);
    clock.Advance(milliseconds(1));
  }
  ASSERT_EQ(restart.wait_for(kPatience), std::future_status::ready);
  Status s = restart.get();
  ASSERT_FALSE(s.has_value());
  // The error of the failed attempt comes back with its Windows code intact, not replaced by a
  // general restart failure.
  EXPECT_TRUE(s.error().HasWinCode(win::kErrorFileNotFound))
      << s.error().Text();  // the record's read failure
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace vantora::engine
