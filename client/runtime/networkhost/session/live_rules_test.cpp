/*
 * Exercises the three live rules on in-memory records and rows, without a session or a system
 * table. Each test starts from input that passes and changes one thing at a time, so a refusal can
 * be traced to that change. The expected errors differ by rule: blocked for an unsettled record,
 * stale for a changed journal, and uncertain ownership for a route that does not match exactly
 * once.
 */
#include "client/runtime/networkhost/session/live_rules.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/recovery/test_support.h"
#include "client/runtime/networkhost/routes/errors.h"

namespace vantora::networkhost::session {
namespace {

using recovery::RecoveryRecord;
using recovery::testing::kTunnelID;
using recovery::testing::kUplinkID;
using recovery::testing::ProfileRecord;
using recovery::testing::Row;

// Gives the first checkpoint "keep" and the others "applied", so that both accepted stages occur
// in the passing record.
RecoveryRecord Settled() {
  RecoveryRecord record = ProfileRecord();
  for (recovery::RouteCheckpoint& checkpoint : record.checkpoints) {
    checkpoint.stage = std::string(recovery::kStageApplied);
  }
  record.checkpoints[0].stage = std::string(recovery::kStageKeep);
  return record;
}

TEST(LiveRulesTest, OnlyAnActiveSchemaTwoRecordWithSettledStagesPasses) {
  EXPECT_TRUE(CheckRecordSettled(Settled()));
  for (std::string_view stage : {recovery::kStagePlanned, recovery::kStageApplying,
                                 recovery::kStageCleaning, recovery::kStageCleaned}) {
    RecoveryRecord record = Settled();
    // Only one checkpoint is changed, since a single unsettled stage must block the whole record.
    record.checkpoints[1].stage = std::string(stage);
    Status s = CheckRecordSettled(record);
    ASSERT_FALSE(s) << stage;
    EXPECT_TRUE(s.error().Is(journal::ErrRecoveryBlocked)) << stage;
  }
  RecoveryRecord marked = Settled();
  // The stages stay settled here, so the refusal has to come from the state.
  marked.state = std::string(recovery::kStateRecoveryRequired);
  EXPECT_TRUE(CheckRecordSettled(marked).error().Is(journal::ErrRecoveryBlocked));
  RecoveryRecord old_schema = Settled();
  old_schema.schema = recovery::RecoverySchema;
  EXPECT_TRUE(CheckRecordSettled(old_schema).error().Is(journal::ErrRecoveryBlocked));
}

TEST(LiveRulesTest, TheJournalMustEqualTheSessionRecordFieldForField) {
  const RecoveryRecord own = Settled();
  EXPECT_TRUE(CheckJournalUnchanged(own, own));
  EXPECT_TRUE(CheckJournalUnchanged(std::nullopt, own).error().Is(journal::ErrRecoveryStale));
  RecoveryRecord later = own;
  // One nanosecond is the smallest possible difference, and it must already make the journal
  // stale.
  later.created_at.nanos += 1;
  EXPECT_TRUE(CheckJournalUnchanged(later, own).error().Is(journal::ErrRecoveryStale));
  RecoveryRecord marked = own;
  marked.state = std::string(recovery::kStateRecoveryRequired);
  EXPECT_TRUE(CheckJournalUnchanged(marked, own).error().Is(journal::ErrRecoveryStale));
}

TEST(LiveRulesTest, EachJournaledRouteMustBeInTheTableExactlyOnce) {
  const std::vector<routes::BoundRoute> journaled = Settled().routes;
  const std::vector<inventory::ExistingRoute> table = {
      Row("0.0.0.0/0", 7, kUplinkID, "192.168.1.1"),
      Row("203.0.113.5/32", 7, kUplinkID, "192.168.1.1"),
      Row("0.0.0.0/1", 12, kTunnelID),
      Row("128.0.0.0/1", 12, kTunnelID),
  };
  EXPECT_TRUE(CheckRoutesPresentOnce(journaled, table));

  struct Case {
    const char* name;
    std::vector<inventory::ExistingRoute> table;
  };
  std::vector<inventory::ExistingRoute> duplicated = table;
  duplicated.push_back(Row("128.0.0.0/1", 12, kTunnelID));
  std::vector<inventory::ExistingRoute> missing = table;
  missing.pop_back();
  std::vector<inventory::ExistingRoute> other_adapter = table;
  // The prefix and index 12 stay the same, so the GUID comparison is what must keep this row from
  // counting.
  other_adapter[3].InterfaceID = "0b9c8d7e-0000-4000-8000-00000000beef";
  std::vector<inventory::ExistingRoute> other_gateway = table;
  // The prefix and interface still match; the next hop ending in 254 instead of 1 must make it a
  // different route.
  other_gateway[1] = Row("203.0.113.5/32", 7, kUplinkID, "192.168.1.254");
  for (const Case& c :
       {Case{"duplicated", duplicated}, Case{"missing", missing},
        Case{"other adapter", other_adapter}, Case{"other gateway", other_gateway}}) {
    Status s = CheckRoutesPresentOnce(journaled, c.table);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Is(routes::ErrRouteOwnershipUncertain)) << c.name;
  }

  // A row the table rule refuses fails the check with that rule's error, whatever matches.
  std::vector<inventory::ExistingRoute> bad_row = table;
  // The four matching rows are still present, so without the row rule this table would pass.
  bad_row.push_back(Row("10.0.0.0/8", 7, "NOT-A-GUID"));
  Status s = CheckRoutesPresentOnce(journaled, bad_row);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(inventory::ErrRouteSnapshotInvalid));
}

}  // namespace
}  // namespace vantora::networkhost::session
