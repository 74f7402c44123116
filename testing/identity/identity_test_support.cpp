/*
 * Gives tests scratch folders, a throwaway second account, and child processes that run as that
 * account or under a time limit. EnsureTestAccount clears out accounts of dead processes, makes
 * one named after this pid and caches it until an exit handler deletes it. RunAs and HeldAs fork,
 * drop to the given account in the child and report through its exit status. HeldAs adds two
 * pipes: one on which the child says how its setup went, one whose closing lets it go.
 */
#include "testing/identity/identity_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client/runtime/platform/machine/machine_root.h"
#include "testing/support/eventually.h"

namespace vantora::platform::testing {
namespace {

// mkdtemp fills in the six X's in place, so it needs a writable, null-terminated copy of the
// template; the final path is read back from that copy.
std::filesystem::path MakeTemp(const char* prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::system_error(errno, std::generic_category());
  // mkdtemp creates the folder as 0700, which would shut out a child that has dropped to another
  // uid.
  chmod(buf.data(), 0755);
  return std::filesystem::path(buf.data());
}

// An unknown name and a failed lookup both give nullopt. The two ids are copied out because the
// entry's strings point into buf, which dies here.
std::optional<Account> FindAccount(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return Account{found->pw_uid, found->pw_gid};
}

// Runs the tool without a shell and returns its exit status: 127 when it could not be executed, -1
// when the fork failed or a signal ended it.
int RunTool(const char* tool, const std::string& name) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<const char*> argv = {tool};
    if (std::string_view(tool).ends_with("useradd")) {
      for (const char* flag : {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin"}) {
        argv.push_back(flag);
      }
    }
    argv.push_back(name.c_str());
    argv.push_back(nullptr);
    execv(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr std::string_view kAccountPrefix = "vantora-t";

std::string AccountName(pid_t pid) { return std::string(kAccountPrefix) + std::to_string(pid); }

// userdel, retried while another test process holds the account files' lock.
void DeleteAccount(const std::string& name) {
  // Looking the name up before each try also ends the loop when another process has deleted the
  // account. The sleeps add up to 2 s at most (20 times 100 ms).
  for (int attempt = 0; attempt < 20 && FindAccount(name); ++attempt) {
    if (RunTool("/usr/sbin/userdel", name) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Accounts of test processes that are gone (killed, crashed), and the fixed-name account of
// older trees.
void DeleteStaleAccounts() {
  // Names are gathered first and deleted after endpwent, so the account database is not changed by
  // this process while it is being walked.
  std::vector<std::string> stale;
  setpwent();
  while (passwd* pw = getpwent()) {
    std::string_view name = pw->pw_name;
    // This name also starts with kAccountPrefix, but what follows is "est2", which the digits
    // check below would skip.
    if (name == "vantora-test2") {
      stale.emplace_back(name);
      continue;
    }
    if (!name.starts_with(kAccountPrefix)) continue;
    std::string_view digits = name.substr(kAccountPrefix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    // Only ESRCH shows that the pid is unused; EPERM would mean that a process is there.
    if (::kill(pid, 0) != 0 && errno == ESRCH) stale.emplace_back(name);
  }
  endpwent();
  for (const std::string& name : stale) DeleteAccount(name);
}

std::mutex account_mu;
std::optional<Account> process_account;
// The pid that registered the exit handler. A forked child inherits the value but has another pid,
// which is how DeleteProcessAccount tells them apart.
pid_t account_owner = 0;

void DeleteProcessAccount() {
  // Children forked by tests exit through _exit and never get here; a child that returns from
  // main must not delete its parent's account.
  if (::getpid() != account_owner) return;
  DeleteAccount(AccountName(account_owner));
}

}  // namespace

ScopedMachineRoot::ScopedMachineRoot() : path_(MakeTemp("vantora-machine-")) {
  if (const char* old = std::getenv(kMachineRootEnv)) previous_ = old;
  setenv(kMachineRootEnv, path_.c_str(), 1);
  // Laid out as a machine root is when it is made, shared folders included.
  if (!EnsureMachineRoot()) throw std::runtime_error("cannot lay out the machine root");
}

ScopedMachineRoot::~ScopedMachineRoot() {
  // An empty old value is put back as empty; only a variable that was not set before is unset.
  if (previous_) {
    setenv(kMachineRootEnv, previous_->c_str(), 1);
  } else {
    unsetenv(kMachineRootEnv);
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedTempDir::ScopedTempDir() : path_(MakeTemp("vantora-test-")) {}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Result<Account> EnsureTestAccount() {
  std::lock_guard lock(account_mu);
  if (process_account) return *process_account;
  if (::geteuid() != 0) return Error("a second test account needs root");
  DeleteStaleAccounts();
  const std::string name = AccountName(::getpid());
  // Test programs run in parallel: useradd may lose the race for the account files' lock, so
  // look again after each attempt.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Also where a successful useradd is picked up, one pass later. An account already bearing
    // this pid's name is adopted, since the sweep above sees the pid as alive.
    if (std::optional<Account> account = FindAccount(name)) {
      process_account = account;
      account_owner = ::getpid();
      std::atexit(DeleteProcessAccount);
      return *account;
    }
    if (RunTool("/usr/sbin/useradd", name) == 0) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Error("could not create test account " + name);
}

namespace {

bool DropTo(const Account& account) {
  // setuid comes last: once root is given up, clearing the groups and changing the gid would be
  // refused.
  return setgroups(0, nullptr) == 0 && setgid(account.gid) == 0 && setuid(account.uid) == 0;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int RunWithin(std::chrono::milliseconds limit, const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(fn());
  int status = 0;
  const bool done =
      vantora::testing::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!done) {
    // After the kill the child must still be waited for, or it would stay behind as a zombie.
    kill(pid, SIGKILL);
    WaitExit(pid);
    return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

HeldAs::HeldAs(const Account& account, const std::function<int()>& hold) {
  int ready[2];
  int release[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(release, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // If the child kept its own copy of the write end, its read below would not see the end of the
    // pipe when the parent closes its side.
    close(release[1]);
    const unsigned char rc = DropTo(account) ? static_cast<unsigned char>(hold()) : 125;
    (void)!write(ready[1], &rc, 1);
    char byte;
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(rc);
  }
  // With the parent's write end closed, a child that dies before reporting makes Ready read end of
  // file and return false instead of blocking.
  close(ready[1]);
  close(release[0]);
  ready_fd_ = ready[0];
  release_fd_ = release[1];
}

HeldAs::~HeldAs() { Release(); }

// The child writes a single byte, so one call uses up the answer.
bool HeldAs::Ready() {
  if (ready_fd_ < 0) return false;
  unsigned char rc = 1;
  ssize_t n;
  while ((n = read(ready_fd_, &rc, 1)) < 0 && errno == EINTR) {
  }
  return n == 1 && rc == 0;
}

int HeldAs::Release() {
  // Closing the pipe is what wakes the child, so it has to come before the wait. A second call
  // finds pid_ at -1 and returns -1.
  if (release_fd_ >= 0) close(std::exchange(release_fd_, -1));
  if (ready_fd_ >= 0) close(std::exchange(ready_fd_, -1));
  if (pid_ <= 0) return -1;
  return WaitExit(std::exchange(pid_, -1));
}

int RunAs(const Account& account, const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(DropTo(account) ? fn() : 125);
  return WaitExit(pid);
}

}  // namespace vantora::platform::testing
