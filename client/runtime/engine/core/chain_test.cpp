/*
 * Drives a Chain over two fake cores that write each call into one shared Log, so the order of
 * validation, starts, probes and stops can be compared as a single list. The readiness probes
 * write to that log too, which places them between the core calls. Flags on a fake make a call
 * fail or make its core look dead or already running. A chain can be started once, so each test,
 * and each row of the TUN table, makes its own.
 */
#include "client/runtime/engine/core/chain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "client/runtime/engine/core/errors.h"
#include "testing/support/eventually.h"

namespace vantora::engine {
namespace {

using namespace std::chrono_literals;

// The mutex is needed because a start on a second thread or the chain's supervisor can add lines
// while the test thread reads.
class Log {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy taken under the lock, so a comparison never walks a vector that another thread
  // is extending.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A core that runs while its life context lives and records what the chain asks of it.
class FakeChild final : public ChainChild {
 public:
  FakeChild(std::string_view id, Log& log) : id_(id), log_(log) {}
  const ID& Id() const override { return id_; }
  // Logs before it fails, so a refused validation still shows in the expected call lists; Start
  // and Stop do the same.
  Status Validate(const Context&, const Config&) override {
    log_.Add(id_ + " validate");
    if (fail_validate) return Error("bad config");
    return OkStatus();
  }
  Status Start(const Context& ctx, const Config&) override {
    log_.Add(id_ + " start");
    if (fail_start) return Error("no start");
    std::lock_guard lock(mu_);
    // Keeping the context ties the fake to the life the chain gave it: once that context ends,
    // State() reports a stopped core even without a Stop call. A failed start returns earlier and
    // leaves this unset.
    life_ = ctx;
    return OkStatus();
  }
  ProcessState State() const override {
    std::lock_guard lock(mu_);
    // Tested first, so a core that was never started can still report that it runs.
    if (force_running) return {.Running = true, .PID = 7};
    if (!life_ || life_->Done() || killed) return {};
    return {.Running = true, .PID = 7};
  }
  Status Stop(const Context&) override {
    log_.Add(id_ + " stop");
    std::lock_guard lock(mu_);
    // Cleared before the failure flag is looked at, so a fake whose stop fails still reads as not
    // running. The pending cleanup in the tests therefore comes from the stop's error alone.
    life_.reset();
    if (fail_stop) return Error("stop failed");
    return OkStatus();
  }

  // The flags are atomic because a test may flip them while the chain reads them from another
  // thread.
  std::atomic<bool> fail_validate{false};
  std::atomic<bool> fail_start{false};
  std::atomic<bool> fail_stop{false};
  // Makes State() report a dead core without ending its life context or adding a log line, and can
  // be undone by clearing it.
  std::atomic<bool> killed{false};
  std::atomic<bool> force_running{false};

 private:
  ID id_;
  Log& log_;
  mutable std::mutex mu_;
  std::optional<Context> life_;
};

// A TUN inbound fit for a host-owned chain: DNS handling disabled and both routing options false.
// A chain that is not host-owned refuses this same payload.
constexpr char kTunBridge[] =
    R"({"inbounds":[{"type":"tun","interface_name":"VNL0123456789","dns_mode":"disabled",)"
    R"("auto_route":false,"strict_route":false}],"outbounds":[{"type":"socks"}]})";

// Both probes succeed at once and hold the log by reference, so the log must outlive the start
// that runs them.
ChainReadiness Ready(Log& log) {
  return {[&log](const Context&) -> Status {
            log.Add("upstream ready");
            return OkStatus();
          },
          [&log](const Context&) -> Status {
            log.Add("bridge ready");
            return OkStatus();
          }};
}

class ChainTest : public ::testing::Test {
 protected:
  std::shared_ptr<Chain> HostOwned() {
    Result<std::shared_ptr<Chain>> chain = NewHostOwnedChain(upstream_, bridge_);
    EXPECT_TRUE(chain.has_value());
    return chain.value_or(nullptr);
  }
  // The background owner can never end, which a host-owned chain requires. The "{}" upstream
  // payload is enough because the fakes do not read it.
  Status Start(Chain& chain, std::string bridge_payload = kTunBridge,
               std::optional<ChainReadiness> ready = std::nullopt) {
    return chain.Start(Context::Background(), Context::Background(),
                       {std::string(kNimbar), "{}"},
                       {std::string(kSingBox), std::move(bridge_payload)},
                       ready ? *ready : Ready(log_));
  }

  // Declared before the fakes, which hold a reference to it, so it is destroyed after them.
  Log log_;
  std::shared_ptr<FakeChild> upstream_ = std::make_shared<FakeChild>(kNimbar, log_);
  std::shared_ptr<FakeChild> bridge_ = std::make_shared<FakeChild>(kSingBox, log_);
};

TEST_F(ChainTest, StartsTheUpstreamFirstAndStopsTheBridgeFirst) {
  auto chain = HostOwned();
  EXPECT_EQ(chain->State(), "idle");
  ASSERT_TRUE(Start(*chain).has_value());
  EXPECT_EQ(chain->State(), "running");
  ASSERT_TRUE(chain->Stop(Context::Background()).has_value());
  EXPECT_EQ(chain->State(), "closed");
  // Both validations come before the first start, and the upstream's probe comes before the
  // bridge's start.
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"nimbar validate", "sing-box validate", "nimbar start",
                                      "upstream ready", "sing-box start", "bridge ready",
                                      "sing-box stop", "nimbar stop"}));
  // A stopped chain stays stopped.
  EXPECT_EQ(Start(*chain).error().Text(), kEngineAlreadyRunning);
}

TEST_F(ChainTest, ChildrenAreCheckedWhenTheChainIsMade) {
  // Roles are told apart by core id, so swapping the two arguments is enough to be refused.
  EXPECT_EQ(NewChain(bridge_, upstream_).error().Text(), kEngineUnavailable);
  EXPECT_EQ(NewHostOwnedChain(upstream_, nullptr).error().Text(), kEngineUnavailable);
  bridge_->force_running = true;
  EXPECT_EQ(NewChain(upstream_, bridge_).error().Text(), kEngineAlreadyRunning);
}

TEST_F(ChainTest, AHostOwnedChainNeedsAnOwnerThatNeverEnds) {
  auto chain = HostOwned();
  // This owner is never cancelled here; being able to end is already enough for the refusal.
  ScopedContext owner = WithCancel(Context::Background());
  Status started = chain->Start(Context::Background(), owner.ctx, {std::string(kNimbar), "{}"},
                                {std::string(kSingBox), kTunBridge}, Ready(log_));
  EXPECT_EQ(started.error().Text(), kInvalidEngineConfig);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
  // The refusal comes before the chain counts as used, unlike a failed validation, which leaves it
  // closed.
  EXPECT_EQ(chain->State(), "idle");
}

TEST_F(ChainTest, TheBridgeTunInboundIsCheckedBeforeAnyCoreRuns) {
  struct Case {
    const char* name;
    bool host_owned;
    std::string bridge;
    bool ok;
  };
  // The first row and the "any tun inbound" row carry the same payload with opposite results, so
  // ownership alone decides between them. The mixed-case row is refused like its lower-case
  // spelling, since auto_route is still found to be true.
  const Case cases[] = {
      {"host-owned, the host's own inbound", true, kTunBridge, true},
      {"host-owned, routing on", true,
       R"({"inbounds":[{"type":"tun","dns_mode":"disabled","auto_route":true}]})", false},
      {"host-owned, strict routing", true,
       R"({"inbounds":[{"type":"tun","dns_mode":"disabled","strict_route":true}]})", false},
      {"host-owned, DNS captured", true, R"({"inbounds":[{"type":"tun","dns_mode":"hijack"}]})",
       false},
      {"names in another case", true,
       R"({"Inbounds":[{"TYPE":"tun","DNS_MODE":"disabled","Auto_Route":true}]})", false},
      {"not host-owned, any tun inbound", false, kTunBridge, false},
      {"not host-owned, no inbounds", false, R"({"outbounds":[]})", true},
      {"empty payload", false, "", true},
      {"inbounds not a list", true, R"({"inbounds":{}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    auto upstream = std::make_shared<FakeChild>(kNimbar, log);
    auto bridge = std::make_shared<FakeChild>(kSingBox, log);
    auto chain = (c.host_owned ? NewHostOwnedChain(upstream, bridge) : NewChain(upstream, bridge))
                     .value();
    Status started = chain->Start(Context::Background(), Context::Background(),
                                  {std::string(kNimbar), "{}"}, {std::string(kSingBox), c.bridge},
                                  Ready(log));
    EXPECT_EQ(started.has_value(), c.ok) << (started ? "" : started.error().Text());
    if (!c.ok) {
      EXPECT_EQ(started.error().Text(), kInvalidEngineConfig);
      // An empty log shows that the inbound check precedes even the validation of the upstream.
      EXPECT_EQ(log.Lines(), std::vector<std::string>{});
    }
    IgnoreError(chain->Stop(Context::Background()));  // the cases end with no core running
  }
}

TEST_F(ChainTest, AConfigurationThatDoesNotValidateStartsNothing) {
  auto chain = HostOwned();
  upstream_->fail_validate = true;
  EXPECT_EQ(Start(*chain).error().Text(), kEngineChainStartFailed);
  // The bridge is not validated once the upstream fails, yet both cores are told to stop although
  // neither was started.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"nimbar validate", "sing-box stop",
                                                    "nimbar stop"}));
  EXPECT_EQ(chain->State(), "closed");
  EXPECT_EQ(Start(*chain).error().Text(), kEngineAlreadyRunning);
}

TEST_F(ChainTest, AFailedBridgeProbeStopsBothBridgeFirst) {
  auto chain = HostOwned();
  ChainReadiness ready = Ready(log_);
  // The replacement probe logs nothing, so the expected list goes from the bridge's start straight
  // to its stop.
  ready.Bridge = [](const Context&) -> Status { return Error("health refused"); };
  Status started = Start(*chain, kTunBridge, ready);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text(), kEngineChainReadinessFailed);
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"nimbar validate", "sing-box validate", "nimbar start",
                                      "upstream ready", "sing-box start", "sing-box stop",
                                      "nimbar stop"}));
  EXPECT_EQ(chain->State(), "closed");
}

TEST_F(ChainTest, AFailedStopIsJoinedAndLeavesCleanupPending) {
  auto chain = HostOwned();
  bridge_->fail_start = true;
  bridge_->fail_stop = true;
  Status started = Start(*chain);
  ASSERT_FALSE(started.has_value());
  // The error joins two codes, so each is looked for with Is instead of comparing the whole text.
  EXPECT_TRUE(started.error().Is(kEngineChainStartFailed));
  EXPECT_TRUE(started.error().Is(kEngineChainCleanupUnconfirmed));
  EXPECT_EQ(chain->State(), "cleanup_pending");
  bridge_->fail_stop = false;
  EXPECT_TRUE(chain->Stop(Context::Background()).has_value());
  EXPECT_EQ(chain->State(), "closed");
}

TEST_F(ChainTest, ADeadCoreMakesARunningChainFailed) {
  auto chain = HostOwned();
  ASSERT_TRUE(Start(*chain).has_value());
  bridge_->killed = true;
  EXPECT_EQ(chain->State(), "failed");
  // Reviving the core brings "running" back, so "failed" is worked out from the cores at each
  // State() call and not stored. No supervisor reacts in between, because the chain is host-owned.
  bridge_->killed = false;
  EXPECT_EQ(chain->State(), "running");
  ASSERT_TRUE(chain->Stop(Context::Background()).has_value());
}

TEST_F(ChainTest, AStopDuringAProbeEndsTheStartAndClosesTheChain) {
  auto chain = HostOwned();
  // Set once the start is inside the probe. Without it, Stop could come first, and the start would
  // be refused as already used instead of being cancelled midway.
  std::atomic<bool> probing{false};
  ChainReadiness ready = Ready(log_);
  ready.Upstream = [&](const Context& ctx) -> Status {
    probing = true;
    ctx.Wait();  // a probe that only its context ends
    return *ctx.Err();
  };
  std::jthread starter([&] {
    Status started = Start(*chain, kTunBridge, ready);
    EXPECT_EQ(started.error().Text(), kEngineChainReadinessFailed);
  });
  while (!probing) std::this_thread::yield();
  // Stop can only finish if it cancels the start's context first, as the probe waits for nothing
  // else.
  ASSERT_TRUE(chain->Stop(Context::Background()).has_value());
  starter.join();
  EXPECT_EQ(chain->State(), "closed");
  EXPECT_EQ(std::ranges::count(log_.Lines(), "sing-box start"), 0);
}

TEST_F(ChainTest, AChainTheHostDoesNotOwnStopsItselfWhenACoreDies) {
  auto chain = NewChain(upstream_, bridge_).value();
  // An empty inbound list is used because a chain that is not host-owned accepts no TUN inbound.
  ASSERT_TRUE(Start(*chain, R"({"inbounds":[]})").has_value());
  // Nobody calls Stop here: the chain's own supervisor has to notice the dead upstream and stop
  // both cores, the upstream last.
  upstream_->killed = true;
  EXPECT_TRUE(vantora::testing::Eventually([&] { return chain->State() == "closed"; }, 60s));
  EXPECT_EQ(log_.Lines().back(), "nimbar stop");
}

}  // namespace
}  // namespace vantora::engine
