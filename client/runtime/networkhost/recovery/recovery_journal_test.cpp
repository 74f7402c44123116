/*
 * Checks a recovery journal against real files in a temporary folder. The tests put a record on
 * disk, through Begin or by writing encoded bytes directly, then run one operation and compare its
 * result, the reloaded record or the raw bytes. Refusals are told apart by error kind: pending,
 * stale, ID mismatch or invalid. Where a refusal must not touch the journal, the bytes are read
 * before and after, which would also show a rewrite with equal meaning but different text.
 */
#include "client/runtime/networkhost/recovery/recovery_journal.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/recovery/test_support.h"

namespace vantora::networkhost::recovery {
namespace {

using fs::TestTempDir;
using journal::ErrRecoveryIDMismatch;
using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryPending;
using journal::ErrRecoveryStale;
using testing::ProfileRecord;

// The exact bytes expected for ProfileRecord(), compared as text and not as parsed JSON. Key
// order, the lack of white space and empty gateways written as "" are therefore part of the
// expectation. A change to ProfileRecord() must be made here too, or the byte comparisons fail.
constexpr std::string_view kProfileDocument =
    R"({"schema":2,"id":"tx-0123456789abcdef0123456789abcdef","state":"active",)"
    R"("createdAt":"2025-12-14T20:00:00.5+03:00","routes":[)"
    R"({"route":{"destination":"203.0.113.5/32","owner":"endpoint_bypass","gateway":""},)"
    R"("interfaceIndex":7,"interfaceId":"11111111-2222-3333-4444-555555555555",)"
    R"("gateway":"192.168.1.1"},)"
    R"({"route":{"destination":"0.0.0.0/1","owner":"tunnel","gateway":""},"interfaceIndex":12,)"
    R"("interfaceId":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","gateway":""},)"
    R"({"route":{"destination":"128.0.0.0/1","owner":"tunnel","gateway":""},"interfaceIndex":12,)"
    R"("interfaceId":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","gateway":""}],)"
    R"("checkpoints":[{"interfaceId":"11111111-2222-3333-4444-555555555555","stage":"planned"},)"
    R"({"interfaceId":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","stage":"planned"},)"
    R"({"interfaceId":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","stage":"planned"}]})";

// GoogleTest builds a new fixture object for each test, so no journal file carries over from one
// test to another. Within one test the file stays, and the loops below overwrite it.
class RecoveryJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { journal_ = RecoveryJournal::New(dir_ / "network.recovery.json").value(); }
  std::string Bytes() const { return TestTempDir::Read(journal_->Path()); }
  // The record with checkpoint `index` moved straight to `stage`, written as the file.
  RecoveryRecord WriteAt(size_t index, std::string_view stage) {
    RecoveryRecord record = ProfileRecord();
    record.checkpoints[index].stage = std::string(stage);
    // Writing the file directly lets a case start at a stage such as "cleaning" without walking
    // through the earlier ones. It also replaces what the previous case left, where Begin would
    // answer that a journal is pending.
    TestTempDir::Write(journal_->Path(), EncodeRecoveryRecord(record).value());
    return record;
  }

  // Declared before journal_, because SetUp builds the journal path from it and members are
  // destroyed in reverse order: the journal goes first, then the folder.
  TestTempDir dir_;
  std::unique_ptr<RecoveryJournal> journal_;
};

TEST_F(RecoveryJournalTest, EncodesInKeyOrderAndLoadsBack) {
  ASSERT_TRUE(journal_->Begin(ProfileRecord()));
  EXPECT_EQ(Bytes(), kProfileDocument);
  EXPECT_EQ(journal_->Load().value(), ProfileRecord());
}

TEST_F(RecoveryJournalTest, SecondBeginIsPendingAndLeavesTheFileAlone) {
  ASSERT_TRUE(journal_->Begin(ProfileRecord()));
  const std::string first = Bytes();
  // The second record differs in both ID and state, so if any part of it reached the file, the
  // byte comparison below would show it.
  RecoveryRecord other = ProfileRecord("tx-other");
  other.state = std::string(kStateRecoveryRequired);
  Status second = journal_->Begin(other);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrRecoveryPending)) << second.error().Text();
  EXPECT_EQ(Bytes(), first);
  // No temporary file of either attempt is left beside the journal.
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"network.recovery.json"});
}

TEST_F(RecoveryJournalTest, BeginMakesTheMissingFolder) {
  auto nested = RecoveryJournal::New(dir_ / "ProgramData/Vantora/network.recovery.json").value();
  ASSERT_TRUE(nested->Begin(ProfileRecord()));
  EXPECT_EQ(nested->Load().value(), ProfileRecord());
}

TEST_F(RecoveryJournalTest, AdvanceRouteFollowsTheCheckpointTable) {
  // One step from a stage to another. The last row uses a stage name outside the table, which must
  // be refused like a forbidden step.
  struct Case {
    std::string_view from;
    std::string_view to;
    bool allowed;
  } cases[] = {
      {kStagePlanned, kStageApplied, false}, {kStagePlanned, kStageApplying, true},
      {kStagePlanned, kStageKeep, true},     {kStagePlanned, kStageCleaned, true},
      {kStageApplying, kStageApplied, true}, {kStageApplying, kStageCleaning, true},
      {kStageApplied, kStageCleaning, true}, {kStageApplied, kStageCleaned, false},
      {kStageCleaning, kStageCleaned, true}, {kStageKeep, kStageCleaning, false},
      {kStageCleaned, kStagePlanned, false}, {kStagePlanned, "done", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + std::string(c.to));
    // Index 1 is the first tunnel route. The expected record equals the file exactly, so a refusal
    // here can only come from the step itself and not from a stale expectation.
    const RecoveryRecord expected = WriteAt(1, c.from);
    const std::string before = Bytes();
    auto next = journal_->AdvanceRoute(Context::Background(), expected, 1, c.to);
    if (!c.allowed) {
      ASSERT_FALSE(next);
      EXPECT_TRUE(next.error().Is(ErrRecoveryInvalid));
      // A refused step must leave the old checkpoint readable, since the file is the only record
      // of how far the route got.
      EXPECT_EQ(Bytes(), before);
      continue;
    }
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->checkpoints[1].stage, c.to);
    // The returned record must equal the stored one, because a caller passes it as the expectation
    // of its next step.
    EXPECT_EQ(journal_->Load().value(), *next);
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"network.recovery.json"});
  }
}

TEST_F(RecoveryJournalTest, AdvanceRouteAgainstAStaleExpectationChangesNothing) {
  // The file says "applying" while the caller passes a record that says "planned". Planned to
  // applying is an allowed step, so only the comparison with the stored record can refuse it.
  WriteAt(1, kStageApplying);
  const std::string before = Bytes();
  // The caller still believes the route is planned.
  auto next = journal_->AdvanceRoute(Context::Background(), ProfileRecord(), 1, kStageApplying);
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Is(ErrRecoveryStale)) << next.error().Text();
  EXPECT_EQ(next.error().Text(), "recovery_checkpoint_stale");
  EXPECT_EQ(Bytes(), before);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"network.recovery.json"});
}

TEST_F(RecoveryJournalTest, AdvanceRouteRefusesSchemaOneAndIndexOutOfRange) {
  RecoveryRecord schema1 = ProfileRecord();
  schema1.schema = RecoverySchema;
  // A schema 1 record is given no checkpoints, so there is no stage to advance. No file exists yet
  // either, and the answer must still be the invalid error.
  schema1.checkpoints.clear();
  auto refused = journal_->AdvanceRoute(Context::Background(), schema1, 0, kStageApplying);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrRecoveryInvalid));
  const RecoveryRecord record = WriteAt(0, kStagePlanned);
  // The record has three checkpoints, at 0 to 2, so 3 is the first index past the end.
  refused = journal_->AdvanceRoute(Context::Background(), record, 3, kStageApplying);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrRecoveryInvalid));
}

TEST_F(RecoveryJournalTest, AdvanceRouteOfAnotherSessionsJournalIsAnIdMismatch) {
  ASSERT_TRUE(journal_->Begin(ProfileRecord("tx-other")));
  // Planned to keep is allowed and the index is valid; the records differ only in their ID. That
  // must give the mismatch error and not the stale one.
  auto next = journal_->AdvanceRoute(Context::Background(), ProfileRecord(), 0, kStageKeep);
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Is(ErrRecoveryIDMismatch));
}

TEST_F(RecoveryJournalTest, MarkRequiredChangesOnlyTheState) {
  ASSERT_TRUE(journal_->Begin(ProfileRecord()));
  RecoveryRecord moved = ProfileRecord();
  // Index 12 becomes 13 under the same ID. A caller whose routes differ from the stored ones may
  // not mark the journal, and the state must stay "active".
  moved.routes[1].InterfaceIndex = 13;
  Status refused = journal_->MarkRequired(Context::Background(), moved);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrRecoveryInvalid));
  EXPECT_EQ(Bytes(), kProfileDocument);

  ASSERT_TRUE(journal_->MarkRequired(Context::Background(), ProfileRecord()));
  // The expectation is rebuilt from the profile with just the state replaced, so a changed route,
  // checkpoint or time would fail the comparison.
  RecoveryRecord required = ProfileRecord();
  required.state = std::string(kStateRecoveryRequired);
  EXPECT_EQ(journal_->Load().value(), required);
}

TEST_F(RecoveryJournalTest, ClearAndClearExpected) {
  // Clearing by ID succeeds when there is no file, so it can be repeated. ClearExpected has a
  // record to compare and reports the missing file instead.
  EXPECT_TRUE(journal_->Clear("tx-0123456789abcdef0123456789abcdef"));
  Status missing = journal_->ClearExpected(ProfileRecord());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs::IsNotFound(missing.error())) << missing.error().Text();
  // The malformed ID is refused even though there is nothing to delete.
  EXPECT_FALSE(journal_->Clear("bad id"));

  ASSERT_TRUE(journal_->Begin(ProfileRecord()));
  Status other = journal_->Clear("tx-other");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrRecoveryIDMismatch));
  RecoveryRecord changed = ProfileRecord();
  // The ID still matches, but one checkpoint differs. Clear looks for the right ID, while
  // ClearExpected also refuses a record whose progress has moved on.
  changed.checkpoints[0].stage = std::string(kStageKeep);
  Status stale = journal_->ClearExpected(changed);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrRecoveryStale));
  EXPECT_EQ(Bytes(), kProfileDocument);
  ASSERT_TRUE(journal_->ClearExpected(ProfileRecord()));
  // An empty folder shows that the journal is gone and that no helper file stayed behind.
  EXPECT_TRUE(dir_.Names().empty());
}

TEST_F(RecoveryJournalTest, DamagedFilesLoadAsErrorsNotAsAbsent) {
  std::string extra_checkpoint(kProfileDocument);
  // The document ends in "]}", so two characters before the end is just inside the checkpoint
  // list. The result is four checkpoints for three routes: well-formed JSON that breaks the
  // pairing.
  extra_checkpoint.insert(
      extra_checkpoint.size() - 2,
      R"(,{"interfaceId":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","stage":"planned"})");
  std::string unknown_key(kProfileDocument);
  // One character before the end is just inside the outer object, so the extra key lands at the
  // top level.
  unknown_key.insert(unknown_key.size() - 1, R"(,"note":"x")");
  struct Case {
    std::string doc;
    // The size rows cover both ends: an empty file, and one byte more than maxRecoveryBytes. Both
    // must fail on size before their content matters.
    std::string prefix;  // the error text starts so
  } cases[] = {
      {"", "recovery_record_invalid: invalid journal size"},
      {std::string(journal::maxRecoveryBytes + 1, ' '),
       "recovery_record_invalid: invalid journal size"},
      {extra_checkpoint, "recovery_record_invalid"},
      {unknown_key, "recovery_record_invalid: "},
      {R"({"schema":1,"id":"tx-a","state":"active","createdAt":"0001-01-01T00:00:00Z"})",
       "recovery_record_invalid"},
  };
  for (const Case& c : cases) {
    TestTempDir::Write(journal_->Path(), c.doc);
    auto loaded = journal_->Load();
    ASSERT_FALSE(loaded) << c.doc.substr(0, 80);
    EXPECT_TRUE(loaded.error().Is(ErrRecoveryInvalid));
    EXPECT_TRUE(loaded.error().Text().starts_with(c.prefix)) << loaded.error().Text();
    // Loading must not repair or delete a damaged file; the same bytes have to be there
    // afterwards.
    EXPECT_EQ(Bytes(), c.doc);
  }
}

TEST_F(RecoveryJournalTest, PathMustBeAbsoluteAndNameAFile) {
  // The first path is relative; the second is absolute but has no file name.
  for (const char* path : {"network.recovery.json", "/"}) {
    auto journal = RecoveryJournal::New(path);
    ASSERT_FALSE(journal) << path;
    EXPECT_TRUE(journal.error().Is(ErrRecoveryInvalid));
  }
  // The ".." takes back the "lib" before it, so "/var/lib/../lib" becomes "/var/lib" in the stored
  // path.
  EXPECT_EQ(RecoveryJournal::New("/var/lib/../lib/Vantora/network.recovery.json").value()->Path(),
            "/var/lib/Vantora/network.recovery.json");
}

}  // namespace
}  // namespace vantora::networkhost::recovery
