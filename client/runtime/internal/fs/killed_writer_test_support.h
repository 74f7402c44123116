// Test support: a writer run in a child process that is killed with SIGKILL at its n-th file
// operation, so a test can look at what every possible crash of it leaves behind. Every
// operation of the fs::FileOps table counts as a step, or only those that can change a file
// (a kill at a read leaves what the change before it left).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/file_ops.h"

namespace vantora::fs::testing {

namespace killed_writer {

// The child's side: the operation at which it stops and the pipe on which it says so.
inline int stop_at = 0;
inline int ops_seen = 0;
inline int report_fd = -1;

inline void StepReached() {
  if (++ops_seen != stop_at) return;
  const char stopped = 's';
  if (::write(report_fd, &stopped, 1) != 1) ::_exit(3);
  for (;;) ::pause();  // the parent's SIGKILL ends it here
}

template <typename R, typename... Args>
void CountSteps(std::function<R(Args...)>& op) {
  op = [inner = op](Args... args) -> R {
    StepReached();
    return inner(args...);
  };
}

}  // namespace killed_writer

enum class Steps { kEveryOperation, kChanges };

// The current file operations, each of them (or each that can change a file) a step.
inline FileOps SteppedOps(Steps steps = Steps::kEveryOperation) {
  using killed_writer::CountSteps;
  FileOps ops = Ops();
  if (steps == Steps::kEveryOperation) {
    CountSteps(ops.read);
    CountSteps(ops.close);
    CountSteps(ops.delete_probe);
  }
  CountSteps(ops.open);
  CountSteps(ops.write);
  CountSteps(ops.flush);
  CountSteps(ops.set_sharing);
  CountSteps(ops.rename_replace);
  CountSteps(ops.publish_noreplace);
  CountSteps(ops.link_create_once);
  CountSteps(ops.remove);
  CountSteps(ops.mkdir);
  CountSteps(ops.open_at);
  CountSteps(ops.rename_replace_at);
  CountSteps(ops.publish_noreplace_at);
  CountSteps(ops.link_create_once_at);
  CountSteps(ops.remove_at);
  CountSteps(ops.truncate);
  return ops;
}

// Runs `write` in a child that is killed with SIGKILL at file operation `stop_at`. True when it
// was killed there, false when it finished first (a writer that fails on its own fails the test).
inline bool KillWriterAt(int stop_at, const std::function<Status()>& write,
                         Steps steps = Steps::kEveryOperation) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    killed_writer::stop_at = stop_at;
    killed_writer::report_fd = fds[1];
    ScopedFileOpsOverride stepped(SteppedOps(steps));
    const char done = write() ? 'd' : 'f';
    ::_exit(::write(fds[1], &done, 1) == 1 ? 0 : 3);
  }
  ::close(fds[1]);
  char said = 0;
  const bool heard = ::read(fds[0], &said, 1) == 1;
  ::close(fds[0]);
  if (heard && said == 's') ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (said == 's') {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return true;
  }
  EXPECT_EQ(said, 'd') << "the writer failed on its own";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return false;
}

}  // namespace vantora::fs::testing
