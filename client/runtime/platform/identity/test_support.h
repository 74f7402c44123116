// Test helpers shared by the identity, file security and DPAPI tests: a temporary machine root,
// a second local account, and running a function in a child process as another uid.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform::testing {

// A fresh machine root (0755, so other accounts can traverse it) set in VANTORA_MACHINE_ROOT
// for the object's lifetime; removed afterwards.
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

}  // namespace vantora::platform::testing
