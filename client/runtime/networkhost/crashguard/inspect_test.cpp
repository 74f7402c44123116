// Classifying installed objects against a guard's record, on the emulated engine.
#include "client/runtime/networkhost/crashguard/inspect.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/filter/configured_rules.h"
#include "client/runtime/networkhost/filter/priority.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::crashguard {
namespace {

using platform::WfpFilter;
using platform::WfpSession;

using testing::ForeignFilter;
using testing::ForeignKey;

// Public members: the case tables below arrange the store through the fixture.
class CrashGuardInspectTest : public ::testing::Test {
 public:
  void SetUp() override {
    Reopen();
    policy_ = compileCrashGuardPolicy(testing::GoodRecord()).value();
  }

  // A session on the machine root now in force.
  void Reopen() {
    auto opened = WfpSession::Open({.name = "inspect test"});
    ASSERT_TRUE(opened) << opened.error().Text();
    session_ = std::move(*opened);
  }

  // Installs `policy` object by object: the provider, the sublayer and the rules listed.
  void Install(const CrashGuardPolicy& policy, std::vector<size_t> rules = {0, 1, 2, 3}) {
    // Provider and sublayer go first because the rules refer to both by key and the engine refuses
    // a reference to an object it does not hold.
    ASSERT_TRUE(session_->AddProvider(policy.provider));
    ASSERT_TRUE(session_->AddSublayer(policy.sublayer));
    for (size_t i : rules) ASSERT_TRUE(session_->AddFilter(policy.rules[i]));
  }

  // Passes no persistence, so the installed provider decides which form of the record is expected;
  // two cases below rest on that.
  Result<CrashGuardInventory> Inspect() {
    return inspectCrashGuardPolicy(ctx_, session_.get(), testing::GoodRecord());
  }

  // Declared before the session, so the session is closed before the root goes away.
  platform::machine_test::TempMachineRoot root_;
  Context ctx_ = Context::Background();
  std::unique_ptr<WfpSession> session_;
  CrashGuardPolicy policy_;
};

TEST_F(CrashGuardInspectTest, ClassifiesWhatIsInstalled) {
  struct Case {
    const char* name;
    std::function<void(CrashGuardInspectTest&)> arrange;
    std::string_view want;
  };
  // The cases show the order of precedence: one altered or foreign object makes a conflict
  // whatever else is installed, and missing objects alone make a partial guard.
  const Case cases[] = {
      {"nothing", [](auto&) {}, kInventoryAbsent},
      {"provider and sublayer only", [](auto& t) { t.Install(t.policy_, {}); },
       kInventoryOwnedPartial},
      {"all six as compiled", [](auto& t) { t.Install(t.policy_); }, kInventoryComplete},
      {"deny re-added without the hard flag",
       [](auto& t) {
         CrashGuardPolicy soft = t.policy_;
         // The key stays the same, so the rule is found and then fails the comparison. That gives
         // a conflict; a rule left out would give a partial guard.
         soft.rules[2].flags &= ~platform::kWfpFlagClearActionRight;
         t.Install(soft);
       },
       kInventoryConflict},
      {"deny with weight 2",
       [](auto& t) {
         CrashGuardPolicy heavier = t.policy_;
         heavier.rules[3].weight = platform::WfpWeight::Uint64(2);
         t.Install(heavier);
       },
       kInventoryConflict},
      {"foreign permit in the guard's sublayer",
       [](auto& t) {
         t.Install(t.policy_);
         ASSERT_TRUE(t.session_->AddFilter(
             ForeignFilter(1, t.policy_.sublayer.key, platform::kWfpActionPermit, 0)));
       },
       kInventoryConflict},
      {"foreign block in the guard's sublayer on a partial guard",
       [](auto& t) {
         // Provider, sublayer and one rule make 3 of 6 matches, which alone would be
         // owned_partial; the foreign rule takes precedence.
         t.Install(t.policy_, {0});
         ASSERT_TRUE(t.session_->AddFilter(
             ForeignFilter(1, t.policy_.sublayer.key, platform::kWfpActionBlock, 0)));
       },
       kInventoryConflict},
      {"foreign sublayer under the guard's provider",
       [](auto& t) {
         t.Install(t.policy_);
         platform::WfpSublayer other;
         other.key = ForeignKey(2);
         other.name = "beside";
         other.flags = platform::kWfpFlagPersistent;
         // This link is the whole conflict: the key is foreign and no rule uses the sublayer.
         other.provider = t.policy_.provider.key;
         other.weight = 5;
         ASSERT_TRUE(t.session_->AddSublayer(other));
       },
       kInventoryConflict},
      {"provider with another tag",
       [](auto& t) {
         CrashGuardPolicy retagged = t.policy_;
         // No rules are installed and the sublayer matches, so the tag in the provider's data is
         // what decides.
         retagged.provider.data = CrashGuardTag("tx-other");
         t.Install(retagged, {});
       },
       kInventoryConflict},
      {"all six compiled without persistence",
       [](auto& t) {
         // The provider carries no persistent flag, so the record is compiled without persistence
         // and matches; a fixed persistent expectation would find a conflict.
         t.Install(compileCrashGuardPolicyWithPersistence(testing::GoodRecord(), false).value());
       },
       kInventoryComplete},
      {"a persistent provider over rules without persistence",
       [](auto& t) {
         CrashGuardPolicy mixed =
             compileCrashGuardPolicyWithPersistence(testing::GoodRecord(), false).value();
         // The persistent provider makes the inspection expect persistent objects throughout, and
         // those below it are not.
         mixed.provider = t.policy_.provider;
         t.Install(mixed);
       },
       kInventoryConflict},
      {"a second guard of another record beside a complete one",
       [](auto& t) {
         t.Install(t.policy_);
         // The second guard has its own provider and sublayer keys, so its objects are neither
         // counted nor foreign to the first.
         t.Install(compileCrashGuardPolicy(testing::OtherRecord()).value());
       },
       kInventoryComplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A root per case keeps the objects of one case from the next. Reopen must follow it, because
    // a session belongs to the root in force when it opens.
    platform::machine_test::TempMachineRoot fresh;
    Reopen();
    c.arrange(*this);
    Result<CrashGuardInventory> got = Inspect();
    // Closed before the fresh root goes out of scope, and before the ASSERT, which may leave the
    // test early.
    session_.reset();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(CrashGuardInspectTest, PriorityCheckFindsAForeignFilterThatOutranksTheGuard) {
  Install(policy_);
  platform::WfpSublayer top;
  top.key = ForeignKey(9);
  top.name = "foreign top";
  top.flags = platform::kWfpFlagPersistent;
  // Added with its default weight so that the first pass of the loop has a sublayer to delete.
  ASSERT_TRUE(session_->AddSublayer(top));
  std::optional<filter::CoexistenceError> report;
  const auto inspect = [&](bool priority_check) {
    // Refilled on each call, so a report left by an earlier case cannot satisfy the checks.
    report.emplace(filter::CoexistenceError{Error("none"), ""});
    return inspectCrashGuardExpectedPolicy(
        ctx_, session_.get(), policy_, {}, [&] { return filter::ConfiguredRules(session_.get()); },
        priority_check, &*report);
  };

  struct Case {
    const char* name;
    uint16_t top_weight;
    uint32_t action;
    uint32_t flags;
    bool competes;
  };
  // The second and third case each change one field of the first: the action, then the weight. A
  // block opens nothing the guard closes, and a permit one step lower does not outrank it.
  const Case cases[] = {
      {"hard permit at 65535", 0xFFFF, platform::kWfpActionPermit,
       platform::kWfpFlagClearActionRight, true},
      {"block at 65535", 0xFFFF, platform::kWfpActionBlock, platform::kWfpFlagClearActionRight,
       false},
      {"hard permit at 65534", 0xFFFE, platform::kWfpActionPermit,
       platform::kWfpFlagClearActionRight, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filter goes before its sublayer, since the engine refuses to delete a sublayer that a
    // filter still uses. Adding the sublayer again is how it gets its new weight.
    IgnoreError(session_->DeleteFilter(ForeignKey(1)));  // absent before the first case
    ASSERT_TRUE(session_->DeleteSublayer(top.key));
    top.weight = c.top_weight;
    ASSERT_TRUE(session_->AddSublayer(top));
    ASSERT_TRUE(session_->AddFilter(ForeignFilter(1, top.key, c.action, c.flags)));

    // Without the check the guard's own objects are all that count.
    EXPECT_EQ(inspect(false).value(), kInventoryComplete);
    Result<CrashGuardInventory> checked = inspect(true);
    if (!c.competes) {
      ASSERT_TRUE(checked) << checked.error().Text();
      EXPECT_EQ(*checked, kInventoryComplete);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().Is(filter::ErrVuruPriorityConflict));
    EXPECT_EQ(checked.error().Text(),
              "traffic_filter_competing_priority: layer=FWPM_LAYER_ALE_AUTH_CONNECT_V4 "
              "rule={F0000000-0000-0000-0000-000000000001}");
    // The report names the sublayer that holds the competing rule.
    EXPECT_EQ(report->error.Text(), checked.error().Text());
    EXPECT_NE(report->details.find(R"("kind":"wfp_priority_conflict")"), std::string::npos)
        << report->details;
    EXPECT_NE(
        report->details.find(R"("conflictingSublayerKey":")" + filter::WfpTextKey(top.key) + "\""),
        std::string::npos)
        << report->details;
  }
}

TEST_F(CrashGuardInspectTest, RefusesAnOverlayThatWouldOutliveTheSession) {
  Install(policy_);
  WfpFilter overlay = ForeignFilter(3, policy_.sublayer.key, platform::kWfpActionPermit, 0);
  // With the guard's provider and sublayer in place, the flags are the one thing that can have the
  // overlay refused.
  overlay.provider = policy_.provider.key;
  const auto inspect = [&](const WfpFilter& rule) {
    return inspectCrashGuardExpectedPolicy(ctx_, session_.get(), policy_, {rule},
                                           [&] { return filter::EffectiveRules(session_.get()); });
  };
  // Declared but not installed: the guard is partial; a persistent overlay is refused outright.
  overlay.flags = 0;
  // Six objects match where 2 + 5 = 7 are expected, so the result is owned_partial.
  EXPECT_EQ(inspect(overlay).value(), kInventoryOwnedPartial);
  overlay.flags = platform::kWfpFlagPersistent;
  Result<CrashGuardInventory> refused = inspect(overlay);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(journal::ErrRecoveryInvalid));
}

}  // namespace
}  // namespace vantora::networkhost::crashguard
