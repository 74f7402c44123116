// Per-application bypass policy of a subscription: which Windows executables go around the
// tunnel, read from a few keys of the subscription and combined with the default list.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::engine {

struct ProcessBypassPolicy {
  bool Off = false;               // per-application bypass switched off: nothing bypasses
  bool Replace = false;           // List replaces the default list instead of extending it
  std::vector<std::string> List;  // sanitised executable names or paths

  // The effective list for `defaults`.
  std::vector<std::string> apply(const std::vector<std::string>& defaults) const;

  bool operator==(const ProcessBypassPolicy&) const = default;
};

// Without a policy the defaults are only sanitised.
std::vector<std::string> ApplyProcessBypassPolicy(const std::optional<ProcessBypassPolicy>& policy,
                                                  const std::vector<std::string>& defaults);

// Reads the policy keys (names compared without regard to case) from a JSON object of key to
// value: subscription response headers or the top-level members of a profile. None when no
// policy key is present or `values` is not an object. Built for `nlohmann::json` and for the
// generator's `ConfigJson`.
template <typename Json>
std::optional<ProcessBypassPolicy> ParseWindowsProcessBypassPolicy(const Json& values);

// A comma-separated text (parts untrimmed), or the texts of an array; anything else is empty.
// Built for the same two types.
template <typename Json>
std::vector<std::string> processListValues(const Json& value);

// Keeps acceptable executable names, drive paths and network paths (at most the first 500
// entries are examined), normalised to forward slashes, without repeats.
std::vector<std::string> sanitizeProcessBypass(const std::vector<std::string>& entries);

// The stored form: {"off", "replace", "list"}, each member omitted when false or empty.
nlohmann::json ProcessBypassPolicyToJson(const ProcessBypassPolicy& policy);
// Reads the stored form; wrong member types fail with "invalid_process_bypass_policy".
Result<ProcessBypassPolicy> ProcessBypassPolicyFromJson(const nlohmann::json& value);

}  // namespace vantora::engine
