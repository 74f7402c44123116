/*
 * Drives the follower through a HomeParts fixture, whose client publishes statuses and logs its
 * calls by name, and whose clock moves only when a test advances it. Restores are counted by their
 * "getSubscription" calls, and repaints by the clock's pending timers and the `changed` signal.
 * Where a timer has to fire, the tests also let Qt's events run before they look at the result.
 */
#include "ui/home/home_status_follower.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include "ui/home/home_test_support.h"
#include "ui/testing/qt_wait.h"

namespace vantora::ui::home {
namespace {

using testing::ClockNow;
using testing::HomeParts;
using testing::StatusOf;
using State = vuru::VuruConnectionStatus;
using Found = std::optional<vuru::VuruSubscription>;

// What each finished restore handed on, in order.
struct Restores {
  // The connection hangs on `context`, so it ends with this recorder, which the tests declare
  // after `home` and which therefore goes first.
  explicit Restores(HomeStatusFollower& follower) {
    QObject::connect(&follower, &HomeStatusFollower::restoreFinished, &context,
                     [this](const Found& found) { results.push_back(found); });
  }
  QObject context;
  std::vector<Found> results;
};

TEST(HomeStatusFollowerTest, RestoresWithoutSubscriptionAtMostEvery30Seconds) {
  HomeParts home;
  home.Load();
  home.client.calls.clear();
  // From the second publish on, disconnected follows disconnected, which is no transition, so only
  // the missing subscription can start a restore. The last publish is at 64 s, well before a
  // fourth restore would be due at 90 s.
  for (int second = 0; second < 65; ++second) {
    home.client.Publish(StatusOf(State::kDisconnected));
    home.clock.Advance(std::chrono::seconds(1));
  }
  // At 0 s, 30 s and 60 s; disconnected without a subscription a restore reads once.
  EXPECT_EQ(home.client.CountOf("getSubscription"), 3);
}

TEST(HomeStatusFollowerTest, RestoreWithSubscriptionReadsFiveTimesWithGrowingWaits) {
  HomeParts home;
  home.Subscribe();
  home.Load();
  // The screen goes on holding its subscription, which gives the restore five reads, while the
  // emptied store lets each of them find nothing.
  home.client.stored.reset();  // the store is being rewritten meanwhile
  home.client.calls.clear();
  Restores restores(home.follower);
  vuru::VuruVpnStatus error = StatusOf(State::kError);
  // Entering the error state starts no restore while a subscription is held; leaving it does.
  home.client.Publish(error);
  home.client.Publish(StatusOf(State::kDisconnected));  // error → other: a restore
  ASSERT_TRUE(home.follower.restoring());
  EXPECT_EQ(home.client.CountOf("getSubscription"), 1);
  const int waits[] = {100, 200, 400, 800};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(waits[i]);
    // One millisecond short of the wait nothing may have been read yet. The last millisecond
    // brings read i + 2, as the first was made before the loop.
    home.clock.Advance(std::chrono::milliseconds(waits[i] - 1));
    QCoreApplication::processEvents();
    EXPECT_EQ(home.client.CountOf("getSubscription"), i + 1);
    home.clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(
        ui::testing::WaitUntil([&] { return home.client.CountOf("getSubscription") == i + 2; }));
  }
  EXPECT_FALSE(home.follower.restoring());
  // Five empty reads end in a single signal that carries no subscription.
  EXPECT_EQ(restores.results, std::vector<Found>{std::nullopt});
}

// A restore that finds the stored subscription hands it on at once, with the status read again.
TEST(HomeStatusFollowerTest, ARestoreThatFindsTheSubscriptionHandsItOn) {
  HomeParts home;
  home.Load();
  home.Subscribe();  // stored after the screen's first read
  Restores restores(home.follower);
  home.client.Publish(StatusOf(State::kConnecting));  // none held: a restore
  // No waiting is needed: the first read finds the link and the status is answered within Publish.
  ASSERT_EQ(restores.results.size(), 1u);
  ASSERT_TRUE(restores.results[0].has_value());
  EXPECT_EQ(restores.results[0]->url, testing::Q(testing::kLink));
  // The calls are not cleared in this test, so the screen's own read at Load is counted along with
  // the one of the restore.
  EXPECT_EQ(home.client.CountOf("getSubscription"), 2) << "the first read found it";
  EXPECT_EQ(home.follower.status().status, State::kConnecting);
  EXPECT_FALSE(home.follower.restoring());
}

TEST(HomeStatusFollowerTest, ReconnectedOnlyWhenHealthyAfterDegraded) {
  HomeParts home;
  home.Subscribe();
  home.Load();
  QSignalSpy reconnected(&home.follower, &HomeStatusFollower::reconnected);
  home.client.Publish(StatusOf(State::kDegraded));
  vuru::VuruVpnStatus unproven = StatusOf(State::kConnected);
  home.client.Publish(unproven);
  EXPECT_EQ(reconnected.count(), 0);
  // Degraded has to come directly before the healthy status, as the follower compares only with
  // the last one.
  home.client.Publish(StatusOf(State::kDegraded));
  vuru::VuruVpnStatus healthy = unproven;
  healthy.healthy = true;
  // Health is judged against the current time, so the check is stamped with the test clock's.
  healthy.checkedAt = ClockNow(home.clock);
  home.client.Publish(healthy);
  EXPECT_EQ(reconnected.count(), 1);
}

TEST(HomeStatusFollowerTest, TheProtectedForLineIsRenewedWhileHealthyOnly) {
  HomeParts home;
  home.Subscribe();
  home.Load();
  vuru::VuruVpnStatus healthy = StatusOf(State::kConnected);
  healthy.healthy = true;
  healthy.checkedAt = ClockNow(home.clock);
  home.client.Publish(healthy);
  EXPECT_EQ(home.follower.healthySince(), ClockNow(home.clock));
  // A restore's wait would be counted here as well, but with the subscription in the store a
  // restore ends at its first read and leaves no timer.
  ASSERT_EQ(home.clock.PendingTimers(), 1u) << "the repaint ticker";
  QSignalSpy repaints(&home.follower, &HomeStatusFollower::changed);
  home.clock.Advance(kHealthyRepaintPeriod);
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return repaints.count() >= 1; }));
  EXPECT_EQ(home.clock.PendingTimers(), 1u) << "armed again for the next period";

  home.client.Publish(StatusOf(State::kDisconnected));
  // Connected to disconnected with a subscription held asks for no restore, so stopping the ticker
  // leaves the clock with no timer.
  EXPECT_EQ(home.clock.PendingTimers(), 0u);
  EXPECT_FALSE(home.follower.healthySince());
}

}  // namespace
}  // namespace vantora::ui::home
