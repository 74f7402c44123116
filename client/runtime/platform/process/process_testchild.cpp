// A small program the process tests start as a real child: it sleeps, prints what it was given,
// burns CPU, starts grandchildren, joins jobs and watches stop signals, as each test needs.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/runtime/platform/process/kill_on_close_job.h"
#include "client/runtime/platform/process/lifetime.h"
#include "client/runtime/platform/process/named_job.h"
#include "client/runtime/platform/process/proc_stat_linux.h"
#include "client/runtime/platform/process/program_arguments.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/platform/process/stop_signal.h"

extern char** environ;

namespace {

using vantora::Context;
namespace platform = vantora::platform;

void Out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void SleepForever() {
  for (;;) ::pause();
}

// Blocks until standard input reaches end of file (the test closes it to end the child).
void WaitForStdinEof() {
  char buf[256];
  while (::read(0, buf, sizeof(buf)) > 0) {
  }
}

std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

double CpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Starts "<self> sleep-forever" with plain fork/exec, as a foreign program would.
pid_t StartGrandchild(bool new_session) {
  std::string exe = SelfExe();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (new_session) ::setsid();
    const char* argv[] = {exe.c_str(), "sleep-forever", nullptr};
    ::execv(exe.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  return pid;
}

// The job keeper: the child of this process that names itself "vantora-job".
pid_t KeeperPid() {
  DIR* tasks = ::opendir("/proc/self/task");
  pid_t found = 0;
  while (dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    int pid;
    while (std::fscanf(f, "%d", &pid) == 1) {
      platform::ProcStat st;
      if (platform::ReadProcStat(pid, &st) == 0 && std::string_view(st.comm) == "vantora-job") {
        found = pid;
      }
    }
    std::fclose(f);
  }
  ::closedir(tasks);
  return found;
}

std::string StatusText(const vantora::Status& s) { return s ? "ok" : s.error().Text(); }

int Run(std::vector<std::string_view> args) {
  if (args.empty()) return 2;
  std::string_view mode = args[0];

  if (mode == "exit") return std::atoi(std::string(args.at(1)).c_str());
  if (mode == "sleep") {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::atoi(std::string(args.at(1)).c_str())));
    return 0;
  }
  if (mode == "sleep-forever") SleepForever();
  if (mode == "env") {
    for (char** e = environ; *e != nullptr; ++e) Out(std::string(*e) + "\n");
    return 0;
  }
  if (mode == "spin") {
    double until = CpuSeconds() + std::atoi(std::string(args.at(1)).c_str()) / 1000.0;
    volatile uint64_t x = 0;
    while (CpuSeconds() < until) x = x + 1;
    return 0;
  }
  if (mode == "cat") {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(0, buf, sizeof(buf))) > 0) Out(std::string(buf, static_cast<size_t>(n)));
    return 0;
  }
  if (mode == "print") {
    Out(std::string(static_cast<size_t>(std::atol(std::string(args.at(1)).c_str())), 'o'));
    if (args.size() > 2) {
      std::string err(static_cast<size_t>(std::atol(std::string(args.at(2)).c_str())), 'e');
      std::fwrite(err.data(), 1, err.size(), stderr);
    }
    return 0;
  }
  if (mode == "fds") {
    DIR* dir = ::opendir("/proc/self/fd");
    int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      Out(std::string(entry->d_name) + "\n");
    }
    ::closedir(dir);
    return 0;
  }
  if (mode == "cwd") {
    char buf[PATH_MAX];
    Out(std::string(::getcwd(buf, sizeof(buf))) + "\n");
    return 0;
  }
  if (mode == "start-state") {
    // The signals it starts with (blocked, ignored) and its account, as the kernel reports them.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:") ||
          line.starts_with("Uid:") || line.starts_with("Gid:") || line.starts_with("Groups:")) {
        Out(line + "\n");
      }
    }
    return 0;
  }
  if (mode == "ids") {
    Out(std::to_string(::getpid()) + " " + std::to_string(::getpgrp()) + " " +
        std::to_string(::getsid(0)) + "\n");
    return 0;
  }
  if (mode == "spawn-grandchild") {
    // Prints the grandchild's pid; "exit" leaves it an orphan, "setsid" gives it its own session.
    bool new_session = false, leave = false;
    for (size_t i = 1; i < args.size(); ++i) {
      new_session = new_session || args[i] == "setsid";
      leave = leave || args[i] == "exit";
    }
    pid_t grandchild = StartGrandchild(new_session);
    Out("grandchild " + std::to_string(grandchild) + "\n");
    if (leave) return 0;
    SleepForever();
  }
  if (mode == "host") {
    // Joins a kill-on-close job, starts "<self> spawn-grandchild <args…>" and relays its report.
    if (auto s = platform::JoinNewKillOnCloseJob(true); !s) {
      Out("error " + s.error().Text() + "\n");
      return 1;
    }
    platform::SpawnOptions options;
    options.exe = SelfExe();
    options.argv = {options.exe.string(), "spawn-grandchild"};
    for (size_t i = 1; i < args.size(); ++i) options.argv.emplace_back(args[i]);
    options.stdout_spec.mode = platform::OutputMode::kPipe;
    auto child = platform::Spawn(Context::Background(), options);
    if (!child) {
      Out("error " + child.error().Text() + "\n");
      return 1;
    }
    std::string line;
    char c;
    while (::read(child->StdoutHandle().fd(), &c, 1) == 1 && c != '\n') line += c;
    pid_t grandchild = std::atoi(line.c_str() + line.find(' ') + 1);
    bool orphan = false, own_session = false;
    for (size_t i = 1; i < args.size(); ++i) {
      orphan = orphan || args[i] == "exit";
      own_session = own_session || args[i] == "setsid";
    }
    if (orphan) {
      // This host is a subreaper: the orphan becomes its child.
      for (int i = 0; i < 1000; ++i) {
        platform::ProcStat st;
        if (platform::ReadProcStat(grandchild, &st) == 0 && st.ppid == ::getpid()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (own_session) {
      if (auto s = platform::RefreshKillOnCloseJob(); !s) Out("error " + s.error().Text() + "\n");
    }
    Out("child " + std::to_string(child->Pid()) + "\n" + line + "\n");
    WaitForStdinEof();
    return 0;
  }
  if (mode == "host-breakaway" || mode == "host-breakaway-denied") {
    // Starts a contained child and a child that breaks away, and prints both pids.
    bool allowed = mode == "host-breakaway";
    if (auto s = platform::JoinNewKillOnCloseJob(allowed); !s) return 1;
    platform::SpawnOptions contained;
    contained.exe = SelfExe();
    contained.argv = {contained.exe.string(), "sleep-forever"};
    platform::SpawnOptions away = contained;
    away.breakaway_from_job = true;
    away.new_process_group = true;
    auto inside = platform::Spawn(Context::Background(), contained);
    auto outside = platform::Spawn(Context::Background(), away);
    Out("keeper " + std::to_string(KeeperPid()) + "\n");
    Out("contained " + (inside ? std::to_string(inside->Pid()) : inside.error().Text()) + "\n");
    Out("breakaway " + (outside ? std::to_string(outside->Pid()) : outside.error().Text()) + "\n");
    WaitForStdinEof();
    return 0;
  }
  if (mode == "join-job") {
    // Opens the named job, joins it, closes its own handle and waits.
    std::u16string name(args.at(1).begin(), args.at(1).end());
    {
      auto job = platform::OpenNamedJob(name, platform::kJobAllAccess);
      if (!job) {
        Out("error " + job.error().Text() + "\n");
        return 1;
      }
      Out(StatusText(job->AssignSelf()) + "\n");
    }
    WaitForStdinEof();
    return 0;
  }
  if (mode == "own-job") {
    // Creates the named job (anyone may open it) and holds it until standard input closes.
    std::u16string name(args.at(1).begin(), args.at(1).end());
    auto job = platform::CreateNamedJob(name, "D:P(A;;GA;;;WD)");
    Out((job ? std::string("ok") : job.error().Text()) + "\n");
    WaitForStdinEof();
    return 0;
  }
  if (mode == "own-epoch" || mode == "own-epoch-twice") {
    Out(StatusText(platform::OwnProxyEpoch(args.at(1))) + "\n");
    if (mode == "own-epoch-twice") Out(StatusText(platform::OwnProxyEpoch(args.at(1))) + "\n");
    WaitForStdinEof();
    return 0;
  }
  if (mode == "own-epoch-spawn") {
    // Owns the epoch, then starts a child (a member too) and prints its pid.
    Out(StatusText(platform::OwnProxyEpoch(args.at(1))) + "\n");
    platform::SpawnOptions options;
    options.exe = SelfExe();
    options.argv = {options.exe.string(), "sleep-forever"};
    auto child = platform::Spawn(Context::Background(), options);
    Out(child ? "child " + std::to_string(child->Pid()) + "\n" : "error\n");
    WaitForStdinEof();
    return 0;
  }
  if (mode == "stop-signal" || mode == "stop-signal-unhandled") {
    bool handled = mode == "stop-signal";
    std::atomic<int> event{-1};
    // Unhandled, the default action must end the process before anything is printed.
    auto watch = platform::OnStopSignal([&](platform::StopEvent e) {
      if (handled) event.store(static_cast<int>(e));
      return handled;
    });
    if (!watch) return 3;
    Out("ready\n");
    while (event.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Out("event " + std::to_string(event.load()) + "\n");
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // As every program of the product that can be started with private arguments.
  vantora::Result<std::vector<std::string>> program = platform::ProgramArguments(argc, argv);
  if (!program) {
    Out(program.error().Text() + "\n");
    return 3;
  }
  // "--print-argv" anywhere prints the whole vector, argv[0] included, each entry prefixed by its
  // length so spaces, quotes and empty entries show exactly.
  for (const std::string& arg : *program) {
    if (arg == "--print-argv") {
      for (const std::string& each : *program) Out(std::to_string(each.size()) + ":" + each + "\n");
      return 0;
    }
  }
  return Run(std::vector<std::string_view>(program->begin() + 1, program->end()));
}
