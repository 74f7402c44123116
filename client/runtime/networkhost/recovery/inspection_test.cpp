/*
 * Runs the inspection against a journal in a temporary directory and a fixed list of live routes.
 * Tests write the pending files through the journal's own functions, inspect, and then look at the
 * struct or its JSON. They cover the four combinations of adapter intent and route journal except
 * for a reader that itself fails, and show which findings survive an error.
 */
#include "client/runtime/networkhost/recovery/inspection.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/recovery/test_support.h"

namespace vantora::networkhost::recovery {
namespace {

using fs::TestTempDir;
using testing::FixedRouteTable;
using testing::kTunnelID;
using testing::kUplinkID;
using testing::Row;

class InspectionTest : public ::testing::Test {
 protected:
  void SetUp() override { journal_ = RecoveryJournal::New(dir_ / "network.recovery.json").value(); }
  AdapterIntent BeginAdapter() {
    return beginAdapterIntent(journal_->Path(), "VNL0123456789").value();
  }
  // The route table lives only for this call; what the inspection found stays in inspection_, also
  // when the returned status is an error.
  Status Inspect(std::vector<inventory::ExistingRoute> rows) {
    FixedRouteTable table(std::move(rows));
    return InspectRecovery(Context::Background(), *journal_, &table, inspection_);
  }

  TestTempDir dir_;
  std::unique_ptr<RecoveryJournal> journal_;
  RecoveryInspection inspection_;
};

TEST_F(InspectionTest, NothingPending) {
  // A null reader is accepted because there is no route journal to compare. The JSON shows that
  // "pending" is written even when false, while empty fields are left out.
  ASSERT_TRUE(InspectRecovery(Context::Background(), *journal_, nullptr, inspection_));
  EXPECT_EQ(RecoveryInspectionJSON(inspection_).value(), R"({"pending":false})");
}

TEST_F(InspectionTest, AdapterIntentAlone) {
  const AdapterIntent intent = BeginAdapter();
  ASSERT_TRUE(InspectRecovery(Context::Background(), *journal_, nullptr, inspection_));
  EXPECT_EQ(RecoveryInspectionJSON(inspection_).value(),
            R"({"adapter":{"schema":1,"id":")" + intent.id +
                R"(","name":"VNL0123456789"},"pending":true,"state":"recovery_required",)"
                R"("blockers":["adapter_recovery_pending","durable_adapter_ownership_unproven"]})");
}

TEST_F(InspectionTest, BothJournalsListTheAdapterBlockersFirst) {
  BeginAdapter();
  ASSERT_TRUE(journal_->Begin(testing::ProfileRecord()));
  ASSERT_TRUE(Inspect({}));
  EXPECT_TRUE(inspection_.pending);
  // The intent alone would give "recovery_required"; the route journal is loaded after it and its
  // own state takes over.
  EXPECT_EQ(inspection_.state, "active");
  EXPECT_EQ(inspection_.session_id, "tx-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(
      inspection_.blockers,
      (std::vector<std::string>{"adapter_recovery_pending", "durable_adapter_ownership_unproven",
                                "recovery_pending", "durable_route_ownership_unproven"}));
  ASSERT_EQ(inspection_.routes.size(), 3u);
  for (const RecoveryRouteObservation& observation : inspection_.routes) {
    EXPECT_EQ(observation.status, "absent");
    EXPECT_EQ(observation.stage, "planned");
  }
}

TEST_F(InspectionTest, RoutesAreObservedByIdentity) {
  ASSERT_TRUE(journal_->Begin(testing::ProfileRecord()));
  // The bypass has one row that matches and one with another gateway, so its counts are 1 and 1.
  // The braces around the first row's identifier do not prevent the match.
  ASSERT_TRUE(Inspect({
      // The bypass exactly as bound, and once more through another gateway.
      Row("203.0.113.5/32", 7, "{11111111-2222-3333-4444-555555555555}", "192.168.1.1"),
      Row("203.0.113.5/32", 7, kUplinkID, "192.168.1.254"),
      // The first half default on another interface only.
      Row("0.0.0.0/1", 13, kTunnelID),
      // The second half default on its interface, but under another identifier.
      Row("128.0.0.0/1", 12, kUplinkID),
      Row("128.0.0.0/2", 12, kTunnelID),
  }));
  ASSERT_EQ(inspection_.routes.size(), 3u);
  const auto& bypass = inspection_.routes[0];
  EXPECT_EQ(bypass.status, "exact_and_other_bindings");
  EXPECT_EQ(bypass.exact_matches, 1);
  EXPECT_EQ(bypass.other_bindings, 1);
  EXPECT_EQ(inspection_.routes[1].status, "different_binding");
  // Only the /1 row counts here, as a different binding, since its identifier is not the journaled
  // one. The /2 row has another destination and is ignored.
  EXPECT_EQ(inspection_.routes[2].status, "different_binding");
  const std::string json = RecoveryInspectionJSON(inspection_).value();
  EXPECT_NE(json.find(R"("stage":"planned","interfaceId":"11111111-2222-3333-4444-555555555555",)"
                      R"("route":{"route":{"destination":"203.0.113.5/32")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("status":"exact_and_other_bindings","exactMatches":1,"otherBindings":1)"),
            std::string::npos);
}

TEST_F(InspectionTest, AnUnmaskedLiveRowFailsTheInspection) {
  ASSERT_TRUE(journal_->Begin(testing::ProfileRecord()));
  Status s = Inspect({Row("10.0.0.1/8", 3, "")});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(inventory::ErrRouteSnapshotInvalid));
  // What was gathered before the failure is kept.
  EXPECT_TRUE(inspection_.pending);
  // Rows are checked before the first route is compared, so no observation has been added yet.
  EXPECT_TRUE(inspection_.routes.empty());
}

TEST_F(InspectionTest, ARouteJournalNeedsAReader) {
  ASSERT_TRUE(journal_->Begin(testing::ProfileRecord()));
  // The same null reader that passes when nothing is pending fails once a route journal exists.
  Status s = InspectRecovery(Context::Background(), *journal_, nullptr, inspection_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(inventory::ErrRouteSnapshotInvalid));
}

}  // namespace
}  // namespace vantora::networkhost::recovery
