// The entry points with the deployment switch cleared, which only this test driver links: what
// lies behind the switch runs. The product's own answers are in entries_test.cpp.
#include <gtest/gtest.h>

#include "client/runtime/platform/identity/test_support.h"
#include "client/runtime/platform/pipe/pipe_server.h"
#include "client/runtime/protected/deployment_switch.h"
#include "client/runtime/protected/entries.h"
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

}  // namespace
}  // namespace vantora::protecteddeploy
