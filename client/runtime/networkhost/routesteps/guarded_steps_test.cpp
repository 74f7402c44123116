// The checkpointed route steps and the guarded execution over the emulated route table and a
// real route journal.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/routes/errors.h"
#include "client/runtime/networkhost/routesteps/steps.h"
#include "client/runtime/networkhost/routesteps/test_support.h"

namespace vantora::networkhost::routes {
namespace {

using fs::TestTempDir;
using recovery::RecoveryJournal;
using recovery::RecoveryRecord;
using recovery::testing::ProfileRecord;
using testing::CallCounter;
using testing::TableLines;
using Steps = std::vector<std::shared_ptr<NetworkStep>>;

// Lists the stages in checkpoint order. Step i works on route i and checkpoint i, so position i in
// the result is the stage of route i.
std::vector<std::string> Stages(const RecoveryRecord& record) {
  std::vector<std::string> stages;
  for (const auto& checkpoint : record.checkpoints) stages.push_back(checkpoint.stage);
  return stages;
}

// The system mutator that, before each add, notes the route stages the journal holds.
class JournalWatchingMutator : public SystemRouteMutator {
 public:
  explicit JournalWatchingMutator(const RecoveryJournal& journal) : journal_(journal) {}
  Status AddRoute(const Context& ctx, const BoundRoute& route) override {
    // The journal is loaded at each add, before the base class creates the route, so an entry
    // holds what a session that died at this point would leave for recovery.
    auto loaded = journal_.Load();
    // The result has two layers, a load that can fail and a journal that can be absent. Both end
    // up as "no journal", so an add made without a readable journal shows up as a wrong entry and
    // not as a crash of the test.
    seen.push_back(loaded && *loaded ? Stages(**loaded) : std::vector<std::string>{"no journal"});
    return SystemRouteMutator::AddRoute(ctx, route);
  }
  std::vector<std::vector<std::string>> seen;

 private:
  const RecoveryJournal& journal_;
};

// The journal's checkpoint writer that refuses one stage.
class RefusingWriter : public journalCheckpointWriter {
 public:
  RefusingWriter(RecoveryJournal& journal, std::string refused)
      : journalCheckpointWriter(journal), refused_(std::move(refused)) {}
  Result<RecoveryRecord> AdvanceRoute(const Context& ctx, const RecoveryRecord& record,
                                      size_t index, std::string_view stage) override {
    // The refusal returns before the base class is called, so the journal stays at the previous
    // stage. The shared record does too, because the step replaces it only with the result of a
    // successful write.
    if (stage == refused_) return Error("checkpoint_refused");
    return journalCheckpointWriter::AdvanceRoute(ctx, record, index, stage);
  }

 private:
  std::string refused_;
};

class GuardedStepsTest : public ::testing::Test {
 protected:
  // The emulated uplink and tunnel must be in place before a test runs a step. The mutator and the
  // writer are both built over the one journal, so what the writer stores is what the mutator
  // sees.
  void SetUp() override {
    ASSERT_TRUE(testing::UplinkAndTunnel().Apply(ctx_));
    journal_ = RecoveryJournal::New(dir_ / "network.recovery.json").value();
    mutator_ = std::make_shared<JournalWatchingMutator>(*journal_);
    writer_ = std::make_shared<journalCheckpointWriter>(*journal_);
  }

  // One checkpointed step per route of the shared record.
  Steps StepsFor(std::shared_ptr<checkpointWriter> writer = nullptr) {
    // Passing no writer selects the plain one from SetUp; a test passes its own to make a stage
    // fail.
    if (!writer) writer = writer_;
    Steps steps;
    for (size_t i = 0; i < record_->routes.size(); ++i) {
      // The same i picks the route and its checkpoint, so the two lists of the record have to run
      // in parallel. All steps share one record object: when one step advances its stage, the next
      // step hands the updated record to the writer.
      steps.push_back(std::make_shared<checkpointRouteStep>(
          NewRouteStep(mutator_, record_->routes[i]), writer, record_, i));
    }
    return steps;
  }
  // An empty optional means that there is no journal, which is how the tests check that it was
  // cleared or never written.
  std::optional<RecoveryRecord> OnDisk() { return journal_->Load().value(); }
  // Undoes the steps last to first, the order the guarded execution also uses. EXPECT instead of
  // ASSERT keeps going after a failure, so one stuck route doesn't hide the state of the others.
  static void RollBackAll(const Context& ctx, const Steps& steps) {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      Status undone = (*it)->Rollback(ctx);
      EXPECT_TRUE(undone) << (*it)->Name() << ": " << undone.error().Text();
    }
  }

  platform::machine_test::TempMachineRoot root_;
  TestTempDir dir_;
  Context ctx_ = Context::Background();
  // Declared before the mutator, which keeps a reference to it. Members are destroyed in reverse
  // order, so the journal outlives the fixture's hold on that mutator.
  std::unique_ptr<RecoveryJournal> journal_;
  std::shared_ptr<JournalWatchingMutator> mutator_;
  std::shared_ptr<checkpointWriter> writer_;
  // One object for the steps and for executeWithRecovery; with separate copies, a stage advanced
  // by a step would not reach the caller's record.
  std::shared_ptr<RecoveryRecord> record_ = std::make_shared<RecoveryRecord>(ProfileRecord());
  // Each line is destination, interface index and next hop. Index 7 is the uplink and 12 the
  // tunnel.
  const std::vector<std::string> seeded_ = {"0.0.0.0/0 7 192.168.1.1"};
  const std::vector<std::string> three_routes_ = {"0.0.0.0/0 7 192.168.1.1",
                                                  "203.0.113.5/32 7 192.168.1.1",
                                                  "0.0.0.0/1 12 0.0.0.0", "128.0.0.0/1 12 0.0.0.0"};
};

TEST_F(GuardedStepsTest, JournalIsPlannedBeforeTheFirstAddAndAppliedAfterStart) {
  const Steps steps = StepsFor();
  TransactionResult result = executeWithRecovery(ctx_, journal_.get(), *record_, steps);
  ASSERT_TRUE(result.error) << result.error.error().Text();
  EXPECT_EQ(result.report.Phase, "committed");
  EXPECT_EQ(
      result.report.Applied,
      (std::vector<std::string>{"route:203.0.113.5/32", "route:0.0.0.0/1", "route:128.0.0.0/1"}));
  ASSERT_FALSE(mutator_->seen.empty());
  // At the first add only the first route has moved to "applying"; the others are still "planned".
  // An add made before its journal write would show "planned" in first place.
  EXPECT_EQ(mutator_->seen.front(), (std::vector<std::string>{"applying", "planned", "planned"}));
  EXPECT_EQ(TableLines(ctx_), three_routes_);

  auto disk = OnDisk();
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->schema, recovery::RecoveryCheckpointSchema);
  EXPECT_EQ(disk->state, "active");
  EXPECT_EQ(Stages(*disk), (std::vector<std::string>{"applied", "applied", "applied"}));
  // The steps take over the record the writer returns, so memory and disk must agree in full and
  // not just in their stages.
  EXPECT_EQ(*disk, *record_);

  // Undoing the session's routes walks each to "cleaned" and empties the table of them.
  RollBackAll(ctx_, steps);
  // The steps only advance stages and don't remove the journal, so it can still be read here with
  // every route at its final stage.
  EXPECT_EQ(Stages(*OnDisk()), (std::vector<std::string>{"cleaned", "cleaned", "cleaned"}));
  EXPECT_EQ(TableLines(ctx_), seeded_);
}

TEST_F(GuardedStepsTest, ExistingJournalRefusesTheStartBeforeAnyRouteCall) {
  RecoveryRecord earlier = ProfileRecord("tx-earlier-session");
  // A journal of another session is already on disk, so the new start must not overwrite the only
  // account of routes that session may have left.
  ASSERT_TRUE(journal_->Begin(earlier));
  const std::string before = TestTempDir::Read(journal_->Path());
  CallCounter tables(platform::kOpForwardTable);
  CallCounter creates(platform::kOpRouteCreate);

  TransactionResult result = executeWithRecovery(ctx_, journal_.get(), *record_, StepsFor());
  ASSERT_FALSE(result.error);
  EXPECT_TRUE(result.error.error().Text().starts_with("write recovery journal: "))
      << result.error.error().Text();
  EXPECT_TRUE(result.error.error().Is(journal::ErrRecoveryPending));
  EXPECT_EQ(result.report.Phase, "prepare");
  // Comparing the file's text shows that the refused start did not even rewrite the earlier
  // journal.
  EXPECT_EQ(TestTempDir::Read(journal_->Path()), before);
  // No table read either: the journal is claimed before the steps prepare, since preparing
  // compares the wanted routes with the table.
  EXPECT_EQ(tables.Calls(), 0u);
  EXPECT_EQ(creates.Calls(), 0u);
  EXPECT_EQ(TableLines(ctx_), seeded_);
}

TEST_F(GuardedStepsTest, RefusedRecordOrMissingJournalChangesNothing) {
  TransactionResult no_journal = executeWithRecovery(ctx_, nullptr, *record_, StepsFor());
  ASSERT_FALSE(no_journal.error);
  EXPECT_TRUE(no_journal.error.error().Is(journal::ErrRecoveryInvalid));
  EXPECT_EQ(no_journal.report.Phase, "prepare");

  RecoveryRecord broken = *record_;
  // Leaves three routes with two checkpoints, so the last route would have no stage to advance.
  // The record is refused before it reaches the disk.
  broken.checkpoints.pop_back();
  TransactionResult invalid = executeWithRecovery(ctx_, journal_.get(), broken, StepsFor());
  ASSERT_FALSE(invalid.error);
  EXPECT_TRUE(invalid.error.error().Is(journal::ErrRecoveryInvalid));
  EXPECT_FALSE(OnDisk());
}

TEST_F(GuardedStepsTest, FailedPreparationLeavesNoJournal) {
  // The third wanted route already exists, but through the uplink (7) instead of the tunnel (12).
  // That is a conflict; a route that matches on interface and next hop would be kept instead.
  ASSERT_TRUE(platform::ApplyNetPatch(
      R"({"add_route": {"destination": "128.0.0.0/1", "index": 7, "nextHop": "192.168.1.1"}})"));
  // Read after the patch, so the conflicting route counts as part of the table that must survive.
  const std::vector<std::string> before = TableLines(ctx_);
  TransactionResult result = executeWithRecovery(ctx_, journal_.get(), *record_, StepsFor());
  ASSERT_FALSE(result.error);
  EXPECT_TRUE(result.error.error().Text().starts_with("prepare route:128.0.0.0/1: "));
  EXPECT_TRUE(result.error.error().Is(ErrRouteConflict));
  EXPECT_EQ(result.report.Phase, "prepare");
  // The journal is begun before the steps prepare, so a failed preparation has to take it away
  // again. Otherwise the next start would be refused as pending.
  EXPECT_FALSE(OnDisk());
  EXPECT_TRUE(mutator_->seen.empty());
  EXPECT_EQ(TableLines(ctx_), before);
}

// Each add of a three-route start failing in turn: the routes added before it are removed and
// the journal is cleared, whichever add it was.
TEST(GuardedStepsFaultTest, NthAddFailureRollsBackEveryRouteAndClearsTheJournal) {
  for (uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE("add " + std::to_string(n) + " fails");
    // Each pass gets its own machine and directory, so no route or journal carries over from the
    // previous n.
    platform::machine_test::TempMachineRoot root;
    TestTempDir dir;
    const Context ctx = Context::Background();
    ASSERT_TRUE(testing::UplinkAndTunnel().Apply(ctx));
    auto journal = RecoveryJournal::New(dir / "network.recovery.json").value();
    auto writer = std::make_shared<journalCheckpointWriter>(*journal);
    auto mutator = std::make_shared<SystemRouteMutator>();
    auto record = std::make_shared<RecoveryRecord>(ProfileRecord());
    Steps steps;
    for (size_t i = 0; i < record->routes.size(); ++i) {
      steps.push_back(std::make_shared<checkpointRouteStep>(
          NewRouteStep(mutator, record->routes[i]), writer, record, i));
    }
    // The last argument picks the call that fails: with n = 2 the first add succeeds and the
    // second is denied.
    ASSERT_TRUE(platform::AddFaultRule(
        platform::FailRule(std::string(platform::kOpRouteCreate), win::kErrorAccessDenied, n)));

    TransactionResult result = executeWithRecovery(ctx, journal.get(), *record, steps);
    ASSERT_FALSE(result.error);
    EXPECT_TRUE(result.error.error().HasWinCode(win::kErrorAccessDenied))
        << result.error.error().Text();
    EXPECT_EQ(result.report.Phase, "rolled_back");
    EXPECT_EQ(result.report.Applied.size(), n - 1);
    // One more than Applied, because the failing route is rolled back as well: its stage is
    // already "applying", and the journal can't tell whether the add took effect. For n = 3, two
    // routes were applied and three are rolled back.
    EXPECT_EQ(result.report.RolledBack.size(), n);
    EXPECT_TRUE(result.report.RollbackError.empty());
    EXPECT_EQ(TableLines(ctx), std::vector<std::string>{"0.0.0.0/0 7 192.168.1.1"});
    EXPECT_FALSE(std::filesystem::exists(journal->Path()));
    // A complete rollback clears the file but leaves the state in memory as it was; the state
    // turns to "recovery_required" when a route could not be removed.
    EXPECT_EQ(record->state, "active");
  }
}

TEST_F(GuardedStepsTest, FailedRollbackMarksTheJournalAndLeavesTheRouteToRetry) {
  // The third add fails; deleting 0.0.0.0/1 fails once, so that route stays.
  ASSERT_TRUE(platform::AddFaultRule(
      platform::FailRule(std::string(platform::kOpRouteCreate), win::kErrorAccessDenied, 3)));
  ASSERT_TRUE(platform::AddFaultRule(
      platform::FailRule(std::string(platform::kOpRouteDelete), win::kErrorAccessDenied, 1)));
  const Steps steps = StepsFor();
  TransactionResult result = executeWithRecovery(ctx_, journal_.get(), *record_, steps);
  ASSERT_FALSE(result.error);
  const Error& error = result.error.error();
  EXPECT_TRUE(error.Text().starts_with("apply route:128.0.0.0/1: ")) << error.Text();
  // The text leads with the add that failed, while the unconfirmed cleanup can still be found in
  // the same error by its kind.
  EXPECT_TRUE(error.Is(kRouteCleanupUnconfirmed)) << error.Text();
  EXPECT_EQ(result.report.Phase, "rolled_back");
  EXPECT_EQ(result.report.RolledBack,
            (std::vector<std::string>{"route:128.0.0.0/1", "route:203.0.113.5/32"}));
  ASSERT_EQ(result.report.RollbackError.size(), 1u);
  EXPECT_TRUE(
      result.report.RollbackError[0].starts_with("route:0.0.0.0/1: delete route 0.0.0.0/1"));

  auto disk = OnDisk();
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->state, "recovery_required");
  EXPECT_EQ(record_->state, "recovery_required");
  // The middle route stays at "cleaning" because "cleaned" is written only after the delete
  // succeeds. The kept journal thus names the one route left to remove.
  EXPECT_EQ(Stages(*disk), (std::vector<std::string>{"cleaned", "cleaning", "cleaned"}));
  EXPECT_EQ(TableLines(ctx_),
            (std::vector<std::string>{"0.0.0.0/0 7 192.168.1.1", "0.0.0.0/1 12 0.0.0.0"}));

  // A second pass touches only the route that remains.
  CallCounter deletes(platform::kOpRouteDelete);
  RollBackAll(ctx_, steps);
  // Steps at "cleaned" return at once. The step at "cleaning" goes straight to the delete without
  // writing that stage again.
  EXPECT_EQ(deletes.Calls(), 1u);
  EXPECT_EQ(Stages(*OnDisk()), (std::vector<std::string>{"cleaned", "cleaned", "cleaned"}));
  EXPECT_EQ(TableLines(ctx_), seeded_);
}

TEST_F(GuardedStepsTest, KeptRouteIsJournaledAsKeepAndNeverAdded) {
  ASSERT_TRUE(
      platform::ApplyNetPatch(R"({"add_route": {"destination": "0.0.0.0/1", "index": 12}})"));
  const Steps steps = StepsFor();
  TransactionResult result = executeWithRecovery(ctx_, journal_.get(), *record_, steps);
  ASSERT_TRUE(result.error) << result.error.error().Text();
  // Two adds for three routes: the one already on the tunnel, with the same on-link next hop, is
  // left alone.
  EXPECT_EQ(mutator_->seen.size(), 2u);
  EXPECT_EQ(Stages(*OnDisk()), (std::vector<std::string>{"applied", "keep", "applied"}));
  // A "keep" stage ends the rollback at once, so the route that was there before the session
  // outlives it.
  RollBackAll(ctx_, steps);
  EXPECT_EQ(TableLines(ctx_),
            (std::vector<std::string>{"0.0.0.0/0 7 192.168.1.1", "0.0.0.0/1 12 0.0.0.0"}));
}

TEST_F(GuardedStepsTest, UnattemptedRouteGoesFromPlannedToCleanedWithoutARouteCall) {
  // The journal is begun by hand because the steps are driven directly, without
  // executeWithRecovery.
  ASSERT_TRUE(journal_->Begin(*record_));
  const Steps steps = StepsFor();
  CallCounter tables(platform::kOpForwardTable);
  CallCounter deletes(platform::kOpRouteDelete);
  ASSERT_TRUE(steps[1]->Rollback(ctx_));
  // "planned" proves that no add was tried, so the step skips "cleaning" and has nothing to look
  // up or delete.
  EXPECT_EQ(Stages(*OnDisk()), (std::vector<std::string>{"planned", "cleaned", "planned"}));
  EXPECT_EQ(*OnDisk(), *record_);
  EXPECT_EQ(tables.Calls(), 0u);
  EXPECT_EQ(deletes.Calls(), 0u);
}

TEST_F(GuardedStepsTest, UnwrittenApplyingCheckpointMeansNoAdd) {
  ASSERT_TRUE(journal_->Begin(*record_));
  // The journal changed under the session: the shared record is no longer what is on disk.
  record_->created_at.nanos = 0;
  const Steps steps = StepsFor();
  // Succeeds despite the mismatch: preparing a route that is not kept writes no checkpoint, so the
  // difference first shows in Apply.
  ASSERT_TRUE(steps[0]->Prepare(ctx_));
  Status applied = steps[0]->Apply(ctx_);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().Is(journal::ErrRecoveryStale)) << applied.error().Text();
  // The add comes after the "applying" write in Apply, so the failed write keeps the mutator from
  // being called at all.
  EXPECT_TRUE(mutator_->seen.empty());
  EXPECT_EQ(TableLines(ctx_), seeded_);
}

TEST_F(GuardedStepsTest, UnwrittenAppliedCheckpointRollsTheRouteBack) {
  // Only "applied" is refused; "applying", "cleaning" and "cleaned" still reach the journal, so
  // the rollback can finish.
  auto refusing = std::make_shared<RefusingWriter>(*journal_, "applied");
  TransactionResult result =
      executeWithRecovery(ctx_, journal_.get(), *record_, StepsFor(refusing));
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.error.error().Text(), "verify route:203.0.113.5/32: checkpoint_refused");
  // Only the first route is listed: each step is verified right after its add, so the later routes
  // were never tried. The rollback starts from "applying", the last stage that was written.
  EXPECT_EQ(result.report.RolledBack, std::vector<std::string>{"route:203.0.113.5/32"});
  EXPECT_FALSE(OnDisk());
  EXPECT_EQ(TableLines(ctx_), seeded_);
}

}  // namespace
}  // namespace vantora::networkhost::routes
