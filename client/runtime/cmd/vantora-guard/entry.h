// The program vantora-guard as a function: flags in, one report line on standard output and the
// exit code out (0 success, 1 failure with the report printed, 2 a usage error with nothing on
// standard output).
#pragma once

#include <string>
#include <vector>

namespace vantora::guardtool {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// `args` without the program name.
int GuardMain(const std::vector<std::string>& args);

}  // namespace vantora::guardtool
