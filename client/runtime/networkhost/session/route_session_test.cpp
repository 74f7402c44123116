/*
 * Exercises a route session on an emulated machine, from refused and interrupted starts to live
 * checks and closes that fail or are repeated. Each test starts a session through a watched
 * mutator, whose hooks let it read the journal, cancel or pause in the middle of a route change.
 * Fault rules make a chosen create or delete call fail. Results are then compared in three places
 * that have to agree: the returned report, the route table and the journal on disk.
 */
#include "client/runtime/networkhost/session/route_session.h"

#include <gtest/gtest.h>

#include <future>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/routes/errors.h"
#include "client/runtime/networkhost/session/test_support.h"
#include "client/runtime/platform/machine/faults.h"

namespace vantora::networkhost::session {
namespace {

using recovery::RecoveryRecord;
using testing::RouteMachineTest;
using testing::WatchedMutator;

// The table after a full start: the seeded default route, then the endpoint route on interface 7
// and the two halves on interface 12, which have no gateway.
const std::vector<std::string> kInstalled = {"0.0.0.0/0 7 192.168.1.1",
                                             "203.0.113.5/32 7 192.168.1.1", "0.0.0.0/1 12 0.0.0.0",
                                             "128.0.0.0/1 12 0.0.0.0"};

// The mutator passes calls straight through until a test sets a hook. It belongs to the fixture,
// so no hook carries over to another test.
class RouteSessionTest : public RouteMachineTest {
 protected:
  std::shared_ptr<WatchedMutator> mutator_ =
      std::make_shared<WatchedMutator>(std::make_shared<routes::SystemRouteMutator>());
};

// Lists the stages in route order, so a test can compare the progress of the whole set in one
// expectation.
std::vector<std::string> Stages(const RecoveryRecord& record) {
  std::vector<std::string> out;
  for (const recovery::RouteCheckpoint& checkpoint : record.checkpoints) {
    out.push_back(checkpoint.stage);
  }
  return out;
}

// StartRouteSession does not look at the disk itself, so this refusal comes out of
// executeWithRecovery. The phase is still "prepare", and both the file's bytes and the table must
// be unchanged.
TEST_F(RouteSessionTest, AJournalOnDiskRefusesTheStartAndStaysAsItWas) {
  const std::string left =
      recovery::EncodeRecoveryRecord(recovery::testing::ProfileRecord()).value();
  fs::TestTempDir::Write(journal_->Path(), left);

  RouteSessionStart start = StartRouteSession(ctx_, journal_.get(), ProfileRoutes(), mutator_);
  EXPECT_EQ(start.session, nullptr);
  ASSERT_FALSE(start.error);
  EXPECT_TRUE(start.error.error().Is(journal::ErrRecoveryPending)) << start.error.error().Text();
  EXPECT_EQ(start.report.Phase, routes::kPhasePrepare);
  EXPECT_EQ(fs::TestTempDir::Read(journal_->Path()), left);
  EXPECT_EQ(Table(), testing::kSeededTable);
}

TEST_F(RouteSessionTest, ThreeRoutesAreJournaledBeforeTheFirstAddAndGoneAfterClose) {
  std::vector<std::vector<std::string>> seen_at_add;
  mutator_->before_add = [&](const routes::BoundRoute&) {
    // An ASSERT in this lambda leaves only the lambda, so a failed load shows up again below as a
    // missing row in seen_at_add.
    Result<std::optional<RecoveryRecord>> on_disk = journal_->Load();
    ASSERT_TRUE(on_disk && on_disk->has_value());
    EXPECT_EQ((*on_disk)->schema, recovery::RecoveryCheckpointSchema);
    seen_at_add.push_back(Stages(**on_disk));
  };

  RouteSessionStart start = StartRouteSession(ctx_, journal_.get(), ProfileRoutes(), mutator_);
  ASSERT_TRUE(start.error) << start.error.error().Text();
  ASSERT_NE(start.session, nullptr);
  EXPECT_EQ(start.report.Phase, routes::kPhaseCommitted);
  // One row per add, read just before that add runs. In the second row the first route is done,
  // the second is already announced as "applying" and the third is untouched, so a stop in mid-add
  // leaves a trace of the route concerned.
  EXPECT_EQ(seen_at_add,
            (std::vector<std::vector<std::string>>{{"applying", "planned", "planned"},
                                                   {"applied", "applying", "planned"},
                                                   {"applied", "applied", "applying"}}));
  Result<std::optional<RecoveryRecord>> active = journal_->Load();
  ASSERT_TRUE(active && active->has_value());
  EXPECT_EQ(Stages(**active), (std::vector<std::string>{"applied", "applied", "applied"}));
  // Holds because the steps update the session's shared record with each checkpoint they write.
  EXPECT_EQ(**active, start.session->Record());
  EXPECT_EQ(Table(), kInstalled);
  EXPECT_TRUE(start.session->checkActiveJournal(ctx_));
  EXPECT_TRUE(start.session->checkActiveRoutes(ctx_));

  routes::TransactionResult closed = start.session->Close(ctx_);
  ASSERT_TRUE(closed.error) << closed.error.error().Text();
  EXPECT_EQ(closed.report.Phase, routes::kPhaseClosed);
  // The reverse of the order in which the routes were added.
  EXPECT_EQ(
      closed.report.RolledBack,
      (std::vector<std::string>{"route:128.0.0.0/1", "route:0.0.0.0/1", "route:203.0.113.5/32"}));
  EXPECT_EQ(Table(), testing::kSeededTable);
  EXPECT_FALSE(JournalExists());

  // A second close reads nothing and changes nothing.
  routes::TransactionResult again = start.session->Close(ctx_);
  EXPECT_TRUE(again.error);
  EXPECT_EQ(again.report, routes::TransactionReport{.Phase = "closed"});
  // The mutex is free here; it is the closed flag that blocks the check.
  EXPECT_TRUE(start.session->checkActiveJournal(ctx_).error().Is(journal::ErrRecoveryBlocked));
}

// Each round refuses a different create call, so the rollback is tried with zero, one and two
// routes already installed.
TEST_F(RouteSessionTest, AnAddRefusedOnAnyCallIsRolledBackWithoutTrace) {
  for (uint64_t nth = 1; nth <= 3; ++nth) {
    ASSERT_TRUE(platform::AddFaultRule(
        platform::FailRule(std::string(platform::kOpRouteCreate), win::kErrorAccessDenied, nth)));
    RouteSessionStart start = StartRouteSession(ctx_, journal_.get(), ProfileRoutes(), mutator_);
    EXPECT_EQ(start.session, nullptr) << nth;
    ASSERT_FALSE(start.error) << nth;
    EXPECT_TRUE(start.error.error().HasWinCode(win::kErrorAccessDenied)) << nth;
    EXPECT_EQ(start.report.Phase, routes::kPhaseRolledBack) << nth;
    // The refused route's own step is rolled back too. For nth = 2, one route was installed and
    // the second refused, which makes two.
    EXPECT_EQ(start.report.RolledBack.size(), nth) << nth;
    EXPECT_TRUE(start.report.RollbackError.empty()) << nth;
    EXPECT_EQ(Table(), testing::kSeededTable) << nth;
    EXPECT_FALSE(JournalExists()) << nth;
    // Without this, the next round would also meet the rule of this one.
    ASSERT_TRUE(platform::ClearFaultRules());
  }
}

// The start's caller closing while the start runs (its context cancelled, as a host's close
// cancels a lab) before an add, or after an add has put its route in the table: the start gives
// back every route it added and removes its journal, whatever step the cancel lands on.
TEST_F(RouteSessionTest, AStartCancelledAtAnyAddLeavesNoRouteAndNoJournal) {
  struct Case {
    const char* name;
    int add;     // the add (1 to 3) the cancel comes with
    bool after;  // once that add has returned rather than before it runs
    size_t rolled_back;
  };
  // The expected count includes the route whose add was under way. A cancel before the first add
  // therefore gives 1, and one after the last add still fails the start and gives 3.
  const Case cases[] = {
      {"before the first add", 1, false, 1}, {"after the first add", 1, true, 1},
      {"before the third add", 3, false, 3}, {"after the last add", 3, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context per case, since a cancelled one would stop the next start. The hooks capture
    // locals of this round, so they must be replaced before the mutator is used again.
    ScopedContext start_ctx = WithCancel(ctx_);
    int adds = 0;
    mutator_->before_add = [&](const routes::BoundRoute&) {
      // The increment stands first so that it runs on every add. With the operands swapped, the
      // "after" cases would never count and after_add would not find its add.
      if (++adds == c.add && !c.after) start_ctx.cancel.Cancel();
    };
    mutator_->after_add = [&](const routes::BoundRoute&, const Status& added) {
      if (adds != c.add || !c.after) return;
      ASSERT_TRUE(added) << added.error().Text();  // the route is in the table
      start_ctx.cancel.Cancel();
    };
    RouteSessionStart start =
        StartRouteSession(start_ctx.ctx, journal_.get(), ProfileRoutes(), mutator_);
    EXPECT_EQ(start.session, nullptr);
    ASSERT_FALSE(start.error);
    // Compares only the end of the text, which leaves room for context put in front of the
    // cancellation.
    EXPECT_TRUE(start.error.error().Text().ends_with(kContextCanceled))
        << start.error.error().Text();
    EXPECT_EQ(start.report.Phase, routes::kPhaseRolledBack);
    EXPECT_EQ(start.report.RolledBack.size(), c.rolled_back);
    EXPECT_TRUE(start.report.RollbackError.empty());
    // The rollback has to work although the start's own context is already cancelled.
    EXPECT_EQ(Table(), testing::kSeededTable);
    EXPECT_FALSE(JournalExists());
  }
}

// Checks that a failed delete neither stops the remaining rollbacks nor makes a retry repeat the
// finished ones.
TEST_F(RouteSessionTest, ASecondCloseRetriesOnlyTheRouteAFailedRollbackLeft) {
  RouteSessionStart start = StartRouteSession(ctx_, journal_.get(), ProfileRoutes(), mutator_);
  ASSERT_TRUE(start.error) << start.error.error().Text();
  std::vector<std::string> deletes;
  mutator_->before_delete = [&](const routes::BoundRoute& route) {
    deletes.push_back(route.Route.Destination.ToString());
  };
  // The second delete of the close (0.0.0.0/1, closing in reverse order) is refused.
  ASSERT_TRUE(platform::AddFaultRule(
      platform::FailRule(std::string(platform::kOpRouteDelete), win::kErrorAccessDenied, 2)));

  routes::TransactionResult failed = start.session->Close(ctx_);
  ASSERT_FALSE(failed.error);
  EXPECT_TRUE(failed.error.error().HasWinCode(win::kErrorAccessDenied));
  EXPECT_EQ(failed.report.Phase, routes::kPhaseRecoveryRequired);
  // The first and third deletes succeed around the refused second one.
  EXPECT_EQ(failed.report.RolledBack,
            (std::vector<std::string>{"route:128.0.0.0/1", "route:203.0.113.5/32"}));
  ASSERT_EQ(failed.report.RollbackError.size(), 1u);
  EXPECT_TRUE(failed.report.RollbackError[0].starts_with("route:0.0.0.0/1: "));
  EXPECT_EQ(Table(), (std::vector<std::string>{"0.0.0.0/0 7 192.168.1.1", "0.0.0.0/1 12 0.0.0.0"}));
  Result<std::optional<RecoveryRecord>> marked = journal_->Load();
  ASSERT_TRUE(marked && marked->has_value());
  EXPECT_EQ((*marked)->state, recovery::kStateRecoveryRequired);
  EXPECT_EQ(Stages(**marked), (std::vector<std::string>{"cleaned", "cleaning", "cleaned"}));
  EXPECT_EQ(start.session->Record(), **marked);

  // Empties the three destinations noted by the first close, so the list below shows the retry
  // alone.
  deletes.clear();
  routes::TransactionResult retried = start.session->Close(ctx_);
  ASSERT_TRUE(retried.error) << retried.error.error().Text();
  EXPECT_EQ(retried.report.Phase, routes::kPhaseClosed);
  // Close calls all three steps again, but the two at "cleaned" no longer reach the mutator.
  EXPECT_EQ(deletes, std::vector<std::string>{"0.0.0.0/1"});
  EXPECT_EQ(Table(), testing::kSeededTable);
  EXPECT_FALSE(JournalExists());
}

// Holds a Close inside its first delete on another thread and calls both live checks meanwhile. If
// they waited for the mutex, the test would hang, as the release comes after them.
TEST_F(RouteSessionTest, ABusySessionIsReportedBlockedAtOnce) {
  RouteSessionStart start = StartRouteSession(ctx_, journal_.get(), ProfileRoutes(), mutator_);
  ASSERT_TRUE(start.error) << start.error.error().Text();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  mutator_->before_delete = [&](const routes::BoundRoute&) {
    // The hook runs for every delete, and a second set_value on the same promise would throw.
    if (!first) return;
    first = false;
    entered.set_value();
    released.wait();
  };
  std::future<routes::TransactionResult> closing =
      std::async(std::launch::async, [&] { return start.session->Close(ctx_); });
  // Waits until Close is inside a delete and so surely holds the mutex.
  entered.get_future().wait();

  EXPECT_TRUE(start.session->checkActiveJournal(ctx_).error().Is(journal::ErrRecoveryBlocked));
  EXPECT_TRUE(start.session->checkActiveRoutes(ctx_).error().Is(journal::ErrRecoveryBlocked));
  // Keep fatal assertions out of the lines between the async call and this one. An early return
  // would destroy `closing`, whose destructor waits for a Close that nobody releases.
  release.set_value();
  EXPECT_EQ(closing.get().report.Phase, routes::kPhaseClosed);
}

TEST_F(RouteSessionTest, LiveChecksSeeADuplicatedRouteAndAChangedJournal) {
  RouteSessionStart start = StartRouteSession(ctx_, journal_.get(), ProfileRoutes(), mutator_);
  ASSERT_TRUE(start.error) << start.error.error().Text();

  ASSERT_TRUE(platform::ApplyNetPatch(
      R"({"add_route": {"destination": "128.0.0.0/1", "index": 12, "metric": 1}})"));
  Status routes_check = start.session->checkActiveRoutes(ctx_);
  ASSERT_FALSE(routes_check);
  EXPECT_TRUE(routes_check.error().Is(routes::ErrRouteOwnershipUncertain));
  // Still passes, because this check compares only the record and the journal and does not look at
  // the table.
  EXPECT_TRUE(start.session->checkActiveJournal(ctx_));

  RecoveryRecord changed = start.session->Record();
  // One nanosecond is enough: the ID and routes still match, yet the records are no longer equal.
  changed.created_at.nanos += 1;
  fs::TestTempDir::Write(journal_->Path(), recovery::EncodeRecoveryRecord(changed).value());
  EXPECT_TRUE(start.session->checkActiveJournal(ctx_).error().Is(journal::ErrRecoveryStale));
}

TEST_F(RouteSessionTest, CloseTouchesNothingWhenAnotherSessionsJournalIsOnDisk) {
  RouteSessionStart start = StartRouteSession(ctx_, journal_.get(), ProfileRoutes(), mutator_);
  ASSERT_TRUE(start.error) << start.error.error().Text();
  RecoveryRecord other = start.session->Record();
  // Only the ID differs. The routes are the same, so nothing but the ID comparison can stop the
  // rollback here.
  other.id = "tx-ffffffffffffffffffffffffffffffff";
  fs::TestTempDir::Write(journal_->Path(), recovery::EncodeRecoveryRecord(other).value());

  routes::TransactionResult closed = start.session->Close(ctx_);
  ASSERT_FALSE(closed.error);
  EXPECT_TRUE(closed.error.error().Is(journal::ErrRecoveryIDMismatch));
  // Close returned before its first step, so the phase is still the one set on entry.
  EXPECT_EQ(closed.report.Phase, routes::kPhaseRollback);
  EXPECT_EQ(Table(), kInstalled);
}

}  // namespace
}  // namespace vantora::networkhost::session
