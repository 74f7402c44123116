// The entry points with the deployment switch cleared, which only this test driver links: what
// lies behind the switch runs. The product's own answers are in entries_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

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
// The handoff brings the host up, the stop request over the stop pipe takes it down, and the
// entry gives everything back.
TEST(OpenGate, TheChildEntryServesUntilItsParentStopsIt) {
  VANTORA_REQUIRE_ROOT();
  platform::testing::ScopedMachineRoot machine;
  ASSERT_TRUE(platform::EnsurePipeFolder());
  ScopedContext live = WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto listener = PrepareServiceProtectedLaunchPipe(live.ctx);
  ASSERT_TRUE(listener) << listener.error().Text();
  const std::string pipe = (*listener)->name();

  Result<platform::ProcessHandle> self = platform::OpenProcess(platform::CurrentProcessId());
  ASSERT_TRUE(self);
  const int inherited = ::dup(self->handle().fd());
  ASSERT_GE(inherited, 0);

  testing::BootstrapDoubles doubles;
  std::atomic<int> binds = 0;
  ChildRunnerMaker make = testing::DoublesRunnerMaker(
      [&doubles](const Context&, std::string_view token)
          -> Result<std::shared_ptr<const ProtectedBootstrapDependencies>> {
        return doubles.Deps(token);
      },
      &binds);
  std::vector<std::string> args = {std::string(kChildEntryVerb), std::string(kLaunchPipeFlag), pipe,
                                   std::string(kParentHandleFlag), std::to_string(inherited)};
  Status entry = Error("not run");
  std::thread child([&] { entry = RunWindowsV1ChildEntryWith(args, make); });

  // The parent's side.
  auto peer = ProtectedLaunchPeer::Pin(live.ctx, platform::CurrentProcessId());
  ASSERT_TRUE(peer);
  auto conn = (*listener)->Accept(live.ctx, *peer);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto handoff = ProtectedParentHandoff::Prepare(
      *conn, [c = *conn](const Context& ctx) { return c->Peer(ctx); },
      [](const Context&, std::string_view, std::string_view) { return OkStatus(); });
  ASSERT_TRUE(handoff);
  Result<std::string> epoch = (*handoff)->Exchange(live.ctx);
  ASSERT_TRUE(epoch) << epoch.error().Text();
  doubles.host->serving.Wait();
  EXPECT_TRUE(doubles.owner->held);

  EXPECT_TRUE(RequestWindowsV1ServiceParentStop(live.ctx, pipe, *peer, (*handoff)->token(), *epoch));
  child.join();
  EXPECT_TRUE(entry) << entry.error().Text();
  EXPECT_FALSE(doubles.owner->held);
  EXPECT_GE(binds, 3);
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
