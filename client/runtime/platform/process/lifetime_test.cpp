/*
 * Exercises epoch ownership and retirement across real processes: child processes call
 * OwnProxyEpoch and report the outcome as text lines, while the test process, which does not join
 * an epoch job itself, runs the checks. StartOwner returns once the child has reported, and Finish
 * lets it exit cleanly; tests that need a sudden death send SIGKILL instead. Injected faults cover
 * the error paths, and a manual clock covers the deadline.
 */
#include "client/runtime/platform/process/lifetime.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/process/named_job.h"
#include "client/runtime/platform/process/spawn.h"
#include "testing/identity/identity_test_support.h"
#include "testing/process/process_test_support.h"

namespace vantora::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ChildOptions;

constexpr char kEpoch[] = "00112233445566778899aabbccddeeff";
constexpr char kOtherEpoch[] = "ffeeddccbbaa99887766554433221100";

// A child that calls OwnProxyEpoch (once, or twice) and holds the result until its standard
// input closes.
struct EpochOwner {
  Child child;
  std::vector<std::string> lines;
};

EpochOwner StartOwner(const std::string& mode, const std::string& epoch, int lines = 1) {
  auto options = ChildOptions({mode, epoch});
  options.stdin_mode = StdinMode::kPipe;
  options.stdout_spec.mode = OutputMode::kPipe;
  auto child = Spawn(Context::Background(), options);
  EXPECT_TRUE(child);
  EpochOwner owner{std::move(*child), {}};
  for (int i = 0; i < lines; ++i) {
    owner.lines.push_back(testing::ReadLine(owner.child.StdoutHandle()).value_or("<none>"));
  }
  return owner;
}

// Closing standard input is the child's signal to leave. The exit is collected before returning,
// so a check made afterwards does not race with a member that is still shutting down.
void Finish(EpochOwner& owner) {
  owner.child.CloseStdin();
  auto exit = Wait(owner.child, Context::Background());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 0);
}

class LifetimeTest : public ::testing::Test {
 protected:
  testing::ScopedMachineRoot root_;
};

TEST_F(LifetimeTest, InvalidEpochsAreRefusedByEveryOperationAndTouchNothing) {
  // Lengths 31 and 33 sit on either side of the required 32. The other two are 32 characters long,
  // so only the character check can refuse them: one for its upper-case A to F, one for a single
  // 'g'.
  for (std::string epoch :
       {std::string(31, 'a'), std::string(33, 'a'), std::string("0123456789ABCDEF0123456789abcdef"),
        std::string("0123456789abcdeg0123456789abcdef")}) {
    EXPECT_EQ(OwnProxyEpoch(epoch).error().Text(), "proxy_epoch_invalid");
    EXPECT_EQ(VerifyProxyEpochRetired(Context::Background(), epoch).error().Text(),
              "proxy_epoch_invalid");
    EXPECT_EQ(WaitProxyEpochRetired(Context::Background(), epoch).error().Text(),
              "proxy_epoch_invalid");
  }
  // Taking the jobs lock for the first time creates this folder, so its absence shows that the
  // name was refused before any job call.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "jobs"));
}

TEST_F(LifetimeTest, AnEpochThatNeverHadAJobIsRetired) {
  EXPECT_TRUE(VerifyProxyEpochRetired(Context::Background(), kEpoch));
  EXPECT_TRUE(WaitProxyEpochRetired(Context::Background(), kEpoch));
}

TEST_F(LifetimeTest, AnEndedContextLeavesRetirementUnconfirmed) {
  auto scope = WithCancel(Context::Background());
  scope.cancel.Cancel();
  // No job exists here, so a live context would give success; the ended context alone changes the
  // answer.
  EXPECT_EQ(VerifyProxyEpochRetired(scope.ctx, kEpoch).error().Text(),
            "proxy_retirement_unconfirmed");
  EXPECT_EQ(WaitProxyEpochRetired(scope.ctx, kEpoch).error().Text(),
            "proxy_retirement_unconfirmed");
}

TEST_F(LifetimeTest, ASecondOwnerCollidesAndLeavesTheFirstJobUntouched) {
  EpochOwner first = StartOwner("own-epoch", kEpoch);
  ASSERT_EQ(first.lines[0], "ok");
  // The owner is a member of its own job: the epoch is active.
  Status active = VerifyProxyEpochRetired(Context::Background(), kEpoch);
  ASSERT_FALSE(active);
  EXPECT_TRUE(active.error().Is(ErrProxyEpochActive()));
  EXPECT_EQ(active.error().Text(), "proxy_epoch_active");

  EpochOwner second = StartOwner("own-epoch", kEpoch);
  EXPECT_EQ(second.lines[0], "proxy_epoch_collision");
  Finish(second);
  // The loser of the collision got no handle and did not join, so its exit must not end or retire
  // the first owner's job.
  EXPECT_TRUE(
      VerifyProxyEpochRetired(Context::Background(), kEpoch).error().Is(ErrProxyEpochActive()));

  // The same process collides with itself too: the first handle is kept open, and creation looks
  // at the name, not at who holds it.
  EpochOwner twice = StartOwner("own-epoch-twice", kOtherEpoch, 2);
  EXPECT_EQ(twice.lines, (std::vector<std::string>{"ok", "proxy_epoch_collision"}));
  Finish(twice);

  Finish(first);
  // The owners exited without closing their handles explicitly. Each check finds a job that nobody
  // holds, retires it and then reports the name as not found.
  EXPECT_TRUE(VerifyProxyEpochRetired(Context::Background(), kEpoch));
  EXPECT_TRUE(VerifyProxyEpochRetired(Context::Background(), kOtherEpoch));
}

TEST_F(LifetimeTest, WaitReturnsSoonAfterTheLastMemberExits) {
  EpochOwner owner = StartOwner("own-epoch", kEpoch);
  ASSERT_EQ(owner.lines[0], "ok");
  // Bounds the background wait. The future's destructor blocks until the task ends, so without a
  // deadline a failed assertion below could hang the test.
  auto ctx = WithTimeout(Context::Background(), seconds(20));
  auto waiting =
      std::async(std::launch::async, [&] { return WaitProxyEpochRetired(ctx.ctx, kEpoch); });
  // 100 ms spans about five polls of 20 ms, so the wait has seen the active epoch repeatedly and
  // not given up.
  EXPECT_EQ(waiting.wait_for(milliseconds(100)), std::future_status::timeout);
  // The owner is collected only at the end of the test, so the wait has to succeed from the death
  // itself, without relying on the parent having reaped the process.
  ASSERT_TRUE(owner.child.Signal(SIGKILL));
  auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(waiting.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, milliseconds(1000));
  EXPECT_TRUE(waiting.get());
  ASSERT_TRUE(Wait(owner.child, Context::Background()));
}

TEST_F(LifetimeTest, WaitOnAnActiveEpochEndsWithItsDeadline) {
  EpochOwner owner = StartOwner("own-epoch", kEpoch);
  ASSERT_EQ(owner.lines[0], "ok");
  ManualClock clock;
  auto ctx = WithTimeout(Context::Background(clock), seconds(15));
  auto waiting =
      std::async(std::launch::async, [&] { return WaitProxyEpochRetired(ctx.ctx, kEpoch); });
  // The deadline's timer and the 20 ms pause between checks.
  for (int second = 0; second < 14; ++second) {
    // Two pending timers mean the loop has finished its check and is asleep again. Advancing
    // earlier could move the time before the next pause is armed. Each step of one second ends one
    // 20 ms pause, so 14 steps give 14 further checks and stop one second short of the deadline.
    ASSERT_TRUE(clock.WaitForTimers(2));
    clock.Advance(seconds(1));
  }
  ASSERT_TRUE(clock.WaitForTimers(2));
  EXPECT_EQ(waiting.wait_for(milliseconds(0)), std::future_status::timeout);
  // The fifteenth second ends the pause and the deadline together. Whichever the loop notices
  // first, the sleep or the next check reports the same unconfirmed error.
  clock.Advance(seconds(1));
  ASSERT_EQ(waiting.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get().error().Text(), "proxy_retirement_unconfirmed");
  Finish(owner);
}

TEST_F(LifetimeTest, ChildrenOfADeadOwnerEndWhenItsEpochIsFoundClosed) {
  EpochOwner owner = StartOwner("own-epoch-spawn", kEpoch, 2);
  ASSERT_EQ(owner.lines[0], "ok");
  ASSERT_TRUE(owner.lines[1].starts_with("child ")) << owner.lines[1];
  // The second line is "child " followed by the pid; 6 skips that prefix.
  pid_t member = std::atoi(owner.lines[1].c_str() + 6);
  // The start time is kept with the pid so that a later process reusing the number is not mistaken
  // for this one.
  uint64_t member_start = testing::StartTicksOf(member).value_or(0);
  {
    // The scope closes this handle before the owner is killed. Left open, it would keep the job
    // alive, and the surviving child would make the epoch active.
    auto job = OpenNamedJob(*ProxyJobName(kEpoch), kJobQuery);
    ASSERT_TRUE(job);
    EXPECT_TRUE(*job->IsProcessInJob(member));
    EXPECT_EQ(*job->ActiveProcessCount(), 2u);
  }
  // The owner joined no anonymous job here: its child outlives it until the epoch's job is
  // found without handles, which ends its members as a kill-on-close job does.
  ASSERT_TRUE(owner.child.Signal(SIGKILL));
  ASSERT_TRUE(Wait(owner.child, Context::Background()));
  EXPECT_TRUE(VerifyProxyEpochRetired(Context::Background(), kEpoch));
  // The check only sends the kill, so the child may still be ending when it returns. It is not a
  // child of this process either, so it is polled for, not waited on.
  EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessEnded(member, member_start); }));
}

// Each step of OwnProxyEpoch failing in turn: what it reports and whether the epoch stays
// active (the owner already joined the job) or vanished (the handle was closed).
TEST_F(LifetimeTest, ContainmentFailuresAreUnconfirmed) {
  struct Case {
    const char* op;
    bool stays_active;
  };
  // Only job.read_limits runs after the owner has joined, so it alone leaves a member behind.
  // After the two failures before it, closing the sole handle removes the job.
  for (const Case& c : {Case{"job.create", false}, Case{"job.set_limits", false},
                        Case{"job.assign", false}, Case{"job.read_limits", true}}) {
    ASSERT_TRUE(ClearFaultRules());
    // The rule is in place before the owner starts, because the failing call runs in that child.
    // Code 5 is used since 183 would be reported as a collision.
    ASSERT_TRUE(AddFaultRule(FailRule(c.op, 5)));
    EpochOwner owner = StartOwner("own-epoch", kEpoch);
    EXPECT_EQ(owner.lines[0], "proxy_containment_unconfirmed") << c.op;
    Status verdict = VerifyProxyEpochRetired(Context::Background(), kEpoch);
    if (c.stays_active) {
      EXPECT_TRUE(!verdict && verdict.error().Is(ErrProxyEpochActive())) << c.op;
    } else {
      EXPECT_TRUE(verdict) << c.op << ": " << verdict.error().Text();
    }
    // Ends the owner before the next pass, which creates the same epoch name again and would
    // otherwise collide.
    Finish(owner);
  }
  ASSERT_TRUE(ClearFaultRules());
  auto collision = StartOwner("own-epoch", kEpoch);
  ASSERT_EQ(collision.lines[0], "ok");
  ASSERT_TRUE(AddFaultRule(FailRule("job.create", 183)));
  // No job exists for this epoch, so the collision can come only from the injected 183.
  EpochOwner second = StartOwner("own-epoch", kOtherEpoch);
  EXPECT_EQ(second.lines[0], "proxy_epoch_collision");
  Finish(second);
  Finish(collision);
}

TEST_F(LifetimeTest, FailedOpenOrQueryLeavesRetirementUnconfirmed) {
  EpochOwner owner = StartOwner("own-epoch", kEpoch);
  ASSERT_EQ(owner.lines[0], "ok");
  // The two operations reach separate returns in the check: one fails to open the job, the other
  // opens it but cannot count its members.
  for (const char* op : {"job.open", "job.query"}) {
    ASSERT_TRUE(AddFaultRule(FailRule(op, 5)));
    EXPECT_EQ(VerifyProxyEpochRetired(Context::Background(), kEpoch).error().Text(),
              "proxy_retirement_unconfirmed")
        << op;
    // Waiting does not retry past a failure that is not "still active".
    ASSERT_TRUE(AddFaultRule(FailRule(op, 5)));
    EXPECT_EQ(WaitProxyEpochRetired(Context::Background(), kEpoch).error().Text(),
              "proxy_retirement_unconfirmed")
        << op;
  }
  Finish(owner);
  // Absence is only proven by "not found", and only with a live context.
  ASSERT_TRUE(AddFaultRule(FailRule("job.open", 2)));
  EXPECT_TRUE(VerifyProxyEpochRetired(Context::Background(), kEpoch));
}

}  // namespace
}  // namespace vantora::platform
