// Linux: the peer's account from SO_PEERCRED, and the calling thread's file system identity
// (fsuid, fsgid and supplementary groups, all per thread when set through the system calls
// themselves) switched to it. A non-zero fsuid also drops the thread's file capabilities, so
// root's overrides of file permissions do not apply while it acts as the client.
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/impersonation.h"

namespace vantora::platform {
namespace {

Error CannotImpersonate(std::string why) {
  return Error::Win(kErrorCannotImpersonate, "impersonate pipe client: " + std::move(why));
}

// The calling thread's supplementary groups (glibc's setgroups would change every thread's).
bool SetThreadGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

}  // namespace

ThreadImpersonation::ThreadImpersonation(ThreadImpersonation&& other) noexcept
    : client_(std::move(other.client_)),
      switched_(other.switched_),
      saved_uid_(other.saved_uid_),
      saved_gid_(other.saved_gid_),
      saved_groups_(std::move(other.saved_groups_)) {
  other.switched_ = false;
}

ThreadImpersonation::~ThreadImpersonation() {
  if (!switched_) return;
  // In the reverse order of the switch: the user first, so the groups may be set again.
  setfsuid(saved_uid_);
  setfsgid(saved_gid_);
  std::vector<gid_t> groups(saved_groups_.begin(), saved_groups_.end());
  SetThreadGroups(groups);
}

Result<ThreadImpersonation> ImpersonatePipeClient(HandleRef connection) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(connection.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid == 0) {
    return CannotImpersonate("the client's account cannot be read");
  }
  ThreadImpersonation out;
  out.client_ = SidForUid(cred.uid);
  const uid_t own = geteuid();
  if (cred.uid == own) return out;  // the thread is the client's account already
  if (own != 0) return CannotImpersonate("this process may not act as another account");

  const int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  if (count < 0 || getgroups(count, groups.data()) != count) {
    return CannotImpersonate("the own groups cannot be read");
  }
  out.saved_groups_.assign(groups.begin(), groups.end());
  out.saved_uid_ = static_cast<uint32_t>(setfsuid(static_cast<uid_t>(-1)));
  out.saved_gid_ = static_cast<uint32_t>(setfsgid(static_cast<gid_t>(-1)));
  out.switched_ = true;  // from here on the destructor gives back whatever was changed
  if (!SetThreadGroups({cred.gid})) return CannotImpersonate("groups not switched");
  setfsgid(cred.gid);
  setfsuid(cred.uid);
  // setfsuid and setfsgid answer the previous value, success or not: read them back.
  if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != cred.uid ||
      static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != cred.gid) {
    return CannotImpersonate("the thread's identity did not change");
  }
  return out;
}

}  // namespace vantora::platform
