/*
 * Gives tests a temporary machine root or folder, a second local account, and a way to run code
 * under that account. The two scoped classes create their folder through MakeTemp and remove it in
 * their destructors. EnsureTestAccount alternates between looking the account up and running
 * useradd, and its result is what RunAs takes to drop privileges in a forked child.
 */
#include "client/runtime/platform/identity/test_support.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "client/runtime/platform/machine/machine_root.h"

namespace vantora::platform::testing {
namespace {

std::filesystem::path MakeTemp(const char* prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  // mkdtemp overwrites the six X characters in place, so it needs a writable, terminated buffer.
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::system_error(errno, std::generic_category());
  // mkdtemp creates the folder with mode 0700, which would shut out the second account.
  chmod(buf.data(), 0755);
  return std::filesystem::path(buf.data());
}

std::optional<Account> FindAccount(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A missing name is reported as success with a null result, so both are tested. The strings in
  // pw point into buf; just the numeric ids leave this function.
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return Account{found->pw_uid, found->pw_gid};
}

int RunUseradd(const std::string& name) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const char* argv[] = {
        "/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
        name.c_str(),        nullptr};
    execv(argv[0], const_cast<char* const*>(argv));
    // Reached when execv fails. _exit ends the child without running the exit handlers it
    // inherited from the test program.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ScopedMachineRoot::ScopedMachineRoot() : path_(MakeTemp("vantora-machine-")) {
  // An unset variable leaves previous_ empty, which the destructor tells apart from one set to an
  // empty string. The old value must be copied before setenv replaces it.
  if (const char* old = std::getenv(kMachineRootEnv)) previous_ = old;
  setenv(kMachineRootEnv, path_.c_str(), 1);
}

// Nested roots restore the variable correctly when they are destroyed in reverse order of
// creation.
ScopedMachineRoot::~ScopedMachineRoot() {
  if (previous_) {
    setenv(kMachineRootEnv, previous_->c_str(), 1);
  } else {
    unsetenv(kMachineRootEnv);
  }
  std::error_code ec;
  // The error_code form reports failure without throwing, as a destructor should not.
  std::filesystem::remove_all(path_, ec);
}

ScopedTempDir::ScopedTempDir() : path_(MakeTemp("vantora-test-")) {}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Result<Account> EnsureTestAccount(const std::string& name) {
  // Test programs run in parallel: useradd may lose the race for the account files' lock or
  // find the account just created by another program, so look again after each attempt.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (std::optional<Account> account = FindAccount(name)) return *account;
    int rc = RunUseradd(name);
    // useradd does not report the new ids, so a success goes back to the lookup for them, without
    // the pause.
    if (rc == 0) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Error("could not create test account " + name);
}

int RunAs(const Account& account, const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0) {
      _exit(125);
    }
    // _exit keeps the child from unwinding into the parent's test, where destructors would delete
    // folders still in use.
    _exit(fn());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vantora::platform::testing
