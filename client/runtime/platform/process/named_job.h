// Named jobs: a job object found by name by any process of the machine. The name exists while
// some process holds a handle to the job; members are processes, and the children a member
// starts join the job too. Closing the last handle of a kill-on-close job ends its members.
//
// Emulated under <machine root>/jobs/<name>/: job.json (limits, security, members as pid +
// start time) and a lock file every handle holds shared. A job whose handles are all gone (its
// owner died, however) is closed by the next caller that comes across it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/platform/process/kill_on_close_job.h"

namespace vantora::platform {

// Job access rights.
inline constexpr uint32_t kJobAssignProcess = 0x0001;
inline constexpr uint32_t kJobSetAttributes = 0x0002;
inline constexpr uint32_t kJobQuery = 0x0004;
inline constexpr uint32_t kJobTerminate = 0x0008;
inline constexpr uint32_t kJobAllAccess = 0x1F001F;

class NamedJob {
 public:
  NamedJob() = default;
  NamedJob(NamedJob&& other) noexcept;
  NamedJob& operator=(NamedJob&& other) noexcept;
  NamedJob(const NamedJob&) = delete;
  NamedJob& operator=(const NamedJob&) = delete;
  // Closes the handle (see Close).
  ~NamedJob();

  bool Valid() const { return handle_fd_ >= 0; }
  const std::u16string& Name() const { return name_; }

  // Extended limit flags (kJobLimitKillOnJobClose, kJobLimitBreakawayOk …), replacing the old.
  Status SetLimits(uint32_t flags);
  Result<uint32_t> ReadLimits() const;
  // Makes the calling process a member; children it starts from now on become members too.
  Status AssignSelf();
  // Makes the process `pid` that started at `start_ticks` a member (a child created into the
  // job); a process that is no longer that one is refused with 87.
  Status AssignProcess(ProcessId pid, uint64_t start_ticks);
  // Members that have not exited.
  Result<uint32_t> ActiveProcessCount() const;
  Result<bool> IsProcessInJob(ProcessId pid) const;
  // Kills every member that has not exited, the caller included when it is one.
  Status TerminateJob(uint32_t exit_code);

  // Gives up this handle. When it was the job's last handle the name is gone, and a
  // kill-on-close job first ends its members (the caller too, when it is one).
  void Close();

 private:
  friend Result<NamedJob> CreateNamedJob(std::u16string_view name, std::string_view sddl);
  friend Result<NamedJob> OpenNamedJob(std::u16string_view name, uint32_t desired_access);

  std::u16string name_;
  std::filesystem::path dir_;
  std::string instance_;
  uint32_t access_ = 0;
  int handle_fd_ = -1;
};

// Creates the job with the given security (SDDL; the caller's own user, SY and BA, or "WD" in
// it decide who may open it later). Errors: 183 when a job of this name exists (no handle is
// returned), 5 when it exists and the caller may not open it, 87 for an unusable name.
Result<NamedJob> CreateNamedJob(std::u16string_view name, std::string_view sddl);

// Opens an existing job. Errors: 2 when no job of this name exists, 5 when its security does
// not admit the caller, 87 for an unusable name.
Result<NamedJob> OpenNamedJob(std::u16string_view name, uint32_t desired_access);

// The folder a job name maps to under the machine root (jobs/<escaped lower-case name>).
Result<std::filesystem::path> NamedJobFolder(std::u16string_view name);

}  // namespace vantora::platform
