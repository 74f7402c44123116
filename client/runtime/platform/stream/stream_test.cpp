/*
 * Exercises whole writes, plain reads, reads under a context and broken pipes on real pipes. Each
 * test makes its own pipe and closes an end by resetting its handle.
 */
#include "client/runtime/platform/stream/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace vantora::platform {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    // If the call fails both handles stay unset, which a test can detect with valid().
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.Reset(fds[0]);
      write.Reset(fds[1]);
    }
  }
  FileHandle read;
  FileHandle write;
};

TEST(StreamTest, WholeWriteThenReadsUntilTheEnd) {
  Pipe p;
  ASSERT_TRUE(p.read.valid());
  ASSERT_TRUE(WriteAll(p.write, "hello"));
  // Without closing the write end, the second read would block instead of returning 0.
  p.write.Reset();
  char buf[16];
  Result<size_t> n = ReadSome(p.read, buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "hello");
  n = ReadSome(p.read, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(StreamTest, ContextReadTakesWhatIsThereAndEndsWithTheContextEvenWithInputWaiting) {
  Pipe p;
  ScopedContext scope = WithCancel(Context::Background());
  ASSERT_TRUE(WriteAll(p.write, "xy"));
  // A one-byte buffer leaves "y" in the pipe, so input is still waiting when the context is
  // canceled.
  char buf[1];
  Result<size_t> n = ReadSome(scope.ctx, p.read, buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1u);
  // An ended context wins over the input still waiting: a reader told to stop stops.
  scope.cancel.Cancel();
  n = ReadSome(scope.ctx, p.read, buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "context canceled");
}

TEST(StreamTest, ContextReadWaitingForInputEndsWhenCanceled) {
  Pipe p;
  ScopedContext scope = WithCancel(Context::Background());
  // A placeholder error whose text differs from the expected one, so the final check fails if the
  // reader never stores its result.
  Result<size_t> n = Error("not run");
  std::thread reader([&] {
    char buf[4];
    n = ReadSome(scope.ctx, p.read, buf);
  });
  // The cancel may land before or after the reader starts waiting; both have to give the same
  // error. The join then makes it safe to read n here.
  scope.cancel.Cancel();
  reader.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "context canceled");
}

TEST(StreamTest, WriteToAPipeWithoutReaderFailsInsteadOfEndingTheProcess) {
  Pipe p;
  p.read.Reset();
  bool written = true;
  std::thread writer([&] {
    // Runs on a thread of its own so the changed signal mask goes away with it and the test thread
    // keeps its own.
    ReportBrokenPipesOnThisThread();
    written = WriteAll(p.write, "lost");
  });
  writer.join();
  EXPECT_FALSE(written);
}

}  // namespace
}  // namespace vantora::platform
