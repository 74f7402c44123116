/*
 * Tracks forked children so that each exit status goes to its owner and no zombie stays behind. A
 * pid is entered as owned, then either reaped by its owner or marked abandoned, after which
 * ReapStrayChildren collects it. One mutex covers both the map and the wait calls, because a
 * reaped pid can be reused at once by a new child.
 */
#include "client/runtime/platform/process/child_registry_linux.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "client/runtime/platform/process/job_hooks.h"
#include "client/runtime/platform/process/proc_stat_linux.h"

namespace vantora::platform::process_internal {
namespace {

struct Registry {
  std::mutex mu;
  std::map<pid_t, bool> abandoned;  // every registered child; true once its Child is gone
};

// Never destroyed: children may be reaped while static objects are torn down.
Registry& TheRegistry() {
  static auto* registry = new Registry;
  return *registry;
}

// Never blocks: a child still running makes waitpid return 0, which gives false. ECHILD counts as
// success, so an entry whose child is already gone can be dropped.
bool TryReap(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  // ECHILD: someone (SIGCHLD ignored, say) already reaped it.
  return got == pid || (got < 0 && errno == ECHILD);
}

// Children of every thread of this process, from /proc/self/task/<tid>/children.
std::vector<pid_t> OwnChildren() {
  // The kernel lists children per thread, so reading a single task would miss those of the others.
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/children");
    long pid = 0;
    while (in >> pid) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

// Holds the registry lock for the object's lifetime, so a child forked and added within it can't
// be seen unregistered by ReapStrayChildren, which could take its exit status.
RegisteredFork::RegisteredFork() : lock_(TheRegistry().mu) {}
RegisteredFork::~RegisteredFork() = default;

// Takes no lock itself; the one held by this object protects the map.
void RegisteredFork::Add(pid_t pid) { TheRegistry().abandoned[pid] = false; }

void AbandonChild(pid_t pid) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  auto it = registry.abandoned.find(pid);
  if (it == registry.abandoned.end()) return;
  if (TryReap(pid)) {
    registry.abandoned.erase(it);
  } else {
    it->second = true;
  }
}

void ReapFailedChild(pid_t pid) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  int status = 0;
  // Blocks with the registry locked, so call it only for a child that is certain to exit soon.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  registry.abandoned.erase(pid);
}

pid_t ReapRegistered(pid_t pid, int* status, rusage* usage) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  pid_t got;
  do {
    got = ::wait4(pid, status, WNOHANG, usage);
  } while (got < 0 && errno == EINTR);
  // A result of 0 (still running) or -1 keeps the entry.
  if (got == pid) registry.abandoned.erase(pid);
  return got;
}

void ReapStrayChildren() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  for (auto it = registry.abandoned.begin(); it != registry.abandoned.end();) {
    if (it->second && TryReap(it->first)) {
      it = registry.abandoned.erase(it);
    } else {
      ++it;
    }
  }
  if (!AdoptsOrphans()) return;
  for (pid_t pid : OwnChildren()) {
    // Registered children are skipped even when they have exited, since their owner still has to
    // collect the status through ReapRegistered.
    if (registry.abandoned.contains(pid)) continue;
    ProcStat st;
    if (ReadProcStat(pid, &st) == 0 && st.Exited()) TryReap(pid);
  }
}

}  // namespace vantora::platform::process_internal
