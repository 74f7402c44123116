/*
 * Stores fault rules as JSON and decides for each call which of them fire. A call enters through
 * FaultPoint, which asks CheckFault for a FaultHit, waits out its delay and hands the rest to
 * FinishHit for patches and failure. The rules and their counters live in faults.json alone, so
 * adding, clearing and counting go through UpdateTable. Rows pass through RuleFromJson before they
 * are used for a decision, and an unusable table turns into a failing hit.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform {
namespace {

// Writes only the member that belongs to the action, so the code of a delay rule, for instance, is
// not stored.
nlohmann::json RuleToJson(const FaultRule& rule) {
  nlohmann::json j{
      {"id", rule.id},     {"op", rule.op},       {"action", FaultActionName(rule.action)},
      {"nth", rule.nth},   {"count", rule.count}, {"match", rule.match},
      {"seen", rule.seen}, {"fired", rule.fired}};
  switch (rule.action) {
    case FaultAction::kFail:
      j["code"] = rule.code;
      break;
    case FaultAction::kDelay:
      j["delay_ms"] = rule.delay.count();
      break;
    case FaultAction::kMutate:
      // The patch is stored as nested JSON, not as a quoted string. Parsing without exceptions
      // gives a discarded value for bad text, which AddFaultRule has already ruled out.
      j["patch"] = nlohmann::json::parse(rule.patch, nullptr, false);
      break;
    case FaultAction::kCompleteSync:
      break;
  }
  return j;
}

// Reads one member when present: false when it has the wrong type or range (faults.json is
// written by tests and by hand, so nothing in it is trusted to be well formed).
bool Text(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Negative numbers and fractions are not unsigned and are refused. The bound depends on T:
// 4294967296 is too large for the 32-bit code but fine for nth.
template <typename T>
bool Count(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<T>::max()) {
    return false;
  }
  out = it->get<T>();
  return true;
}

// Absent members keep the FaultRule defaults, so a row with just "op" and "action" fires once, on
// the first matching call. An absent action leaves an empty name, which ParseFaultAction does not
// know, so the row is refused.
std::optional<FaultRule> RuleFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  FaultRule rule;
  std::string action_name;
  uint64_t delay_ms = 0;
  if (!Text(j, "action", action_name) || !Text(j, "op", rule.op) || !Text(j, "match", rule.match) ||
      !Count(j, "id", rule.id) || !Count(j, "code", rule.code) || !Count(j, "delay_ms", delay_ms) ||
      !Count(j, "nth", rule.nth) || !Count(j, "count", rule.count) ||
      !Count(j, "seen", rule.seen) || !Count(j, "fired", rule.fired)) {
    return std::nullopt;
  }
  std::optional<FaultAction> action = ParseFaultAction(action_name);
  if (!action || rule.op.empty()) return std::nullopt;
  rule.action = *action;
  rule.delay = std::chrono::milliseconds(delay_ms);
  // dump() yields compact text, so a patch can come back with other spacing than it was added
  // with.
  if (auto patch = j.find("patch"); patch != j.end()) rule.patch = patch->dump();
  return rule;
}

bool Applies(const FaultRule& rule, std::string_view op, std::string_view subject) {
  return rule.op == op && strings::ContainsIgnoreAsciiCase(subject, rule.match);
}

Error BadRule(const nlohmann::json& j) {
  return Error::WithText(std::string(kMachineTableInvalid), "malformed fault rule " + j.dump());
}

// Turns a table error into an ordinary hit that fails the call, so CheckFault needs no separate
// error result.
FaultHit BrokenTable(const Error& error) {
  // Standard C output: the C++ streams would cost every program that links the hooks their
  // start-up set-up, which a short-lived request client pays at each run.
  const std::string line =
      "vantora fault injection: unusable " + FaultsPath().native() + ": " + error.Text() + "\n";
  std::fputs(line.c_str(), stderr);
  FaultHit hit;
  hit.fail_code = win::kErrorInternalError;
  return hit;
}

}  // namespace

FaultRule FailRule(std::string op, uint32_t code, uint64_t nth, uint64_t count) {
  FaultRule rule;
  rule.op = std::move(op);
  rule.action = FaultAction::kFail;
  rule.code = code;
  rule.nth = nth;
  rule.count = count;
  return rule;
}

FaultRule DelayRule(std::string op, std::chrono::milliseconds delay, uint64_t nth, uint64_t count) {
  FaultRule rule;
  rule.op = std::move(op);
  rule.action = FaultAction::kDelay;
  rule.delay = delay;
  rule.nth = nth;
  rule.count = count;
  return rule;
}

FaultRule MutateRule(std::string op, uint64_t nth, std::string patch_json) {
  FaultRule rule;
  rule.op = std::move(op);
  rule.action = FaultAction::kMutate;
  rule.patch = std::move(patch_json);
  rule.nth = nth;
  rule.count = 1;
  return rule;
}

// A count of 0 with the default nth of 1 makes the rule fire on every matching call.
FaultRule CompleteSyncRule(std::string op) {
  FaultRule rule;
  rule.op = std::move(op);
  rule.action = FaultAction::kCompleteSync;
  rule.count = 0;
  return rule;
}

std::filesystem::path FaultsPath() { return MachinePath("faults.json"); }

std::string_view FaultActionName(FaultAction action) {
  switch (action) {
    case FaultAction::kFail:
      return "fail";
    case FaultAction::kDelay:
      return "delay";
    case FaultAction::kMutate:
      return "mutate";
    case FaultAction::kCompleteSync:
      return "complete-sync";
  }
  return "fail";
}

// Searches through FaultActionName so that both directions share one set of names. A new action
// must also join this list, or its stored rules are refused as malformed.
std::optional<FaultAction> ParseFaultAction(std::string_view name) {
  for (FaultAction action : {FaultAction::kFail, FaultAction::kDelay, FaultAction::kMutate,
                             FaultAction::kCompleteSync}) {
    if (FaultActionName(action) == name) return action;
  }
  return std::nullopt;
}

Result<uint64_t> AddFaultRule(FaultRule rule) {
  if (rule.op.empty() || rule.nth == 0) {
    return Error::Win(win::kErrorInvalidParameter, "fault rule: empty operation or nth 0");
  }
  if (rule.action == FaultAction::kMutate &&
      nlohmann::json::parse(rule.patch, nullptr, false).is_discarded()) {
    return Error::Win(win::kErrorInvalidParameter, "fault rule: the patch is not JSON");
  }
  // Set inside the callback and returned after it, because the next free id is known only once the
  // table has been read.
  uint64_t id = 0;
  Status s = UpdateTable(FaultsPath(), [&](nlohmann::json& table) {
    if (!table.is_object()) table = nlohmann::json::object();
    id = 1;
    // An absent next_id leaves id at 1; one of the wrong type or equal to 0 is replaced by 1.
    if (!Count(table, "next_id", id) || id == 0) id = 1;
    table["next_id"] = id + 1;
    rule.id = id;
    // The counters start afresh even when the caller passes a rule taken from ListFaultRules.
    rule.seen = 0;
    rule.fired = 0;
    table["rules"].push_back(RuleToJson(rule));
    return OkStatus();
  });
  if (!s) return s.error();
  return id;
}

Result<std::vector<FaultRule>> ListFaultRules() {
  Result<nlohmann::json> table = ReadTable(FaultsPath());
  if (!table) return table.error();
  std::vector<FaultRule> rules;
  if (auto it = table->find("rules"); it != table->end() && it->is_array()) {
    for (const nlohmann::json& j : *it) {
      std::optional<FaultRule> rule = RuleFromJson(j);
      // One malformed row fails the whole listing instead of being left out.
      if (!rule) return BadRule(j);
      rules.push_back(std::move(*rule));
    }
  }
  return rules;
}

Status ClearFaultRules(std::string_view op) {
  return UpdateTable(FaultsPath(), [op](nlohmann::json& table) {
    if (!table.is_object()) table = nlohmann::json::object();
    nlohmann::json& rules = table["rules"];
    // Clearing everything also replaces a "rules" member that is not an array. next_id stays as it
    // is, so later rules do not reuse the ids of removed ones.
    if (op.empty() || !rules.is_array()) {
      rules = nlohmann::json::array();
      return OkStatus();
    }
    nlohmann::json kept = nlohmann::json::array();
    for (nlohmann::json& rule : rules) {
      auto rule_op = rule.is_object() ? rule.find("op") : rule.end();
      // Rows that are not objects or have no "op" belong to no operation and survive the clearing
      // of a single one.
      if (rule_op == rule.end() || *rule_op != op) kept.push_back(std::move(rule));
    }
    rules = std::move(kept);
    return OkStatus();
  });
}

FaultHit CheckFault(std::string_view op, std::string_view subject) {
  const std::filesystem::path path = FaultsPath();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};

  // A first look without the lock: most calls have no rule, and they must not serialise.
  Result<nlohmann::json> peek = ReadTable(path);
  if (!peek) return BrokenTable(peek.error());
  auto peek_rules = peek->find("rules");
  if (peek_rules == peek->end()) return {};
  if (!peek_rules->is_array()) return BrokenTable(BadRule(*peek_rules));
  bool any = false;
  for (const nlohmann::json& j : *peek_rules) {
    std::optional<FaultRule> rule = RuleFromJson(j);
    // A malformed row fails the call even when it is meant for another operation.
    if (!rule) return BrokenTable(BadRule(j));
    any = any || Applies(*rule, op, subject);
  }
  if (!any) return {};

  FaultHit hit;
  Status s = UpdateTable(path, [&](nlohmann::json& table) -> Status {
    auto rules = table.find("rules");
    // The table may have changed between the first look and the lock, so the rules are looked up
    // and parsed again.
    if (rules == table.end() || !rules->is_array()) return OkStatus();
    for (nlohmann::json& j : *rules) {
      std::optional<FaultRule> rule = RuleFromJson(j);
      if (!rule) return BadRule(j);
      if (!Applies(*rule, op, subject)) continue;
      const uint64_t call = rule->seen + 1;
      // Matching calls are counted before the firing test, since calls ahead of nth must advance
      // the counter too.
      j["seen"] = call;
      // With nth 3 and count 2, calls 3 and 4 give differences 0 and 1 and fire; call 5 gives 2
      // and does not. Testing call >= nth first keeps the unsigned subtraction from wrapping, and
      // subtracting avoids an overflow of nth + count.
      const bool fires = call >= rule->nth && (rule->count == 0 || call - rule->nth < rule->count);
      if (!fires) continue;
      j["fired"] = rule->fired + 1;
      switch (rule->action) {
        case FaultAction::kFail:
          // The first firing failure in table order sets the code. Later ones still count as
          // fired, while delays add up.
          if (!hit.fail_code) hit.fail_code = rule->code;
          break;
        case FaultAction::kDelay:
          hit.delay += rule->delay;
          break;
        case FaultAction::kMutate:
          hit.patches.push_back(rule->patch);
          break;
        case FaultAction::kCompleteSync:
          hit.complete_sync = true;
          break;
      }
    }
    return OkStatus();
  });
  if (!s) return BrokenTable(s.error());
  return hit;
}

Error InjectedError(std::string_view op, std::string_view subject, uint32_t code) {
  std::string text(op);
  if (!subject.empty()) text.append(" ").append(subject);
  text.append(": injected failure (code ").append(std::to_string(code)).append(")");
  return Error::Win(code, std::move(text));
}

namespace {

Status FinishHit(const FaultHit& hit, std::string_view op, std::string_view subject,
                 const FaultMutator& mutate, FaultHit* hit_out) {
  // Filled before patches and failure, so the caller sees the hit even when an error is returned.
  if (hit_out != nullptr) *hit_out = hit;
  if (mutate) {
    for (const std::string& patch : hit.patches) {
      // A patch that cannot be applied ends the call at once: later patches are skipped and its
      // error takes the place of an injected failure.
      if (Status s = mutate(patch); !s) {
        return Error::Context(std::string(op) + ": applying an injected change", s.error());
      }
    }
  }
  if (hit.fail_code) return InjectedError(op, subject, *hit.fail_code);
  return OkStatus();
}

}  // namespace

Status FaultPoint(const Context& ctx, std::string_view op, std::string_view subject,
                  const FaultMutator& mutate, FaultHit* hit_out) {
  FaultHit hit = CheckFault(op, subject);
  if (hit.delay.count() > 0) {
    // When the context ends the wait, no patch is applied and hit_out stays untouched, though the
    // call has already been counted.
    if (Status s = SleepFor(ctx, hit.delay); !s) return s;
  }
  return FinishHit(hit, op, subject, mutate, hit_out);
}

Status FaultPoint(std::string_view op, std::string_view subject, const FaultMutator& mutate,
                  FaultHit* hit_out) {
  FaultHit hit = CheckFault(op, subject);
  if (hit.delay.count() > 0) std::this_thread::sleep_for(hit.delay);
  return FinishHit(hit, op, subject, mutate, hit_out);
}

}  // namespace vantora::platform
