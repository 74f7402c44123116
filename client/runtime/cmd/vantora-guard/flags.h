// The command line of vantora-guard: three flags, each written -name or --name, its value as the
// next argument or after an equals sign; parsing stops at the first argument that is no flag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantora::guardtool {

inline constexpr std::string_view kDefaultMode = "status";

struct GuardOptions {
  std::string mode{kDefaultMode};
  std::string confirmation;
  bool recover_network = false;
};

enum class FlagOutcome {
  kRun,         // `options` hold what to do
  kHelp,        // -h, -help: print the usage text and succeed
  kUsageError,  // an unknown flag or a malformed value: print the usage text and fail
};

struct ParsedFlags {
  FlagOutcome outcome = FlagOutcome::kRun;
  GuardOptions options;
};

// `args` without the program name.
ParsedFlags ParseGuardFlags(const std::vector<std::string>& args);

// The three flags with their help texts and defaults, one block per flag.
std::string GuardUsage();

}  // namespace vantora::guardtool
