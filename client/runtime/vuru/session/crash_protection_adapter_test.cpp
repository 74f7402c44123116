// The session's contract over a real crash protection on the emulated machine.
#include "client/runtime/vuru/session/crash_protection_adapter.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/filter/priority.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/vuru/session/failure_codes.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"

namespace vantora::vuru {
namespace {

// The host's crash protection on an emulated machine with a data folder of its own, every absence
// check passing.
class MachineProtection {
 public:
  Result<std::unique_ptr<CrashProtectionAdapter>> Make(bool strict) {
    auto made = networkhost::protection::VuruCrashProtection::New(
        Context::Background(), [](const Context&) { return OkStatus(); }, strict);
    if (!made) return made.error();
    return std::make_unique<CrashProtectionAdapter>(std::move(*made));
  }

 private:
  platform::machine_test::TempMachineRoot root_;
  fs::TestTempDir temp_;
  std::filesystem::path data_ =
      networkhost::crashguard::testing::MakeDataFolder(temp_.path() / "ProgramData");
  vantora::testing::ScopedEnv env_{"ProgramData", (temp_.path() / "ProgramData").string()};
};

TEST(CrashProtectionAdapterTest, SessionSeesTheProtectionsState) {
  VANTORA_REQUIRE_ROOT();
  MachineProtection machine;
  const Context ctx = Context::Background();
  auto made = machine.Make(false);
  ASSERT_TRUE(made) << made.error().Text();
  VuruVPNProtection& protection = **made;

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

// Another program's tunnel outranks the guard. Whichever mode meets it (the default mode's DNS
// admission refuses the arm, the strict guard's proof finds the foreign hard permit), the
// session reads the refusal as the competing filter's own failure, at the connect stage where it
// was met, with the catalogue's message; the finding and its text stay as the protection gave them.
TEST(CrashProtectionAdapterTest, ACompetingFilterReachesTheSessionUnderItsOwnCode) {
  VANTORA_REQUIRE_ROOT();
  struct Mode {
    const char* name;
    bool strict;
    const char* stage;
  };
  for (const Mode& mode : {Mode{"default", false, "protection"}, Mode{"strict", true, "health"}}) {
    SCOPED_TRACE(mode.name);
    MachineProtection machine;
    const Context ctx = Context::Background();
    auto made = machine.Make(mode.strict);
    ASSERT_TRUE(made) << made.error().Text();
    VuruVPNProtection& protection = **made;
    ASSERT_TRUE(networkhost::crashguard::testing::AddCompetingTunnel());

    Status refused = protection.Arm(ctx);
    if (mode.strict) {
      // The guard itself goes in; proving it in force meets the foreign permit above it.
      ASSERT_TRUE(refused) << refused.error().Text();
      refused = protection.Verify(ctx);
    }
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(networkhost::filter::ErrVuruPriorityConflict))
        << refused.error().Text();
    EXPECT_TRUE(refused.error().Text().starts_with("traffic_filter_competing_priority"))
        << refused.error().Text();
    std::optional<ConnectFailure> failure = newConnectFailureAt(refused.error(), mode.stage);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Code, "vuru_protection_competing_filter");
    EXPECT_EQ(failure->Message,
              "Не удалось подготовить сетевую защиту. Перезапустите приложение и попробуйте "
              "ещё раз.");
    EXPECT_EQ(ProbeFailureCode("guard_verify", refused.error()),
              "vuru_protection_competing_filter");
    // Only the strict proof describes what it met; the default mode's refusal has no report.
    EXPECT_EQ(protection.ProtectionDetails().has_value(), mode.strict);
    EXPECT_TRUE(protection.Close());
  }
}

}  // namespace
}  // namespace vantora::vuru
