// A console is a process group of the caller's session: attaching joins the group, and a break
// is SIGINT to the caller's group, which then is that group.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/process/console.h"
#include "client/runtime/platform/process/proc_stat_linux.h"

namespace vantora::platform {

ConsoleAttachment::ConsoleAttachment(ConsoleAttachment&& other) noexcept
    : console_(std::exchange(other.console_, 0)) {}

ConsoleAttachment& ConsoleAttachment::operator=(ConsoleAttachment&& other) noexcept {
  if (this != &other) {
    IgnoreError(Detach());  // a failed detach leaves nothing the caller could act on
    console_ = std::exchange(other.console_, 0);
  }
  return *this;
}

ConsoleAttachment::~ConsoleAttachment() {
  IgnoreError(Detach());  // best effort on the way out; the process is about to end anyway
}

Status ConsoleAttachment::Break() const {
  if (console_ == 0) return Error::Win(win::kErrorInvalidParameter, "no console attached");
  // Group 0: the caller's own group, which is the attached console.
  if (::kill(0, SIGINT) < 0) {
    return win::ErrnoError(errno, "console break " + std::to_string(console_));
  }
  return OkStatus();
}

Status ConsoleAttachment::Detach() {
  if (console_ == 0) return OkStatus();
  console_ = 0;
  if (::setpgid(0, 0) < 0) return win::ErrnoError(errno, "leave console");
  return OkStatus();
}

Result<ConsoleAttachment> AttachConsole(ProcessId pid) {
  const std::string subject = "attach console " + std::to_string(pid);
  if (pid <= 0) return Error::Win(win::kErrorInvalidParameter, subject + ": no such process");
  ProcStat st;
  if (int err = ReadProcStat(pid, &st); err != 0) {
    if (err == ENOENT)
      return Error::Win(win::kErrorInvalidParameter, subject + ": no such process");
    return win::ErrnoError(err, subject);
  }
  if (st.pgrp != pid || st.Exited()) {
    return Error::Win(win::kErrorInvalidParameter, subject + ": the process leads no console");
  }
  if (::setpgid(0, pid) < 0) {
    if (errno == EPERM) return Error::Win(win::kErrorAccessDenied, subject + ": another session");
    if (errno == ESRCH) return Error::Win(win::kErrorInvalidParameter, subject + ": gone");
    return win::ErrnoError(errno, subject);
  }
  return ConsoleAttachment(pid);
}

}  // namespace vantora::platform
