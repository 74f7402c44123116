// Observatory rules: the engine may probe only the two connectivity-check endpoints, at sane
// intervals, and only through proxy outbounds that do not chain through another proxy.
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <string_view>

#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/vuru/prepare/gate.h"
#include "client/runtime/vuru/prepare/gate_rules.h"

namespace vantora::vuru {
namespace {

using nlohmann::ordered_json;

constexpr size_t kMaxSelectors = 64;
// Counted in bytes, so a selector with non-ASCII letters reaches the limit with fewer characters.
constexpr size_t kMaxSelectorBytes = 128;

// Compared byte for byte, so "VLESS" does not match. A selector that reaches an outbound of a
// protocol not listed here, such as "freedom", is refused by vuruProbeSelectors.
constexpr std::array<std::string_view, 7> kProbedProtocols = {
    "vless", "vmess", "hysteria", "trojan", "shadowsocks", "socks", "http",
};

bool IsProbeURL(const ordered_json& value) {
  if (!value.is_string()) return false;
  const std::string& url = value.get_ref<const std::string&>();
  return url == kVuruPrimaryProbeURL || url == kVuruSecondaryProbeURL;
}

bool SelectorsAcceptable(const ordered_json& selectors) {
  if (!selectors.is_array() || selectors.empty() || selectors.size() > kMaxSelectors) return false;
  for (const auto& selector : selectors) {
    if (!selector.is_string()) return false;
    size_t size = selector.get_ref<const std::string&>().size();
    // Selectors are used as tag prefixes, and an empty prefix would match every tag.
    if (size == 0 || size > kMaxSelectorBytes) return false;
  }
  return true;
}

// Accepts whole numbers from 1 to 100 in each way JSON may store them: 10 and 10.0 pass, 0, 101
// and 10.5 do not. Unsigned values are read as uint64_t, because a value above the int64_t range
// would change when read as signed.
bool SamplingAcceptable(const ordered_json& value) {
  if (value.is_number_unsigned() || value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      uint64_t n = value.get<uint64_t>();
      return n >= 1 && n <= 100;
    }
    int64_t n = value.get<int64_t>();
    return n >= 1 && n <= 100;
  }
  if (!value.is_number_float()) return false;
  double n = value.get<double>();
  // NaN fails here too, since it never equals itself.
  return std::trunc(n) == n && n >= 1 && n <= 100;
}

bool PingConfigAcceptable(const ordered_json& ping) {
  // The loop below checks the members that are present, so the one required member needs its own
  // test. An unknown member refuses the whole object.
  if (!ping.is_object() || !ping.contains("destination")) return false;
  for (const auto& item : ping.items()) {
    const std::string& name = item.key();
    if (name == "destination") {
      if (!IsProbeURL(item.value())) return false;
    } else if (name == "timeout" || name == "interval") {
      if (!vuruProbeDuration(item.value())) return false;
    } else if (name == "sampling") {
      if (!SamplingAcceptable(item.value())) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool IsProbedProtocol(const ordered_json& protocol) {
  if (!protocol.is_string()) return false;
  for (std::string_view allowed : kProbedProtocols) {
    if (protocol.get_ref<const std::string&>() == allowed) return true;
  }
  return false;
}

// A missing tag and a tag that is not text both give "", so vuruProbeSelectors sees two such
// outbounds as duplicates.
std::string TagOf(const ordered_json& outbound) {
  auto tag = outbound.find("tag");
  if (tag == outbound.end() || !tag->is_string()) return {};
  return tag->get<std::string>();
}

// One unit of a duration: its text and its length in nanoseconds.
struct DurationUnit {
  std::string_view name;
  uint64_t nanos;
};

constexpr std::array<DurationUnit, 8> kDurationUnits = {{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // micro sign
    {"\xCE\xBCs", 1'000},  // Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

// 2^63, one more than int64_t can hold: the magnitude of the most negative duration. The sum is
// kept unsigned up to this value, and the positive case is narrowed by one at the end.
constexpr uint64_t kMaxDurationNanos = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Adds up number and unit pairs after an optional sign. "1m30.5s" gives 60'000'000'000 +
// 30'000'000'000 + 500'000'000 = 90'500'000'000 ns. Empty text, a number without a unit, an
// unknown unit and a value out of range give nullopt.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; "5" fails further down because its unit is
  // empty.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || IsDigit(s.front()))) return std::nullopt;
    uint64_t whole = 0;
    size_t digits = 0;
    while (digits < s.size() && IsDigit(s[digits])) {
      uint64_t digit = static_cast<uint64_t>(s[digits] - '0');
      // Tested before the multiplication, so that whole * 10 + digit cannot pass 2^63.
      if (whole > (kMaxDurationNanos - digit) / 10) return std::nullopt;
      whole = whole * 10 + digit;
      ++digits;
    }
    bool had_whole = digits > 0;
    s.remove_prefix(digits);
    uint64_t fraction = 0;
    double scale = 1;
    bool had_fraction = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      size_t n = 0;
      bool overflow = false;
      while (n < s.size() && IsDigit(s[n])) {
        if (!overflow) {
          uint64_t digit = static_cast<uint64_t>(s[n] - '0');
          // Unlike the whole part, a long fraction is not an error: its remaining digits are
          // skipped, but n still counts them so that the unit is found behind them.
          if (fraction > (kMaxDurationNanos - 1 - digit) / 10) {
            overflow = true;  // further digits are too small to matter
          } else {
            fraction = fraction * 10 + digit;
            scale *= 10;
          }
        }
        ++n;
      }
      had_fraction = n > 0;
      s.remove_prefix(n);
    }
    if (!had_whole && !had_fraction) return std::nullopt;
    // The unit runs up to the next digit or dot, which is how "1h30m" splits into two pairs. A
    // blank becomes part of the unit, so "1 s" is refused.
    size_t unit_end = 0;
    while (unit_end < s.size() && s[unit_end] != '.' && !IsDigit(s[unit_end])) ++unit_end;
    if (unit_end == 0) return std::nullopt;
    std::string_view unit_name = s.substr(0, unit_end);
    s.remove_prefix(unit_end);
    const DurationUnit* unit = nullptr;
    for (const DurationUnit& candidate : kDurationUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) return std::nullopt;
    // Dividing the limit avoids overflow in the product: for "h" the largest whole part is
    // 2562047.
    if (whole > kMaxDurationNanos / unit->nanos) return std::nullopt;
    uint64_t value = whole * unit->nanos;
    if (fraction > 0) {
      // For "1.5s" fraction is 5 and scale is 10, which adds 5 * (1'000'000'000 / 10) =
      // 500'000'000. The cast drops anything below one nanosecond, so "0.5ns" adds 0.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit->nanos) / scale));
      if (value > kMaxDurationNanos) return std::nullopt;
    }
    total += value;
    if (total > kMaxDurationNanos) return std::nullopt;
  }
  // Negating total - 1 and then subtracting 1 reaches the int64_t minimum without overflow when
  // total is 2^63. For "-0s" total - 1 wraps round, the cast gives -1, and the result is 0.
  if (negative) return std::chrono::nanoseconds(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMaxDurationNanos - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

bool vuruProbeDuration(const ordered_json& value) {
  if (!value.is_string()) return false;
  std::optional<std::chrono::nanoseconds> duration =
      ParseDuration(value.get_ref<const std::string&>());
  // Both ends are included: "1s" and "24h" pass, "999ms" does not. Negative durations fall below
  // the lower end.
  return duration && *duration >= std::chrono::seconds(1) && *duration <= std::chrono::hours(24);
}

// Searches objects and arrays to any depth. The presence of either key is enough to refuse,
// whatever its value, even null.
bool vuruProbeNoChaining(const ordered_json& value) {
  if (value.is_object()) {
    for (const auto& item : value.items()) {
      if (strings::EqualsIgnoreAsciiCase(item.key(), "proxySettings") ||
          strings::EqualsIgnoreAsciiCase(item.key(), "dialerProxy")) {
        return false;
      }
      if (!vuruProbeNoChaining(item.value())) return false;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (!vuruProbeNoChaining(element)) return false;
    }
  }
  return true;
}

// `burst` picks which of two member sets is allowed. A member of the other set ends in the final
// else, so "probeURL" is refused in a burst object and "pingConfig" in a plain one.
bool vuruObservatory(const ordered_json& value, bool burst) {
  if (!value.is_object() || !vuruNoFileReferencesAt(value, "")) return false;
  auto selectors = value.find("subjectSelector");
  if (selectors == value.end() || !SelectorsAcceptable(*selectors)) return false;
  if (burst ? !value.contains("pingConfig") : !value.contains("probeURL")) return false;
  for (const auto& item : value.items()) {
    const std::string& name = item.key();
    if (name == "subjectSelector") continue;
    if (!burst && name == "probeURL") {
      if (!IsProbeURL(item.value())) return false;
    } else if (!burst && name == "probeInterval") {
      if (!vuruProbeDuration(item.value())) return false;
    } else if (!burst && name == "enableConcurrency") {
      if (!item.value().is_boolean()) return false;
    } else if (burst && name == "pingConfig") {
      if (!PingConfigAcceptable(item.value())) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Resolves each selector as a tag prefix, so "pro" covers "proxy" and "pro-2". All outbounds it
// covers must pass the protocol and chaining rules, and a selector that covers none is refused.
bool vuruProbeSelectors(const ordered_json& config, const ordered_json& observatory) {
  auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return false;
  auto selectors = observatory.find("subjectSelector");
  if (selectors == observatory.end() || !selectors->is_array()) return false;
  for (const auto& selector_value : *selectors) {
    if (!selector_value.is_string()) return false;
    const std::string& selector = selector_value.get_ref<const std::string&>();
    if (strings::EqualsIgnoreAsciiCase(selector, "direct")) return false;
    std::set<std::string> seen_tags;
    bool matched = false;
    for (const auto& outbound : *outbounds) {
      if (!outbound.is_object()) return false;
      std::string tag = TagOf(outbound);
      // Duplicate tags are refused even where the selector does not match them. The set starts
      // empty for each selector, because the outbounds are walked again each time.
      if (!seen_tags.insert(tag).second) return false;
      if (!tag.starts_with(selector)) continue;
      matched = true;
      auto protocol = outbound.find("protocol");
      if (protocol == outbound.end() || !IsProbedProtocol(*protocol)) return false;
      // Catches a shorter selector such as "dir" that reaches the tag "direct"; the test above
      // sees only the selector's own text.
      if (strings::EqualsIgnoreAsciiCase(tag, "direct")) return false;
      if (!vuruProbeNoChaining(outbound)) return false;
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace vantora::vuru
