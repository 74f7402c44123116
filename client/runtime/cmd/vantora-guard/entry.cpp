#include "client/runtime/cmd/vantora-guard/entry.h"

#include <chrono>

#include "client/runtime/cmd/vantora-guard/flags.h"
#include "client/runtime/cmd/vantora-guard/report.h"
#include "client/runtime/cmd/vantora-guard/run.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::guardtool {

namespace {

// One deadline bounds every step that takes a context: lease, firewall, recovery and release.
constexpr auto kRunBudget = std::chrono::seconds(30);

}  // namespace

int GuardMain(const std::vector<std::string>& args) {
  const ParsedFlags flags = ParseGuardFlags(args);
  if (flags.outcome != FlagOutcome::kRun) {
    // Only the report ever goes to standard output.
    (void)platform::WriteAll(platform::StandardError(), GuardUsage());
    return flags.outcome == FlagOutcome::kHelp ? kExitSuccess : kExitUsage;
  }
  GuardReport report;
  report.mode = flags.options.mode;
  ScopedContext scoped = WithTimeout(Context::Background(), kRunBudget);
  // A fault inside the run still ends in a printed report, never in a bare crash.
  const Status result = GuardedCall("vantora-guard", kBlockerOperationFailed, [&] {
    return run(scoped.ctx, report, flags.options.confirmation, flags.options.recover_network);
  });
  if (!result && report.blocker.empty()) report.blocker = std::string(kBlockerOperationFailed);
  const bool printed = platform::WriteAll(platform::StandardOutput(), WriteGuardReport(report));
  if (!result || !printed) return kExitFailure;
  return kExitSuccess;
}

}  // namespace vantora::guardtool
