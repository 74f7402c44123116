// The owned backend over a real network owner lease and the emulated engine.
#include "client/runtime/networkhost/crashguard/owned_backend.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/support/root.h"

namespace vantora::networkhost::crashguard {
namespace {

using journal::ErrRecoveryBlocked;

// The native backend, with something done to the world after each operation.
class AfterwardsBackend final : public CrashGuardBackend {
 public:
  // The hook runs before the wrapper's closing lease check, so it can stage a loss of the lease in
  // the middle of an operation.
  explicit AfterwardsBackend(std::function<void()> afterwards)
      : afterwards_(std::move(afterwards)) {}
  Result<CrashGuardInventory> Inspect(const Context& ctx, const CrashGuardRecord& record) override {
    // The result is taken before the hook runs, so what the hook does cannot alter it.
    auto got = native_->Inspect(ctx, record);
    afterwards_();
    return got;
  }
  Status InstallAtomic(const Context& ctx, const CrashGuardRecord& record) override {
    Status s = native_->InstallAtomic(ctx, record);
    afterwards_();
    return s;
  }
  Status RetireAtomic(const Context& ctx, const CrashGuardRecord& record) override {
    Status s = native_->RetireAtomic(ctx, record);
    afterwards_();
    return s;
  }

 private:
  std::unique_ptr<CrashGuardBackend> native_ = NewNativeCrashGuardBackend();
  std::function<void()> afterwards_;
};

class OwnedBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    // Without a held lease the owned backend refuses everything, so no test can go on if this
    // fails.
    ASSERT_TRUE(data_.Take());
  }

  // Looks at the engine without the owner wrapper, so the state can be read even after the lease
  // is lost.
  Result<CrashGuardInventory> Plain() { return native_->Inspect(ctx_, record_); }

  // Declared first, so it is set up before the lease folder and the backend and torn down after
  // them.
  platform::machine_test::TempMachineRoot root_;
  testing::LeasedDataFolder data_;
  std::unique_ptr<CrashGuardBackend> native_ = NewNativeCrashGuardBackend();
  Context ctx_ = Context::Background();
  const CrashGuardRecord record_ = testing::GoodRecord();
};

TEST_F(OwnedBackendTest, WorksWhileTheLeaseIsHeld) {
  auto owned = NewOwnedNativeCrashGuardBackend(data_.lease());
  EXPECT_EQ(owned->Inspect(ctx_, record_).value(), kInventoryAbsent);
  ASSERT_TRUE(owned->InstallAtomic(ctx_, record_));
  EXPECT_EQ(owned->Inspect(ctx_, record_).value(), kInventoryComplete);
  // The delegate's own refusal comes through as it is.
  Status again = owned->InstallAtomic(ctx_, record_);
  ASSERT_FALSE(again);
  // A refusal by the wrapper would be ErrRecoveryBlocked, so this code shows that the error came
  // from the delegate.
  EXPECT_TRUE(again.error().Is(ErrTrafficFilterUnconfirmed));
  ASSERT_TRUE(owned->RetireAtomic(ctx_, record_));
  // Read through the plain backend to show that the retirement reached the engine itself.
  EXPECT_EQ(Plain().value(), kInventoryAbsent);
}

TEST_F(OwnedBackendTest, RefusesWithoutAHeldLeaseOrWithADoneContext) {
  // Another guard is installed first, so the dump has contents that a stray change would disturb.
  ASSERT_TRUE(native_->InstallAtomic(ctx_, testing::OtherRecord()));
  const auto before = platform::wfp_test::DumpWfp().value();
  struct Case {
    const char* name;
    std::shared_ptr<ownership::NetworkOwnerLease> lease;
    bool cancelled;
    bool close_lease;
  };
  ScopedContext cancelled = WithCancel(Context::Background());
  cancelled.cancel.Cancel();
  // The closed-lease case must stay last: it closes the same lease that the done-context case
  // needs to be held.
  const Case cases[] = {
      {"no lease", nullptr, false, false},
      {"done context", data_.lease(), true, false},
      {"closed lease", data_.lease(), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Closed here and not while the table is built, so that in the case before it only the context
    // can cause the refusal.
    if (c.close_lease) {
      ASSERT_TRUE(data_.lease()->Close());
    }
    auto owned = NewOwnedNativeCrashGuardBackend(c.lease);
    const Context& ctx = c.cancelled ? cancelled.ctx : ctx_;
    Result<CrashGuardInventory> inspected = owned->Inspect(ctx, record_);
    ASSERT_FALSE(inspected);
    EXPECT_TRUE(inspected.error().Is(ErrRecoveryBlocked));
    // Both calls run while the list is built, install before retire, and only then are their
    // results checked.
    for (Status s : {owned->InstallAtomic(ctx, record_), owned->RetireAtomic(ctx, record_)}) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(ErrRecoveryBlocked)) << s.error().Text();
    }
    // An error code alone would not show that nothing was changed, so the whole engine state is
    // compared.
    EXPECT_EQ(platform::wfp_test::DumpWfp().value(), before);
  }
}

TEST_F(OwnedBackendTest, LeaseLostDuringTheOperationIsReportedAfterIt) {
  const auto lock = data_.path() / ownership::kNetworkOwnerLockName;
  auto owned = NewOwnedCrashGuardBackend(data_.lease(), std::make_shared<AfterwardsBackend>([&] {
                                           // Adding a byte to the lock file while the operation
                                           // runs makes the lease fail its proof afterwards.
                                           std::ofstream(lock, std::ios::app) << 'x';
                                         }));
  Status installed = owned->InstallAtomic(ctx_, record_);
  ASSERT_FALSE(installed);
  // The delegate returned success, so this error can come only from the check after it. A caller
  // must therefore not take ErrRecoveryBlocked to mean that nothing was installed.
  EXPECT_TRUE(installed.error().Is(ErrRecoveryBlocked)) << installed.error().Text();
  // The install itself completed.
  EXPECT_EQ(Plain().value(), kInventoryComplete);
  // The lease stays lost after the failed proof.
  EXPECT_FALSE(data_.lease()->Held());
}

}  // namespace
}  // namespace vantora::networkhost::crashguard
