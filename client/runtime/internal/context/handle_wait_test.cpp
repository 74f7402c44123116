/*
 * Runs WaitForHandles() on real pipes and checks which end it reports: a ready item, an ended
 * context or a passed deadline. A written byte or a closed writer makes a pipe's reader ready, and
 * an empty pipe leaves it idle. A background context cannot end, so waits on one depend on the
 * items and the deadline alone.
 */
#include "client/runtime/internal/context/handle_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <thread>

namespace vantora {
namespace {

using namespace std::chrono_literals;
using Kind = HandleWaitEnd::Kind;

// Both ends of a pipe, closed with the test.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int reader() const { return fds[0]; }
  int writer() const { return fds[1]; }
  void Write() const { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
  void CloseWriter() {
    ::close(fds[1]);
    // The destructor skips -1; closing the old number twice could hit a descriptor that has since
    // been reused.
    fds[1] = -1;
  }
  std::array<int, 2> fds{-1, -1};
};

HandleWaitItem ReadItem(int fd) { return {fd, HandleEvent::kReadable}; }

TEST(HandleWaitTest, AnEndedContextWinsOverReadyHandles) {
  Pipe pipe;
  pipe.Write();
  ScopedContext scope = WithCancel(Context::Background());
  scope.cancel.Cancel();
  const std::array items{ReadItem(pipe.reader()), HandleWaitItem{pipe.writer(),
                                                                 HandleEvent::kWritable}};
  Result<HandleWaitEnd> end = WaitForHandles(scope.ctx, items);
  ASSERT_TRUE(end) << end.error().Text();
  EXPECT_EQ(end->kind, Kind::kContext);
  // The byte is still waiting in the pipe, but Ready() is false for any kind other than kReady.
  EXPECT_FALSE(end->Ready(0));
}

TEST(HandleWaitTest, EveryReadyItemIsReportedInItsPlace) {
  Pipe idle, busy;
  busy.Write();
  // Four items fill the wait to its limit. poll skips a negative descriptor and leaves its revents
  // at 0, so the invalid one comes back false.
  const std::array items{ReadItem(idle.reader()), ReadItem(busy.reader()),
                         HandleWaitItem{idle.writer(), HandleEvent::kWritable},
                         ReadItem(WakeHandle::kInvalid)};
  Result<HandleWaitEnd> end = WaitForHandles(Context::Background(), items);
  ASSERT_TRUE(end) << end.error().Text();
  EXPECT_EQ(end->kind, Kind::kReady);
  EXPECT_EQ(end->ready, (std::array{false, true, true, false}));
}

TEST(HandleWaitTest, APeerThatHungUpIsReady) {
  Pipe pipe;
  // poll reports a hang-up without being asked for it, and any nonzero revents counts as ready.
  pipe.CloseWriter();
  const std::array items{ReadItem(pipe.reader())};
  Result<HandleWaitEnd> end = WaitForHandles(Context::Background(), items);
  ASSERT_TRUE(end) << end.error().Text();
  EXPECT_TRUE(end->Ready(0));
}

// A deadline that has passed turns the wait into a check: what is ready now, or the deadline.
TEST(HandleWaitTest, APassedDeadlineChecksWhatIsReadyNow) {
  Pipe pipe;
  const std::array items{ReadItem(pipe.reader())};
  // Taken before the call, so no time is left once the wait looks at it, and poll gets a timeout
  // of 0.
  const RealTime past = std::chrono::steady_clock::now();
  Result<HandleWaitEnd> end = WaitForHandles(Context::Background(), items, past);
  ASSERT_TRUE(end) << end.error().Text();
  EXPECT_EQ(end->kind, Kind::kDeadline);
  pipe.Write();
  end = WaitForHandles(Context::Background(), items, past);
  ASSERT_TRUE(end) << end.error().Text();
  EXPECT_TRUE(end->Ready(0));
}

// On a clock that runs no timers nothing but the wait itself notices the context's deadline.
TEST(HandleWaitTest, AContextDeadlineEndsTheWaitOnAClockWithoutTimers) {
  Pipe pipe;
  ScopedContext scope = WithTimeout(Context::Background(Clock::SingleThreaded()), 1ms);
  const std::array items{ReadItem(pipe.reader())};
  Result<HandleWaitEnd> end = WaitForHandles(scope.ctx, items);
  ASSERT_TRUE(end) << end.error().Text();
  EXPECT_EQ(end->kind, Kind::kContext);
  ASSERT_TRUE(scope.ctx.Err());
  EXPECT_EQ(scope.ctx.Err()->Text(), kContextDeadlineExceeded);
}

TEST(HandleWaitTest, ACancelFromAnotherThreadWakesTheWait) {
  Pipe pipe;
  ScopedContext scope = WithCancel(Context::Background());
  const std::array items{ReadItem(pipe.reader())};
  Result<HandleWaitEnd> end = Error("not waited");
  std::thread waiter([&] { end = WaitForHandles(scope.ctx, items); });
  // The cancel may come before the waiter's first check or during its poll; either the check or
  // the wake handle catches it.
  scope.cancel.Cancel();
  waiter.join();
  ASSERT_TRUE(end) << end.error().Text();
  EXPECT_EQ(end->kind, Kind::kContext);
}

TEST(HandleWaitTest, MoreItemsThanTheWaitTakesAreRefused) {
  std::array<HandleWaitItem, kMaxHandleWaitItems + 1> items{};
  Result<HandleWaitEnd> end = WaitForHandles(Context::Background(), items);
  ASSERT_FALSE(end);
  // 87 is the Windows invalid-parameter code; five items are refused before any poll.
  EXPECT_EQ(end.error().WinCode(), 87u);
}

}  // namespace
}  // namespace vantora
