// The backend against a failing engine: a commit, an add or delete, or an enumeration page that
// fails inside an install or a retire leaves the store exactly as it was; a wipe whose
// transaction fails, or leaves any of the product's objects behind, falls back to direct deletes
// and says how many objects it could not remove.
#include <gtest/gtest.h>

#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::crashguard {
namespace {

using platform::AddFaultRule;
using platform::ClearFaultRules;
using platform::FaultRule;
using platform::wfp_test::WfpDump;

using testing::FailOn;
using testing::kInjectedCode;

class CrashGuardFaultTest : public ::testing::Test {
 protected:
  // Someone else's sublayer with enough filters that every listing of rules takes several
  // pages, so a page can fail in the middle of one.
  void SetUp() override {
    auto session = platform::WfpSession::Open({.name = "foreign product"});
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->BeginTransaction(false));
    platform::WfpSublayer sublayer;
    sublayer.key = testing::ForeignKey(1);
    sublayer.name = "foreign";
    sublayer.flags = platform::kWfpFlagPersistent;
    sublayer.weight = 0x100;
    ASSERT_TRUE((*session)->AddSublayer(sublayer));
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE((*session)->AddFilter(
          testing::ForeignFilter(0, sublayer.key, platform::kWfpActionBlock)));
    }
    ASSERT_TRUE((*session)->CommitTransaction());
    ASSERT_TRUE((*session)->Close());
  }

  platform::machine_test::TempMachineRoot root_;
  std::unique_ptr<CrashGuardBackend> backend_ = NewNativeCrashGuardBackend();
  Context ctx_ = Context::Background();
  const CrashGuardRecord record_ = testing::GoodRecord();
};

struct FaultCase {
  const char* name;
  FaultRule rule;
};

TEST_F(CrashGuardFaultTest, FailedInstallLeavesTheStoreAsItWas) {
  const FaultCase cases[] = {
      {"commit", FailOn(platform::kOpWfpCommit, "")},
      // The provider and the sublayer are in by then.
      {"add of the first rule", FailOn(platform::kOpWfpAdd, record_.rules[0])},
      // The check after the adds: the second time a second page is asked for.
      {"second page of the check after the adds", FailOn(platform::kOpWfpEnumPage, "page 2", 2)},
  };
  const WfpDump before = testing::StoreNow();
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ClearFaultRules());
    ASSERT_TRUE(AddFaultRule(c.rule));
    Status installed = backend_->InstallAtomic(ctx_, record_);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().HasWinCode(kInjectedCode)) << installed.error().Text();
    ASSERT_TRUE(ClearFaultRules());
    EXPECT_EQ(testing::StoreNow(), before);
    EXPECT_EQ(backend_->Inspect(ctx_, record_).value(), kInventoryAbsent);
  }
}

TEST_F(CrashGuardFaultTest, FailedRetireLeavesTheGuardAsItWas) {
  ASSERT_TRUE(backend_->InstallAtomic(ctx_, record_));
  const FaultCase cases[] = {
      {"commit", FailOn(platform::kOpWfpCommit, "")},
      // Both loopback permits are gone by then.
      {"delete of the first deny", FailOn(platform::kOpWfpDelete, record_.rules[2])},
      // The check after the deletes: the third time a second page is asked for.
      {"second page of the check after the deletes", FailOn(platform::kOpWfpEnumPage, "page 2", 3)},
  };
  const WfpDump before = testing::StoreNow();
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ClearFaultRules());
    ASSERT_TRUE(AddFaultRule(c.rule));
    Status retired = backend_->RetireAtomic(ctx_, record_);
    ASSERT_FALSE(retired);
    EXPECT_TRUE(retired.error().HasWinCode(kInjectedCode)) << retired.error().Text();
    ASSERT_TRUE(ClearFaultRules());
    EXPECT_EQ(testing::StoreNow(), before);
    EXPECT_EQ(backend_->Inspect(ctx_, record_).value(), kInventoryComplete);
  }
}

TEST_F(CrashGuardFaultTest, WipeFallbackReportsWhatItCouldNotRemove) {
  struct Case {
    const char* name;
    std::vector<FaultRule> rules;
    std::optional<std::string> error;  // nothing: the wipe succeeds
  };
  const Case cases[] = {
      {"commit fails, the direct pass removes everything",
       {FailOn(platform::kOpWfpCommit, "")},
       std::nullopt},
      // The deny stays, so its sublayer and that sublayer's provider are still in use.
      {"a rule that cannot be deleted",
       {FailOn(platform::kOpWfpCommit, ""),
        FailOn(platform::kOpWfpDelete, record_.rules[2], 1, /*every call*/ 0)},
       "traffic_filter_unconfirmed: 3 product firewall objects remain"},
      // The transaction commits without the deny; the listing after it finds it still there.
      {"a rule that cannot be deleted, the commit working",
       {FailOn(platform::kOpWfpDelete, record_.rules[2], 1, /*every call*/ 0)},
       "traffic_filter_unconfirmed: 3 product firewall objects remain"},
      {"a deletion that fails once, then the direct pass removes the rest",
       {FailOn(platform::kOpWfpDelete, record_.rules[2])},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ClearFaultRules());
    ASSERT_TRUE(backend_->RetireAtomic(ctx_, record_));
    const WfpDump clean = testing::StoreNow();
    ASSERT_TRUE(backend_->InstallAtomic(ctx_, record_));
    for (const FaultRule& rule : c.rules) ASSERT_TRUE(AddFaultRule(rule));

    Result<size_t> wiped = WipeNativeCrashGuards(ctx_);
    ASSERT_TRUE(ClearFaultRules());
    if (!c.error) {
      ASSERT_TRUE(wiped) << wiped.error().Text();
      EXPECT_EQ(testing::StoreNow(), clean);
      continue;
    }
    ASSERT_FALSE(wiped);
    EXPECT_TRUE(wiped.error().Is(ErrTrafficFilterUnconfirmed));
    EXPECT_EQ(wiped.error().Text(), *c.error);
    EXPECT_EQ(DiscoverNativeCrashGuards(ctx_).value(), 1u);
    EXPECT_EQ(backend_->Inspect(ctx_, record_).value(), kInventoryOwnedPartial);
  }
}

}  // namespace
}  // namespace vantora::networkhost::crashguard
