/*
 * Parses the argument list in one left-to-right walk over views into `args`, copying a value only
 * when it is stored. Meeting a non-flag or running out of arguments leaves the outcome at kRun
 * with the options gathered so far, while help or an error returns at once. The mode is stored as
 * plain text without a check, so `-mode=arm` still parses as kRun and has to be judged by the
 * caller's run.
 */
#include "client/runtime/cmd/vantora-guard/flags.h"

#include <optional>

namespace vantora::guardtool {

namespace {

constexpr std::string_view kModeFlag = "mode";
constexpr std::string_view kConfirmationFlag = "confirmation";
constexpr std::string_view kRecoverNetworkFlag = "recover-network";

// The spellings of a boolean value an administrator may write after the equals sign.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

}  // namespace

ParsedFlags ParseGuardFlags(const std::vector<std::string>& args) {
  ParsedFlags parsed;
  // Returns a copy of `parsed`, so options set by earlier flags are still in it; only the outcome
  // tells whether they count.
  const auto fail = [&parsed](FlagOutcome outcome) {
    parsed.outcome = outcome;
    return parsed;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is no flag
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags and is consumed
      dashes = 2;
    }
    std::string_view body = arg.substr(dashes);
    // `---mode` leaves `-mode` here and `-=status` leaves `=status`; neither has a usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(FlagOutcome::kUsageError);
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Only the first equals sign splits, so `-confirmation=a=b` yields the value `a=b`.
    if (const size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == kRecoverNetworkFlag) {
      if (!value) {
        parsed.options.recover_network = true;
        continue;
      }
      std::optional<bool> flag = ParseBool(*value);
      if (!flag) return fail(FlagOutcome::kUsageError);
      parsed.options.recover_network = *flag;
      continue;
    }
    if (name == kModeFlag || name == kConfirmationFlag) {
      if (!value) {
        if (i + 1 >= args.size()) return fail(FlagOutcome::kUsageError);
        // The next argument is the value even when it starts with a dash; advancing `i` keeps it
        // from being parsed again.
        value = args[++i];
      }
      (name == kModeFlag ? parsed.options.mode : parsed.options.confirmation) = std::string(*value);
      continue;
    }
    if (name == "h" || name == "help") return fail(FlagOutcome::kHelp);
    return fail(FlagOutcome::kUsageError);
  }
  return parsed;
}

std::string GuardUsage() {
  return "Usage of vantora-guard:\n"
         "  -confirmation string\n"
         "    \texplicit release confirmation\n"
         "  -mode string\n"
         "    \tstatus or release (no arm mode) (default \"status\")\n"
         "  -recover-network\n"
         "    \texplicit owned network reconciliation before release\n";
}

}  // namespace vantora::guardtool
