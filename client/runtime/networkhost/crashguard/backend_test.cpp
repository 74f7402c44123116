/*
 * Takes the backend through install, inspect, retire, count and wipe, with a temporary machine
 * root for each test. Guards are either installed through the backend or planted straight into the
 * store, which makes states the backend itself would refuse to create. Refusals are mostly checked
 * by comparing dumps of the store from before and after the call, so a partial change would show
 * up as well as a wrong error.
 */
#include "client/runtime/networkhost/crashguard/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/wfp/test_support.h"

namespace vantora::networkhost::crashguard {
namespace {

class CrashGuardBackendTest : public ::testing::Test {
 protected:
  // Declared first, so the root is in place before the backend is made and is destroyed after it.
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

  // A second install of the same record is refused as well, and the inspection after it shows the
  // first guard still complete.
  Status again = backend_->InstallAtomic(ctx_, record);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrTrafficFilterUnconfirmed)) << again.error().Text();
  EXPECT_EQ(backend_->Inspect(ctx_, record).value(), kInventoryComplete);

  ASSERT_TRUE(backend_->RetireAtomic(ctx_, record));
  EXPECT_EQ(backend_->Inspect(ctx_, record).value(), kInventoryAbsent);
  EXPECT_EQ(DiscoverNativeCrashGuards(ctx_).value(), 0u);
  // Retiring a guard that is already gone succeeds.
  EXPECT_TRUE(backend_->RetireAtomic(ctx_, record));
}

TEST_F(CrashGuardBackendTest, WipeRemovesEveryGuard) {
  ASSERT_TRUE(backend_->InstallAtomic(ctx_, testing::GoodRecord()));
  auto wiped = WipeNativeCrashGuards(ctx_);
  ASSERT_TRUE(wiped) << wiped.error().Text();
  // Only deleted rules are counted: the guard's four, without its sublayer and provider.
  EXPECT_EQ(*wiped, 4u);
  EXPECT_EQ(DiscoverNativeCrashGuards(ctx_).value(), 0u);
}

// Adds `policy` as it stands, without the backend's checks (a second guard, a damaged one).
void Plant(const CrashGuardPolicy& policy, std::vector<size_t> rules = {0, 1, 2, 3}) {
  // A failed ASSERT in here leaves only this helper; the calling test records the failure and runs
  // on.
  auto session = platform::WfpSession::Open({.name = "planted"});
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->AddProvider(policy.provider));
  ASSERT_TRUE((*session)->AddSublayer(policy.sublayer));
  for (size_t i : rules) ASSERT_TRUE((*session)->AddFilter(policy.rules[i]));
}

TEST_F(CrashGuardBackendTest, InstallRefusesWhileAGuardOfAnyRecordIsInstalled) {
  // Planted from a different record than the one installed below, so the refusal cannot depend on
  // the two records being equal.
  Plant(compileCrashGuardPolicy(testing::OtherRecord()).value());
  const auto before = testing::StoreNow();
  Status installed = backend_->InstallAtomic(ctx_, testing::GoodRecord());
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().Is(ErrTrafficFilterUnconfirmed)) << installed.error().Text();
  EXPECT_EQ(testing::StoreNow(), before);
}

TEST_F(CrashGuardBackendTest, RetireRemovesWhatIsLeftAndRefusesAConflict) {
  const CrashGuardRecord record = testing::GoodRecord();
  const CrashGuardPolicy policy = compileCrashGuardPolicy(record).value();
  struct Case {
    const char* name;
    std::vector<size_t> rules;  // guard rules planted
    bool foreign_rule;          // someone else's rule in the guard's sublayer
    bool retired;
  };
  // The indexes choose which policy rules are planted: {1, 3} leaves out the first and third, {}
  // leaves a sublayer with no rules. Both are partial guards that a retire can finish, while a
  // foreign rule in the sublayer turns even a complete guard into a conflict.
  const Case cases[] = {
      {"two of four rules", {1, 3}, false, true},
      {"provider and sublayer only", {}, false, true},
      {"a foreign rule beside a complete guard", {0, 1, 2, 3}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so the same policy can be planted again and an empty dump is the
    // right result after a retire.
    platform::machine_test::TempMachineRoot fresh;
    Plant(policy, c.rules);
    if (c.foreign_rule) {
      auto session = platform::WfpSession::Open({.name = "foreign"});
      ASSERT_TRUE(session);
      ASSERT_TRUE((*session)->AddFilter(
          testing::ForeignFilter(1, policy.sublayer.key, platform::kWfpActionPermit)));
    }
    const auto before = testing::StoreNow();
    Status retired = backend_->RetireAtomic(ctx_, record);
    if (c.retired) {
      ASSERT_TRUE(retired) << retired.error().Text();
      EXPECT_EQ(testing::StoreNow(), platform::wfp_test::WfpDump{});
    } else {
      ASSERT_FALSE(retired);
      EXPECT_TRUE(retired.error().Is(ErrTrafficFilterUnconfirmed)) << retired.error().Text();
      // The refusal comes before the first delete, so the guard's own rules are still there too.
      EXPECT_EQ(testing::StoreNow(), before);
    }
  }
}

TEST_F(CrashGuardBackendTest, CountAndWipeFindTheProductsObjectsByNameAndData) {
  Plant(compileCrashGuardPolicy(testing::GoodRecord()).value());
  Plant(compileCrashGuardPolicy(testing::OtherRecord()).value());
  auto session = platform::WfpSession::Open({.name = "others"});
  ASSERT_TRUE(session);
  // Mentions the product but is no guard: not counted, but wiped.
  platform::WfpProvider named;
  named.key = testing::ForeignKey(1);
  named.name = "Vantora helper";
  named.flags = platform::kWfpFlagPersistent;
  ASSERT_TRUE((*session)->AddProvider(named));
  // A sublayer known only by its data, with a foreign-named rule in it.
  platform::WfpSublayer marked;
  marked.key = testing::ForeignKey(2);
  marked.name = "sublayer";
  marked.flags = platform::kWfpFlagPersistent;
  // In capitals, to show that the search ignores letter case.
  const std::string_view shout = "BUILT BY VANTORA";
  marked.data.assign(shout.begin(), shout.end());
  ASSERT_TRUE((*session)->AddSublayer(marked));
  ASSERT_TRUE(
      (*session)->AddFilter(testing::ForeignFilter(3, marked.key, platform::kWfpActionPermit)));
  // Someone else's objects stay.
  platform::WfpSublayer foreign;
  foreign.key = testing::ForeignKey(4);
  foreign.name = "foreign";
  foreign.flags = platform::kWfpFlagPersistent;
  ASSERT_TRUE((*session)->AddSublayer(foreign));
  ASSERT_TRUE(
      (*session)->AddFilter(testing::ForeignFilter(5, foreign.key, platform::kWfpActionBlock)));

  // The two planted guards; the helper provider carries the product's name but is not a guard's.
  EXPECT_EQ(DiscoverNativeCrashGuards(ctx_).value(), 2u);
  auto wiped = WipeNativeCrashGuards(ctx_);
  ASSERT_TRUE(wiped) << wiped.error().Text();
  // Four rules from each of the two guards plus the foreign-named rule in the marked sublayer: 4 +
  // 4 + 1. Providers and sublayers are removed but not counted.
  EXPECT_EQ(*wiped, 9u);
  const auto left = testing::StoreNow();
  EXPECT_TRUE(left.providers.empty());
  ASSERT_EQ(left.sublayers.size(), 1u);
  EXPECT_EQ(left.sublayers[0].key, foreign.key);
  ASSERT_EQ(left.filters.size(), 1u);
  EXPECT_EQ(left.filters[0].key, testing::ForeignKey(5));
}

TEST_F(CrashGuardBackendTest, InstallGivesUpAfterWaitingItsTimeForAnotherWriter) {
  auto other = platform::WfpSession::Open({.name = "other writer"});
  ASSERT_TRUE(other);
  // Holds the write transaction open, so the install has to wait for its turn.
  ASSERT_TRUE((*other)->BeginTransaction(false));
  ManualClock clock;
  const Context ctx = Context::Background(clock);
  Status installed;
  // Atomic because this thread reads it while the installer runs; the plain status above is read
  // only after the join.
  std::atomic<bool> done = false;
  std::thread installer([&] {
    installed = backend_->InstallAtomic(ctx, testing::GoodRecord());
    done = true;
  });
  // Time may move only once the installer has set its timer; advanced earlier, the clock would not
  // bring that timer to its end after 3,000 ms in all.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // One millisecond short of the 3,000 ms wait the install must not have finished; the next
  // millisecond ends it.
  clock.Advance(std::chrono::milliseconds(2999));
  EXPECT_FALSE(done);
  clock.Advance(std::chrono::milliseconds(1));
  installer.join();
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().HasWinCode(platform::kFwpTimeout)) << installed.error().Text();
  ASSERT_TRUE((*other)->AbortTransaction());
  // Neither writer leaves anything behind: one timed out and the other aborted.
  EXPECT_EQ(testing::StoreNow(), platform::wfp_test::WfpDump{});
}

}  // namespace
}  // namespace vantora::networkhost::crashguard
