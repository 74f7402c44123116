/*
 * Checks named jobs through their public calls: how long a name lives, which folder it maps to,
 * who counts as a member, what ends the members and who may open a job. The tests run under the
 * fixture's root and compare failures by Windows error code. Where a helper process has to hold or
 * join the job itself, it prints "ok" when ready, and the test reads that line before asserting
 * anything that depends on it.
 */
#include "client/runtime/platform/process/named_job.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/process/spawn.h"
#include "testing/identity/identity_test_support.h"
#include "testing/process/process_test_support.h"
#include "testing/support/root.h"

namespace vantora::platform {
namespace {

using testing::ChildOptions;

// Protected DACL with full access for SYSTEM, administrators and the account running the test;
// other accounts get nothing from it.
std::string OwnerOnly() {
  return "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + ProcessUserSid().ToString() + ")";
}

// A child that joins the job `name` and waits until its standard input closes.
Child StartMember(const std::string& name) {
  auto options = ChildOptions({"join-job", name});
  options.stdin_mode = StdinMode::kPipe;
  options.stdout_spec.mode = OutputMode::kPipe;
  auto child = Spawn(Context::Background(), options);
  EXPECT_TRUE(child);
  // Blocks until the child reports its join, so callers can count or end the member without racing
  // it.
  EXPECT_EQ(testing::ReadLine(child->StdoutHandle()), "ok");
  return std::move(*child);
}

class NamedJobTest : public ::testing::Test {
 protected:
  testing::ScopedMachineRoot root_;
};

TEST_F(NamedJobTest, NameExistsExactlyWhileAHandleIsOpen) {
  auto job = CreateNamedJob(u"Global\\Test.One", OwnerOnly());
  ASSERT_TRUE(job) << job.error().Text();
  // Names compare without regard to case.
  for (std::u16string_view same : {u"Global\\Test.One", u"global\\TEST.one"}) {
    auto again = CreateNamedJob(same, OwnerOnly());
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().HasWinCode(win::kErrorAlreadyExists)) << again.error().Text();
  }
  // A handle opened with kJobQuery alone reads the count and the limits, but may not change limits
  // or join. The count is 0 because creating a job does not make the creator a member.
  auto reader = OpenNamedJob(u"GLOBAL\\test.one", kJobQuery);
  ASSERT_TRUE(reader) << reader.error().Text();
  EXPECT_EQ(*reader->ActiveProcessCount(), 0u);
  EXPECT_EQ(*reader->ReadLimits(), 0u);
  EXPECT_TRUE(
      reader->SetLimits(kJobLimitKillOnJobClose).error().HasWinCode(win::kErrorAccessDenied));
  EXPECT_TRUE(reader->AssignSelf().error().HasWinCode(win::kErrorAccessDenied));

  job->Close();
  // The handle opened here is a temporary that goes with the statement, so `reader` is the last
  // holder when it closes next.
  EXPECT_TRUE(OpenNamedJob(u"Global\\Test.One", kJobQuery));  // the reader keeps it
  reader->Close();
  auto gone = OpenNamedJob(u"Global\\Test.One", kJobQuery);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().HasWinCode(win::kErrorFileNotFound));
  EXPECT_FALSE(std::filesystem::exists(*NamedJobFolder(u"Global\\Test.One")));
  EXPECT_TRUE(CreateNamedJob(u"Global\\Test.One", OwnerOnly()));
}

TEST_F(NamedJobTest, NamesStayInsideTheJobsFolder) {
  auto jobs = root_.path() / "jobs";
  for (std::u16string_view name :
       {u"..", u".", u"../../etc", u"a/b", u"a\\b", u"\u0416\u043e\u0431"}) {
    auto folder = NamedJobFolder(name);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->parent_path(), jobs);
    // The parent check alone would pass the dot names: `jobs/..` also has `jobs` as its
    // parent_path. The filename has to be compared as well.
    EXPECT_NE(folder->filename(), "..");
    EXPECT_NE(folder->filename(), ".");
  }
  EXPECT_TRUE(NamedJobFolder(u"").error().HasWinCode(win::kErrorInvalidParameter));
  EXPECT_TRUE(
      NamedJobFolder(std::u16string(261, u'a')).error().HasWinCode(win::kErrorInvalidParameter));
  // A lone high surrogate is not valid UTF-16, so it is refused like the empty and the 261-unit
  // name.
  EXPECT_TRUE(NamedJobFolder(std::u16string(1, char16_t(0xD800)))
                  .error()
                  .HasWinCode(win::kErrorInvalidParameter));
}

TEST_F(NamedJobTest, MembersAndTheChildrenTheyStartAreCounted) {
  auto job = CreateNamedJob(u"Local\\Members", OwnerOnly());
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->AssignSelf());
  auto child = Spawn(Context::Background(), ChildOptions({"sleep-forever"}));
  ASSERT_TRUE(child);
  // Two members: this process and the child, which was started after AssignSelf and so belongs
  // without joining by itself.
  EXPECT_EQ(*job->ActiveProcessCount(), 2u);
  EXPECT_TRUE(*job->IsProcessInJob(child->Pid()));
  EXPECT_TRUE(*job->IsProcessInJob(::getpid()));
  EXPECT_FALSE(*job->IsProcessInJob(1));
  // A job without breakaway keeps every child in.
  auto away_options = ChildOptions({"exit", "0"});
  away_options.breakaway_from_job = true;
  EXPECT_TRUE(
      Spawn(Context::Background(), away_options).error().HasWinCode(win::kErrorAccessDenied));

  ASSERT_TRUE(child->Terminate());
  // Waiting for the exit first keeps the count below from racing the child's end.
  ASSERT_TRUE(Wait(*child, Context::Background()));
  EXPECT_EQ(*job->ActiveProcessCount(), 1u);
}

TEST_F(NamedJobTest, ClosingTheLastHandleOfAKillOnCloseJobEndsItsMembers) {
  auto job = CreateNamedJob(u"Global\\KillOnClose", "D:P(A;;GA;;;WD)");
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->SetLimits(kJobLimitKillOnJobClose));
  EXPECT_EQ(*job->ReadLimits(), kJobLimitKillOnJobClose);
  Child member = StartMember("Global\\KillOnClose");
  // Only the child has joined; this process merely holds a handle. It must stay out of the job,
  // since closing that handle kills the members.
  EXPECT_EQ(*job->ActiveProcessCount(), 1u);
  EXPECT_TRUE(*job->IsProcessInJob(member.Pid()));
  job->Close();
  // The member's stdin pipe is still open, so it would not leave by itself; the five seconds bound
  // the wait if the kill does not come.
  auto budget = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto exit = Wait(member, budget.ctx);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGKILL);
  EXPECT_TRUE(
      OpenNamedJob(u"Global\\KillOnClose", kJobQuery).error().HasWinCode(win::kErrorFileNotFound));
}

TEST_F(NamedJobTest, TerminateJobEndsEveryMember) {
  auto job = CreateNamedJob(u"Global\\Terminate", "D:P(A;;GA;;;WD)");
  ASSERT_TRUE(job);
  Child member = StartMember("Global\\Terminate");
  ASSERT_TRUE(job->TerminateJob(1));
  auto exit = Wait(member, Context::Background());
  ASSERT_TRUE(exit);
  // The 1 given to TerminateJob is not what Wait reports: a member ended this way is expected to
  // show -1.
  EXPECT_EQ(exit->exit_code, -1);
  EXPECT_EQ(*job->ActiveProcessCount(), 0u);
}

TEST_F(NamedJobTest, TheNameGoesWhenItsOnlyHolderDies) {
  auto options = ChildOptions({"own-job", "Global\\Owned"});
  options.stdin_mode = StdinMode::kPipe;
  options.stdout_spec.mode = OutputMode::kPipe;
  auto owner = Spawn(Context::Background(), options);
  ASSERT_TRUE(owner);
  ASSERT_EQ(testing::ReadLine(owner->StdoutHandle()), "ok");
  // The refused creation shows the name is taken and leaves no handle here, so the child remains
  // the only holder.
  EXPECT_TRUE(
      CreateNamedJob(u"Global\\Owned", OwnerOnly()).error().HasWinCode(win::kErrorAlreadyExists));
  ASSERT_TRUE(owner->Terminate());
  ASSERT_TRUE(Wait(*owner, Context::Background()));
  EXPECT_TRUE(
      OpenNamedJob(u"Global\\Owned", kJobQuery).error().HasWinCode(win::kErrorFileNotFound));
}

TEST_F(NamedJobTest, SecurityDecidesWhoMayOpen) {
  VANTORA_REQUIRE_ROOT();
  auto other = testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  auto private_job = CreateNamedJob(u"Global\\Private", OwnerOnly());
  auto open_job = CreateNamedJob(u"Global\\Open", "D:P(A;;GA;;;WD)");
  ASSERT_TRUE(private_job);
  ASSERT_TRUE(open_job);
  // Both jobs stay open in this process during the call, so a refusal means access and not a
  // missing name. The returned number tells which step failed: 1 the private job, 2 the open one,
  // 3 the creation.
  int status = testing::RunAs(*other, [] {
    auto denied = OpenNamedJob(u"Global\\Private", kJobQuery);
    if (denied || !denied.error().HasWinCode(win::kErrorAccessDenied)) return 1;
    auto allowed = OpenNamedJob(u"Global\\Open", kJobQuery);
    if (!allowed || *allowed->ActiveProcessCount() != 0) return 2;
    // Creating a global name is for the machine's owner.
    if (CreateNamedJob(u"Global\\Theirs", "D:P(A;;GA;;;WD)")) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vantora::platform
