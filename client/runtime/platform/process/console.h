// The console a process shares with others: attaching to the console of another process and
// sending a break to every process attached to it, the attaching process included (a helper
// that must not break its own parent uses this). Linux: a console is a process group of the
// caller's session, and a break is SIGINT to that group.
#pragma once

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/process_id.h"

namespace vantora::platform {

// While alive, this process is attached to the console of another process. Destroying it
// detaches again (Linux: the process leads a group of its own afterwards). Move-only.
class ConsoleAttachment {
 public:
  ConsoleAttachment() = default;
  ConsoleAttachment(ConsoleAttachment&& other) noexcept;
  ConsoleAttachment& operator=(ConsoleAttachment&& other) noexcept;
  ConsoleAttachment(const ConsoleAttachment&) = delete;
  ConsoleAttachment& operator=(const ConsoleAttachment&) = delete;
  ~ConsoleAttachment();

  // Sends a console break to every process of the attached console, this one included
  // (GenerateConsoleCtrlEvent to group 0). 87 when detached.
  Status Break() const;
  // Leaves the console. Nothing to do when detached.
  Status Detach();

 private:
  friend Result<ConsoleAttachment> AttachConsole(ProcessId pid);
  explicit ConsoleAttachment(ProcessId console) : console_(console) {}
  ProcessId console_ = 0;
};

// Leaves this process's own console and attaches to the console that `pid` leads. 87 when no
// process has this pid or it leads no console (Linux: no process group of its own), 5 when it may
// not be joined (Linux: a group of another session), or the system's error.
Result<ConsoleAttachment> AttachConsole(ProcessId pid);

}  // namespace vantora::platform
