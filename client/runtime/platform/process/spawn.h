// Starting child processes: exact program and arguments (never a shell), exact or inherited
// environment, standard streams, process groups, suspended starts and context binding; and
// waiting for them with their exit code and CPU times.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/platform/identity/sid.h"

namespace vantora::platform {

enum class StdinMode {
  kNull,     // reads see end of file at once
  kInherit,  // this process's standard input
  kPipe,     // Child::StdinHandle() is the writing end
  kBytes,    // the child reads SpawnOptions::stdin_bytes, then end of file
};

enum class OutputMode {
  kInherit,  // this process's stream
  kDiscard,
  kPipe,    // Child::StdoutHandle()/StderrHandle() is the reading end
  kAppend,  // appended to OutputSpec::file (created 0600 when missing; a link is refused)
  kMerged,  // standard error only: the same destination as standard output
};

struct OutputSpec {
  OutputMode mode = OutputMode::kInherit;
  std::filesystem::path file;
};

struct SpawnOptions {
  // Absolute path of the program; it is never looked up in PATH.
  std::filesystem::path exe;
  // The argument vector exactly as the program receives it, argv[0] included. Empty means
  // { exe }.
  std::vector<std::string> argv;
  // The exact environment ("NAME=value" entries); when absent, this process's environment.
  std::optional<std::vector<std::string>> environment;
  // Applied on top of the environment above: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> environment_overrides;
  // Working folder of the child; empty keeps this process's.
  std::filesystem::path working_dir;

  StdinMode stdin_mode = StdinMode::kNull;
  std::string stdin_bytes;
  OutputSpec stdout_spec;
  OutputSpec stderr_spec;

  // The child leads a new session and process group (a "new console group"): it can be sent a
  // console break (ConsoleBreak) without reaching this process.
  bool new_process_group = false;
  // The child leads a new process group inside this process's session: a console of its own
  // that a helper started by this process can attach to (console.h) to deliver a break that
  // reaches the child and the helper but not this process. Ignored with new_process_group.
  bool new_console_group = false;
  // Windows only (no console window); nothing to do here.
  bool hidden = false;
  // One handle of this process the child inherits (Linux: a descriptor >= 3 kept under the same
  // number); every other handle except the standard streams is closed in the child.
  HandleRef inherited_handle;
  // The child is created but runs no code of the program until Child::Resume().
  bool suspended = false;
  // The arguments reach the child privately: a program started this way finds them only through
  // ProgramArguments (program_arguments.h). Windows: the command line stays in the child's own
  // memory, which its process descriptor keeps from other accounts. Linux, where every account
  // reads /proc/<pid>/cmdline: that shows argv[0] and the note of a sealed memory file the child
  // inherits, whose descriptor only the child's account and root can reach.
  bool private_arguments = false;
  // Leaves the kill-on-close job of this process (refused with 5 when the job forbids it).
  bool breakaway_from_job = false;
  // The child is killed when the context given to Spawn ends.
  bool kill_on_context_end = false;
  // The child runs as this user rather than as this process's account (CreateProcessAsUserW with
  // the user's token; here the user's Linux identity, with no supplementary groups). Only
  // LocalSystem may ask (1314); 1332 for a user without an account here.
  std::optional<Sid> run_as;
};

struct ExitInfo {
  // The exit status, or -1 when the child was ended by a signal.
  int exit_code = 0;
  int signal = 0;  // the ending signal, 0 for a normal exit
  std::chrono::microseconds user_time{0};
  std::chrono::microseconds kernel_time{0};
};

struct ChildState;

// A started child process. Move-only. Destroying a Child that was not waited for neither kills
// nor blocks; the child is reaped later by this process.
class Child {
 public:
  Child() = default;
  explicit Child(std::shared_ptr<ChildState> state);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  ProcessId Pid() const;
  // A handle on the child that becomes ready once it has exited (Linux: a pidfd, readable).
  HandleRef ExitHandle() const;
  // Clock ticks after boot at which the child started (see ProcStat::start_ticks).
  uint64_t StartTicks() const;

  // Pipe ends owned by the Child (invalid when the stream is not a pipe). Take* hands ownership
  // to the caller.
  HandleRef StdinHandle() const;
  HandleRef StdoutHandle() const;
  HandleRef StderrHandle() const;
  FileHandle TakeStdin();
  FileHandle TakeStdout();
  FileHandle TakeStderr();
  // Closes the writing end of the child's standard input (end of file for the child).
  void CloseStdin();

  // Lets a suspended child run. Returns the previous suspend count: 1 for a suspended child,
  // 0 otherwise. Fails with the exec error (2, 5, 193 …) when the program cannot start.
  Result<int> Resume();

  // Sends SIGKILL (Windows TerminateProcess). A child that already exited is not an error.
  Status Terminate();
  Status Signal(int signal);

  // The exit information once Wait has reaped the child.
  std::optional<ExitInfo> Exited() const;

  const std::shared_ptr<ChildState>& state() const { return state_; }

 private:
  std::shared_ptr<ChildState> state_;
};

// Starts a child. Errors: 87 (relative path, bad descriptor, context already ended),
// 2 / 3 / 5 / 193 (program missing, folder missing, access denied, not a program),
// 267 (working folder unusable), or the translated system error.
Result<Child> Spawn(const Context& ctx, SpawnOptions options);

// Waits for the child to exit and reaps it. Returns the context's error when it ends first (the
// child keeps running), even when the child exited meanwhile. Calling again after success
// returns the same information.
Result<ExitInfo> Wait(Child& child, const Context& ctx);
// Reaps the child when it has exited, without waiting; nothing while it runs.
Result<std::optional<ExitInfo>> TryWait(Child& child);

}  // namespace vantora::platform
