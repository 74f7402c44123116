// Fault injection for the emulated machine and the honest calls that pass its shim. Rules live in
// <machine root>/faults.json; their call counters are updated under the table lock, so "the
// second call fails" holds exactly even when the calls come from different processes.
//
// Operation ids are stable strings "<area>.<operation>", e.g. "fs.rename_replace",
// "registry.open_key", "registry.query_value". A call passes its operation id and a subject (the
// path or key it works on), and a rule may restrict itself to subjects containing a text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

enum class FaultAction {
  kFail,          // the call fails with `code`
  kDelay,         // the call waits `delay` before it runs
  kMutate,        // `patch` is applied to the emulated state just before the call runs
  kCompleteSync,  // an asynchronous call completes at once instead of pending
};

struct FaultRule {
  uint64_t id = 0;  // given when the rule is added
  std::string op;
  FaultAction action = FaultAction::kFail;
  uint32_t code = 0;                  // kFail: Windows error code (Win32 or HRESULT)
  std::chrono::milliseconds delay{};  // kDelay
  std::string patch;                  // kMutate: a JSON document understood by the op's area
  // The rule fires on matching calls nth, nth+1, ..., nth+count-1 (1-based, counted from when
  // the rule was added); count 0 = every matching call from nth on.
  uint64_t nth = 1;
  uint64_t count = 1;
  // Only calls whose subject contains this text (ASCII case-insensitive); empty = every call.
  std::string match;
  // Kept in the table: matching calls seen so far and how many of them the rule hit.
  uint64_t seen = 0;
  uint64_t fired = 0;
};

// Builders with the counts each action usually wants.
FaultRule FailRule(std::string op, uint32_t code, uint64_t nth = 1, uint64_t count = 1);
FaultRule DelayRule(std::string op, std::chrono::milliseconds delay, uint64_t nth = 1,
                    uint64_t count = 0);
FaultRule MutateRule(std::string op, uint64_t nth, std::string patch_json);
FaultRule CompleteSyncRule(std::string op);

std::filesystem::path FaultsPath();  // <machine root>/faults.json

// Adds a rule and returns its id. Code 87 for an empty op, a malformed patch or nth 0.
Result<uint64_t> AddFaultRule(FaultRule rule);
Result<std::vector<FaultRule>> ListFaultRules();
// Removes every rule (or those of one op).
Status ClearFaultRules(std::string_view op = {});

std::string_view FaultActionName(FaultAction action);  // "fail", "delay", "mutate", "complete-sync"
std::optional<FaultAction> ParseFaultAction(std::string_view name);

// What the rules decided for one call.
struct FaultHit {
  std::optional<uint32_t> fail_code;
  std::chrono::milliseconds delay{};
  std::vector<std::string> patches;  // in rule order
  bool complete_sync = false;

  bool Empty() const {
    return !fail_code && delay.count() == 0 && patches.empty() && !complete_sync;
  }
};

// Counts this call against every rule for `op` (and `subject`) and returns what fires. Cheap
// when there is no faults.json. A faults.json that cannot be read or parsed makes the call fail
// with 1359 (internal error) and says so on standard error: a broken test setup must not pass
// silently as "no faults".
FaultHit CheckFault(std::string_view op, std::string_view subject = {});

// The error an injected failure produces: Windows `code` with the text
// "<op> <subject>: injected failure (code <code>)".
Error InjectedError(std::string_view op, std::string_view subject, uint32_t code);

// Applies a mutation patch for the op's area; returns an error when the patch cannot be applied.
using FaultMutator = std::function<Status(const std::string& patch)>;

// The shim every emulated or honest call passes: checks the rules, waits out a delay (ending
// early with the context's error), applies patches through `mutate` (ignored when none is given)
// and returns the injected failure. `complete_sync` is reported through `hit_out` when given.
Status FaultPoint(const Context& ctx, std::string_view op, std::string_view subject = {},
                  const FaultMutator& mutate = nullptr, FaultHit* hit_out = nullptr);
// The same for calls that take no context (file and registry primitives): a delay just sleeps.
Status FaultPoint(std::string_view op, std::string_view subject = {},
                  const FaultMutator& mutate = nullptr, FaultHit* hit_out = nullptr);

}  // namespace vantora::platform
