// The "sc" stand-in ("sc query [service]", "sc qc <service>"): reports services and their
// configuration from the emulated service table, one JSON file per service
// at <machine root>/scm/<service>.json with the members (all optional; no state reads as stopped):
//   "name", "displayName", "type" (0x10 own process), "state" (1 stopped, 4 running, 7 paused),
//   "accepts" (controls accepted, e.g. 0x45), "exitCode", "serviceExitCode", "checkPoint",
//   "waitHint", "pid", "binaryPath", "startType".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantora::platform {

struct ToolOutput {
  int exit_code = 0;
  std::string out;  // standard output, CRLF line ends as the Windows tool writes them
  std::string err;
};

// A tool that cannot do what it was asked: exit 1, "<tool>: <reason>" on standard error.
inline ToolOutput ToolRefusal(std::string_view tool, std::string_view reason) {
  ToolOutput out;
  out.exit_code = 1;
  out.err = std::string(tool) + ": " + std::string(reason) + "\r\n";
  return out;
}

// `args` are the arguments after the program name, e.g. {"query", "VantoraNetworkHost"}.
ToolOutput RunSc(const std::vector<std::string>& args);

}  // namespace vantora::platform
