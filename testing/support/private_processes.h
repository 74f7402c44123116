// A process table of the test program's own, for tests of code that ends processes it finds by
// their names across the whole machine: run in the shared one, such code also ends the programs
// of tests running beside it (engine doubles carry the very names it looks for), in this suite
// or in another started at the same time.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vantora::testing {

// Runs this test program again in a process namespace of its own with its own /proc, where it
// sees and can end only the processes it starts; returns in that run. Call it first thing in
// the program's main. Without the right to make the namespace (not root), or when the program
// cannot be run again, it says so and returns in the program as it is.
inline void RunInPrivateProcessSpace(int argc, char** argv) {
  constexpr char kInside[] = "VANTORA_TEST_PRIVATE_PROCESSES";
  if (std::getenv(kInside) != nullptr) return;
  if (::geteuid() != 0) {
    std::fprintf(stderr,
                 "private process space: not root, running among the machine's processes\n");
    return;
  }
  char self[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) {
    std::fprintf(stderr, "private process space: own program unknown (%s)\n", std::strerror(errno));
    return;
  }
  ::setenv(kInside, "1", 1);
  // unshare waits for the program and exits as it did; ended itself (a test run's time-out), it
  // takes the program with it.
  std::vector<std::string> words = {"unshare",      "--pid", "--fork", "--mount-proc",
                                    "--kill-child", "--",    self};
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  ::execv("/usr/bin/unshare", args.data());
  std::fprintf(stderr, "private process space: cannot run unshare (%s)\n", std::strerror(errno));
  ::unsetenv(kInside);
}

}  // namespace vantora::testing
