// Test support for the emulated machine: a private machine root set in VANTORA_MACHINE_ROOT for
// a test's lifetime, and running a program to completion with its output captured.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/runtime/platform/machine/machine_root.h"

extern char** environ;

namespace vantora::platform::machine_test {

// A fresh folder (0755, so a test may drop to another uid and still reach it) made into the
// machine root (EnsureMachineRoot) and used until destruction; the previous VANTORA_MACHINE_ROOT
// comes back afterwards.
class TempMachineRoot {
 public:
  TempMachineRoot() {
    std::string templ = (std::filesystem::temp_directory_path() / "vantora-machine-XXXXXX");
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    ::chmod(templ.c_str(), 0755);
    path_ = templ;
    if (const char* old = ::getenv(kMachineRootEnv)) previous_ = old;
    ::setenv(kMachineRootEnv, templ.c_str(), 1);
    // Laid out as a machine root is when it is made, shared folders included.
    if (!EnsureMachineRoot()) throw std::runtime_error("cannot lay out the machine root");
  }
  ~TempMachineRoot() {
    if (previous_) {
      ::setenv(kMachineRootEnv, previous_->c_str(), 1);
    } else {
      ::unsetenv(kMachineRootEnv);
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempMachineRoot(const TempMachineRoot&) = delete;
  TempMachineRoot& operator=(const TempMachineRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

struct ProgramResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// A started program whose standard output and error go to files, so several can run at once.
class RunningProgram {
 public:
  // `argv[0]` is passed as given; `path` is what is executed. The environment is inherited.
  RunningProgram(const std::filesystem::path& path, const std::vector<std::string>& argv) {
    char out_templ[] = "/tmp/vantora-out-XXXXXX";
    char err_templ[] = "/tmp/vantora-err-XXXXXX";
    out_fd_ = ::mkstemp(out_templ);
    err_fd_ = ::mkstemp(err_templ);
    ::unlink(out_templ);
    ::unlink(err_templ);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd_, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd_, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~RunningProgram() {
    if (pid_ > 0) Wait();
    ::close(out_fd_);
    ::close(err_fd_);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }

  // True once the program has ended (or never started); Wait then gives its result at once.
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    ended_ = status;
    return true;
  }

  ProgramResult Wait() {
    ProgramResult result;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      ended_ = status;
    }
    if (ended_ && WIFEXITED(*ended_)) result.exit_code = WEXITSTATUS(*ended_);
    result.out = ReadAll(out_fd_);
    result.err = ReadAll(err_fd_);
    return result;
  }

 private:
  static std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
  }

  pid_t pid_ = -1;
  std::optional<int> ended_;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

inline ProgramResult RunProgram(const std::filesystem::path& path,
                                const std::vector<std::string>& argv) {
  return RunningProgram(path, argv).Wait();
}

}  // namespace vantora::platform::machine_test
