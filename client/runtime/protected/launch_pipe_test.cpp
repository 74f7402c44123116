#include "client/runtime/protected/launch_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/protected/stop_channel.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy {
namespace {

TEST(ProtectedPipeDescriptor, OnlyTheOwnersSingleEntryPasses) {
  auto check = [](const std::string& sddl, std::string_view owner) {
    Result<platform::SecurityDescriptor> sd = platform::ParseSddl(sddl);
    return sd && TrustedProtectedPipeSD(*sd, owner);
  };
  EXPECT_TRUE(check(std::string(kLaunchPipeSddl), kLaunchPipeOwner));
  EXPECT_TRUE(check(ProtectedPipeSddl("S-1-5-18"), "S-1-5-18"));
  EXPECT_TRUE(check("O:SYG:SYD:P(A;;GA;;;SY)", "S-1-5-18"));
  for (std::string bad :
       {"O:SYG:SYD:(A;;FA;;;SY)", "O:BAG:SYD:P(A;;FA;;;SY)", "O:SYG:SYD:P(A;;FA;;;SY)(A;;FR;;;WD)",
        "O:SYG:SYD:P(A;OI;FA;;;SY)", "O:SYG:SYD:P(A;;FR;;;SY)", "O:SYG:SYD:P(A;;FA;;;BA)"}) {
    EXPECT_FALSE(check(bad, "S-1-5-18")) << bad;
  }
  EXPECT_FALSE(check(std::string(kLaunchPipeSddl), "s-1-5-18"));
}

// Parent and child meet on a real private pipe; both ends pin this process, which is the one at
// the other end.
class LaunchPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    ASSERT_TRUE(platform::EnsurePipeFolder());
    name_ = *ProtectedPipeName(/*fixture=*/true);
    self_ = *ProtectedLaunchPeer::Pin(live_.ctx, platform::CurrentProcessId());
  }
  platform::testing::ScopedMachineRoot machine_;
  ScopedContext live_ = WithTimeout(Context::Background(), std::chrono::seconds(60));
  std::string name_;
  std::shared_ptr<ProtectedLaunchPeer> self_;
};

TEST_F(LaunchPipeTest, HandoffRunsOverThePrivatePipe) {
  auto listener =
      ProtectedLaunchListener::Create(live_.ctx, name_, kLaunchPipeOwner, kLaunchPipeSddl);
  ASSERT_TRUE(listener);
  // A second listener under the same name is refused.
  EXPECT_FALSE(
      ProtectedLaunchListener::Create(live_.ctx, name_, kLaunchPipeOwner, kLaunchPipeSddl));
  const std::string epoch = "0000000000000000000000000000beef";
  Status child_result;
  std::thread child([&] {
    auto conn = DialProtectedLaunchPipe(live_.ctx, name_, kLaunchPipeOwner, self_);
    if (!conn) {
      child_result = conn.error();
      return;
    }
    auto handoff = ProtectedChildHandoff::Make(
        *conn, [c = *conn](const Context& ctx) { return c->Peer(ctx); });
    child_result = (*handoff)->Exchange(
        live_.ctx, [&](const Context&, std::string_view) -> Result<std::string> { return epoch; },
        [](const Context&, std::string_view, std::string_view) { return OkStatus(); });
  });
  auto conn = (*listener)->Accept(live_.ctx, self_);
  ASSERT_TRUE(conn);
  auto handoff = ProtectedParentHandoff::Prepare(
      *conn, [c = *conn](const Context& ctx) { return c->Peer(ctx); },
      [](const Context&, std::string_view, std::string_view) { return OkStatus(); });
  ASSERT_TRUE(handoff);
  Result<std::string> found = (*handoff)->Exchange(live_.ctx);
  child.join();
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, epoch);
  EXPECT_TRUE(child_result) << child_result.error().Text();
  // One accept per listener.
  EXPECT_FALSE((*listener)->Accept(live_.ctx, self_));
}

TEST_F(LaunchPipeTest, AnotherProcessAtTheOtherEndFailsThePeerCheck) {
  // Process 1 is pinned, but this process connects.
  auto init = ProtectedLaunchPeer::Pin(live_.ctx, 1);
  ASSERT_TRUE(init);
  auto listener =
      ProtectedLaunchListener::Create(live_.ctx, name_, kLaunchPipeOwner, kLaunchPipeSddl);
  ASSERT_TRUE(listener);
  std::thread child(
      [&] { IgnoreError(DialProtectedLaunchPipe(live_.ctx, name_, kLaunchPipeOwner, self_)); });
  auto conn = (*listener)->Accept(live_.ctx, *init);
  child.join();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "protected_launch_pipe_unconfirmed");
}

// Neither the launch pipe nor the stop pipe admits a second local account.
TEST_F(LaunchPipeTest, ASecondAccountCannotConnectToTheLaunchOrStopPipe) {
  Result<platform::testing::Account> other = platform::testing::EnsureTestAccount();
  if (!other) GTEST_SKIP() << "no second account: " << other.error().Text();
  Result<std::string> stop = WindowsV1StopPipeName(name_);
  ASSERT_TRUE(stop);
  for (const std::string& pipe : {name_, *stop}) {
    auto listener = ProtectedLaunchListener::Create(live_.ctx, pipe, kLaunchPipeOwner,
                                                    ProtectedPipeSddl(kLaunchPipeOwner));
    ASSERT_TRUE(listener) << pipe;
    const int status = platform::testing::RunAs(*other, [&] {
      Result<platform::PipeClient> client = platform::OpenPipe(
          pipe, platform::PipeServerCheck{*platform::ParseSid(kLaunchPipeOwner),
                                          [](const platform::PipePeerImage&) { return true; }});
      if (client) return 1;
      return client.error().HasWinCode(5) ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << pipe;
  }
}

// A handle is private only while it is open and a child would not inherit it.
TEST(ProtectedPipeRules, AHandleIsPrivateOnlyWhenNoChildWouldInheritIt) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int inherited = ::dup(ends[0]);  // a duplicate is left open across exec
  ASSERT_GE(inherited, 0);
  struct Case {
    int handle;
    bool is_private;
  };
  for (const Case& c :
       {Case{ends[0], true}, Case{ends[1], true}, Case{inherited, false}, Case{-1, false}}) {
    EXPECT_EQ(ProtectedHandlePrivate(platform::HandleRef(c.handle)), c.is_private) << c.handle;
  }
  ::close(inherited);
  EXPECT_FALSE(ProtectedHandlePrivate(platform::HandleRef(inherited)));
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(ProtectedPipeRules, ContextAndNameAreCheckedFirst) {
  ManualClock clock;
  ScopedContext far = WithTimeout(Context::Background(clock), std::chrono::seconds(91));
  ScopedContext near = WithTimeout(Context::Background(clock), std::chrono::seconds(5));
  const std::string name = std::string(kLaunchPipePrefix) + std::string(64, 'd');
  EXPECT_FALSE(ProtectedLaunchListener::Create(far.ctx, name, kLaunchPipeOwner, kLaunchPipeSddl));
  EXPECT_FALSE(ProtectedLaunchListener::Create(near.ctx, std::string(kLaunchPipePrefix) + "x",
                                               kLaunchPipeOwner, kLaunchPipeSddl));
  EXPECT_FALSE(
      ProtectedLaunchListener::Create(near.ctx, name, kLaunchPipeOwner, "O:SYG:SYD:(A;;FA;;;SY)"));
  EXPECT_FALSE(ProtectedLaunchPeer::Pin(far.ctx, platform::CurrentProcessId()));
}

}  // namespace
}  // namespace vantora::protecteddeploy

namespace vantora::protecteddeploy {
namespace {

// A whole stop over real pipes: the child's watcher polls until the parent's stop pipe is there,
// the request is acknowledged, and only then does the child stop.
TEST_F(LaunchPipeTest, TheWatcherReceivesOneStopOverThePrivatePipe) {
  const std::string epoch = "00000000000000000000000000c0ffee";
  Bytes32 token{};
  token.fill(0x42);
  WindowsV1StopBinding binding;
  std::string token_text;
  for (int i = 0; i < 32; ++i) token_text += "42";
  ASSERT_TRUE(binding.Bind(live_.ctx, token_text, epoch));
  ScopedContext life = WithCancel(Context::Background());
  Status watched;
  std::thread watcher([&] {
    watched = WatchWindowsV1Stop(life.ctx, name_, kLaunchPipeOwner, self_, binding,
                                 [&] { life.cancel.Cancel(); });
  });
  WindowsV1StopTransfer transfer;
  Status requested =
      RequestWindowsV1ParentStop(live_.ctx, name_, kLaunchPipeOwner, self_, token, epoch, transfer);
  watcher.join();
  EXPECT_TRUE(requested) << requested.error().Text();
  EXPECT_TRUE(watched) << watched.error().Text();
  EXPECT_TRUE(life.ctx.Done());
}

}  // namespace
}  // namespace vantora::protecteddeploy
