#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/systools/explorer_tool.h"
#include "client/runtime/platform/systools/ipconfig_tool.h"
#include "client/runtime/platform/systools/netsh_tool.h"
#include "client/runtime/platform/systools/powershell_tool.h"
#include "client/runtime/platform/systools/route_tool.h"
#include "client/runtime/platform/systools/rundll32_tool.h"
#include "client/runtime/platform/systools/sc_tool.h"
#include "client/runtime/platform/systools/systools.h"
#include "client/runtime/platform/systools/tasklist_tool.h"
#include "client/runtime/platform/systools/wevtutil_tool.h"

namespace vantora::platform {
namespace {

using ToolFn = ToolOutput (*)(const std::vector<std::string>&);

std::atomic<uint64_t> link_counter{0};

// Where Windows keeps a tool: the system folder (System32), or the Windows folder above it.
enum class ToolFolder { kSystem, kWindows };

struct Tool {
  std::string_view name;
  ToolFn run;
  ToolFolder folder = ToolFolder::kSystem;
};

constexpr Tool kTools[] = {
    {"sc", RunSc},       {"wevtutil", RunWevtutil}, {"powershell", RunPowershell},
    {"netsh", RunNetsh}, {"tasklist", RunTasklist}, {"taskkill", RunTaskkill},
    {"route", RunRoute}, {"ipconfig", RunIpconfig},
    {"rundll32", RunRundll32},
    {"explorer", RunExplorer, ToolFolder::kWindows},
};

Result<std::filesystem::path> ToolFolderPath(ToolFolder folder) {
  if (folder == ToolFolder::kWindows) return KnownFolder(KnownFolderId::kWindows);
  return SystemFolder();
}

// Tools Windows keeps in a folder of their own under the system folder, besides the plain link.
struct ExtraLocation {
  std::string_view tool;
  std::string_view relative;
};
constexpr ExtraLocation kExtraLocations[] = {
    {"powershell", "WindowsPowerShell/v1.0/powershell"},
};

// A tool started with a reduced environment (the signer check passes exactly two variables)
// still belongs to the machine it was installed in: <root>/tools/bin/…
void AdoptMachineRootFromPath(std::string_view exec_path) {
  const char* set = ::getenv(kMachineRootEnv);
  if (set != nullptr && *set != '\0') return;
  const size_t at = exec_path.rfind("/tools/bin/");
  if (!exec_path.starts_with('/') || at == std::string_view::npos || at == 0) return;
  ::setenv(kMachineRootEnv, std::string(exec_path.substr(0, at)).c_str(), 1);
}

Status LinkTool(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (Status s = EnsureMachineFolder(link.parent_path()); !s) return s;
  const std::filesystem::path temp = link.parent_path() / (".link-" + std::to_string(::getpid()) +
                                                           "-" + std::to_string(link_counter++));
  if (::symlink(target.c_str(), temp.c_str()) != 0) {
    return fs::ErrnoError(errno, "link stand-in tool", temp);
  }
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    Error error = fs::ErrnoError2(errno, "install stand-in tool", temp, link);
    ::unlink(temp.c_str());
    return error;
  }
  return OkStatus();
}

std::string NowText() { return timefmt::FormatRFC3339Nano(std::chrono::system_clock::now()); }

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ToolKey(std::string_view argv0) {
  std::string_view base = argv0.substr(argv0.find_last_of("/\\") + 1);
  return strings::AsciiLower(ExecutableName(base));
}

const Tool* FindTool(std::string_view key) {
  for (const Tool& tool : kTools) {
    if (tool.name == key) return &tool;
  }
  return nullptr;
}

// The folder an account's launch log lives in, opened without following a link: root's is the
// machine's Windows folder, made when missing; every other account's is the shared folder of
// launch logs, which must be root's (or, on a machine of the account's own, the account's) and
// sticky when others may write to it, so nobody can take another account's entry away.
Result<FileHandle> OpenLaunchLogFolder(uint32_t uid) {
  const std::filesystem::path folder = LaunchLogPathOf(uid).parent_path();
  if (uid == 0) {
    if (Status s = EnsureMachineFolder(folder); !s) return s.error();
  } else if (Status s = EnsureMachineRoot(); !s) {
    return s.error();
  }
  FileHandle handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!handle.valid()) return fs::ErrnoError(errno, "open launch log folder", folder);
  struct stat st {};
  if (::fstat(handle.fd(), &st) != 0) return fs::ErrnoError(errno, "stat", folder);
  const bool shared_safely = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || !shared_safely) {
    return Error::Win(win::kErrorAccessDenied,
                      "launch log folder " + folder.native() + " may be changed by another account");
  }
  return handle;
}

// The launch log of account `uid`, opened by handle in its folder without following a link (and
// made, for appending, when missing): only a regular file of that account with one name, which no
// other account may write, is a launch log. A link or another account's file planted in its
// place is refused, so nobody feeds an account's record or has a tool write through it.
Result<FileHandle> OpenLaunchLog(uint32_t uid, bool append) {
  Result<FileHandle> folder = OpenLaunchLogFolder(uid);
  if (!folder) return folder.error();
  const std::filesystem::path path = LaunchLogPathOf(uid);
  const std::string leaf = path.filename().string();
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                    (append ? (O_WRONLY | O_CREAT | O_APPEND) : O_RDONLY);
  FileHandle log(::openat(folder->fd(), leaf.c_str(), flags, 0600));
  if (!log.valid()) {
    if (errno == ELOOP) {
      return Error::Win(win::kErrorAccessDenied, "launch log " + path.native() + " is a link");
    }
    return fs::ErrnoError(errno, "open launch log", path);
  }
  struct stat st {};
  if (::fstat(log.fd(), &st) != 0) return fs::ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode) || st.st_uid != uid || st.st_nlink != 1 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::Win(win::kErrorAccessDenied,
                      "launch log " + path.native() + " is not a file of uid " +
                          std::to_string(uid) + "'s own");
  }
  return log;
}

}  // namespace

std::vector<std::filesystem::path> SystemToolPaths() {
  std::vector<std::filesystem::path> paths;
  for (const Tool& tool : kTools) {
    if (Result<std::filesystem::path> at = ToolFolderPath(tool.folder)) {
      paths.push_back(*at / std::string(tool.name));
    }
  }
  return paths;
}

Status InstallSystemTools(const std::filesystem::path& program) {
  std::filesystem::path target = program;
  if (target.empty()) {
    Result<std::filesystem::path> dir = InstallDir();
    if (!dir) return dir.error();
    target = *dir / kSystoolsProgramName;
  }
  if (!target.is_absolute()) {
    return Error::Win(win::kErrorInvalidParameter,
                      "stand-in tool program must be an absolute path: " + target.native());
  }
  if (::access(target.c_str(), X_OK) != 0) {
    return fs::ErrnoError(errno, "stand-in tool program", target);
  }
  const std::filesystem::path bin = SystemFolder();
  if (Status s = EnsureMachineFolder(bin); !s) return s;
  for (const Tool& tool : kTools) {
    Result<std::filesystem::path> folder = ToolFolderPath(tool.folder);
    if (!folder) return folder.error();
    if (Status s = LinkTool(target, *folder / std::string(tool.name)); !s) return s;
  }
  for (const ExtraLocation& extra : kExtraLocations) {
    if (Status s = LinkTool(target, bin / std::string(extra.relative)); !s) return s;
  }
  return OkStatus();
}

std::filesystem::path LaunchLogPathOf(uint32_t uid) {
  if (uid == 0) return MachinePath("tools/launched.log");
  return MachinePath(std::string(kLaunchLogsFolder)) / (std::to_string(uid) + ".log");
}

Status AppendLaunchRecord(std::string_view tool, const std::vector<std::string>& args) {
  nlohmann::json line{
      {"time", NowText()}, {"tool", std::string(tool)}, {"args", args}, {"pid", ::getpid()}};
  // Arguments are whatever the caller passed: replace bytes that are not UTF-8 rather than fail.
  const std::string text =
      line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  Result<FileHandle> log = OpenLaunchLog(::geteuid(), /*append=*/true);
  if (!log) return log.error();
  while (::flock(log->fd(), LOCK_EX) != 0 && errno == EINTR) {
  }
  WriteAll(log->fd(), text);
  return OkStatus();
}

Result<std::vector<LaunchRecord>> ReadLaunchRecords() { return ReadLaunchRecordsOf(::geteuid()); }

Result<std::vector<LaunchRecord>> ReadLaunchRecordsOf(uint32_t uid) {
  std::vector<LaunchRecord> records;
  Result<FileHandle> log = OpenLaunchLog(uid, /*append=*/false);
  if (!log) {
    if (fs::IsNotFound(log.error())) return records;
    return log.error();
  }
  // The whole log, up to a bound no run's log comes near.
  constexpr size_t kMaxLaunchLogBytes = 64u << 20;
  Result<std::string> text = ReadFileAt(*log, 0, kMaxLaunchLogBytes + 1);
  if (!text) return Error::Context("read launch log " + LaunchLogPathOf(uid).native(), text.error());
  if (text->size() > kMaxLaunchLogBytes) {
    return Error::WithText("launch_log_too_large",
                           "launch log " + LaunchLogPathOf(uid).native() + " is too large");
  }
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    auto time = j.find("time");
    auto tool = j.find("tool");
    auto pid = j.find("pid");
    auto args = j.find("args");
    if (time == j.end() || !time->is_string() || tool == j.end() || !tool->is_string() ||
        pid == j.end() || !pid->is_number_integer() || args == j.end() || !args->is_array()) {
      continue;
    }
    LaunchRecord record;
    record.time = time->get<std::string>();
    record.tool = tool->get<std::string>();
    record.pid = pid->get<int>();
    for (const auto& arg : *args) {
      if (arg.is_string()) record.args.push_back(arg.get<std::string>());
    }
    records.push_back(std::move(record));
  }
  return records;
}

int RunSystemTool(int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  std::string key = ToolKey(argc > 0 ? argv[0] : "");
  if (key == kSystoolsProgramName && !args.empty()) {
    key = ToolKey(args.front());
    args.erase(args.begin());
  }
  const Tool* tool = FindTool(key);
  if (tool == nullptr && key != kSystoolsProgramName) {
    // argv[0] is whatever the caller chose; the path given to execve names the installed link.
    if (const auto* exec_path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN))) {
      tool = FindTool(ToolKey(exec_path));
    }
  }
  if (const auto* exec_path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN))) {
    AdoptMachineRootFromPath(exec_path);
  }
  if (tool == nullptr) {
    std::string message =
        std::string(kSystoolsProgramName) + ": no stand-in tool named \"" + key + "\"\n";
    WriteAll(2, message);
    return 9009;  // what cmd reports for a command that is not found
  }
  if (Status s = AppendLaunchRecord(tool->name, args); !s) {
    // A launch that cannot be recorded must not pass unnoticed in a test.
    WriteAll(2, std::string(tool->name) + ": " + s.error().Text() + "\n");
    return 1;
  }
  // Injected failures and hangs of the tool itself ("tool.<name>"), for callers' tests.
  std::string joined;
  for (const std::string& arg : args) joined.append(joined.empty() ? "" : " ").append(arg);
  if (Status s = FaultPoint("tool." + std::string(tool->name), joined); !s) {
    WriteAll(2, std::string(tool->name) + ": " + s.error().Text() + "\n");
    return static_cast<int>(s.error().WinCode().value_or(1));
  }
  ToolOutput output = tool->run(args);
  WriteAll(1, output.out);
  WriteAll(2, output.err);
  return output.exit_code;
}

}  // namespace vantora::platform
