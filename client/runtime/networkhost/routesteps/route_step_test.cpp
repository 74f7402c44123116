#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/networkhost/routes/errors.h"
#include "client/runtime/networkhost/routesteps/steps.h"
#include "client/runtime/networkhost/routesteps/test_support.h"

namespace vantora::networkhost::routes {
namespace {

using testing::CallCounter;
using testing::kTunnelID;
using testing::Route;
using testing::TableLines;

// Names the same route that HalfDefault builds, so one key serves patches that add it and patches
// that delete it.
constexpr const char* kHalfDefaultKey = R"({"destination": "0.0.0.0/1", "index": 12})";

// Reports every add as done without making it.
class SilentAddMutator : public SystemRouteMutator {
 public:
  Status AddRoute(const Context&, const BoundRoute&) override { return OkStatus(); }
};

class RouteStepTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on a machine that was not seeded.
  void SetUp() override { ASSERT_TRUE(testing::UplinkAndTunnel().Apply(ctx_)); }

  std::unique_ptr<RouteStep> HalfDefault(std::shared_ptr<RouteMutator> mutator = nullptr) {
    // A null argument means the fixture's mutator, so the test for a missing mutator has to call
    // NewRouteStep itself.
    if (!mutator) mutator = mutator_;
    return NewRouteStep(std::move(mutator), Route("0.0.0.0/1", kOwnerTunnel, 12, kTunnelID));
  }
  // Prepares and applies the half default route, which is then in the table.
  std::unique_ptr<RouteStep> Applied() {
    auto step = HalfDefault();
    // The ASSERT macros need a function returning void, so a failure here is recorded and the test
    // goes on.
    EXPECT_TRUE(step->Prepare(ctx_));
    EXPECT_TRUE(step->Apply(ctx_));
    EXPECT_TRUE(step->Verify(ctx_));
    return step;
  }

  // Declared first, so it is built before the other fixture members and destroyed after them.
  platform::machine_test::TempMachineRoot root_;
  Context ctx_ = Context::Background();
  std::shared_ptr<RouteMutator> mutator_ = std::make_shared<SystemRouteMutator>();
  const std::vector<std::string> seeded_ = {"0.0.0.0/0 7 192.168.1.1"};
  const std::vector<std::string> with_route_ = {"0.0.0.0/0 7 192.168.1.1", "0.0.0.0/1 12 0.0.0.0"};
};

TEST_F(RouteStepTest, AddsVerifiesAndRemovesItsRoute) {
  auto step = HalfDefault();
  EXPECT_EQ(step->Name(), "route:0.0.0.0/1");
  ASSERT_TRUE(step->Prepare(ctx_));
  EXPECT_FALSE(step->Kept());
  ASSERT_TRUE(step->Apply(ctx_));
  ASSERT_TRUE(step->Verify(ctx_));
  EXPECT_TRUE(step->Added());
  EXPECT_EQ(TableLines(ctx_), with_route_);

  ASSERT_TRUE(step->Rollback(ctx_));
  EXPECT_TRUE(step->RolledBack());
  EXPECT_EQ(TableLines(ctx_), seeded_);
  // Created after the first rollback, so it counts only what the second one does: rolled_back_
  // ends that call before it takes a snapshot.
  CallCounter deletes(platform::kOpRouteDelete);
  EXPECT_TRUE(step->Rollback(ctx_));
  EXPECT_EQ(deletes.Calls(), 0u);
}

TEST_F(RouteStepTest, RoutePresentAsWantedIsKeptAndNeverTouched) {
  ASSERT_TRUE(platform::ApplyNetPatch(std::string(R"({"add_route": )") + kHalfDefaultKey + "}"));
  // Both counters start before Prepare and so cover the whole life of the step.
  CallCounter creates(platform::kOpRouteCreate);
  CallCounter deletes(platform::kOpRouteDelete);
  auto step = HalfDefault();
  ASSERT_TRUE(step->Prepare(ctx_));
  EXPECT_TRUE(step->Kept());
  ASSERT_TRUE(step->Apply(ctx_));
  // Verify passes without an add of its own, because it looks for a matching row and not for who
  // made it.
  ASSERT_TRUE(step->Verify(ctx_));
  ASSERT_TRUE(step->Rollback(ctx_));
  EXPECT_FALSE(step->Attempted());
  EXPECT_EQ(creates.Calls(), 0u);
  EXPECT_EQ(deletes.Calls(), 0u);
  EXPECT_EQ(TableLines(ctx_), with_route_);
}

TEST_F(RouteStepTest, RouteCreatedByTheFailedAddIsLeftInPlace) {
  // The system makes the route and still reports the add as failed.
  ASSERT_TRUE(platform::AddFaultRule(
      platform::MutateRule(std::string(platform::kOpRouteCreate), 1,
                           std::string(R"({"add_route": )") + kHalfDefaultKey + "}")));
  // Prepare runs while the route is still absent, so the step plans an add. The rule then puts the
  // row in place as the create call runs, and the create reports that the object already exists.
  auto step = HalfDefault();
  ASSERT_TRUE(step->Prepare(ctx_));
  Status applied = step->Apply(ctx_);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().HasWinCode(win::kErrorObjectAlreadyExists)) << applied.error().Text();
  EXPECT_TRUE(step->Attempted());
  EXPECT_FALSE(step->Added());

  CallCounter deletes(platform::kOpRouteDelete);
  // The route is present while added_ is false, so Rollback stops at the ownership check, ahead of
  // any delete.
  Status undone = step->Rollback(ctx_);
  ASSERT_FALSE(undone);
  EXPECT_TRUE(undone.error().Is(ErrRouteOwnershipUncertain)) << undone.error().Text();
  EXPECT_EQ(deletes.Calls(), 0u);
  EXPECT_EQ(TableLines(ctx_), with_route_);
}

TEST_F(RouteStepTest, FailedAddWithoutARouteRollsBackWithoutADelete) {
  ASSERT_TRUE(platform::AddFaultRule(
      platform::FailRule(std::string(platform::kOpRouteCreate), win::kErrorAccessDenied)));
  auto step = HalfDefault();
  ASSERT_TRUE(step->Prepare(ctx_));
  ASSERT_FALSE(step->Apply(ctx_));
  CallCounter deletes(platform::kOpRouteDelete);
  // attempted_ is set, so the table is read; with no row there, the step counts as rolled back
  // before ownership is ever asked about.
  ASSERT_TRUE(step->Rollback(ctx_));
  EXPECT_TRUE(step->RolledBack());
  EXPECT_EQ(deletes.Calls(), 0u);
}

TEST_F(RouteStepTest, RouteThatVanishedIsRolledBackWithoutADelete) {
  auto step = Applied();
  ASSERT_TRUE(platform::ApplyNetPatch(std::string(R"({"delete_route": )") + kHalfDefaultKey + "}"));
  CallCounter deletes(platform::kOpRouteDelete);
  // The first look at the table already finds the row gone, so added_ being true does not lead to
  // a delete.
  ASSERT_TRUE(step->Rollback(ctx_));
  EXPECT_TRUE(step->RolledBack());
  EXPECT_EQ(deletes.Calls(), 0u);
}

TEST_F(RouteStepTest, FailedDeleteOfARouteThatIsGoneAnywaySucceeds) {
  auto step = Applied();
  // The two rules work together on one delete call: this one removes the row, and the next makes
  // the call report access denied.
  ASSERT_TRUE(platform::AddFaultRule(
      platform::MutateRule(std::string(platform::kOpRouteDelete), 1,
                           std::string(R"({"delete_route": )") + kHalfDefaultKey + "}")));
  ASSERT_TRUE(platform::AddFaultRule(
      platform::FailRule(std::string(platform::kOpRouteDelete), win::kErrorAccessDenied)));
  ASSERT_TRUE(step->Rollback(ctx_));
  EXPECT_TRUE(step->RolledBack());
  EXPECT_EQ(TableLines(ctx_), seeded_);
}

TEST_F(RouteStepTest, RouteStillPresentAfterAFailedDeleteIsUnconfirmedAndRetried) {
  auto step = Applied();
  ASSERT_TRUE(platform::AddFaultRule(
      platform::FailRule(std::string(platform::kOpRouteDelete), win::kErrorAccessDenied)));
  // The row is still there after the failed delete, so the result joins the delete error and the
  // unconfirmed cleanup, in that order; the text therefore starts with the delete message.
  Status undone = step->Rollback(ctx_);
  ASSERT_FALSE(undone);
  EXPECT_TRUE(undone.error().HasWinCode(win::kErrorAccessDenied)) << undone.error().Text();
  EXPECT_TRUE(undone.error().Is(kRouteCleanupUnconfirmed)) << undone.error().Text();
  EXPECT_TRUE(undone.error().Text().starts_with("delete route 0.0.0.0/1: "));
  EXPECT_FALSE(step->RolledBack());
  EXPECT_EQ(TableLines(ctx_), with_route_);

  // The fault applied to one delete only, so the repeated rollback finds the row again and removes
  // it.
  ASSERT_TRUE(step->Rollback(ctx_));
  EXPECT_TRUE(step->RolledBack());
  EXPECT_EQ(TableLines(ctx_), seeded_);
}

TEST_F(RouteStepTest, RowOnAnotherAdapterIsNotDeleted) {
  auto step = Applied();
  // The tunnel adapter is gone and another adapter now holds index 12 with the same route key.
  platform::net_test::NetSeed other;
  other.Interface({.index = 7, .guid = std::string(testing::kUplinkID)})
      .Interface({.index = 12, .guid = std::string(inventory::testing::kGuidC)})
      .Route({.destination = "0.0.0.0/1", .index = 12});
  ASSERT_TRUE(other.Apply(ctx_));
  CallCounter deletes(platform::kOpRouteDelete);
  // The row has the right destination and index 12 but another GUID. Without the GUID comparison,
  // the step would delete a route on an adapter it never touched.
  Status undone = step->Rollback(ctx_);
  ASSERT_FALSE(undone);
  EXPECT_TRUE(undone.error().Is(ErrInterfaceIdentityUnavailable)) << undone.error().Text();
  EXPECT_EQ(deletes.Calls(), 0u);
  EXPECT_FALSE(step->RolledBack());
}

TEST_F(RouteStepTest, AddThatLeftNoRowFailsVerification) {
  // Apply believes the add and sets added_, so only the snapshot in Verify can reveal that no row
  // exists.
  auto step = HalfDefault(std::make_shared<SilentAddMutator>());
  ASSERT_TRUE(step->Prepare(ctx_));
  ASSERT_TRUE(step->Apply(ctx_));
  Status verified = step->Verify(ctx_);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().Text(), kRoutePostconditionFailed);
  ASSERT_TRUE(step->Rollback(ctx_));
  EXPECT_TRUE(step->RolledBack());
}

TEST_F(RouteStepTest, RefusalsBeforeTheTableIsTouched) {
  Status no_mutator =
      NewRouteStep(nullptr, Route("0.0.0.0/1", kOwnerTunnel, 12, kTunnelID))->Prepare(ctx_);
  ASSERT_FALSE(no_mutator);
  EXPECT_EQ(no_mutator.error().Text(), kRouteMutatorUnavailable);

  auto unprepared = HalfDefault();
  for (Status status : {unprepared->Apply(ctx_), unprepared->Verify(ctx_)}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), kRouteStepNotPrepared);
  }
  // Undoing a step that was never prepared succeeds, since it cannot have changed anything.
  EXPECT_TRUE(unprepared->Rollback(ctx_));

  // Another route to the destination is in the table.
  ASSERT_TRUE(platform::ApplyNetPatch(
      R"({"add_route": {"destination": "0.0.0.0/1", "index": 7, "nextHop": "192.168.1.1"}})"));
  auto conflicting = HalfDefault();
  // The same destination through index 7 and a gateway is neither the wanted route nor a free
  // slot, so classification fails and the step stays unprepared.
  Status prepared = conflicting->Prepare(ctx_);
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().Is(ErrRouteConflict)) << prepared.error().Text();
  EXPECT_FALSE(conflicting->Prepared());
}

}  // namespace
}  // namespace vantora::networkhost::routes
