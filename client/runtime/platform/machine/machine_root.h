// Where the emulated machine lives: the folder every emulated Windows facility keeps its state in,
// shared by all processes of one run (host, clients, tools, tests).
#pragma once

#include <filesystem>

namespace vantora::platform {

// The environment variable that names the emulated machine root; each test sets its own.
inline constexpr char kMachineRootEnv[] = "VANTORA_MACHINE_ROOT";

// VANTORA_MACHINE_ROOT when set to an absolute path; otherwise /var/lib/vantora-machine for root
// and $XDG_STATE_HOME/vantora-machine (default ~/.local/state/vantora-machine) for other users.
// Always absolute. Read on every call, so a test may change the variable between calls.
std::filesystem::path MachineRoot();

// MachineRoot() / relative.
std::filesystem::path MachinePath(const std::filesystem::path& relative);

}  // namespace vantora::platform
