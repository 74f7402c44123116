// Other processes of the machine: opening one by pid (with an identity that survives pid
// reuse), its creation time, image, user and exit; a snapshot of all processes; console breaks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/platform/identity/sid.h"

namespace vantora::platform {

// A handle on one process (Linux: a pidfd): it keeps naming that process even after it exits
// and its id is reused.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  ProcessId Pid() const { return pid_; }
  // True while the handle names a process (one was opened and not moved away).
  bool valid() const { return handle_.valid(); }
  // The handle itself, for a child that is to inherit it (Spawn's inherited_handle).
  HandleRef handle() const { return handle_; }
  // Start time in clock ticks after boot: compare these, not wall times, to tell processes
  // apart.
  uint64_t StartTicks() const { return start_ticks_; }
  // The creation time as wall time (boot time + start ticks).
  WallTime CreationTime() const;

  // Whether the process is still running (a zero wait: an exited, unreaped process is not).
  bool Running() const;
  // The absolute path of its program.
  Result<std::filesystem::path> ImagePath() const;
  // The account it runs as (Linux: its effective user).
  Result<Sid> UserSid() const;
  // Kills it (SIGKILL). A process that already exited is not an error.
  Status Terminate() const;
  // Waits for it to exit; the context's error when the context ends first.
  Status WaitExit(const Context& ctx) const;
  // A second handle on the same process that no child of this process inherits (Windows:
  // DuplicateHandle without inheritance). 6 for a handle that is not open.
  Result<ProcessHandle> DuplicatePrivate() const;

 private:
  friend Result<ProcessHandle> OpenProcess(ProcessId pid);
  friend Result<ProcessHandle> AdoptInheritedProcess(HandleRef handle);
  ProcessId pid_ = 0;
  FileHandle handle_;
  uint64_t start_ticks_ = 0;
};

// Opens a process by pid. 87 when no process has this pid (or pid <= 0), 5 when it may not be
// opened.
Result<ProcessHandle> OpenProcess(ProcessId pid);

// Takes over a process handle this process inherited (Linux: a pidfd left open across exec; its
// number reaches the child as a token, HandleFromToken), which then belongs to the returned
// handle. 6 when `handle` is no
// process handle; 87 when its process is gone.
Result<ProcessHandle> AdoptInheritedProcess(HandleRef handle);

// Whether the handle would be inherited by a child this process starts (the inherit flag;
// Linux: close-on-exec clear). 6 for a handle that is not open.
Result<bool> HandleInheritable(HandleRef handle);

// The id of the calling process.
ProcessId CurrentProcessId();

struct ProcessEntry {
  ProcessId pid = 0;
  // The file name of its program ("xray"), or the kernel's short name when the program cannot
  // be read.
  std::string image_name;
};

// All processes, in pid order, followed by the extra rows listed in
// <machine root>/processes.json ([{"pid": n, "name": "text"}, …]; a missing file adds none).
Result<std::vector<ProcessEntry>> Snapshot();

// Case-insensitive comparison of image names, as Windows compares them.
bool SameImageName(std::string_view a, std::string_view b);

// Whether a running process executes the file at `path` (Windows: the file cannot be opened for
// writing because an image section holds it). A missing file or folder is not in use.
Result<bool> ImageInUse(const std::filesystem::path& path);

// Sends a console break to the process group `pid` leads (SIGINT to the group). 87 when no
// process has this pid or it does not lead its group, 5 when not permitted.
Status ConsoleBreak(ProcessId pid);

}  // namespace vantora::platform
