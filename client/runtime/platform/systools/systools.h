// Stand-in system tools: one multi-call program (vantora-systools) installed into the system
// folder (<machine root>/tools/bin) under each tool's name, so that running
// "<system folder>\sc.exe" runs the stand-in, which prints what the Windows tool prints from the
// emulated machine's tables. Every launch is appended to the launch log of the account that ran
// the tool: root's is <machine root>/tools/launched.log, every other account's its own
// <machine root>/launched/<uid>.log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/process_id.h"

namespace vantora::platform {

// The file name of the multi-call program.
inline constexpr char kSystoolsProgramName[] = "vantora-systools";

// Where each tool the stand-in program answers to is installed: <system folder>/sc, ..., and
// <Windows folder>/explorer for the one Windows keeps in its own folder.
std::vector<std::filesystem::path> SystemToolPaths();

// Links every stand-in tool name in the folder Windows keeps it in (the system folder, or the
// Windows folder for explorer) to `program` (an absolute path; replaced atomically when already
// there), and tools Windows keeps in sub-folders of the system folder there too
// (WindowsPowerShell/v1.0/powershell). An empty `program` means vantora-systools beside the
// running executable.
Status InstallSystemTools(const std::filesystem::path& program = {});

// The launch log of account `uid`: <machine root>/tools/launched.log for root (the machine's own
// record), <machine root>/launched/<uid>.log for any other account (a file of that account's
// own in the shared, sticky folder of launch logs, so every account can record its launches and
// none can touch another's).
std::filesystem::path LaunchLogPathOf(uint32_t uid);

// One line of the launch log: {"time": "...Z", "tool": "sc", "args": [...], "pid": n}.
struct LaunchRecord {
  std::string time;  // UTC, RFC 3339 with the fraction of a second
  std::string tool;
  std::vector<std::string> args;
  ProcessId pid = 0;
};

// Appends one record to the calling account's log (under a lock, one line per launch even from
// concurrent processes). The log is made when missing and opened by handle without following a
// link; a link, or a file of another account's, in its place is refused (5) and nothing is
// written.
Status AppendLaunchRecord(std::string_view tool, const std::vector<std::string>& args);
// The records of the calling account's log, or of `uid`'s, in launch order; an absent log is
// empty. Unreadable lines are skipped. A log that is not a file of that account's own is refused
// (5) as on appending.
Result<std::vector<LaunchRecord>> ReadLaunchRecords();
Result<std::vector<LaunchRecord>> ReadLaunchRecordsOf(uint32_t uid);

// A tool started without VANTORA_MACHINE_ROOT belongs to the machine whose system folder it was
// started from. Before the tool runs, the fault point "tool.<name>" (subject: the arguments
// joined by blanks) may fail it with an exit code or delay it.
// Runs the tool named by argv[0]'s base name (".exe" and case ignored). When that name is the
// multi-call program itself, argv[1] names the tool; when argv[0] names no tool, the path given
// to execve does. Logs the launch, writes the tool's output to standard output and returns its
// exit code (exit statuses are 8 bits here: sc's 1060 reaches the caller as 36).
int RunSystemTool(int argc, char** argv);

}  // namespace vantora::platform
