// Starting a program with an administrator's rights, as the shell's "runas" verb does on Windows
// (ShellExecuteEx): the system asks the signed-in user to consent, then starts the program with
// an elevated token, in a console of its own whose output nobody captures. The caller waits for
// the program and gets its exit code.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

// ERROR_CANCELLED: the user declined the elevation prompt.
inline constexpr uint32_t kErrorElevationDeclined = 1223;
// ERROR_ELEVATION_REQUIRED: nothing on this machine can raise the caller's rights.
inline constexpr uint32_t kErrorElevationUnavailable = 740;

struct ElevatedProgram {
  std::filesystem::path program;   // absolute
  std::vector<std::string> arguments;  // after the program's own name
};

// Runs `program` elevated and waits for it (bounded by `ctx`): its exit code. Fails with 1223
// when the prompt is declined, 740 when the machine cannot elevate this account, or the error of
// starting the program.
//
// Emulated here: the prompt is answered from the machine's dialogs.json ({"elevation":
// "accept"}; anything else declines it), and the elevated program writes to
// <machine root>/tools/elevated.log, as its own console would show it. An administrator (root)
// starts the program itself. Any other account asks the machine's elevation service (a root
// process serving the pipe kElevationPipeName, elevation_service.h) and is refused with 740 when
// none runs, or with the service's refusal; the service must run as LocalSystem (root), so a
// pipe another account planted in its place is never sent a request.
Result<int> RunElevated(const Context& ctx, const ElevatedProgram& program);

}  // namespace vantora::platform
