// The service parent launching a real protected child (the child double, started suspended in
// its job from a hashed image) with the deployment switch cleared: Start through the launch pipe,
// the handoff and the capture of the child's real host.token; VerifyReady; Finish through the
// stop channel and the retirement, with the child's exit code deciding the result.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/service_parent.h"
#include "testing/protected/launched_parent.h"

namespace vantora::protecteddeploy {
namespace {

namespace stdfs = std::filesystem;

using ParentLaunchTest = testing::LaunchedParentTest;

TEST_F(ParentLaunchTest, StartsServesAndFinishesOnAStop) {
  Tell(0);
  auto parent = Parent();
  ASSERT_TRUE(parent);
  ScopedContext live = Live();
  Status started = parent->Start(live.ctx);
  ASSERT_TRUE(started) << parent->StartupStage();
  EXPECT_TRUE(stdfs::exists(Data() / "host.token"));
  EXPECT_TRUE(parent->VerifyReady(live.ctx));
  // The finish with a time of its own: the start may have taken most of the first.
  ScopedContext stop = Live();
  Status finished = parent->Finish(stop.ctx, /*stop_requested=*/true);
  ASSERT_TRUE(finished) << finished.error().Text();
  EXPECT_TRUE(parent->Retired());
  EXPECT_FALSE(stdfs::exists(Data() / "host.token"));
  EXPECT_EQ(calls_["release_deployment"], 1);
  EXPECT_FALSE(parent->VerifyReady(stop.ctx));
}

TEST_F(ParentLaunchTest, AChildExitingWithThreeIsReportedButRetired) {
  Tell(3);
  auto parent = Parent();
  ASSERT_TRUE(parent);
  ScopedContext live = Live();
  ASSERT_TRUE(parent->Start(live.ctx)) << parent->StartupStage();
  Status finished = parent->Finish(live.ctx, true);
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().Is(ErrWindowsV1Parent));
  EXPECT_NE(finished.error().Text(), "protected_parent_retirement_unconfirmed");
  EXPECT_TRUE(parent->Retired());
}

// Without a stop request the child is terminated; everything is retired all the same.
TEST_F(ParentLaunchTest, AnUnrequestedFinishTerminatesTheChild) {
  Tell(0);
  auto parent = Parent();
  ASSERT_TRUE(parent);
  ScopedContext live = Live();
  ASSERT_TRUE(parent->Start(live.ctx)) << parent->StartupStage();
  Status finished = parent->Finish(live.ctx, false);
  EXPECT_TRUE(finished.error().Is(ErrWindowsV1Parent));
  EXPECT_TRUE(parent->Retired());
}

// The child's own entry with the product's runner: the service assembly builds the bootstrap from
// the handed-over token and finds no configuration to seal, so the seal fails, the handoff with
// it, and the child's start-up log holds the stage of each failure in order.
TEST_F(ParentLaunchTest, TheProductRunnerReachesTheServiceAssembly) {
  Tell(0, /*product_runner=*/true);
  fs::TestTempDir::Write(Install() / "owner.sid", caller_ + "\n");
  stdfs::permissions(Install() / "owner.sid", stdfs::perms(0644));
  // No protected TUN configuration is placed: the assembly's seal refuses, the first stage that
  // only the service assembly traces.
  auto parent = Parent();
  ASSERT_TRUE(parent);
  ScopedContext live = Live();
  EXPECT_FALSE(parent->Start(live.ctx));
  // The child gives up on its own after its last trace; an unrequested finish would end it at once.
  ASSERT_TRUE(child_);
  Result<int> exited = child_->Wait(live.ctx);
  ASSERT_TRUE(exited) << exited.error().Text();
  EXPECT_EQ(*exited, 1);
  ASSERT_TRUE(parent->Finish(live.ctx, /*stop_requested=*/false).error().Is(ErrWindowsV1Parent));
  EXPECT_TRUE(parent->Retired());
  std::vector<std::string> stages;
  const std::string log = fs::TestTempDir::Read(Data() / "service-startup.log");
  static const std::regex line(R"((^|\n)\S+ ([a-z_]+): protected_service_failure(?=\n))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    stages.push_back((*it)[2]);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"assembly_seal", "child_bootstrap"})) << log;
  EXPECT_FALSE(stdfs::exists(Data() / "host.token"));
}

}  // namespace
}  // namespace vantora::protecteddeploy
