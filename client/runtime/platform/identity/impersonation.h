// Acting as the client of a pipe connection on the calling thread, as ImpersonateNamedPipeClient
// starts and RevertToSelf ends: files the thread opens, makes or removes from then on are
// checked against, and owned by, the client's account. The thread must stay the same until the
// impersonation ends (the object is not moved to another thread).
#pragma once

#include <cstdint>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/identity/sid.h"

namespace vantora::platform {

// Failure code of an impersonation that could not be made (ERROR_CANNOT_IMPERSONATE).
inline constexpr uint32_t kErrorCannotImpersonate = 1368;

class ThreadImpersonation {
 public:
  ThreadImpersonation() = default;
  ThreadImpersonation(ThreadImpersonation&& other) noexcept;
  ThreadImpersonation& operator=(ThreadImpersonation&&) = delete;
  ThreadImpersonation(const ThreadImpersonation&) = delete;
  ThreadImpersonation& operator=(const ThreadImpersonation&) = delete;
  // Reverts to the process's own identity.
  ~ThreadImpersonation();

  // The account the thread acts as.
  const Sid& client() const { return client_; }

 private:
  friend Result<ThreadImpersonation> ImpersonatePipeClient(HandleRef connection);
  Sid client_;
  bool switched_ = false;  // the thread's identity was changed and must be given back
  uint32_t saved_uid_ = 0;
  uint32_t saved_gid_ = 0;
  std::vector<uint32_t> saved_groups_;
};

// Acts as the client at the other end of the connected pipe `connection` until the returned
// object goes away. A client of this process's own account needs no switch. Fails with 1368
// when the switch cannot be made (a process that may not act as another account, or a peer
// that cannot be read): the caller must then not do the work as itself.
Result<ThreadImpersonation> ImpersonatePipeClient(HandleRef connection);

}  // namespace vantora::platform
