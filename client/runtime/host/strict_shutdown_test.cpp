#include "client/runtime/host/strict_shutdown.h"

#include <gtest/gtest.h>

namespace vantora::host {
namespace {

// The close's steps may call back into the shutdown state on the closing thread: cancelling the
// server's root context ends a connection's handler and watchdog at once, and a shutdown task
// may end before `start` returns. Neither waits for the close to let go of the state.
TEST(StrictHostShutdownTest, StepsThatCallBackIntoTheStateDoNotWaitForTheClose) {
  StrictHostShutdown strict;
  std::shared_ptr<StrictHostShutdown::Ticket> ended = strict.Register(nullptr);
  std::shared_ptr<StrictHostShutdown::Ticket> running = strict.Register(nullptr);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(running);
  size_t handed = 0;
  Status closed = strict.Close(
      Context::Background(),
      [&] {
        strict.Finish(ended, /*handler=*/true);
        strict.Finish(ended, /*handler=*/false);
        EXPECT_FALSE(strict.Prepared());
        EXPECT_FALSE(strict.Register(nullptr)) << "closing is marked before the steps run";
      },
      [&](std::vector<std::shared_ptr<Conn>> connections) {
        handed = connections.size();
        strict.Finish(running, /*handler=*/true);
        strict.Finish(running, /*handler=*/false);
        EXPECT_TRUE(strict.WaitServeDone(Context::Background()));
        EXPECT_TRUE(strict.WaitWorkersDone(Context::Background()));
        strict.Done(OkStatus());
      });
  EXPECT_TRUE(closed.has_value()) << closed.error().Text();
  EXPECT_EQ(handed, 1u) << "the connection that ended in `begin` is not handed on";
  // A later close runs no step again and gives the same result.
  EXPECT_TRUE(strict.Close(
      Context::Background(), [] { ADD_FAILURE() << "begin ran twice"; },
      [](std::vector<std::shared_ptr<Conn>>) { ADD_FAILURE() << "start ran twice"; }));
}

}  // namespace
}  // namespace vantora::host
