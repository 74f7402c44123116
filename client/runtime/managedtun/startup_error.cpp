/*
 * Gives a failed start an error code that names its stage, and reads that stage back out of a
 * chain. Both directions depend on the same prefix.
 */
#include "client/runtime/managedtun/startup_error.h"

#include <algorithm>

#include "client/runtime/internal/context/context.h"

namespace vantora::managedtun {

Error wrapManagedStartupError(std::string_view stage, const Error& cause) {
  const bool known = std::ranges::find(managedStartupStages, stage) != managedStartupStages.end();
  const std::string code = std::string(kStartupErrorPrefix) + std::string(known ? stage : "unknown");
  std::string_view kind = "failed";
  // The deadline is tested first, so a cause matching both kinds reads as deadline_exceeded.
  if (cause.Is(kContextDeadlineExceeded)) {
    kind = "deadline_exceeded";
  } else if (cause.Is(kContextCanceled)) {
    kind = "canceled";
  }
  return Error::WithCause(code, code + ": " + std::string(kind), cause);
}

std::string ManagedStartupStage(const Error& error) {
  const std::string_view own = error.OwnCode();
  if (own.starts_with(kStartupErrorPrefix)) {
    return std::string(own.substr(kStartupErrorPrefix.size()));
  }
  // An error's own code wins, then its cause, then joined members in order, so the outermost stage
  // on a cause chain is returned.
  if (const Error* cause = error.Cause()) {
    if (std::string stage = ManagedStartupStage(*cause); !stage.empty()) return stage;
  }
  for (const Error& member : error.Joined()) {
    if (std::string stage = ManagedStartupStage(member); !stage.empty()) return stage;
  }
  return "";
}

}  // namespace vantora::managedtun
