#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "client/runtime/internal/context/handle_wait.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/process/proc_stat_linux.h"
#include "client/runtime/platform/process/run_bounded.h"

namespace vantora::platform {
namespace {

using win::ErrnoError;
using UniqueFd = platform::FileHandle;

constexpr auto kReapBudget = std::chrono::seconds(5);

struct Sink {
  UniqueFd fd;
  std::string* text;
  size_t cap;
  bool* truncated;
  bool open() const { return fd.valid(); }
};

// Reads what is available; closes the sink at end of file.
Status Drain(Sink& sink) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(sink.fd.fd(), buf, sizeof(buf));
    if (n > 0) {
      size_t room = sink.cap > sink.text->size() ? sink.cap - sink.text->size() : 0;
      size_t keep = std::min(room, static_cast<size_t>(n));
      sink.text->append(buf, keep);
      if (keep < static_cast<size_t>(n)) *sink.truncated = true;
      continue;
    }
    if (n == 0) {
      sink.fd.Reset();
      return OkStatus();
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return OkStatus();
    return ErrnoError(errno, "read child output");
  }
}

// Kills the child and the group it leads, then reaps it under a budget of its own.
Result<ExitInfo> KillAndReap(Child& child) {
  ProcStat st;
  if (ReadProcStat(child.Pid(), &st) == 0 && st.pgrp == child.Pid()) ::kill(-child.Pid(), SIGKILL);
  // A child that has already exited needs no kill; the reap below is what counts.
  (void)child.Terminate();
  auto budget = WithTimeout(Context::Background(), kReapBudget);
  return Wait(child, budget.ctx);
}

}  // namespace

Result<BoundedRun> RunBounded(const Context& ctx, SpawnOptions options, Duration timeout,
                              OutputCaps caps) {
  options.stdout_spec = OutputSpec{OutputMode::kPipe, {}};
  if (options.stderr_spec.mode != OutputMode::kMerged &&
      options.stderr_spec.mode != OutputMode::kDiscard) {
    options.stderr_spec = OutputSpec{OutputMode::kPipe, {}};
  }
  options.suspended = false;
  auto limit = WithTimeout(ctx, timeout);
  auto child = Spawn(limit.ctx, std::move(options));
  if (!child) return child.error();

  BoundedRun run;
  Sink sinks[2] = {
      {child->TakeStdout(), &run.stdout_text, caps.stdout_bytes, &run.stdout_truncated},
      {child->TakeStderr(), &run.stderr_text, caps.stderr_bytes, &run.stderr_truncated}};
  for (Sink& sink : sinks) {
    if (sink.open()) ::fcntl(sink.fd.fd(), F_SETFL, ::fcntl(sink.fd.fd(), F_GETFL) | O_NONBLOCK);
  }

  bool exited = false;
  while (!exited) {
    const std::array items{
        HandleWaitItem{child->ExitHandle().native(), HandleEvent::kReadable},
        HandleWaitItem{sinks[0].open() ? sinks[0].fd.fd() : -1, HandleEvent::kReadable},
        HandleWaitItem{sinks[1].open() ? sinks[1].fd.fd() : -1, HandleEvent::kReadable}};
    Result<HandleWaitEnd> end = WaitForHandles(limit.ctx, items);
    if (!end) {
      // Clean-up after a failure: the failure is what the caller learns.
      (void)KillAndReap(*child);
      return end.error();
    }
    for (size_t i = 0; i < 2; ++i) {
      if (end->Ready(1 + i)) {
        if (Status s = Drain(sinks[i]); !s) {
          // Clean-up after a failure: the failure is what the caller learns.
          (void)KillAndReap(*child);
          return s.error();
        }
      }
    }
    if (end->Ready(0)) {
      exited = true;
    } else if (end->kind == HandleWaitEnd::Kind::kContext) {
      auto reaped = KillAndReap(*child);
      if (auto err = ctx.Err()) return *err;
      run.timed_out = true;
      if (reaped)
        run.exit = *reaped;
      else
        run.exit.exit_code = -1;
      // Whatever it wrote before it was killed.
      for (Sink& sink : sinks) {
        // Best effort: the run's own outcome is already decided.
        if (sink.open()) (void)Drain(sink);
      }
      return run;
    }
  }
  // Output written before the exit is in the pipes; a grandchild holding them open is not
  // waited for.
  for (Sink& sink : sinks) {
    if (sink.open()) {
      if (Status s = Drain(sink); !s) return s.error();
    }
  }
  auto exit = Wait(*child, Context::Background());
  if (!exit) return exit.error();
  run.exit = *exit;
  return run;
}

}  // namespace vantora::platform
