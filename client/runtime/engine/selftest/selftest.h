// The engine self-test: proves on the loopback interface alone that an installed core is the
// expected executable, starts, acts as an authenticating HTTP proxy, forwards an authorised
// request, and is gone once stopped. Also the document and exit code of the `--self-test` verb.
#pragma once

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"

namespace vantora::engine {

// The verb's limits: each engine is tested within kSelfTestEngineBudget, and a core left running
// is given kSelfTestStopBudget more to stop. A caller that waits for the verb waits for up to
// kSelfTestEngines of both, plus the program's own start.
inline constexpr std::chrono::seconds kSelfTestEngineBudget{20};
inline constexpr std::chrono::seconds kSelfTestStopBudget{3};
inline constexpr int kSelfTestEngines = 3;

struct SelfTestResult {
  std::string Engine;
  bool Success = false;
  // The stage that failed; "closed" on success.
  std::string Stage;
  // "self_test_failed" on every failure, empty on success.
  std::string Error;
};

// Tests one core ("xray", "mihomo" or "sing-box") of `engines_dir` within kSelfTestEngineBudget
// of `ctx`. Never fails otherwise.
SelfTestResult RunSelfTest(const Context& ctx, std::string_view id,
                           const std::filesystem::path& engines_dir);

// {"engine":…,"success":…,"stage":…,"error":…} with `error` omitted when empty.
std::string SelfTestResultJson(const SelfTestResult& result);
// {"results":[…],"schema":1,"scope":"loopback_only","success":…}.
std::string SelfTestDocument(const std::vector<SelfTestResult>& results);

// The `--self-test` verb: joins the kill-on-close job (else prints the "host_lifetime_failed"
// document and returns 1), finds the engines folder beside the executable (else returns 1 and
// prints nothing), tests xray, mihomo and sing-box in that order and prints the document on one
// line. Returns 0 only when all three passed.
int RunSelfTestVerb(std::ostream& out);
// The same with the engines folder given.
int RunSelfTestVerb(std::ostream& out, const std::filesystem::path& engines_dir);

}  // namespace vantora::engine
