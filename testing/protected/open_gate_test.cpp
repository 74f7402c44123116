// The entry points with the deployment switch cleared, which only this test driver links: what
// lies behind the switch runs. The product's own answers are in entries_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/platform/pipe/pipe_server.h"
#include "client/runtime/platform/process/process_query.h"
#include "client/runtime/protected/child_bootstrap.h"
#include "client/runtime/protected/deployment_switch.h"
#include "client/runtime/protected/entries.h"
#include "client/runtime/protected/launch_frame.h"
#include "testing/identity/identity_test_support.h"
#include "testing/protected/prepared_host_double.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy {
namespace {

TEST(OpenGate, TheServiceLaunchPipeIsMadeBehindTheSwitch) {
  VANTORA_REQUIRE_ROOT();
  ASSERT_FALSE(DeploymentSwitchSet());
  platform::testing::ScopedMachineRoot machine;
  ASSERT_TRUE(platform::EnsurePipeFolder());
  ScopedContext live = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto listener = PrepareServiceProtectedLaunchPipe(live.ctx);
  ASSERT_TRUE(listener) << listener.error().Text();
  EXPECT_TRUE((*listener)->name().starts_with(kLaunchPipePrefix));
  EXPECT_TRUE(ValidProtectedPipeName((*listener)->name()));
  // The context rule still comes first.
  EXPECT_FALSE(PrepareServiceProtectedLaunchPipe(Context::Background()));
}

TEST(OpenGate, TheChildEntryStillRefusesMalformedArguments) {
  ASSERT_FALSE(DeploymentSwitchSet());
  std::vector<std::string> args = {"--protected-service-host-launch", "--protected-launch-pipe",
                                   std::string(kLaunchPipePrefix) + std::string(64, 'a'),
                                   "--protected-parent-handle", "05"};
  EXPECT_EQ(RunWindowsV1ChildEntry(args).error().Text(), "protected_child_bootstrap_unconfirmed");
}

// The child's entry with this test process as its parent: the launch pipe served here, the
// parent handle a kept duplicate of this process's own handle, a runner over bootstrap doubles.
class OpenGateChildEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    ASSERT_TRUE(platform::EnsurePipeFolder());
    auto listener = PrepareServiceProtectedLaunchPipe(live_.ctx);
    ASSERT_TRUE(listener) << listener.error().Text();
    listener_ = std::move(*listener);
    Result<platform::ProcessHandle> self = platform::OpenProcess(platform::CurrentProcessId());
    ASSERT_TRUE(self);
    inherited_ = ::dup(self->handle().fd());
    ASSERT_GE(inherited_, 0);
  }
  void TearDown() override {
    if (child_.joinable()) child_.join();
  }

  // The entry, on a thread of its own.
  void StartChild() {
    ChildRunnerMaker make = testing::DoublesRunnerMaker(
        [this](const Context&, std::string_view token)
            -> Result<std::shared_ptr<const ProtectedBootstrapDependencies>> {
          return doubles_.Deps(token);
        },
        &binds_);
    std::vector<std::string> args = {std::string(kChildEntryVerb), std::string(kLaunchPipeFlag),
                                     listener_->name(), std::string(kParentHandleFlag),
                                     std::to_string(inherited_)};
    child_ = std::thread([this, make, args] { entry_ = RunWindowsV1ChildEntryWith(args, make); });
  }

  // The parent's side of the handoff; the child's epoch.
  Result<std::string> Exchange() {
    auto peer = ProtectedLaunchPeer::Pin(live_.ctx, platform::CurrentProcessId());
    if (!peer) return peer.error();
    peer_ = *peer;
    auto conn = listener_->Accept(live_.ctx, peer_);
    if (!conn) return conn.error();
    auto handoff = ProtectedParentHandoff::Prepare(
        *conn, [c = *conn](const Context& ctx) { return c->Peer(ctx); },
        [](const Context&, std::string_view, std::string_view) { return OkStatus(); });
    if (!handoff) return handoff.error();
    handoff_ = std::move(*handoff);
    return handoff_->Exchange(live_.ctx);
  }

  platform::testing::ScopedMachineRoot machine_;
  ScopedContext live_ = WithTimeout(Context::Background(), std::chrono::seconds(60));
  std::unique_ptr<ProtectedLaunchListener> listener_;
  int inherited_ = -1;
  testing::BootstrapDoubles doubles_;
  std::atomic<int> binds_ = 0;
  std::thread child_;
  Status entry_ = Error("not run");
  std::shared_ptr<ProtectedLaunchPeer> peer_;
  std::unique_ptr<ProtectedParentHandoff> handoff_;
};

// The handoff brings the host up, the stop request over the stop pipe takes it down, and the
// entry gives everything back.
TEST_F(OpenGateChildEntryTest, TheChildEntryServesUntilItsParentStopsIt) {
  StartChild();
  Result<std::string> epoch = Exchange();
  ASSERT_TRUE(epoch) << epoch.error().Text();
  doubles_.host->serving.Wait();
  EXPECT_TRUE(doubles_.owner->held);

  EXPECT_TRUE(RequestWindowsV1ServiceParentStop(live_.ctx, listener_->name(), peer_,
                                                handoff_->token(), *epoch));
  child_.join();
  EXPECT_TRUE(entry_) << entry_.error().Text();
  EXPECT_FALSE(doubles_.owner->held);
  EXPECT_GE(binds_, 3);
}

// A bootstrap that fails before its checkpoint fails the handoff; the entry returns that refusal
// (whose text a retained failure of the runner shares) and gives everything back, not the
// entry's retained failure.
TEST_F(OpenGateChildEntryTest, ABootstrapFailingBeforeItsCheckpointIsRefusedNotRetained) {
  doubles_.prepare_fails = true;
  StartChild();
  EXPECT_FALSE(Exchange());
  child_.join();
  ASSERT_FALSE(entry_);
  EXPECT_FALSE(entry_.error().Is(kChildEntryRetained)) << entry_.error().Text();
  EXPECT_TRUE(entry_.error().Is("protected_child_bootstrap_unconfirmed")) << entry_.error().Text();
  EXPECT_TRUE(entry_.error().Is("protected_tun_bootstrap_prepare_unconfirmed"))
      << entry_.error().Text();
  EXPECT_FALSE(doubles_.owner->held);
  EXPECT_EQ(binds_, 0);
}

TEST(OpenGate, TheChildEntryRefusesAHandleThatIsNotInherited) {
  VANTORA_REQUIRE_ROOT();
  Result<platform::ProcessHandle> self = platform::OpenProcess(platform::CurrentProcessId());
  ASSERT_TRUE(self);
  std::vector<std::string> args = {std::string(kChildEntryVerb), std::string(kLaunchPipeFlag),
                                   std::string(kLaunchPipePrefix) + std::string(64, 'a'),
                                   std::string(kParentHandleFlag),
                                   std::to_string(platform::HandleToken(self->handle()))};
  bool made = false;
  EXPECT_EQ(RunWindowsV1ChildEntryWith(args,
                                       [&](auto&&...) -> Result<std::shared_ptr<ProtectedChildBootstrap>> {
                                         made = true;
                                         return Error("x");
                                       })
                .error()
                .Text(),
            "protected_child_bootstrap_unconfirmed");
  EXPECT_FALSE(made);
  EXPECT_TRUE(self->Running());  // the handle was not taken over
}

}  // namespace
}  // namespace vantora::protecteddeploy
