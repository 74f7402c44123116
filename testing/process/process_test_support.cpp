/*
 * Helpers that start the test child, follow processes through /proc and read a child's output from
 * a descriptor. A process is identified by pid and start ticks together: StartTicksOf gives the
 * ticks while it runs, and ProcessEnded compares them later.
 */
#include "testing/process/process_test_support.h"

#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "client/runtime/platform/process/proc_stat_linux.h"

namespace vantora::platform::testing {

std::filesystem::path TestChildPath() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() /
         "vantora_process_testchild";
}

SpawnOptions ChildOptions(std::vector<std::string> args) {
  SpawnOptions options;
  options.exe = TestChildPath();
  options.argv.push_back(options.exe.string());
  for (std::string& a : args) options.argv.push_back(std::move(a));
  return options;
}

bool ProcessEnded(pid_t pid, uint64_t start_ticks) {
  ProcStat st;
  if (ReadProcStat(pid, &st) != 0) return true;
  // A reused pid has other start ticks, so the process first asked about counts as ended.
  return st.start_ticks != start_ticks || st.Exited();
}

std::optional<uint64_t> StartTicksOf(pid_t pid) {
  ProcStat st;
  if (ReadProcStat(pid, &st) != 0 || st.Exited()) return std::nullopt;
  return st.start_ticks;
}

std::vector<pid_t> ChildrenOfThisProcess() {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (long pid; in >> pid;) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

std::optional<std::string> ReadLine(HandleRef stream, std::chrono::milliseconds limit) {
  const int fd = stream.fd();
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    // The time left is worked out anew each round, so the limit covers the whole line, not each
    // byte. A poll that times out or is interrupted comes back here.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    // Reading one byte at a time leaves what follows the line feed for the next ReadLine or
    // ReadAll. A line cut off by end of file is dropped.
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

std::string ReadAll(HandleRef stream) {
  const int fd = stream.fd();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace vantora::platform::testing
