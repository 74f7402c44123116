/*
 * Runs the control channel over real pipes, with the test playing the service, the child or both.
 * The reader tests write raw bytes and count the calls that come out; the writer tests go through
 * queue, task and channel and read the other end. Several tests depend on which pipe ends are
 * still open, since that decides between end of stream, a failed write and a wait.
 */
#include "client/runtime/service/control_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace vantora::service {
namespace {

using namespace std::chrono_literals;

// Owns both ends of a pipe. Release hands one end over and leaves -1 behind, so the destructor
// does not close a descriptor that now has another owner.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int Release(int i) { return std::exchange(fds[i], -1); }
  int fds[2] = {-1, -1};
};

TEST(ReadServiceControl, PowerBytesThenEndOfStream) {
  Pipe p;
  // 103 bytes do not fit one 64-byte read, so the reader has to loop. The 0x01 is ignored, which
  // leaves 102 calls.
  const std::string bytes = std::string("\x04\x01\x12", 3) + std::string(100, '\x04');
  ASSERT_EQ(::write(p.fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(p.Release(1));
  std::vector<bool> calls;
  int cancels = 0;
  readServiceControl(
      platform::HandleRef(p.fds[0]), Context::Background(), [&] { ++cancels; },
      [&](bool suspend) { calls.push_back(suspend); });
  ASSERT_EQ(calls.size(), 102u);
  EXPECT_TRUE(calls[0]);
  EXPECT_FALSE(calls[1]);
  EXPECT_EQ(cancels, 1);
}

TEST(ReadServiceControl, WithoutAPowerOperationBytesAreIgnored) {
  Pipe p;
  ASSERT_EQ(::write(p.fds[1], "\x12", 1), 1);
  ::close(p.Release(1));
  int cancels = 0;
  readServiceControl(
      platform::HandleRef(p.fds[0]), Context::Background(), [&] { ++cancels; }, nullptr);
  EXPECT_EQ(cancels, 1);
}

TEST(ReadServiceControl, EndsWithItsContext) {
  // The write end stays open and nothing is written, so only the context can end the read.
  Pipe p;
  auto scope = WithCancel(Context::Background());
  int cancels = 0;
  std::thread reader([&] {
    readServiceControl(
        platform::HandleRef(p.fds[0]), scope.ctx, [&] { ++cancels; }, nullptr);
  });
  // Before or during the reader's wait: either way it ends with the context, once.
  scope.cancel.Cancel();
  reader.join();
  EXPECT_EQ(cancels, 1);
}

TEST(PowerWriter, WritesOneBytePerEventInOrder) {
  Pipe p;
  ControlChannel channel(platform::FileHandle(p.Release(1)));
  PowerQueue queue;
  ASSERT_TRUE(queue.TryPush(kControlSuspend));
  ASSERT_TRUE(queue.TryPush(kControlResume));
  {
    PowerWriter writer(channel, queue, [](const Error& e) { ADD_FAILURE() << e.Text(); });
    char got[2];
    ASSERT_EQ(::read(p.fds[0], got, 1), 1);
    ASSERT_EQ(::read(p.fds[0], got + 1, 1), 1);
    EXPECT_EQ(std::string(got, 2), "\x04\x12");
    // Both bytes have been read by now. Closing earlier could drop one still queued, and without
    // closing, the writer's destructor would wait forever.
    queue.Close();
  }
  channel.Close();
  char more;
  EXPECT_EQ(::read(p.fds[0], &more, 1), 0);  // end of stream for the child
}

TEST(PowerWriter, AChildThatWentAwayIsAFailureNotASignal) {
  Pipe p;
  ControlChannel channel(platform::FileHandle(p.Release(1)));
  ::close(p.Release(0));
  PowerQueue queue;
  // Declared before the writer, so it is still alive when the task calls back.
  std::promise<std::string> failure;
  PowerWriter writer(channel, queue, [&](const Error& e) { failure.set_value(e.Text()); });
  ASSERT_TRUE(queue.TryPush(kControlSuspend));
  auto f = failure.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get().empty());
  queue.Close();
}

TEST(PowerQueue, HoldsThirtyTwo) {
  PowerQueue queue;
  for (size_t i = 0; i < kPowerQueueCapacity; ++i) EXPECT_TRUE(queue.TryPush(kControlSuspend));
  EXPECT_FALSE(queue.TryPush(kControlSuspend));
  EXPECT_EQ(queue.Pop(), kControlSuspend);
  EXPECT_TRUE(queue.TryPush(kControlResume));
  queue.Close();
  // 32 bytes are still queued here, yet a closed queue returns none of them.
  EXPECT_FALSE(queue.Pop());
}

TEST(ControlChannel, CloseEndsAWriteThatWaitsForRoom) {
  Pipe p;
  // Fill the pipe first (the child does not read), so the channel's next write waits for room.
  ASSERT_EQ(::fcntl(p.fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string chunk(4096, '\0');
  while (::write(p.fds[1], chunk.data(), chunk.size()) > 0) {
  }
  // A 4096-byte write can fail while a little room is left, so single bytes fill the rest.
  while (::write(p.fds[1], chunk.data(), 1) == 1) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ControlChannel channel(platform::FileHandle(p.Release(1)));
  std::promise<void> writing;
  Status last;
  std::thread filler([&] {
    // Set before the write starts, so Close may come before or during it; both orders end in the
    // same error.
    writing.set_value();
    last = channel.WriteByte(0);
  });
  writing.get_future().wait();
  channel.Close();
  filler.join();
  EXPECT_EQ(last.error().Text(), "file already closed");
}

}  // namespace
}  // namespace vantora::service
