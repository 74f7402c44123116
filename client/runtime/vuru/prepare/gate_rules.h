// The inner rules of the configuration gate: file references, observatories, probe selectors
// and probe durations. Each answers true when the value is acceptable.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vantora::vuru {

// No local file, geodata, key log or socket reference anywhere in `value`. `location` is the
// dotted path of member names ("*" for array elements) that says where URL paths (and, in the
// process lists of routing rules, executable paths) are allowed.
bool vuruNoFileReferencesAt(const nlohmann::ordered_json& value, const std::string& location);

// The members of an `observatory` (burst false) or `burstObservatory` (burst true).
bool vuruObservatory(const nlohmann::ordered_json& value, bool burst);

// Every selector of the observatory matches at least one proxy outbound that does not chain,
// and outbound tags are unique.
bool vuruProbeSelectors(const nlohmann::ordered_json& config,
                        const nlohmann::ordered_json& observatory);

// No member named proxySettings or dialerProxy (any case) at any depth.
bool vuruProbeNoChaining(const nlohmann::ordered_json& value);

// A duration text between 1 s and 24 h, both included.
bool vuruProbeDuration(const nlohmann::ordered_json& value);

// A duration in the notation "1m30s", "1.5h", "-2us": an optional sign, then numbers with an
// optional fraction, each followed by a unit (ns, us, µs, μs, ms, s, m, h). Nothing on a bare
// number other than "0", on an unknown unit, or when the value leaves the range of int64
// nanoseconds. Fractions of a nanosecond are dropped.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace vantora::vuru
