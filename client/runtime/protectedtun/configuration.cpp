/*
 * Turns JSON bytes into a configuration and decides whether its values are acceptable. Parse first
 * decodes, which settles size, keys and types, and then calls Validate, which settles the values;
 * Validate can also be called alone on a configuration built or changed elsewhere. Every refusal
 * gives the same error, so a caller cannot tell which rule failed. Nothing is kept between calls.
 */
#include "client/runtime/protectedtun/configuration.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"

namespace vantora::protectedtun {
namespace {

// The DNS limits for a whole name and, below, for one label.
constexpr size_t kMaxNameBytes = 253;
constexpr size_t kMaxLabelBytes = 63;
constexpr size_t kMaxURLBytes = 2048;
constexpr size_t kMaxAnswers = 8;

constexpr std::array<std::string_view, 15> kSpecialPurposeV4 = {
    "0.0.0.0/8",     "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",    "169.254.0.0/16",
    "172.16.0.0/12", "192.0.0.0/24",    "192.0.2.0/24",   "192.88.99.0/24", "192.168.0.0/16",
    "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",    "240.0.0.0/4",
};

// Whole pairs are listed because the two values depend on each other: "xhttp-reality" goes with
// "mihomo" but not with "sing-box".
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kEngineTransports = {{
    {"nimbar", "direct"},
    {"sing-box", "hysteria2"},
    {"mihomo", "hysteria2"},
    {"mihomo", "xhttp-reality"},
}};

bool LabelByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// A lower-case DNS name of dotted labels; an address literal is not a name.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (name.find('.') == std::string_view::npos) return false;
  if (netaddr::Address::Parse(name)) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label covers a leading, doubled or trailing dot: for "a." the second round starts
    // at 2, the end of the text, and gets an empty rest.
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), LabelByte)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool HexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Path bytes that a URL keeps as written when it is parsed and written out again: unreserved
// characters, sub-delimiters, ":", "@", "/", and well-formed percent escapes. Anything else
// would come back escaped, so the text would not be its own canonical form.
bool CanonicalPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '%') {
      // Both digits must exist before they are read. In "/%4" the sign is at 1 and the size is 3,
      // so 3 >= 3 refuses; "/%41" has size 4 and goes on.
      if (i + 2 >= path.size()) return false;
      if (!HexDigit(path[i + 1]) || !HexDigit(path[i + 2])) return false;
      i += 2;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kKept.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "https://" + a DNS name + optionally ":443" + a path of at least "/", with no user
// information, query or fragment, written exactly as it would be written back.
bool ValidHTTPS(std::string_view url) {
  if (url.empty() || url.size() > kMaxURLBytes) return false;
  // The explicit length 4 keeps the NUL in the set; without it the view would end before the NUL
  // and lose the backslash too.
  if (url.find_first_of(std::string_view("\r\n\0\\", 4)) != std::string_view::npos) return false;
  static constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view host = rest.substr(0, slash);
  // Only this port is cut off. With another port, user information or a query before the slash,
  // the host keeps a ":", "@" or "?", which ValidName refuses.
  if (host.ends_with(":443")) host.remove_suffix(4);
  if (!ValidName(host)) return false;
  return CanonicalPath(rest.substr(slash));
}

// The decoding half of Parse: the strict JSON test, then exact keys and types.
Result<Configuration> Decode(std::string_view bytes) {
  Error invalid(kConfigurationInvalid);
  if (bytes.empty() || bytes.size() > kMaxConfigurationBytes) return invalid;
  Result<nlohmann::json> doc = json::ParseStrict(bytes, {.max_bytes = kMaxConfigurationBytes});
  if (!doc || !doc->is_object()) return invalid;
  Configuration c;
  json::Binder b(*doc);
  b.Required("schema", &c.schema)
      .Required("scope", &c.scope)
      .Required("mode", &c.mode)
      .Required("engine", &c.engine)
      .Required("transport", &c.transport)
      .Required("endpointIPv4", &c.endpoint_ipv4)
      .Required("endpointPort", &c.endpoint_port)
      .Required("healthUrl", &c.health_url)
      .Required("healthBootstrapIPv4", &c.health_bootstrap_ipv4)
      .Required("dnsUrl", &c.dns_url)
      .Required("dnsBootstrapIPv4", &c.dns_bootstrap_ipv4)
      .Required("dnsProbeName", &c.dns_probe_name)
      .Required("dnsProbeAnswersIPv4", &c.dns_probe_answers_ipv4);
  if (!b.Finish()) return invalid;
  return c;
}

}  // namespace

bool PublicIPv4(std::string_view text) {
  Result<netaddr::Address> address = netaddr::Address::Parse(text);
  // Accepting just the address's own written form gives each address one spelling, which lets
  // Validate compare addresses as plain strings.
  if (!address || !address->Is4() || address->ToString() != text) return false;
  for (std::string_view range : kSpecialPurposeV4) {
    Result<netaddr::Prefix> prefix = netaddr::Prefix::Parse(range);
    // A table entry that does not parse refuses the address, so a typing mistake there blocks
    // everything instead of quietly opening a range.
    if (!prefix || prefix->Contains(*address)) return false;
  }
  return true;
}

Status Validate(const Configuration& c) {
  Error invalid(kConfigurationInvalid);
  if (c.schema != 1 || c.scope != "protected_tun_configuration") return invalid;
  if (c.mode != "prepared_only") return invalid;
  if (c.endpoint_port < 1 || c.endpoint_port > 65535) return invalid;
  if (std::find(kEngineTransports.begin(), kEngineTransports.end(),
                std::pair<std::string_view, std::string_view>(c.engine, c.transport)) ==
      kEngineTransports.end()) {
    return invalid;
  }
  if (!PublicIPv4(c.endpoint_ipv4) || !PublicIPv4(c.health_bootstrap_ipv4) ||
      !PublicIPv4(c.dns_bootstrap_ipv4)) {
    return invalid;
  }
  if (c.health_bootstrap_ipv4 == c.endpoint_ipv4) return invalid;
  if (!ValidHTTPS(c.health_url) || !ValidHTTPS(c.dns_url) || !ValidName(c.dns_probe_name)) {
    return invalid;
  }
  const std::vector<std::string>& answers = c.dns_probe_answers_ipv4;
  if (answers.empty() || answers.size() > kMaxAnswers) return invalid;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (!PublicIPv4(answers[i])) return invalid;
    // Looks for the answer among those before it. With {A, B, A}, the round for index 2 finds A at
    // 0, which is not the end of the searched part, so the list is refused; at index 0 that part
    // is empty.
    if (std::find(answers.begin(), answers.begin() + i, answers[i]) != answers.begin() + i) {
      return invalid;
    }
  }
  return {};
}

Result<Configuration> Parse(std::string_view bytes) {
  Result<Configuration> decoded = Decode(bytes);
  if (!decoded) return decoded.error();
  if (!Validate(*decoded)) return Error(kConfigurationInvalid);
  return decoded;
}

}  // namespace vantora::protectedtun
