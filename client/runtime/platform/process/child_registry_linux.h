// The children this process started through Spawn, so that reaping stays exact: a child is
// reaped by its Wait, or later when its Child was dropped unwaited, and orphans adopted by a
// subreaper are reaped without ever taking a child that someone still waits for.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <mutex>

namespace vantora::platform::process_internal {

// Holds the registry lock across a fork, so the new pid is registered before any reaper can see
// it exit.
class RegisteredFork {
 public:
  RegisteredFork();
  ~RegisteredFork();
  RegisteredFork(const RegisteredFork&) = delete;
  RegisteredFork& operator=(const RegisteredFork&) = delete;
  void Add(pid_t pid);

 private:
  std::unique_lock<std::mutex> lock_;
};

// The Child object is gone without a Wait: reap now if possible, else when it exits.
void AbandonChild(pid_t pid);
// Waits for a child that failed to start (it was killed or exits at once), reaps it and
// unregisters it, all under the registry lock so its pid cannot be reused in between.
void ReapFailedChild(pid_t pid);
// wait4(pid, WNOHANG) under the registry lock; unregisters the pid once reaped.
pid_t ReapRegistered(pid_t pid, int* status, rusage* usage);
// Reaps abandoned children that exited and, in a subreaper, exited orphans it adopted.
void ReapStrayChildren();

}  // namespace vantora::platform::process_internal
