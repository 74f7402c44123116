/*
 * Tests the leasing mutator against a recording backend, which serves both as the wrapped mutator
 * and as the target of the renew function. Single rounds are called directly on the test's thread,
 * while the loop tests run RunRenewals on a second thread and drive it with a manual clock. Those
 * tests wait for the loop's timer before they advance the clock, and for the recorded renewals
 * before they go on, so the two threads stay in step without real sleeps.
 */
#include "client/runtime/networkhost/session/leased_mutator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <string>

#include "client/runtime/networkhost/recovery/test_support.h"

namespace vantora::networkhost::session {
namespace {

using namespace std::chrono_literals;
using recovery::testing::kTunnelID;
using recovery::testing::kUplinkID;
using recovery::testing::Route;
using routes::BoundRoute;

// A backend that records what reaches it, and a renewal that records which routes it renewed
// and lets the test wait for the n-th one (renewals run on the loop's own thread).
class Backend : public routes::RouteMutator {
 public:
  Status AddRoute(const Context&, const BoundRoute& route) override {
    if (fail_add) return Error("add_refused");
    added.push_back(route);
    return OkStatus();
  }
  // Recorded before the refusal, so a refused delete still shows that it reached the backend.
  Status DeleteRoute(const Context&, const BoundRoute& route) override {
    deleted.push_back(route);
    if (fail_delete) return Error("delete_refused");
    return OkStatus();
  }
  Result<std::vector<inventory::ExistingRoute>> SnapshotRoutes(const Context&) override {
    return std::vector<inventory::ExistingRoute>{};
  }

  // The call is recorded before it may fail, so the failing renewal is counted too: with
  // fail_renewal_at 5 the record ends at five entries. The count runs over all rounds and matches
  // once, so later calls would succeed if they got here.
  Status Renew(const Context&, const BoundRoute& route) {
    std::lock_guard lock(mu_);
    renewed_.push_back(route.Route.Destination.ToString());
    cv_.notify_all();
    if (fail_renewal_at != 0 && renewed_.size() == fail_renewal_at) return Error("lease_lost");
    return OkStatus();
  }
  std::vector<std::string> Renewed() {
    std::lock_guard lock(mu_);
    return renewed_;
  }
  bool WaitRenewed(size_t n) {
    std::unique_lock lock(mu_);
    // Ten seconds of real time bound the wait, so a loop that never renews fails the test instead
    // of hanging it.
    return cv_.wait_for(lock, 10s, [&] { return renewed_.size() >= n; });
  }

  bool fail_add = false;
  bool fail_delete = false;
  size_t fail_renewal_at = 0;  // 1-based renew call that fails; 0 never
  std::vector<BoundRoute> added;
  std::vector<BoundRoute> deleted;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> renewed_;
};

class LeasedRouteMutatorTest : public ::testing::Test {
 protected:
  LeasedRouteMutator Make(Duration interval = 10s) {
    // The mutex member makes the mutator neither copyable nor movable; returning it by value works
    // because the object is built directly in the caller's variable. The lambda holds its own
    // reference to the backend.
    return LeasedRouteMutator(
        backend_, [b = backend_](const Context& c, const BoundRoute& r) { return b->Renew(c, r); },
        interval);
  }

  std::shared_ptr<Backend> backend_ = std::make_shared<Backend>();
  ManualClock clock_;
  Context ctx_ = Context::Background(clock_);
  const BoundRoute bypass_ =
      Route("203.0.113.5/32", routes::kOwnerEndpointBypass, 7, kUplinkID, "192.168.1.1");
  const BoundRoute low_ = Route("0.0.0.0/1", routes::kOwnerTunnel, 12, kTunnelID);
  const BoundRoute high_ = Route("128.0.0.0/1", routes::kOwnerTunnel, 12, kTunnelID);
};

TEST_F(LeasedRouteMutatorTest, RenewsWhatItAddedInOrderAndNothingItDeleted) {
  LeasedRouteMutator leased = Make();
  ASSERT_TRUE(leased.AddRoute(ctx_, bypass_));
  ASSERT_TRUE(leased.AddRoute(ctx_, low_));
  backend_->fail_add = true;
  EXPECT_FALSE(leased.AddRoute(ctx_, Route("10.0.0.0/8", routes::kOwnerTunnel, 12, kTunnelID)));
  backend_->fail_add = false;
  ASSERT_TRUE(leased.AddRoute(ctx_, high_));
  ASSERT_TRUE(leased.Renew(ctx_));
  EXPECT_EQ(backend_->Renewed(),
            (std::vector<std::string>{"203.0.113.5/32", "0.0.0.0/1", "128.0.0.0/1"}));

  // A delete the platform refused still ends the lease of that route.
  backend_->fail_delete = true;
  EXPECT_FALSE(leased.DeleteRoute(ctx_, low_));
  ASSERT_TRUE(leased.Renew(ctx_));
  EXPECT_EQ(backend_->Renewed(),
            (std::vector<std::string>{"203.0.113.5/32", "0.0.0.0/1", "128.0.0.0/1",
                                      "203.0.113.5/32", "128.0.0.0/1"}));
}

TEST_F(LeasedRouteMutatorTest, TheFirstRenewalFailureSticksButDeletesStillWork) {
  LeasedRouteMutator leased = Make();
  ASSERT_TRUE(leased.AddRoute(ctx_, low_));
  ASSERT_TRUE(leased.AddRoute(ctx_, high_));
  backend_->fail_renewal_at = 1;
  Status first = leased.Renew(ctx_);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is("lease_lost"));
  EXPECT_EQ(backend_->Renewed().size(), 1u);  // the round stopped at the failing route

  // The backend would accept a second renewal, so this error can only be the stored one; the
  // unchanged counts below show that neither call reached the backend.
  EXPECT_TRUE(leased.Renew(ctx_).error().Is("lease_lost"));
  EXPECT_TRUE(leased.AddRoute(ctx_, bypass_).error().Is("lease_lost"));
  EXPECT_EQ(backend_->Renewed().size(), 1u);
  EXPECT_EQ(backend_->added.size(), 2u);

  ASSERT_TRUE(leased.DeleteRoute(ctx_, high_));
  ASSERT_TRUE(leased.DeleteRoute(ctx_, low_));
  EXPECT_EQ(backend_->deleted.size(), 2u);
}

TEST_F(LeasedRouteMutatorTest, AnEndedContextEndsARoundWithoutStoringAFailure) {
  LeasedRouteMutator leased = Make();
  ASSERT_TRUE(leased.AddRoute(ctx_, low_));
  ScopedContext ended = WithCancel(ctx_);
  ended.cancel.Cancel();
  EXPECT_FALSE(leased.Renew(ended.ctx));
  EXPECT_TRUE(backend_->Renewed().empty());
  // Had the cancelled round stored its error, this one would return it as well.
  EXPECT_TRUE(leased.Renew(ctx_));
}

TEST_F(LeasedRouteMutatorTest, TheLoopRenewsEveryIntervalUntilARenewalFails) {
  LeasedRouteMutator leased = Make();
  ASSERT_TRUE(leased.AddRoute(ctx_, low_));
  ASSERT_TRUE(leased.AddRoute(ctx_, high_));
  backend_->fail_renewal_at = 5;  // the first route of the third round
  std::future<Status> loop =
      std::async(std::launch::async, [&] { return leased.RunRenewals(ctx_); });

  for (size_t round = 1; round <= 3; ++round) {
    // The loop must be asleep first: a clock advanced before the timer is set would not count
    // towards it, and the round would come late.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(9s);  // not yet due
    // Nine of the ten seconds have passed, so the record holds the earlier rounds alone: 0, 2,
    // then 4.
    EXPECT_EQ(backend_->Renewed().size(), 2 * (round - 1));
    clock_.Advance(1s);
    // Two routes a round give 2 and 4; the third round stops at its first route, so 5 and not 6.
    ASSERT_TRUE(backend_->WaitRenewed(std::min<size_t>(2 * round, 5)));
  }
  Status result = loop.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is("lease_lost"));
  EXPECT_EQ(backend_->Renewed().size(), 5u);

  // The loop is free again once it ended, but the failure stays: the next round returns it
  // without renewing anything.
  std::future<Status> again =
      std::async(std::launch::async, [&] { return leased.RunRenewals(ctx_); });
  // A timer here shows that the second loop was let in, so the first one cleared its running mark
  // on the way out.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(10s);
  Status second = again.get();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is("lease_lost"));
  EXPECT_EQ(backend_->Renewed().size(), 5u);
}

TEST_F(LeasedRouteMutatorTest, OneLoopAtATimeAndOnlyWithAPositiveInterval) {
  LeasedRouteMutator leased = Make();
  ScopedContext run = WithCancel(ctx_);
  std::future<Status> loop =
      std::async(std::launch::async, [&] { return leased.RunRenewals(run.ctx); });
  // The loop marks itself running before it first sleeps, so once its timer exists the second call
  // is certain to be refused.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_TRUE(leased.RunRenewals(ctx_).error().Is(kRouteRenewalUnavailable));
  run.cancel.Cancel();
  EXPECT_FALSE(loop.get());

  // The refusal comes before any sleep, so this call can run on the test's own thread without
  // blocking.
  LeasedRouteMutator stopped = Make(Duration::zero());
  EXPECT_TRUE(stopped.RunRenewals(ctx_).error().Is(kRouteRenewalUnavailable));
}

}  // namespace
}  // namespace vantora::networkhost::session
