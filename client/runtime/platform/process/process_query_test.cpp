#include "client/runtime/platform/process/process_query.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/process/proc_stat_linux.h"
#include "client/runtime/platform/process/spawn.h"
#include "testing/identity/identity_test_support.h"
#include "testing/process/process_test_support.h"

namespace vantora::platform {
namespace {

using std::chrono::seconds;
using testing::ChildOptions;

TEST(ProcessQueryTest, OpensThisProcess) {
  auto self = OpenProcess(::getpid());
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_TRUE(self->Running());
  EXPECT_EQ(*self->ImagePath(), std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(*self->UserSid(), SidForUid(::geteuid()));
  ProcStat st;
  ASSERT_EQ(ReadProcStat(::getpid(), &st), 0);
  EXPECT_EQ(self->StartTicks(), st.start_ticks);
}

TEST(ProcessQueryTest, ChildCreationTimeTerminationAndExit) {
  auto before = std::chrono::system_clock::now();
  auto child = Spawn(Context::Background(), ChildOptions({"sleep-forever"}));
  ASSERT_TRUE(child);
  auto handle = OpenProcess(child->Pid());
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->StartTicks(), child->StartTicks());
  EXPECT_EQ(handle->ImagePath()->filename(), "vantora_process_testchild");
  // Boot time and start ticks have coarse units: allow a few seconds either way.
  EXPECT_GT(handle->CreationTime(), before - seconds(3));
  EXPECT_LT(handle->CreationTime(), std::chrono::system_clock::now() + seconds(3));

  auto brief = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  EXPECT_EQ(handle->WaitExit(brief.ctx).error().Text(), "context deadline exceeded");

  ASSERT_TRUE(handle->Terminate());
  auto budget = WithTimeout(Context::Background(), seconds(5));
  ASSERT_TRUE(handle->WaitExit(budget.ctx));
  EXPECT_FALSE(handle->Running());
  EXPECT_TRUE(handle->Terminate());  // already gone: not an error
  ASSERT_TRUE(Wait(*child, Context::Background()));
  // Reaped: the handle still names the old process and reads nothing of a newcomer.
  EXPECT_FALSE(handle->ImagePath());
}

// A process handle kept open for a child is taken over under its number, and only a process
// handle is.
TEST(ProcessQueryTest, AdoptsAnInheritedProcessHandle) {
  Result<ProcessHandle> self = OpenProcess(CurrentProcessId());
  ASSERT_TRUE(self);
  EXPECT_EQ(HandleInheritable(self->handle()).value(), false);
  const int kept = ::dup(self->handle().fd());  // a duplicate is left open across exec
  ASSERT_GE(kept, 0);
  EXPECT_EQ(HandleInheritable(HandleRef(kept)).value(), true);
  Result<ProcessHandle> adopted = AdoptInheritedProcess(HandleRef(kept));
  ASSERT_TRUE(adopted) << adopted.error().Text();
  EXPECT_EQ(adopted->Pid(), CurrentProcessId());
  EXPECT_EQ(adopted->StartTicks(), self->StartTicks());
  EXPECT_TRUE(adopted->Running());
  // Its private duplicate names the same process and is not inherited.
  Result<ProcessHandle> own = adopted->DuplicatePrivate();
  ASSERT_TRUE(own);
  EXPECT_NE(own->handle().native(), adopted->handle().native());
  EXPECT_EQ(HandleInheritable(own->handle()).value(), false);
  EXPECT_EQ(own->Pid(), CurrentProcessId());
  EXPECT_EQ(own->StartTicks(), self->StartTicks());
  EXPECT_EQ(ProcessHandle().DuplicatePrivate().error().WinCode(), win::kErrorInvalidHandle);

  fs::TestTempDir dir;
  fs::TestTempDir::Write(dir.path() / "file", "x");
  FileHandle file(::open((dir.path() / "file").c_str(), O_RDONLY));
  EXPECT_EQ(AdoptInheritedProcess(file).error().WinCode(), win::kErrorInvalidHandle);
  EXPECT_EQ(HandleInheritable(HandleRef()).error().WinCode(), win::kErrorInvalidHandle);
}

// A handle passed on as a number (a child's parent handle on its command line) comes back as the
// same handle, and a number no handle can have as none, never as the descriptor its low bits
// would name.
TEST(ProcessQueryTest, HandleTokensRoundTripAndRefuseNumbersNoHandleHas) {
  Result<ProcessHandle> self = OpenProcess(CurrentProcessId());
  ASSERT_TRUE(self);
  const std::uintptr_t token = HandleToken(self->handle());
  ASSERT_NE(token, 0u);
  EXPECT_EQ(HandleFromToken(token).native(), self->handle().native());
  EXPECT_EQ(HandleToken(HandleRef()), 0u);
  const std::uintptr_t wide = (std::uintptr_t{1} << 32) + token;
  for (std::uintptr_t none : {std::uintptr_t{0}, wide}) {
    EXPECT_FALSE(HandleFromToken(none).valid()) << none;
    EXPECT_EQ(AdoptInheritedProcess(HandleFromToken(none)).error().WinCode(),
              win::kErrorInvalidHandle)
        << none;
  }
}

TEST(ProcessQueryTest, BadPidsAreInvalidParameters) {
  for (pid_t pid : {0, -1, INT_MAX}) {
    auto handle = OpenProcess(pid);
    ASSERT_FALSE(handle) << pid;
    EXPECT_TRUE(handle.error().HasWinCode(win::kErrorInvalidParameter)) << handle.error().Text();
  }
}

TEST(ProcessQueryTest, SnapshotListsProcessesThenExtraRows) {
  testing::ScopedMachineRoot root;
  fs::TestTempDir::Write(root.path() / "processes.json",
                         R"([{"pid": 999999, "name": "Xray.exe"}])");
  auto child = Spawn(Context::Background(), ChildOptions({"sleep-forever"}));
  ASSERT_TRUE(child);
  auto rows = Snapshot();
  ASSERT_TRUE(rows) << rows.error().Text();
  auto find = [&](pid_t pid) {
    return std::find_if(rows->begin(), rows->end(), [&](auto& r) { return r.pid == pid; });
  };
  ASSERT_NE(find(::getpid()), rows->end());
  EXPECT_EQ(find(::getpid())->image_name, "vantora_platform_process_test");
  ASSERT_NE(find(child->Pid()), rows->end());
  EXPECT_EQ(find(child->Pid())->image_name, "vantora_process_testchild");
  EXPECT_EQ(rows->back().pid, 999999);
  EXPECT_TRUE(SameImageName(rows->back().image_name, "XRAY.EXE"));
  EXPECT_FALSE(SameImageName("xray.exe", "xray"));
  (void)child->Terminate();
  (void)Wait(*child, Context::Background());

  fs::TestTempDir::Write(root.path() / "processes.json", "{not json");
  EXPECT_FALSE(Snapshot());
}

// A process that has exited and not yet been reaped has no image path left: the snapshot still
// lists it, under the short name the kernel keeps (at most 15 bytes of the program's name).
TEST(ProcessQueryTest, SnapshotNamesAProcessWithoutAnImagePathByItsShortName) {
  testing::ScopedMachineRoot root;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  auto rows = Snapshot();
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  ASSERT_TRUE(rows) << rows.error().Text();
  auto row = std::find_if(rows->begin(), rows->end(), [&](auto& r) { return r.pid == pid; });
  ASSERT_NE(row, rows->end());
  EXPECT_EQ(row->image_name, std::string("vantora_platform_process_test").substr(0, 15));
}

TEST(ProcessQueryTest, ConsoleBreakReachesTheGroupItsTargetLeads) {
  auto options = ChildOptions({"stop-signal"});
  options.new_process_group = true;
  options.stdout_spec.mode = OutputMode::kPipe;
  auto child = Spawn(Context::Background(), options);
  ASSERT_TRUE(child);
  ASSERT_EQ(testing::ReadLine(child->StdoutHandle()), "ready");
  ASSERT_TRUE(ConsoleBreak(child->Pid()));
  EXPECT_EQ(testing::ReadLine(child->StdoutHandle()), "event 0");
  EXPECT_EQ(Wait(*child, Context::Background())->exit_code, 0);

  // A child in this process's group leads none: a break would reach this process too.
  auto member = Spawn(Context::Background(), ChildOptions({"sleep-forever"}));
  ASSERT_TRUE(member);
  EXPECT_TRUE(ConsoleBreak(member->Pid()).error().HasWinCode(win::kErrorInvalidParameter));
  EXPECT_TRUE(ConsoleBreak(0).error().HasWinCode(win::kErrorInvalidParameter));
  (void)member->Terminate();
  (void)Wait(*member, Context::Background());
}

TEST(ProcessQueryTest, ImageInUseWhileAProcessRunsThatVeryFile) {
  fs::TestTempDir dir;
  const std::filesystem::path copy = dir / "child";
  std::filesystem::copy_file(testing::TestChildPath(), copy);
  EXPECT_FALSE(ImageInUse(copy).value_or(true));
  EXPECT_FALSE(ImageInUse(dir / "missing").value_or(true));
  EXPECT_FALSE(ImageInUse(dir / "missing" / "child").value_or(true));

  SpawnOptions options = ChildOptions({"sleep-forever"});
  options.exe = copy;
  options.argv[0] = copy.string();
  auto child = Spawn(Context::Background(), std::move(options));
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_TRUE(ImageInUse(copy).value_or(false));
  // Another file with the same bytes is not in use.
  std::filesystem::copy_file(copy, dir / "twin");
  EXPECT_FALSE(ImageInUse(dir / "twin").value_or(true));

  ASSERT_TRUE(child->Terminate());
  ASSERT_TRUE(Wait(*child, Context::Background()));
  EXPECT_FALSE(ImageInUse(copy).value_or(true));
}

}  // namespace
}  // namespace vantora::platform
