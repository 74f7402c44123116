#include "client/runtime/protected/child_bootstrap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "testing/protected/prepared_host_double.h"
#include "testing/protected/socket_stream.h"

namespace vantora::protecteddeploy {
namespace {

using testing::Alive;
using testing::SocketStream;
using testing::SocketStreamPair;

// One launch: the parent's handoff on one end of a socket pair, the child's runner on the other,
// whose factory builds the bootstrap's dependencies for the token it received.
class ChildBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(parent_end_, child_end_) = SocketStreamPair(); }

  std::shared_ptr<ProtectedChildBootstrap> Runner() {
    auto handoff = ProtectedChildHandoff::Make(child_end_, Alive);
    if (!handoff) return nullptr;
    auto runner = ProtectedChildBootstrap::Prepare(
        std::shared_ptr<ProtectedChildHandoff>(std::move(*handoff)),
        [this](const Context&, std::string_view token)
            -> Result<std::shared_ptr<const ProtectedBootstrapDependencies>> {
          return doubles_.Deps(token);
        },
        [this](const Context&, std::string_view, std::string_view, ProtectedBootstrapOwner&,
               ProtectedBootstrapHost&) {
          const int nth = ++proofs_;
          if (on_proof_) on_proof_(nth);
          return OkStatus();
        });
    return runner ? *runner : nullptr;
  }

  // The parent's side in a thread of its own; its epoch once the exchange ended.
  void StartParent() {
    auto parent = ProtectedParentHandoff::Prepare(
        parent_end_, Alive, [this](const Context&, std::string_view token, std::string_view) {
          parent_token_ = token;
          return OkStatus();
        });
    ASSERT_TRUE(parent);
    parent_ = std::move(*parent);
    parent_thread_ = std::thread([this] { parent_epoch_ = parent_->Exchange(live_.ctx); });
  }
  void TearDown() override {
    if (parent_thread_.joinable()) parent_thread_.join();
  }

  std::shared_ptr<SocketStream> parent_end_;
  std::shared_ptr<SocketStream> child_end_;
  testing::BootstrapDoubles doubles_;
  std::shared_ptr<testing::HeldOwner> owner_ = doubles_.owner;
  std::shared_ptr<testing::PreparedHost> host_ = doubles_.host;
  ScopedContext live_ = WithTimeout(Context::Background(), std::chrono::seconds(60));
  std::unique_ptr<ProtectedParentHandoff> parent_;
  std::thread parent_thread_;
  Result<std::string> parent_epoch_ = Error("not yet");
  std::string parent_token_;
  std::atomic<int> proofs_ = 0;
  // Hears the number of each proof as it passes.
  std::function<void(int)> on_proof_;
};

// The host serves only after the parent confirmed the epoch, and a stop (the context's end)
// ends the bootstrap with everything given back.
TEST_F(ChildBootstrapTest, HandsOffThenServesUntilStopped) {
  auto runner = Runner();
  ASSERT_TRUE(runner);
  StartParent();
  ScopedContext run = WithCancel(Context::Background());
  std::thread stopper([&] {
    host_->serving.Wait();
    run.cancel.Cancel();
  });
  Status ran = runner->Run(run.ctx);
  stopper.join();
  parent_thread_.join();
  EXPECT_TRUE(ran) << ran.error().Text();
  ASSERT_TRUE(parent_epoch_);
  EXPECT_EQ(*parent_epoch_, std::string(32, 'e'));
  EXPECT_EQ(host_->prepared_for, parent_token_);
  EXPECT_EQ(doubles_.published, 1);
  // The handoff's two proofs, the runner's own, and the checkpoint's after the release.
  EXPECT_EQ(proofs_, 4);
  EXPECT_FALSE(owner_->held);
  EXPECT_TRUE(parent_->channel().Confirmed());
  // Once only.
  EXPECT_EQ(runner->Run(run.ctx).error().Text(), "protected_child_bootstrap_unconfirmed");
}

// Where the run's context ends: at the nth proof around the handoff.
struct StopCase {
  const char* name;
  int stopped_in_proof;
  bool confirmed;  // the parent's exchange ended with the child's epoch
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class ChildBootstrapStopTest : public ChildBootstrapTest,
                               public ::testing::WithParamInterface<StopCase> {};

// In the handoff's own last proof the parent has no confirmed start and the run fails; once the
// handoff is done (in the runner's own proof after it, or the checkpoint's after the release) the
// parent may stop the child at once, and that early stop ends the run as a stop while serving
// does. Either way the host never served, the token is revoked, the host closed and the owner
// given back.
TEST_P(ChildBootstrapStopTest, AStopRightAfterTheHandoffEndsTheRunCleanly) {
  const StopCase& c = GetParam();
  ScopedContext run = WithCancel(Context::Background());
  on_proof_ = [&](int nth) {
    if (nth == c.stopped_in_proof) run.cancel.Cancel();
  };
  auto runner = Runner();
  ASSERT_TRUE(runner);
  StartParent();
  Status ran = runner->Run(run.ctx);
  parent_thread_.join();
  EXPECT_EQ(static_cast<bool>(parent_epoch_), c.confirmed);
  if (c.confirmed) {
    EXPECT_TRUE(ran) << ran.error().Text();
  } else {
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().Text(), "protected_child_bootstrap_unconfirmed");
  }
  EXPECT_EQ(proofs_, c.stopped_in_proof);
  EXPECT_FALSE(host_->serving.Fired());
  EXPECT_TRUE(host_->closed.Fired());
  EXPECT_EQ(doubles_.published, 1);
  EXPECT_EQ(doubles_.revoked, 1);
  EXPECT_FALSE(owner_->held);
}

INSTANTIATE_TEST_SUITE_P(
    Proofs, ChildBootstrapStopTest,
    ::testing::Values(StopCase{"InTheHandoffsLastProof", 2, false},
                      StopCase{"InTheRunnersProofAfterTheHandoff", 3, true},
                      StopCase{"InTheCheckpointsProofAfterTheRelease", 4, true}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A bootstrap that fails before its checkpoint fails the handoff before the child's identity
// frame, and Run reports the bootstrap's own failure with its refusal.
TEST_F(ChildBootstrapTest, ABootstrapFailingBeforeItsCheckpointFailsTheHandoff) {
  doubles_.prepare_fails = true;
  auto runner = Runner();
  ASSERT_TRUE(runner);
  StartParent();
  Status ran = runner->Run(live_.ctx);
  parent_thread_.join();
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().Is("protected_child_bootstrap_unconfirmed"));
  EXPECT_TRUE(ran.error().Is("protected_tun_bootstrap_prepare_unconfirmed")) << ran.error().Text();
  EXPECT_FALSE(parent_epoch_);
  EXPECT_EQ(proofs_, 0);
  EXPECT_FALSE(owner_->held);
}

// A host that stops serving on its own ends the run with the bootstrap's unexpected exit.
TEST_F(ChildBootstrapTest, AHostEndingOnItsOwnEndsTheRun) {
  host_->serve_returns_at_once = true;
  auto runner = Runner();
  ASSERT_TRUE(runner);
  StartParent();
  Status ran = runner->Run(live_.ctx);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(), "protected_tun_bootstrap_unexpected_exit_unconfirmed");
  EXPECT_FALSE(owner_->held);
}

TEST(ChildBootstrapPrepare, EveryPartIsRequired) {
  auto [a, b] = SocketStreamPair();
  auto handoff = ProtectedChildHandoff::Make(b, Alive);
  ASSERT_TRUE(handoff);
  std::shared_ptr<ProtectedChildHandoff> shared = std::move(*handoff);
  auto factory = [](const Context&, std::string_view)
      -> Result<std::shared_ptr<const ProtectedBootstrapDependencies>> { return Error("x"); };
  auto proof = [](const Context&, std::string_view, std::string_view, ProtectedBootstrapOwner&,
                  ProtectedBootstrapHost&) { return OkStatus(); };
  EXPECT_FALSE(ProtectedChildBootstrap::Prepare(nullptr, factory, proof));
  EXPECT_FALSE(ProtectedChildBootstrap::Prepare(shared, nullptr, proof));
  EXPECT_FALSE(ProtectedChildBootstrap::Prepare(shared, factory, nullptr));
  EXPECT_TRUE(ProtectedChildBootstrap::Prepare(shared, factory, proof));
}

}  // namespace
}  // namespace vantora::protecteddeploy
