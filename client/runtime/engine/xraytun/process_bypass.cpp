/*
 * Decides which Windows executables go around the tunnel. Subscription keys are parsed into a
 * policy, the policy is combined with a default list, and the outcome passes through
 * sanitizeProcessBypass, which normalises names and drops unacceptable ones and repeats. The same
 * cleaning runs when a policy is parsed, read back from its stored form and applied, so a List
 * filled in directly by a caller is also covered at the last step. Off outranks Replace, and an
 * absent policy means the cleaned defaults.
 */
#include "client/runtime/engine/xraytun/process_bypass.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "client/runtime/engine/xraytun/config_json.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/split.h"
#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/internal/strings/utf8.h"

namespace vantora::engine {
namespace {

// Caps the entries examined, not those accepted: rejected and repeated ones use up the allowance
// as well.
constexpr size_t kMaxProcessEntries = 500;
// Counted in bytes of UTF-8 after trimming, extension included, so 256 letters plus ".exe" just
// fit.
constexpr size_t kMaxProcessEntryBytes = 260;

// The keys are spelled in lower case because they are compared with lowered input.
constexpr std::string_view kModeKey = "per-app-proxy-mode-windows";
// In order of priority: the first one present supplies the list.
constexpr std::string_view kReplaceKeys[] = {
    "per-app-proxy-list-windows-set", "per-app-proxy-list-windows", "per_app_proxy_list_windows"};
constexpr std::string_view kAddKey = "per-app-proxy-list-windows-add";

// Finds control characters below U+0020 and from U+007F through U+009F.
bool HasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // ASCII (all of most names) without decoding.
    if (const auto byte = static_cast<unsigned char>(text[i]); byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) return true;
      ++i;
      continue;
    }
    // Bytes from 0x80 up must be decoded before the range test. "É" is C3 89, and its second byte
    // taken alone would look like a control character.
    strings::DecodedRune d = strings::DecodeUtf8Lossy(text, i);
    if (d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F)) return true;
    i += d.width;
  }
  return false;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Judges one path component. Empty, "." and ".." are refused so that a path has a single plain
// spelling, and a trailing dot or blank because Windows drops it from names.
bool IsAcceptableSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  if (segment.back() == '.' || segment.back() == ' ') return false;
  return segment.find_first_of("<>:\"|?*'") == std::string_view::npos;
}

// The executable name or path normalised to forward slashes, or nothing when unacceptable.
std::optional<std::string> NormaliseProcessEntry(std::string_view raw) {
  std::string entry(strings::TrimUnicodeSpace(raw));
  std::replace(entry.begin(), entry.end(), '\\', '/');
  if (entry.empty() || entry.size() > kMaxProcessEntryBytes) return std::nullopt;
  // The length test has to come first: with fewer than four bytes the subtraction would wrap
  // around and substr would throw.
  if (entry.size() < 4 ||
      !strings::EqualsIgnoreAsciiCase(std::string_view(entry).substr(entry.size() - 4), ".exe")) {
    return std::nullopt;
  }
  if (HasControlCharacter(entry)) return std::nullopt;

  std::vector<std::string_view> segments;
  const std::string_view view(entry);
  // "C:app.exe" has no slash and lands here, where its colon gets it refused.
  if (view.find('/') == std::string_view::npos) {
    // A bare name (most entries): one segment, checked without a list.
    if (!IsAcceptableSegment(view)) return std::nullopt;
    return entry;
  } else if (view.size() >= 3 && IsAsciiLetter(view[0]) && view.substr(1, 2) == ":/") {
    segments = strings::Split(view.substr(3), '/');
  } else if (view.starts_with("//")) {
    segments = strings::Split(view.substr(2), '/');
    if (segments.size() < 3) return std::nullopt;  // server, share and file at least
  } else {
    return std::nullopt;  // relative paths and other shapes
  }
  for (std::string_view segment : segments) {
    if (!IsAcceptableSegment(segment)) return std::nullopt;
  }
  return entry;
}

}  // namespace

// Keeps the order of first appearance. Repeats are found by exact bytes after normalising, so
// "a.exe" and "A.exe" both stay.
std::vector<std::string> sanitizeProcessBypass(const std::vector<std::string>& entries) {
  const size_t count = std::min(entries.size(), kMaxProcessEntries);
  std::vector<std::string> accepted;
  // Sized up front, so the names seen (views of the accepted ones) never move.
  accepted.reserve(count);
  std::unordered_set<std::string_view> seen;
  seen.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto entry = NormaliseProcessEntry(entries[i]);
    if (!entry || seen.contains(*entry)) continue;
    accepted.push_back(std::move(*entry));
    // The view must be of the stored string, because `entry` has been moved from and ends with
    // this iteration.
    seen.insert(accepted.back());
  }
  return accepted;
}

// Array elements that are not texts are skipped. Blanks around comma-separated parts remain, and
// sanitizeProcessBypass trims them later.
template <typename Json>
std::vector<std::string> processListValues(const Json& value) {
  std::vector<std::string> list;
  if (value.is_string()) {
    for (std::string_view part :
         strings::Split(value.template get_ref<const typename Json::string_t&>(), ',')) {
      list.emplace_back(part);
    }
  } else if (value.is_array()) {
    for (const Json& element : value) {
      if (element.is_string()) list.push_back(element.template get<std::string>());
    }
  }
  return list;
}

std::vector<std::string> ProcessBypassPolicy::apply(
    const std::vector<std::string>& defaults) const {
  if (Off) return {};
  if (Replace) return sanitizeProcessBypass(List);
  // Defaults go first, so they use the 500-entry allowance before List does: 60 defaults leave
  // room for 440 listed entries.
  std::vector<std::string> combined = defaults;
  combined.insert(combined.end(), List.begin(), List.end());
  return sanitizeProcessBypass(combined);
}

std::vector<std::string> ApplyProcessBypassPolicy(const std::optional<ProcessBypassPolicy>& policy,
                                                  const std::vector<std::string>& defaults) {
  if (!policy) return sanitizeProcessBypass(defaults);
  return policy->apply(defaults);
}

template <typename Json>
std::optional<ProcessBypassPolicy> ParseWindowsProcessBypassPolicy(const Json& values) {
  if (!values.is_object()) return std::nullopt;
  // Keys are compared without regard to case. Two keys that differ only in case leave the
  // value of the one that sorts last byte-wise, so the outcome never depends on input order.
  std::map<std::string, const Json*, std::less<>> keys;
  for (auto it = values.begin(); it != values.end(); ++it) {
    std::string lowered = strings::LowerUnicode(it.key());
    const bool wanted = lowered == kModeKey || lowered == kAddKey ||
                        std::find(std::begin(kReplaceKeys), std::end(kReplaceKeys), lowered) !=
                            std::end(kReplaceKeys);
    // Stores pointers into `values`, which is enough because the map does not outlive this call.
    if (wanted) keys[std::move(lowered)] = &it.value();
  }

  std::optional<ProcessBypassPolicy> policy;
  if (auto mode = keys.find(kModeKey); mode != keys.end()) {
    const Json& value = *mode->second;
    // A mode key that is present but not "bypass" switches everything off at once, and the list
    // keys are not looked at.
    if (!value.is_string() ||
        strings::LowerUnicode(strings::TrimUnicodeSpace(
            value.template get_ref<const typename Json::string_t&>())) != "bypass") {
      ProcessBypassPolicy off;
      off.Off = true;
      return off;
    }
    policy.emplace();
  }
  for (std::string_view key : kReplaceKeys) {
    if (auto it = keys.find(key); it != keys.end()) {
      if (!policy) policy.emplace();
      policy->Replace = true;
      policy->List = processListValues(*it->second);
      // Presence decides, not content: a first key holding a number still wins and gives a
      // replacing policy with an empty list.
      break;
    }
  }
  // Adds to the replacement list if there was one. Otherwise Replace stays false and these names
  // extend the defaults in apply.
  if (auto add = keys.find(kAddKey); add != keys.end()) {
    if (!policy) policy.emplace();
    std::vector<std::string> more = processListValues(*add->second);
    policy->List.insert(policy->List.end(), more.begin(), more.end());
  }
  if (policy) policy->List = sanitizeProcessBypass(policy->List);
  return policy;
}

// The template bodies live in this source file, so a further JSON type needs its own instantiation
// here or callers fail to link.
template std::vector<std::string> processListValues(const nlohmann::json&);
template std::vector<std::string> processListValues(const ConfigJson&);
template std::optional<ProcessBypassPolicy> ParseWindowsProcessBypassPolicy(const nlohmann::json&);
template std::optional<ProcessBypassPolicy> ParseWindowsProcessBypassPolicy(const ConfigJson&);

nlohmann::json ProcessBypassPolicyToJson(const ProcessBypassPolicy& policy) {
  nlohmann::json out = nlohmann::json::object();
  if (policy.Off) out["off"] = true;
  if (policy.Replace) out["replace"] = true;
  if (!policy.List.empty()) out["list"] = policy.List;
  return out;
}

// Stricter than the subscription reader: an unknown member or a non-text list entry fails the
// whole value. A text that is no acceptable name is merely dropped by the cleaning at the end, and
// an empty object gives the default policy.
Result<ProcessBypassPolicy> ProcessBypassPolicyFromJson(const nlohmann::json& value) {
  const Error invalid("invalid_process_bypass_policy");
  if (!value.is_object()) return invalid;
  ProcessBypassPolicy policy;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "off" && it.value().is_boolean()) {
      policy.Off = it.value().get<bool>();
    } else if (it.key() == "replace" && it.value().is_boolean()) {
      policy.Replace = it.value().get<bool>();
    } else if (it.key() == "list" && it.value().is_array()) {
      for (const nlohmann::json& entry : it.value()) {
        if (!entry.is_string()) return invalid;
        policy.List.push_back(entry.get<std::string>());
      }
    } else {
      return invalid;
    }
  }
  policy.List = sanitizeProcessBypass(policy.List);
  return policy;
}

}  // namespace vantora::engine
