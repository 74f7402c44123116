// The user's own bypass entries turned into Xray routing values: each entry becomes one domain
// rule ("domain:" and a lower-case ASCII host name) or one IP range in CIDR form, or is refused.
// People paste masks, links, host and port pairs, bracketed IPv6 addresses, ranges and
// internationalised names; all of them are reduced to what the rule needs. Pure and static.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::mobile {

struct NormalizedBypassResult {
  std::vector<std::string> domainRules;  // "domain:example.com", each once
  std::vector<std::string> ipRules;      // "10.0.0.0/8", "2001:db8::1/128", each once
};

struct NormalizedBypassItem {
  std::string value;
  bool isIp = false;
};

class CustomBypassNormalizer {
 public:
  static constexpr size_t kMaxEntries = 500;
  static constexpr size_t kMaxLength = 253;

  // The first 500 entries, refused ones skipped, each rule once in order of first appearance.
  static NormalizedBypassResult normalize(const std::vector<std::string>& entries);
  static bool isValid(std::string_view entry);
  static std::optional<NormalizedBypassItem> normalizeEntry(std::string_view entry);

  // "address/prefix" with the prefix in range for the address family; the prefix written as a
  // plain integer, host bits kept.
  static std::optional<std::string> matchCidr(std::string_view text);
  // An address (IPv4 optionally with a port, IPv6 bare or bracketed with a port) as a host range.
  static std::optional<std::string> matchIp(std::string_view text);
  // Four decimal parts 0–255 without leading zeros; the parts joined again.
  static std::optional<std::string> parseIpv4(std::string_view text);
  // An IPv6 address the address parser accepts; the text as written.
  static std::optional<std::string> parseIpv6(std::string_view text);
};

}  // namespace vantora::mobile
