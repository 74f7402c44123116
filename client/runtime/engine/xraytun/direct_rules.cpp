/*
 * Builds the rules that route traffic to the direct outbound from the outbounds, the resolved
 * options and the process policy. Server addresses and excluded routes are gathered into one pair
 * of lists and the user's free texts into another; each list is deduplicated before it is wrapped
 * in a rule. A user's entry is cut down step by step, and the order matters: a prefix is tried
 * before the slash is cut off, and an address before a name. Nothing is kept between calls.
 */
#include "client/runtime/engine/xraytun/direct_rules.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/runtime/engine/xraytun/ip.h"
#include "client/runtime/engine/xraytun/punycode.h"
#include "client/runtime/engine/xraytun/sanitize.h"
#include "client/runtime/internal/netaddr/host_port.h"
#include "client/runtime/internal/strings/split.h"
#include "client/runtime/internal/strings/unicode.h"

namespace vantora::engine {
namespace {

using json = ConfigJson;

// Counts entries read, not entries accepted: unusable and repeated ones use up the limit too.
constexpr size_t kMaxCustomEntries = 500;
constexpr size_t kMaxNameBytes = 253;

// The texts are moved into the rule: the server lists of a large subscription are long.
json DirectRule(const char* criterion, std::vector<std::string> values) {
  json::array_t list;
  list.reserve(values.size());
  for (std::string& value : values) list.emplace_back(std::move(value));
  json rule = json::object();
  rule["type"] = "field";
  // Xray matches a rule only when all its criteria match, so IPs, domains and processes must each
  // have a rule of their own.
  rule[criterion] = std::move(list);
  rule["outboundTag"] = "direct";
  return rule;
}

std::string_view CutPrefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

bool IsOwnServiceDomain(std::string_view entry) {
  std::string_view name = CutPrefix(CutPrefix(entry, "domain:"), "full:");
  for (std::string_view own : kOwnServiceDomains) {
    if (name == own) return true;
    // Only whole labels count. For "notown.example" (14 bytes) against "own.example" (11), the
    // byte at index 2 is 't', not a dot, so it is no subdomain. The size check keeps that index
    // from wrapping below zero.
    if (name.size() > own.size() && name.ends_with(own) &&
        name[name.size() - own.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool IsDecimalPort(std::string_view port) {
  // Also true for an empty port, since all_of holds for an empty range.
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void AddAddress(const netaddr::Address& address, std::vector<std::string>& ips) {
  ips.push_back(HostPrefixText(address));
}

// One user entry into `bypass`; returns without adding anything when it is unusable.
void ParseCustomEntry(std::string_view raw, CustomBypass& bypass) {
  std::string_view entry = strings::TrimUnicodeSpace(raw);
  if (entry.empty() || entry.size() > kMaxNameBytes) return;
  // The length 7 is given because the set contains a NUL, at which a plain C string would end,
  // losing the quotes and the backslash.
  if (entry.find_first_of(std::string_view("\n\r\t\0\"'\\", 7)) != std::string_view::npos) return;
  const std::string lowered = strings::LowerUnicode(entry);
  if (isGeodataPattern(lowered) || lowered.starts_with("regexp:") || lowered.starts_with("ext:")) {
    return;
  }

  // A link: keep the host part.
  if (const size_t scheme = entry.find("://"); scheme != std::string_view::npos) {
    entry = strings::TrimUnicodeSpace(entry.substr(scheme + 3));
  }
  if (const size_t at = entry.find('@'); at != std::string_view::npos) entry = entry.substr(at + 1);
  entry = strings::TrimUnicodeSpace(entry.substr(0, entry.find_first_of("?#")));
  if (entry.empty()) return;

  // Must come before the slash is cut off: a /24 entry would otherwise be left as a bare address
  // and become a /32.
  if (auto prefix = ParseConfigPrefix(entry)) {
    bypass.ips.push_back(prefix->ToString());
    return;
  }
  entry = strings::TrimUnicodeSpace(entry.substr(0, entry.find('/')));
  if (entry.empty()) return;

  // Only a numeric port makes "host:port": "domain:example.org" is a rule prefix, not a port.
  std::string_view host = entry;
  if (auto split = netaddr::SplitHostPort(entry); split && IsDecimalPort(split->port))
    host = split->host;
  if (auto address = netaddr::Address::Parse(host)) {
    AddAddress(*address, bypass.ips);
    return;
  }

  // Owns the bytes that `name` views from here on, so it must live until the rule is pushed. Lower
  // case also lets "Domain:" match below and makes repeated names equal.
  const std::string lowered_host = strings::LowerUnicode(host);
  std::string_view name = lowered_host;
  if (name.starts_with("domain:")) {
    name.remove_prefix(7);
  } else if (name.starts_with("full:")) {
    // A "full:" entry also ends up as a "domain:" rule, so it covers subdomains as well:
    // "full:exact.example" becomes "domain:exact.example".
    name.remove_prefix(5);
  }
  if (name.starts_with("*.")) {
    name.remove_prefix(2);
  } else if (name.starts_with("*")) {
    name.remove_prefix(1);
  }
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // An entry such as "..." has nothing left once its dots are stripped.
  if (name.empty() || name.size() > kMaxNameBytes) return;
  bypass.domains.push_back("domain:" + punycodeToASCII(name));
}

}  // namespace

CustomBypass ParseCustomBypassEntries(const std::vector<std::string>& entries) {
  CustomBypass bypass;
  const size_t count = std::min(entries.size(), kMaxCustomEntries);
  for (size_t i = 0; i < count; ++i) ParseCustomEntry(entries[i], bypass);
  bypass.ips = deduplicateStrings(bypass.ips);
  bypass.domains = deduplicateStrings(bypass.domains);
  return bypass;
}

json BuildDirectRules(const json& outbounds, const XrayTunOptions& options,
                      const std::optional<ProcessBypassPolicy>& policy, const WarnFunc& warn) {
  ServerHosts servers = extractServerAddresses(outbounds, warn);
  for (const std::string& host : options.ServerAddresses) {
    classifyHost(host, servers.ips, servers.domains, warn);
  }
  for (const std::string& route : options.ExcludeRoutes) {
    // One route may hold several parts separated by commas, names as well as prefixes. They join
    // the server lists and so share the servers' rules.
    for (std::string_view part : strings::Split(route, ',')) {
      classifyHost(part, servers.ips, servers.domains, warn);
    }
  }
  std::vector<std::string> server_ips = deduplicateStrings(servers.ips);
  std::vector<std::string> server_domains;
  for (std::string& domain : deduplicateStrings(servers.domains)) {
    // Own service names get no direct rule here, whether they came from an outbound, the options
    // or an excluded route. Custom entries do not pass through this filter.
    if (IsOwnServiceDomain(domain)) continue;
    // Server names match exactly unless the entry already is a domain-rule expression.
    server_domains.push_back(hasDomainRulePrefix(domain) ? std::move(domain) : "full:" + domain);
  }

  CustomBypass custom = ParseCustomBypassEntries(options.CustomBypassDomains);

  std::vector<std::string> processes;
  const bool games = FlagOn(options.GameBypass);
  if (games) processes.assign(DefaultGameBypassProcesses.begin(), DefaultGameBypassProcesses.end());
  processes.insert(processes.end(), options.ProcessBypass.begin(), options.ProcessBypass.end());
  // Applied last, so the policy decides over the built-in game processes and the user's own
  // together.
  processes = ApplyProcessBypassPolicy(policy, processes);

  json rules = json::array();
  if (!server_ips.empty()) rules.push_back(DirectRule("ip", std::move(server_ips)));
  if (!server_domains.empty()) rules.push_back(DirectRule("domain", std::move(server_domains)));
  if (!custom.ips.empty()) rules.push_back(DirectRule("ip", std::move(custom.ips)));
  if (!custom.domains.empty()) rules.push_back(DirectRule("domain", std::move(custom.domains)));
  if (!processes.empty()) rules.push_back(DirectRule("process", std::move(processes)));
  // Depends on the game flag alone: a policy that empties the process list leaves the game domains
  // direct.
  if (games) {
    rules.push_back(DirectRule("domain", std::vector<std::string>(DefaultGameBypassDomains.begin(),
                                                                  DefaultGameBypassDomains.end())));
  }
  return rules;
}

}  // namespace vantora::engine
