#include "client/runtime/protected/launch_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/platform/machine/faults.h"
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

// The connect run over scripted steps: the states each step gives in turn (the last repeats), a
// poll that ends the context at a given call, and a clock each poll moves on by 100 ms.
struct ScriptedConnect {
  ManualClock clock;
  ScopedContext live = WithTimeout(Context::Background(clock), std::chrono::seconds(60));
  std::vector<Result<uint8_t>> begins{uint8_t{kPipeConnectPending}};
  std::vector<Result<uint8_t>> polls{uint8_t{kPipeConnectPending}};
  size_t end_context_at_poll = 0;  // 0: never
  bool dispose_fails = false;
  std::vector<std::string> calls;
  std::shared_ptr<ProtectedPipeConnect> op = std::make_shared<ProtectedPipeConnect>();

  ScriptedConnect() {
    op->begin = [this] { return Next("begin", begins); };
    op->poll = [this]() -> Result<uint8_t> {
      clock.Advance(std::chrono::milliseconds(100));
      Result<uint8_t> state = Next("poll", polls);
      if (end_context_at_poll != 0 && Count("poll") == end_context_at_poll) live.cancel.Cancel();
      return state;
    };
    op->cancel = [this] {
      calls.push_back("cancel");
      return OkStatus();
    };
    op->dispose = [this]() -> Status {
      calls.push_back("dispose");
      return dispose_fails ? Status(Error("refused")) : OkStatus();
    };
  }
  Result<uint8_t> Next(const char* name, const std::vector<Result<uint8_t>>& script) {
    const size_t n = Count(name);
    calls.push_back(name);
    return script[std::min(n, script.size() - 1)];
  }
  size_t Count(const std::string& name) const {
    return size_t(std::count(calls.begin(), calls.end(), name));
  }
  // Kept for the process: something beyond this script still holds the operation.
  bool Retained() const { return op.use_count() > 1; }
};

TEST(ProtectedPipeConnectRun, EndsEveryOperationBeforeItIsReleased) {
  const Result<uint8_t> pending = uint8_t{kPipeConnectPending};
  const Result<uint8_t> connected = uint8_t{kPipeConnectConnected};
  const Result<uint8_t> failed = uint8_t{kPipeConnectFailed};
  const Result<uint8_t> error = Error("poll failed");
  struct Row {
    const char* name;
    std::vector<Result<uint8_t>> begins;
    std::vector<Result<uint8_t>> polls;
    size_t end_context_at_poll;
    bool dispose_fails;
    bool ok;
    bool retained;
    size_t cancels;
  };
  const std::vector<Row> rows = {
      {"connected at once", {connected}, {pending}, 0, false, true, false, 0},
      {"refused at once", {failed}, {pending}, 0, false, false, false, 0},
      {"connected after waiting",
       {pending},
       {pending, pending, connected},
       0,
       false,
       true,
       false,
       0},
      {"begin failed: never shown ended", {error}, {pending}, 0, false, false, true, 0},
      {"unknown state from begin", {uint8_t{7}}, {pending}, 0, false, false, true, 0},
      // The context ends while the connect waits: cancelled, and joined when it ends.
      {"cancelled and joined", {pending}, {pending, pending, failed}, 2, false, false, false, 1},
      // A client arriving after the cancel is no success either.
      {"connected after the cancel",
       {pending},
       {pending, pending, connected},
       2,
       false,
       false,
       false,
       1},
      // Not shown ended within the join budget: abandoned, never released.
      {"never joined", {pending}, {pending}, 2, false, false, true, 1},
      // A failed poll cancels the connect just as an ended context does.
      {"poll failed", {pending}, {error, pending, failed}, 0, false, false, false, 1},
      {"unknown state from poll", {pending}, {uint8_t{9}, failed}, 0, false, false, false, 1},
      {"disposal refused", {connected}, {pending}, 0, true, false, true, 0},
  };
  for (const Row& row : rows) {
    ScriptedConnect s;
    s.begins = row.begins;
    s.polls = row.polls;
    s.end_context_at_poll = row.end_context_at_poll;
    s.dispose_fails = row.dispose_fails;
    Status ran = RunProtectedPipeConnect(s.live.ctx, s.op, kPipeConnectJoinBudget);
    EXPECT_EQ(bool(ran), row.ok) << row.name;
    if (!ran) {
      EXPECT_EQ(ran.error().Text(), "protected_launch_pipe_unconfirmed") << row.name;
    }
    EXPECT_EQ(s.Retained(), row.retained) << row.name;
    EXPECT_EQ(s.Count("cancel"), row.cancels) << row.name;
    // Disposal only of what the system is done with.
    EXPECT_EQ(s.Count("dispose"), s.op->joined ? 1u : 0u) << row.name;
    EXPECT_EQ(s.op->disposed, s.op->joined && !row.dispose_fails) << row.name;
  }
}

// The join budget is the run's only wait once cancelled: 2 s on the context's clock, no more.
TEST(ProtectedPipeConnectRun, ACancelledConnectIsGivenTwoSecondsToEnd) {
  ScriptedConnect s;
  s.end_context_at_poll = 1;
  EXPECT_FALSE(RunProtectedPipeConnect(s.live.ctx, s.op, kPipeConnectJoinBudget));
  // Cancelled at the first poll; then polled every 100 ms until two seconds had passed.
  EXPECT_EQ(s.Count("poll"), 21u);
  EXPECT_TRUE(s.Retained());
  EXPECT_FALSE(s.op->joined);
}

TEST(ProtectedPipeConnectRun, RefusesAnUnfitOperationOrBudgetWithoutRunningIt) {
  ManualClock clock;
  ScopedContext live = WithTimeout(Context::Background(clock), std::chrono::seconds(60));
  for (Duration budget : {Duration::zero(), Duration(std::chrono::milliseconds(2001))}) {
    ScriptedConnect s;
    EXPECT_FALSE(RunProtectedPipeConnect(s.live.ctx, s.op, budget));
    EXPECT_TRUE(s.calls.empty());
  }
  ScriptedConnect missing;
  missing.op->dispose = nullptr;
  EXPECT_FALSE(RunProtectedPipeConnect(missing.live.ctx, missing.op, kPipeConnectJoinBudget));
  EXPECT_TRUE(missing.calls.empty());
  EXPECT_FALSE(RunProtectedPipeConnect(live.ctx, nullptr, kPipeConnectJoinBudget));
  // Once only.
  ScriptedConnect twice;
  twice.begins = {uint8_t{kPipeConnectConnected}};
  EXPECT_TRUE(RunProtectedPipeConnect(twice.live.ctx, twice.op, kPipeConnectJoinBudget));
  EXPECT_FALSE(RunProtectedPipeConnect(twice.live.ctx, twice.op, kPipeConnectJoinBudget));
  EXPECT_EQ(twice.Count("begin"), 1u);
  // A context past the protected rule starts nothing, and the operation is released.
  ScriptedConnect far;
  ScopedContext too_far = WithTimeout(Context::Background(far.clock), std::chrono::seconds(91));
  EXPECT_FALSE(RunProtectedPipeConnect(too_far.ctx, far.op, kPipeConnectJoinBudget));
  EXPECT_EQ(far.calls, std::vector<std::string>{"dispose"});
}

// The handle rule over every fact it reads.
TEST(ProtectedPipeRules, TheHandleRuleChecksEveryFact) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int inherited = ::dup(ends[1]);
  auto good = [&] {
    ProtectedPipeEnd end;
    end.handle = platform::HandleRef(ends[0]);
    platform::PipeHandleFacts facts;
    facts.pipe = true;
    facts.server_end = true;
    facts.max_instances = 1;
    end.facts = facts;
    end.security = *platform::ParseSddl(kLaunchPipeSddl);
    return end;
  };
  EXPECT_TRUE(ValidateProtectedPipeHandle(good(), true, kLaunchPipeOwner));
  struct Row {
    const char* name;
    std::function<void(ProtectedPipeEnd&)> spoil;
  };
  const std::vector<Row> rows = {
      {"inheritable handle",
       [&](ProtectedPipeEnd& e) { e.handle = platform::HandleRef(inherited); }},
      {"not a pipe", [](ProtectedPipeEnd& e) { e.facts->pipe = false; }},
      {"message type", [](ProtectedPipeEnd& e) { e.facts->message_type = true; }},
      {"other end", [](ProtectedPipeEnd& e) { e.facts->server_end = false; }},
      {"two instances", [](ProtectedPipeEnd& e) { e.facts->max_instances = 2; }},
      {"no-wait mode", [](ProtectedPipeEnd& e) { e.facts->no_wait = true; }},
      {"message read mode", [](ProtectedPipeEnd& e) { e.facts->message_read = true; }},
      {"facts unreadable", [](ProtectedPipeEnd& e) { e.facts = Error("unreadable"); }},
      {"inherited access list",
       [](ProtectedPipeEnd& e) { e.security = *platform::ParseSddl("O:SYG:SYD:(A;;FA;;;SY)"); }},
      {"second entry",
       [](ProtectedPipeEnd& e) {
         e.security = *platform::ParseSddl("O:SYG:SYD:P(A;;FA;;;SY)(A;;FR;;;WD)");
       }},
      {"security unreadable", [](ProtectedPipeEnd& e) { e.security = Error("unreadable"); }},
  };
  for (const Row& row : rows) {
    ProtectedPipeEnd end = good();
    row.spoil(end);
    EXPECT_FALSE(ValidateProtectedPipeHandle(end, true, kLaunchPipeOwner)) << row.name;
  }
  EXPECT_FALSE(ValidateProtectedPipeHandle(good(), false, kLaunchPipeOwner));
  ::close(inherited);
  ::close(ends[0]);
  ::close(ends[1]);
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

// A dial in a thread of its own, kept for the test to use.
struct Dialer {
  std::shared_ptr<ProtectedLaunchConn> conn;
  std::thread thread;
  void Join() {
    if (thread.joinable()) thread.join();
  }
  ~Dialer() { Join(); }
};

void Dial(Dialer& d, const Context& ctx, const std::string& name,
          std::shared_ptr<ProtectedLaunchPeer> peer) {
  d.thread = std::thread([&d, &ctx, name, peer] {
    auto conn = DialProtectedLaunchPipe(ctx, name, kLaunchPipeOwner, peer);
    if (conn) d.conn = *conn;
  });
}

// A listener on `name` and both ends of its one connection, this process pinned at each; empty
// ends when the connection was not made.
struct Connected {
  std::unique_ptr<ProtectedLaunchListener> listener;
  std::shared_ptr<ProtectedLaunchConn> server;
  std::shared_ptr<ProtectedLaunchConn> client;
};

Connected Connect(const Context& ctx, const std::string& name,
                  const std::shared_ptr<ProtectedLaunchPeer>& self) {
  Connected out;
  auto listener = ProtectedLaunchListener::Create(ctx, name, kLaunchPipeOwner, kLaunchPipeSddl);
  if (!listener) return out;
  out.listener = std::move(*listener);
  Dialer client;
  Dial(client, ctx, name, self);
  auto conn = out.listener->Accept(ctx, self);
  client.Join();
  if (conn) out.server = *conn;
  out.client = client.conn;
  return out;
}

// The listener closes once, and not the handle it gave its connection; a connection closes once,
// after which reads and writes give the closed-connection error and Peer proves only the pinned
// process.
TEST_F(LaunchPipeTest, ClosesAreOnceAndLeaveTheGivenHandleAlone) {
  Connected pipe = Connect(live_.ctx, name_, self_);
  ASSERT_TRUE(pipe.server && pipe.client);
  EXPECT_TRUE(pipe.listener->Close(live_.ctx));
  EXPECT_TRUE(pipe.listener->Close(live_.ctx));
  // The accepted end still carries bytes after its listener closed.
  const uint8_t byte = 0x5a;
  ASSERT_TRUE(pipe.server->Write(std::span(&byte, 1)));
  uint8_t got = 0;
  ASSERT_TRUE(pipe.client->Read(std::span(&got, 1)));
  EXPECT_EQ(got, byte);
  EXPECT_TRUE(pipe.server->Peer(live_.ctx));
  EXPECT_TRUE(pipe.client->Peer(live_.ctx));

  EXPECT_TRUE(pipe.server->Close());
  EXPECT_TRUE(pipe.server->Close());
  Result<size_t> read = pipe.server->Read(std::span(&got, 1));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().HasWinCode(6)) << read.error().Text();
  EXPECT_TRUE(pipe.server->Write(std::span(&byte, 1)).error().HasWinCode(6));
  EXPECT_TRUE(pipe.server->Peer(live_.ctx));
  // The other end sees the end of the stream.
  EXPECT_EQ(pipe.client->Read(std::span(&got, 1)).value_or(99), 0u);
  EXPECT_TRUE(pipe.client->Close());
}

// A close the system refuses is final: never tried again, and the connection reads as closed.
TEST_F(LaunchPipeTest, ACloseThatFailsIsNotTriedAgain) {
  Connected pipe = Connect(live_.ctx, name_, self_);
  ASSERT_TRUE(pipe.server && pipe.client);
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule("pipe.close", 6, 1, 0)));
  EXPECT_FALSE(pipe.server->Close());
  ASSERT_TRUE(platform::ClearFaultRules("pipe.close"));
  EXPECT_FALSE(pipe.server->Close());
  uint8_t got = 0;
  EXPECT_TRUE(pipe.server->Read(std::span(&got, 1)).error().HasWinCode(6));
  EXPECT_FALSE(pipe.server->Peer(live_.ctx));

  auto unused = ProtectedLaunchListener::Create(live_.ctx, *ProtectedPipeName(true),
                                                kLaunchPipeOwner, kLaunchPipeSddl);
  ASSERT_TRUE(unused);
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule("pipe.close", 6, 1, 0)));
  EXPECT_FALSE((*unused)->Close(live_.ctx));
  ASSERT_TRUE(platform::ClearFaultRules("pipe.close"));
  EXPECT_FALSE((*unused)->Close(live_.ctx));
}

// An accept whose context ends with no client is cancelled and joined, so its listener can be
// closed; one whose operation cannot be released keeps its listener for good.
TEST_F(LaunchPipeTest, AnAcceptEitherEndsWithItsOperationOrKeepsTheListener) {
  auto listener =
      ProtectedLaunchListener::Create(live_.ctx, name_, kLaunchPipeOwner, kLaunchPipeSddl);
  ASSERT_TRUE(listener);
  {
    ScopedContext brief = WithTimeout(live_.ctx, std::chrono::milliseconds(200));
    EXPECT_FALSE((*listener)->Accept(brief.ctx, self_));
  }
  EXPECT_FALSE((*listener)->Accept(live_.ctx, self_));  // once only
  EXPECT_TRUE((*listener)->Close(live_.ctx));

  const std::string other = *ProtectedPipeName(true);
  auto kept = ProtectedLaunchListener::Create(live_.ctx, other, kLaunchPipeOwner, kLaunchPipeSddl);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule("pipe.connect.dispose", 6, 1, 0)));
  Dialer client;
  Dial(client, live_.ctx, other, self_);
  EXPECT_FALSE((*kept)->Accept(live_.ctx, self_));
  client.Join();
  ASSERT_TRUE(platform::ClearFaultRules("pipe.connect.dispose"));
  EXPECT_FALSE((*kept)->Close(live_.ctx));
}

// The client end proves the pipe it reached: a pipe of two instances, with the right owner and
// access list, fails the handle rule however the other end is pinned.
TEST_F(LaunchPipeTest, ADialToAPipeOfTwoInstancesIsRefused) {
  Result<platform::PipeInstance> server = platform::CreatePipeInstance(
      name_,
      {.security = std::string(kLaunchPipeSddl), .first_instance = true, .max_instances = 2});
  ASSERT_TRUE(server);
  EXPECT_FALSE(ValidateProtectedPipeHandle(ProtectedPipeEndOf(*server), true, kLaunchPipeOwner));
  std::thread accept([&] { IgnoreError(server->Accept(live_.ctx)); });
  EXPECT_FALSE(DialProtectedLaunchPipe(live_.ctx, name_, kLaunchPipeOwner, self_));
  accept.join();
}

}  // namespace
}  // namespace vantora::protecteddeploy
