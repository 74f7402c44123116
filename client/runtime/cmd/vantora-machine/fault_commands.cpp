// Fault rules.
#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>

#include "client/runtime/cmd/vantora-machine/commands.h"
#include "client/runtime/platform/machine/faults.h"

namespace vantora::platform::machine_tool {
namespace {

using nlohmann::json;

// Decimal, or hexadecimal with 0x (HRESULTs such as 0x80320009).
std::optional<uint64_t> Number(const std::string& text) {
  // Works on a view, so the prefix can be dropped without copying: "0x10" leaves "10" in base 16
  // and gives 16, while "10" stays decimal and gives 10.
  std::string_view digits = text;
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // from_chars stops at the first character it cannot use, so the pointer test is what refuses
  // "12ab". A bare "0x" is empty by now, and a number over 64 bits sets ec.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// "nth N", "count N", "match TEXT" after the fixed arguments.
bool Options(const Args& args, size_t from, FaultRule& rule, bool counts_allowed) {
  // Options are read in pairs, and a key without its value refuses the whole list. A repeated key
  // overwrites the earlier one. On false the rule may already be partly changed, so callers must
  // not add it.
  for (size_t i = from; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return false;
    const std::string& key = args[i];
    if (key == "match") {
      rule.match = args[i + 1];
      continue;
    }
    std::optional<uint64_t> n = Number(args[i + 1]);
    // With counts_allowed false, "match" is the one key that gets through; mutate takes its NTH as
    // a fixed argument instead.
    if (!n || !counts_allowed) return false;
    if (key == "nth") {
      rule.nth = *n;
    } else if (key == "count") {
      rule.count = *n;
    } else {
      return false;
    }
  }
  return true;
}

int Add(const FaultRule& rule) {
  Result<uint64_t> id = AddFaultRule(rule);
  if (!id) return Fail(id.error().Text());
  std::cout << *id << "\n";
  return 0;
}

int List() {
  Result<std::vector<FaultRule>> rules = ListFaultRules();
  if (!rules) return Fail(rules.error().Text());
  for (const FaultRule& r : *rules) {
    std::cout << r.id << " " << r.op << " " << FaultActionName(r.action);
    if (r.action == FaultAction::kFail) std::cout << " code " << r.code;
    if (r.action == FaultAction::kDelay) std::cout << " ms " << r.delay.count();
    if (r.action == FaultAction::kMutate) std::cout << " patch " << r.patch;
    std::cout << " nth " << r.nth << " count " << r.count;
    // Written as a quoted JSON string, so spaces or quotes in the text cannot be confused with the
    // fields that follow.
    if (!r.match.empty()) std::cout << " match " << json(r.match).dump();
    std::cout << " seen " << r.seen << " fired " << r.fired << "\n";
  }
  return 0;
}

int Hit(const Args& args) {
  if (args.empty()) return Usage("fault hit OP [SUBJECT] [times N]");
  std::string subject;
  uint64_t times = 1;
  size_t i = 1;
  // The subject may be left out: in "hit OP times 3" the word at index 1 is taken as the option,
  // and the subject stays empty.
  if (i < args.size() && args[i] != "times") subject = args[i++];
  if (i < args.size()) {
    std::optional<uint64_t> n = i + 1 < args.size() ? Number(args[i + 1]) : std::nullopt;
    // "times N" must end the list. For "OP SUBJECT times 3", i is 2 and the size must be exactly
    // 4.
    if (args[i] != "times" || !n || i + 2 != args.size()) return Usage("fault hit: bad options");
    times = *n;
  }
  // Every turn makes its own CheckFault call and prints its own line. An outcome of "fail" is a
  // result to show, not an error of the tool, so the exit code is still 0.
  for (uint64_t call = 0; call < times; ++call) {
    FaultHit hit = CheckFault(args[0], subject);
    if (hit.fail_code) {
      std::cout << "fail " << *hit.fail_code;
    } else {
      std::cout << "ok";
    }
    if (hit.delay.count() > 0) std::cout << " delay " << hit.delay.count();
    for (const std::string& patch : hit.patches) std::cout << " patch " << patch;
    if (hit.complete_sync) std::cout << " complete-sync";
    std::cout << "\n";
  }
  return 0;
}

}  // namespace

// Unlike hit, the verbs that build a rule keep the full argument list, so the index given to
// Options is the number of fixed arguments including the verb: 3 for fail and delay, 4 for mutate,
// 2 for complete-sync. Errors go through Fail with their text alone, without the Windows code that
// Failed would append.
int FaultCommand(const Args& args) {
  if (args.empty()) return Usage("fault needs a verb");
  const std::string& verb = args[0];
  if (verb == "list") return List();
  if (verb == "clear") {
    if (args.size() > 2) return Usage("fault clear [OP]");
    Status s = ClearFaultRules(args.size() == 2 ? args[1] : std::string());
    return s ? 0 : Fail(s.error().Text());
  }
  if (verb == "hit") return Hit(Args(args.begin() + 1, args.end()));
  if (verb == "fail" || verb == "delay") {
    std::optional<uint64_t> n = args.size() >= 3 ? Number(args[2]) : std::nullopt;
    // A failure code is narrowed to 32 bits just below, so 0x80320009 passes and 0x100000000 is
    // refused. The bound applies to fail, not to delay.
    if (!n || (verb == "fail" && *n > 0xffffffffu)) return Usage(verb + " OP NUMBER ...");
    FaultRule rule = verb == "fail" ? FailRule(args[1], static_cast<uint32_t>(*n))
                                    : DelayRule(args[1], std::chrono::milliseconds(*n));
    if (!Options(args, 3, rule, true)) return Usage(verb + ": bad options");
    return Add(rule);
  }
  if (verb == "mutate") {
    // Asking for four arguments here also covers the read of the patch in args[3] below.
    std::optional<uint64_t> nth = args.size() >= 4 ? Number(args[2]) : std::nullopt;
    if (!nth) return Usage("mutate OP NTH PATCH-JSON [match TEXT]");
    FaultRule rule = MutateRule(args[1], *nth, args[3]);
    if (!Options(args, 4, rule, false)) return Usage("mutate: bad options");
    return Add(rule);
  }
  if (verb == "complete-sync") {
    if (args.size() < 2) return Usage("complete-sync OP [match TEXT]");
    FaultRule rule = CompleteSyncRule(args[1]);
    if (!Options(args, 2, rule, false)) return Usage("complete-sync: bad options");
    return Add(rule);
  }
  return Usage("unknown fault verb \"" + verb + "\"");
}

}  // namespace vantora::platform::machine_tool
