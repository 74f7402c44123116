// Test helpers shared by the identity, file security and DPAPI tests: a temporary machine root,
// a second local account, and running a function in a child process as another uid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform::testing {

// A fresh machine root (0755, so other accounts can traverse it), laid out with its shared
// folders (EnsureMachineRoot) and set in VANTORA_MACHINE_ROOT for the object's lifetime; removed
// afterwards.
class ScopedMachineRoot {
 public:
  ScopedMachineRoot();
  ~ScopedMachineRoot();
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

// A temporary folder (0755) removed with everything in it afterwards.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Account {
  uid_t uid;
  gid_t gid;
};

// A second local account for this test process, created with useradd (no home, no login shell)
// on the first call and deleted when the process exits; accounts left by test processes that
// died are deleted on the way. Needs root.
Result<Account> EnsureTestAccount();

// Runs `fn` in a forked child that has dropped to `account` (supplementary groups cleared) and
// returns the child's exit status: fn's result, or 125 when dropping failed, or -1 when the
// child did not exit normally.
int RunAs(const Account& account, const std::function<int()>& fn);

// Runs `fn` in a forked child (same account) and returns its exit status, or -2 when it has not
// finished within `limit` (the child is killed then): for a call that must not hang.
int RunWithin(std::chrono::milliseconds limit, const std::function<int()>& fn);

// A child process that holds something as `account` while the test goes on: `hold` sets it up
// and returns 0, and the child keeps it until Release(). Releases on destruction.
class HeldAs {
 public:
  HeldAs(const Account& account, const std::function<int()>& hold);
  ~HeldAs();
  HeldAs(const HeldAs&) = delete;
  HeldAs& operator=(const HeldAs&) = delete;

  // Waits until `hold` has returned; true when it returned 0.
  bool Ready();
  // Lets the child exit and returns its exit status (hold's result, 125 when dropping failed).
  int Release();

 private:
  pid_t pid_ = -1;
  int ready_fd_ = -1;
  int release_fd_ = -1;
};

}  // namespace vantora::platform::testing
