// Where the emulated machine lives: the folder every emulated Windows facility keeps its state in,
// shared by all processes of one run (host, clients, tools, tests).
#pragma once

#include <filesystem>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

// The environment variable that names the emulated machine root; each test sets its own.
inline constexpr char kMachineRootEnv[] = "VANTORA_MACHINE_ROOT";

// VANTORA_MACHINE_ROOT when set to an absolute path; otherwise /var/lib/vantora-machine for root
// and $XDG_STATE_HOME/vantora-machine (default ~/.local/state/vantora-machine) for other users.
// Always absolute. Read on every call, so a test may change the variable between calls.
std::filesystem::path MachineRoot();

// MachineRoot() / relative.
std::filesystem::path MachinePath(const std::filesystem::path& relative);

// The machine's Windows folder (the known folder and `SystemRoot` of the system environment).
inline constexpr std::string_view kWindowsFolder = "tools";

// A program that root starts with the minimal system environment (the update worker and its
// installer get a fixed list of entries, VANTORA_MACHINE_ROOT not among them) still belongs to
// the machine its Windows folder names: with VANTORA_MACHINE_ROOT unset, `SystemRoot` of the
// form <machine root>/tools makes <machine root> this process's machine root. Only a real
// folder (no link) that this account owns and nobody else may write is taken, so a value from
// outside never points the process at a folder another account arranges. True when the
// machine root was taken from `SystemRoot`; otherwise nothing changes.
bool AdoptMachineRootOfSystemRoot();

// Folders of the machine root that every account of a shared machine adds its own entries to:
// pipe endpoints, file security records, DPAPI key folders and the launch logs of the stand-in
// system tools an account ran.
inline constexpr std::string_view kPipesFolder = "pipes";
inline constexpr std::string_view kSecurityRecordsFolder = "acl";
inline constexpr std::string_view kDpapiFolder = "dpapi";
inline constexpr std::string_view kLaunchLogsFolder = "launched";

// Makes the machine root when it is missing, together with its shared folders, so that no
// account depends on root having used a facility first. Root makes a shared machine: the root
// 0755 and the shared folders root-owned, sticky and open to every account (1777; the sticky bit
// keeps accounts from removing or replacing each other's entries). Another account makes its own
// machine (under its state folder): the shared folders are then 0700. The machine's owner also
// adds shared folders that are missing from an existing root; entries that exist are left as
// they are (each facility checks its folder before it trusts it). Links are never followed. Root
// refuses (5) a machine root that another account made: that account arranges everything in it.
// Every write below the machine root passes here first (EnsureMachineFolder).
Status EnsureMachineRoot();

}  // namespace vantora::platform
