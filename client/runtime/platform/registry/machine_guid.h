// The machine's MachineGuid (HKLM\SOFTWARE\Microsoft\Cryptography), which the emulated registry
// seeds from the machine id when absent: <machine root>/machine-id if present (a test's own
// machine), else /etc/machine-id, written as a lower-case GUID 8-4-4-4-12.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

inline constexpr char kCryptographyKey[] = "SOFTWARE\\Microsoft\\Cryptography";
inline constexpr char kMachineGuidValue[] = "MachineGuid";

// 32 hex digits (optionally followed by a line feed) as "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
// in lower case; nothing when the content is anything else.
std::optional<std::string> MachineGuidFromMachineId(std::string_view content);

// Writes MachineGuid when it is absent and a machine id is available. Does the work once per
// process and machine root.
void EnsureMachineGuidSeeded();

// The MachineGuid text, read from the 64-bit view and then the plain view as Windows callers do;
// code 2 when there is none.
Result<std::string> MachineGuid();

}  // namespace vantora::platform
