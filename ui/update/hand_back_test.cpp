#include "ui/update/hand_back.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <future>
#include <memory>

#include "ui/testing/qt_wait.h"

namespace vantora::ui::update {
namespace {

// An object that waits for its running work when it goes, as the update controllers do.
class Receiver : public QObject {
 public:
  ~Receiver() override { running.waitForFinished(); }
  QFutureSynchronizer<void> running;
};

TEST(HandBackTest, TheResultReachesTheReceiversThreadAfterTheCall) {
  Receiver receiver;
  std::optional<int> got;
  Qt::HANDLE applied_on = nullptr;
  RunThenHandBack(&receiver, receiver.running, [] { return 42; }, [&](int value) {
    got = value;
    applied_on = QThread::currentThreadId();
  });
  // Even work that is already done is handed back later, never within the call.
  receiver.running.waitForFinished();
  EXPECT_FALSE(got);
  ASSERT_TRUE(testing::WaitUntil([&] { return got.has_value(); }));
  EXPECT_EQ(*got, 42);
  EXPECT_EQ(applied_on, QThread::currentThreadId());
}

// The receiver goes the moment its work ends, many times over: its wait covers the hand-over, so
// no result ever reaches a receiver that is gone (with a continuation bound to the receiver, the
// wait could end before the continuation ran, which then met the receiver gone).
TEST(HandBackTest, AReceiverThatGoesAsItsWorkEndsNeverGetsTheResult) {
  auto applied = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < 300; ++round) {
    auto receiver = std::make_unique<Receiver>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    RunThenHandBack(
        receiver.get(), receiver->running,
        [released, round] {
          released.wait();
          return round;
        },
        [applied](int) { applied->fetch_add(1); });
    release.set_value();
    receiver.reset();
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(applied->load(), 0);
}

}  // namespace
}  // namespace vantora::ui::update
