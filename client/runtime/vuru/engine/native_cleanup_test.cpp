// The engine's cleanup over the emulated machine's tables: the network cleanup's steps for the
// engine's own filtering objects and adapter, with the core image taken from the engine's binary.
#include "client/runtime/vuru/engine/native_cleanup.h"

#include <gtest/gtest.h>

#include "client/runtime/platform/wfp/test_support.h"
#include "client/runtime/vuru/adapter/retirement.h"
#include "testing/vuru/adapter_test_support.h"

namespace vantora::vuru {
namespace {

using testing::kEngineAlias;

class NativeCleanupTest : public testing::EngineMachineTest {
 protected:
  size_t Routes() { return platform::ForwardTable(ctx_, platform::IpFamily::kUnspecified)->size(); }
  static size_t Filters() { return platform::wfp_test::DumpWfp()->filters.size(); }
};

TEST_F(NativeCleanupTest, RemovesTheEnginesFilteringObjectsAndClearsItsAdapter) {
  ASSERT_TRUE(testing::SeedEngineLeftovers(ctx_));
  const platform::WfpSublayer sublayer = testing::XraySublayer(1);
  ASSERT_TRUE(testing::AddWfpObjects(sublayer, testing::XrayFilters(sublayer, EngineImage())));
  const std::shared_ptr<VuruEngineCleanup> cleanup = NativeVuruEngineCleanup();
  EXPECT_TRUE(cleanup->retirementCheck(ctx_, kEngineAlias, EngineImage())
                  .error()
                  .Is("vuru_adapter_network_remains"));

  // An engine that does not own the marker answers for nothing.
  ASSERT_TRUE(cleanup->cleanResources(ctx_, kEngineAlias, EngineImage(), false));
  EXPECT_EQ(Routes(), 2u);
  EXPECT_EQ(Filters(), 3u);

  {
    testing::RunningCopy engine(EngineImage());
    EXPECT_TRUE(cleanup->cleanResources(ctx_, kEngineAlias, EngineImage(), true)
                    .error()
                    .Is("vuru_xray_still_running"));
    EXPECT_EQ(Filters(), 3u);
  }

  ASSERT_TRUE(cleanup->cleanResources(ctx_, kEngineAlias, EngineImage(), true));
  EXPECT_TRUE(platform::wfp_test::DumpWfp()->sublayers.empty());
  EXPECT_TRUE(testing::EngineAdapterLeft(ctx_, EngineImage()).Clean());
  EXPECT_EQ(Routes(), 1u);
  EXPECT_TRUE(cleanup->retirementCheck(ctx_, kEngineAlias, EngineImage()));

  // Only a removal Windows defers to the restart stops the engine's retirement loop.
  EXPECT_TRUE(cleanup->waitsForRestart(Error(kVuruAdapterRemovalPending)));
  EXPECT_FALSE(cleanup->waitsForRestart(Error("vuru_adapter_network_remains")));
}

}  // namespace
}  // namespace vantora::vuru
