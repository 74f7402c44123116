// The owned proxy manager over a backend whose answers the test sets: one owner at a time, a
// failed connect that keeps the proxy claimed until reconciled, the proofs of retirement, and a
// shutdown that cancels a connect in progress.
#include "client/runtime/engine/manager/owned_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/runtime/internal/context/done_signal.h"
#include "testing/support/status_text.h"

namespace vantora::engine {
namespace {

// Valid ids of 32 lower-case letters; the refusal test spoils one by a capital letter and by
// cutting it to 31.
const std::string kA(32, 'a');
const std::string kB(32, 'b');

using vantora::testing::CodeOf;

// A core that is either running or not; Connect starts it unless told to fail.
class FakeBackend final : public OwnedProxyBackend {
 public:
  Status Connect(const Context& ctx, const EngineProfile&) override {
    ++connects;
    if (block_connect) {
      // Fired before the wait, so the test knows that the connect has reached the backend. Wait
      // returns once the context has ended, which is why its error can be dereferenced.
      connect_entered.Fire();
      ctx.Wait();
      return *ctx.Err();
    }
    running = true;  // a failed start may leave its core behind
    if (fail_connect) return Error("egress_unconfirmed");
    return OkStatus();
  }
  Status Stop(const Context&) override {
    // Reports success with the core still running, so only ConfirmProxyRetired can reveal it.
    if (stop_leaves_core) return OkStatus();
    running = false;
    return OkStatus();
  }
  Status ConfirmProxyRetired(const Context&) override {
    return running ? Status(Error("proxy_retirement_unconfirmed")) : OkStatus();
  }
  std::optional<std::string> State() const override { return state; }
  std::optional<Status> HealthRemote(const Context&, const EngineProfile& p) override {
    // The encoding stands in for the profile's identity: "connected" matches the running profile,
    // anything else does not.
    if (p.encoding != "connected") return Status(Error("active_profile_mismatch"));
    return OkStatus();
  }

  // Atomic because the shutdown test runs Connect on a second thread.
  std::atomic<int> connects{0};
  std::atomic<bool> running{false};
  std::atomic<bool> fail_connect{false};
  std::atomic<bool> block_connect{false};
  std::atomic<bool> stop_leaves_core{false};
  std::string state = "proxy_ready";
  DoneSignal connect_entered;
};

EngineProfile ProxyProfile(std::string encoding = "connected") {
  EngineProfile p;
  p.engine = "xray";
  p.encoding = std::move(encoding);
  return p;
}

class OwnedProxyTest : public ::testing::Test {
 protected:
  // Must stay declared before `owned_`, which is built from it.
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  OwnedProxyManager owned_{backend_};
  Context ctx_ = Context::Background();
};

TEST_F(OwnedProxyTest, RefusesMalformedOwnersAndTunProfiles) {
  std::string upper = kA;
  upper[0] = 'A';
  EngineProfile tun = ProxyProfile();
  tun.tun_enabled = true;
  EXPECT_EQ(CodeOf(owned_.Connect(ctx_, upper, ProxyProfile())), "proxy_owner_required");
  EXPECT_EQ(CodeOf(owned_.Connect(ctx_, kA.substr(1), ProxyProfile())), "proxy_owner_required");
  EXPECT_EQ(CodeOf(owned_.Connect(ctx_, kA, tun)), "proxy_only_required");
  EXPECT_EQ(CodeOf(owned_.HealthForOperation(ctx_, kA, tun)), "proxy_only_required");
  EXPECT_EQ(CodeOf(owned_.Reconcile(ctx_, upper)), "proxy_owner_required");
  // The count of zero shows that each refusal came before the backend was called.
  EXPECT_EQ(backend_->connects.load(), 0);
  EXPECT_EQ(owned_.State(), "idle");
}

TEST_F(OwnedProxyTest, AFailedConnectKeepsTheProxyClaimedUntilReconciled) {
  backend_->fail_connect = true;
  EXPECT_EQ(CodeOf(owned_.Connect(ctx_, kA, ProxyProfile())), "egress_unconfirmed");
  EXPECT_EQ(owned_.State(), "proxy_cleanup_required");
  EXPECT_EQ(owned_.ProxyStatus(), std::make_pair(std::string("proxy_cleanup_required"), kA));
  // The backend would now accept a connect, so the busy answers that follow come from the owner
  // record alone.
  backend_->fail_connect = false;
  EXPECT_EQ(CodeOf(owned_.Connect(ctx_, kB, ProxyProfile())), "proxy_owner_busy");
  // Even the owner itself cannot connect again before reconciling.
  EXPECT_EQ(CodeOf(owned_.Connect(ctx_, kA, ProxyProfile())), "proxy_owner_busy");
  EXPECT_EQ(CodeOf(owned_.Reconcile(ctx_, kB)), "proxy_owner_mismatch");
  EXPECT_EQ(owned_.OperationID(), kA);
  // A stop that leaves the core behind is no reconciliation.
  backend_->stop_leaves_core = true;
  // Stop says ok but `running` is still true, so the proof fails and kA keeps its claim. Once Stop
  // really ends the core, the same call succeeds and kB can connect.
  EXPECT_EQ(CodeOf(owned_.Reconcile(ctx_, kA)), "proxy_retirement_unconfirmed");
  EXPECT_EQ(owned_.State(), "proxy_cleanup_required");
  backend_->stop_leaves_core = false;
  ASSERT_TRUE(owned_.Reconcile(ctx_, kA));
  EXPECT_EQ(owned_.ProxyStatus(), std::make_pair(std::string("idle"), std::string()));
  ASSERT_TRUE(owned_.Connect(ctx_, kB, ProxyProfile()));
}

TEST_F(OwnedProxyTest, ReconcileWithoutOwnerProvesNothingRuns) {
  EXPECT_TRUE(owned_.Reconcile(ctx_, kB));
  backend_->running = true;  // a core the owner record does not know of
  // The fake's Stop would have cleared `running`, so this error also shows that a reconcile
  // without an owner does not stop anything.
  EXPECT_EQ(CodeOf(owned_.Reconcile(ctx_, kB)), "proxy_retirement_unconfirmed");
}

// While the phase is active the backend's state text is passed through unchanged. The "other"
// profile is refused by the backend, but the foreign id is refused by the owner check before the
// backend is asked.
TEST_F(OwnedProxyTest, ActiveStateAndHealthFollowTheBackend) {
  ASSERT_TRUE(owned_.Connect(ctx_, kA, ProxyProfile()));
  EXPECT_EQ(owned_.State(), "proxy_ready");
  backend_->state = "degraded";
  EXPECT_EQ(owned_.State(), "degraded");
  EXPECT_TRUE(owned_.HealthForOperation(ctx_, kA, ProxyProfile()));
  EXPECT_EQ(CodeOf(owned_.HealthForOperation(ctx_, kA, ProxyProfile("other"))),
            "active_profile_mismatch");
  EXPECT_EQ(CodeOf(owned_.HealthForOperation(ctx_, kB, ProxyProfile())), "proxy_owner_mismatch");
}

TEST_F(OwnedProxyTest, ShutdownCancelsARunningConnectAndEndsForGood) {
  // The background context never ends by itself, so only the cancel from Shutdown can make this
  // connect return.
  backend_->block_connect = true;
  Status connected;
  std::thread connect([&] { connected = owned_.Connect(ctx_, kA, ProxyProfile()); });
  // Without this wait, Shutdown could run first and the connect would be refused before entering
  // the backend, leaving the cancel untested.
  ASSERT_TRUE(backend_->connect_entered.Wait(ctx_));
  EXPECT_EQ(owned_.State(), "connecting");
  ASSERT_TRUE(owned_.Shutdown(ctx_));
  // The join comes before `connected` is read, since the other thread writes it.
  connect.join();
  EXPECT_FALSE(connected);
  // The owner is already cleared, but the closing flag outranks the idle state.
  EXPECT_EQ(owned_.State(), "host_stopping");
  EXPECT_EQ(owned_.OperationID(), "");
  EXPECT_EQ(CodeOf(owned_.Connect(ctx_, kB, ProxyProfile())), "proxy_owner_closing");
  // No owner is left, and the inactive check comes before the id comparison, so this is not
  // reported as a mismatch.
  EXPECT_EQ(CodeOf(owned_.HealthForOperation(ctx_, kB, ProxyProfile())), "proxy_owner_not_active");
}

TEST_F(OwnedProxyTest, WithoutBackend) {
  OwnedProxyManager empty(nullptr);
  EXPECT_EQ(empty.State(), "unknown");
  // A valid id and a proxy profile are needed to get this code, because both are checked before
  // the missing backend is noticed.
  EXPECT_EQ(CodeOf(empty.Connect(ctx_, kA, ProxyProfile())), "proxy_owner_not_initialized");
  EXPECT_EQ(CodeOf(empty.Shutdown(ctx_)), "proxy_owner_not_initialized");
}

}  // namespace
}  // namespace vantora::engine
