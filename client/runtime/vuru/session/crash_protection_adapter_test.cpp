// The session's contract over a real crash protection on the emulated machine.
#include "client/runtime/vuru/session/crash_protection_adapter.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"

namespace vantora::vuru {
namespace {

TEST(CrashProtectionAdapterTest, SessionSeesTheProtectionsState) {
  VANTORA_REQUIRE_ROOT();
  platform::machine_test::TempMachineRoot root;
  fs::TestTempDir temp;
  networkhost::crashguard::testing::MakeDataFolder(temp.path() / "ProgramData");
  vantora::testing::ScopedEnv env("ProgramData", (temp.path() / "ProgramData").string());
  const Context ctx = Context::Background();
  auto made = networkhost::protection::VuruCrashProtection::New(
      ctx, [](const Context&) { return OkStatus(); }, false);
  ASSERT_TRUE(made) << made.error().Text();
  CrashProtectionAdapter adapter(std::move(*made));
  VuruVPNProtection& protection = adapter;

  EXPECT_EQ(protection.Required(), false);
  protection.SetStrictMode(true);
  EXPECT_EQ(protection.Required(), false);
  ASSERT_TRUE(protection.Arm(ctx));
  EXPECT_EQ(protection.Required(), true);
  EXPECT_TRUE(protection.Active());
  EXPECT_TRUE(protection.Pending());
  EXPECT_TRUE(protection.Verify(ctx));
  EXPECT_EQ(protection.ProtectionDetails(), std::nullopt);
  Status again = protection.Arm(ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(journal::ErrRecoveryPending));
  ASSERT_TRUE(protection.Release(ctx));
  EXPECT_FALSE(protection.Active());
  EXPECT_FALSE(protection.Pending());
  EXPECT_TRUE(protection.Close());
  Status closed = protection.Arm(ctx);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(journal::ErrRecoveryBlocked));
}

}  // namespace
}  // namespace vantora::vuru
