/*
 * Tests a leased session from start to wind-down on an emulated machine with a route table, a
 * journal and a manual clock. The fixture starts a route session through the leasing mutator and
 * hands both to the leased session, whose thread then renews as the clock advances. The tests end
 * it by closing it, by changing or deleting a route behind its back, or by closing with a
 * cancelled context. Each then expects the table back at its seeded rows and the journal gone.
 */
#include "client/runtime/networkhost/session/leased_session.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/routes/errors.h"
#include "client/runtime/networkhost/session/lease_rules.h"
#include "client/runtime/networkhost/session/leased_system_routes.h"
#include "client/runtime/networkhost/session/test_support.h"
#include "client/runtime/platform/iphelper/net_seed.h"

namespace vantora::networkhost::session {
namespace {

using namespace std::chrono_literals;

// Three leased routes on the emulated table, renewed on the test's clock.
class LeasedSessionTest : public testing::RouteMachineTest {
 protected:
  void SetUp() override {
    RouteMachineTest::SetUp();
    mutator_ = NewLeasedSystemRouteMutator(kLeaseLifetimeSeconds, kLeaseRenewalInterval);
    // The same mutator goes to both starts: the routes added through it here are the ones the
    // leased session renews.
    RouteSessionStart start = StartRouteSession(ctx_, journal_.get(), ProfileRoutes(), mutator_);
    ASSERT_TRUE(start.error) << start.error.error().Text();
    LeasedSessionStart leased =
        startLeasedSession(ctx_, mutator_, std::move(start.session), kLeaseRenewalInterval);
    ASSERT_TRUE(leased.error) << leased.error.error().Text();
    leased_ = std::move(leased.session);
    // Three leased routes on top of the one seeded row.
    ASSERT_EQ(Table().size(), 4u);
  }

  // Moves the clock to the next renewal once the loop waits for it.
  void NextRenewal() {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(kLeaseRenewalInterval);
  }

  // Waits (in real time, generously) for the renewal task to end.
  bool WaitDone() {
    // This limit runs on real time because nobody advances the manual clock during the wait, so a
    // limit set on that clock would not expire.
    ScopedContext limit = WithTimeout(Context::Background(), 20s);
    return leased_->Done().Wait(limit.ctx).has_value();
  }

  std::shared_ptr<LeasedRouteMutator> mutator_;
  std::unique_ptr<LeasedSession> leased_;
};

TEST_F(LeasedSessionTest, RenewalsOutliveTheLifetimeAndCloseRemovesEverything) {
  for (int i = 0; i < 6; ++i) NextRenewal();  // 60 s, twice the lifetime
  // A new timer means the sixth round is over and the loop sleeps again, so the table is not read
  // in the middle of a round.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(Table().size(), 4u);
  EXPECT_TRUE(leased_->checkActiveJournal(ctx_));
  EXPECT_TRUE(leased_->checkActiveRoutes(ctx_));

  routes::TransactionResult closed = leased_->Close(ctx_);
  ASSERT_TRUE(closed.error) << closed.error.error().Text();
  EXPECT_EQ(closed.report.Phase, routes::kPhaseClosed);
  EXPECT_TRUE(leased_->Done().Fired());
  EXPECT_EQ(leased_->Err(), std::nullopt);
  EXPECT_EQ(Table(), testing::kSeededTable);
  EXPECT_FALSE(JournalExists());
  // The done signal has fired, so the check is refused before the route session is asked.
  EXPECT_TRUE(leased_->checkActiveRoutes(ctx_).error().Is(journal::ErrRecoveryBlocked));
}

TEST_F(LeasedSessionTest, ALifetimeMadeInfiniteByAnotherPartyWindsTheSessionDown) {
  ASSERT_TRUE(platform::ApplyNetPatch(
      R"({"set_route": {"destination": "0.0.0.0/1", "index": 12, "metric": 1}})"));
  // The renewal reads the changed row, finds its lifetime above 30 and refuses it, which ends the
  // loop and starts the task's own close.
  NextRenewal();
  ASSERT_TRUE(WaitDone());
  ASSERT_TRUE(leased_->Err().has_value());
  EXPECT_TRUE(leased_->Err()->Is(routes::ErrRouteOwnershipUncertain)) << leased_->Err()->Text();
  // The changed route goes too: the session added it.
  EXPECT_EQ(Table(), testing::kSeededTable);
  EXPECT_FALSE(JournalExists());
  EXPECT_TRUE(leased_->checkActiveJournal(ctx_).error().Is(journal::ErrRecoveryBlocked));

  // Done has fired already, so this goes straight to the repeated close, which succeeds; the
  // renewal failure is reported by Err alone.
  routes::TransactionResult closed = leased_->Close(ctx_);
  EXPECT_TRUE(closed.error);
  EXPECT_EQ(closed.report.Phase, routes::kPhaseClosed);
}

TEST_F(LeasedSessionTest, ARouteDeletedByAnotherPartyWindsTheSessionDown) {
  ASSERT_TRUE(
      platform::ApplyNetPatch(R"({"delete_route": {"destination": "128.0.0.0/1", "index": 12}})"));
  NextRenewal();
  ASSERT_TRUE(WaitDone());
  ASSERT_TRUE(leased_->Err().has_value());
  EXPECT_TRUE(leased_->Err()->HasWinCode(win::kErrorNotFound)) << leased_->Err()->Text();
  // The wind-down also has to cope with a route that is already gone: the remaining ones are still
  // removed and the journal is still deleted.
  EXPECT_EQ(Table(), testing::kSeededTable);
  EXPECT_FALSE(JournalExists());
}

TEST_F(LeasedSessionTest, ACloseWhoseContextEndedFirstLeavesTheTaskToFinish) {
  ScopedContext ended = WithCancel(ctx_);
  ended.cancel.Cancel();
  routes::TransactionResult closed = leased_->Close(ended.ctx);
  // The close comes back at once in phase "rollback" with the context's error, unless the task
  // had already finished, when the second close finds the session closed.
  if (closed.report.Phase == routes::kPhaseRollback) {
    EXPECT_FALSE(closed.error);
  } else {
    EXPECT_EQ(closed.report.Phase, routes::kPhaseClosed);
    EXPECT_TRUE(closed.error);
  }
  ASSERT_TRUE(WaitDone());
  // The loop ended because the owner cancelled it, so its error is not kept and a clean close
  // leaves nothing to report.
  EXPECT_EQ(leased_->Err(), std::nullopt);
  EXPECT_EQ(Table(), testing::kSeededTable);
  EXPECT_FALSE(JournalExists());
}

}  // namespace
}  // namespace vantora::networkhost::session
