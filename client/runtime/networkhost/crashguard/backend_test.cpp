#include "client/runtime/networkhost/crashguard/backend.h"

#include <gtest/gtest.h>

#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::crashguard {
namespace {

class CrashGuardBackendTest : public ::testing::Test {
 protected:
  platform::machine_test::TempMachineRoot root_;
  std::unique_ptr<CrashGuardBackend> backend_ = NewNativeCrashGuardBackend();
  Context ctx_ = Context::Background();
};

TEST_F(CrashGuardBackendTest, InstallThenInspectCompleteThenRetireToAbsent) {
  const CrashGuardRecord record = testing::GoodRecord();
  EXPECT_EQ(backend_->Inspect(ctx_, record).value(), kInventoryAbsent);
  ASSERT_TRUE(backend_->InstallAtomic(ctx_, record));
  EXPECT_EQ(backend_->Inspect(ctx_, record).value(), kInventoryComplete);
  EXPECT_EQ(DiscoverNativeCrashGuards(ctx_).value(), 1u);

  Status again = backend_->InstallAtomic(ctx_, record);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrTrafficFilterUnconfirmed)) << again.error().Text();
  EXPECT_EQ(backend_->Inspect(ctx_, record).value(), kInventoryComplete);

  ASSERT_TRUE(backend_->RetireAtomic(ctx_, record));
  EXPECT_EQ(backend_->Inspect(ctx_, record).value(), kInventoryAbsent);
  EXPECT_EQ(DiscoverNativeCrashGuards(ctx_).value(), 0u);
  EXPECT_TRUE(backend_->RetireAtomic(ctx_, record));
}

TEST_F(CrashGuardBackendTest, WipeRemovesEveryGuard) {
  ASSERT_TRUE(backend_->InstallAtomic(ctx_, testing::GoodRecord()));
  auto wiped = WipeNativeCrashGuards(ctx_);
  ASSERT_TRUE(wiped) << wiped.error().Text();
  EXPECT_EQ(*wiped, 4u);
  EXPECT_EQ(DiscoverNativeCrashGuards(ctx_).value(), 0u);
}

}  // namespace
}  // namespace vantora::networkhost::crashguard
