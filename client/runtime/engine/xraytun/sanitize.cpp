#include "client/runtime/engine/xraytun/sanitize.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>

#include "client/runtime/engine/xraytun/ip.h"
#include "client/runtime/engine/xraytun/json_reader.h"
#include "client/runtime/engine/xraytun/json_writer.h"
#include "client/runtime/engine/xraytun/options.h"
#include "client/runtime/internal/ids/keyed_hash.h"
#include "client/runtime/internal/netaddr/host_port.h"
#include "client/runtime/internal/strings/quote.h"
#include "client/runtime/internal/strings/split.h"
#include "client/runtime/internal/strings/unicode.h"

namespace vantora::engine {
namespace {

using json = ConfigJson;

bool IsGeodataJson(const json& value) {
  return value.is_string() && isGeodataPattern(value.get_ref<const json::string_t&>());
}

// A geodata text, or an array holding one.
bool HoldsGeodata(const json& value) {
  if (!value.is_array()) return IsGeodataJson(value);
  const auto& elements = value.get_ref<const json::array_t&>();
  return std::any_of(elements.begin(), elements.end(), IsGeodataJson);
}

// What DropGeodataMember changes in a member: nothing unless it holds geodata or is an empty
// array.
bool NeedsGeodataDrop(const json& value) {
  return (value.is_array() && value.empty()) || HoldsGeodata(value);
}

// Drops geodata texts from an array member, or the member itself when it is a geodata text;
// an array left empty is deleted. Other values stay.
void DropGeodataMember(json& object, std::string_view member, const std::string& warning_head,
                       const std::string& warning_tail, const WarnFunc& warn) {
  auto it = object.find(member);
  if (it == object.end() || !NeedsGeodataDrop(*it)) return;
  if (it->is_array()) {
    json kept = json::array();
    for (json& element : *it) {
      if (IsGeodataJson(element)) {
        Warn(warn, warning_head + strings::Quote(element.get_ref<const json::string_t&>()) +
                       warning_tail);
      } else {
        kept.push_back(std::move(element));
      }
    }
    if (kept.empty()) {
      object.erase(it);
    } else {
      *it = std::move(kept);
    }
  } else if (IsGeodataJson(*it)) {
    Warn(warn, warning_head + strings::Quote(it->get_ref<const json::string_t&>()) + warning_tail);
    object.erase(it);
  }
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The host of "scheme://[userinfo@]host[:port]/...", without port and IPv6 brackets; nothing
// when the text is not such a URL. Not libcurl's URL parser: the host found here is written
// into the generated configuration, which must not depend on the URL library, and libcurl
// rewrites hosts ("127.1" becomes "127.0.0.1", escapes in a host are decoded) and refuses
// ports above 65535, where a DNS server text names the host exactly as written.
std::optional<std::string_view> UrlHostname(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  const size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(url[i], i == 0)) return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::string_view();  // opaque: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return host;
}

// Only texts that can be a prefix or an address are parsed as one, as a failed parse spells out
// an error nobody reads here: a prefix has a slash, and an address without a colon is digits and
// dots.
bool MayBePrefix(std::string_view text) { return text.find('/') != std::string_view::npos; }
bool MayBeAddress(std::string_view text) {
  return text.find(':') != std::string_view::npos ||
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

bool isGeodataPattern(std::string_view text) {
  static constexpr std::string_view kPrefixes[] = {"geosite:", "geoip:", "ext:geosite",
                                                   "ext:geoip"};
  static constexpr size_t kLongest = 11;
  auto has_prefix = [](std::string_view lowered) {
    return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                       [&](std::string_view prefix) { return lowered.starts_with(prefix); });
  };
  // Only the leading blanks matter: no prefix holds a blank, so blanks at the end never make or
  // break a match. A text that begins with ASCII other than a blank has none to take off.
  const bool plain_start = !text.empty() && static_cast<unsigned char>(text[0]) < 0x80 &&
                           !strings::IsUnicodeSpace(static_cast<unsigned char>(text[0]));
  // Every prefix begins with "g" or "e": most texts (domains, addresses) are told at once.
  if (plain_start && (text[0] | 0x20) != 'g' && (text[0] | 0x20) != 'e') return false;
  const std::string_view trimmed = plain_start ? text : strings::TrimUnicodeSpace(text);
  // Lowering maps ASCII to ASCII byte for byte, so a text whose first bytes are ASCII is compared
  // on those alone, without a lowered copy; a rune beyond ASCII there (some lower to ASCII) takes
  // the full lowering.
  const std::string_view head = trimmed.substr(0, kLongest);
  char lowered_head[kLongest];
  for (size_t i = 0; i < head.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(head[i]);
    if (c >= 0x80) return has_prefix(strings::LowerUnicode(trimmed));
    lowered_head[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return has_prefix(std::string_view(lowered_head, head.size()));
}

std::vector<std::string> SplitWithoutGeodata(std::string_view entry, std::string_view field,
                                             const WarnFunc& warn) {
  std::vector<std::string> kept;
  for (std::string_view part : strings::Split(entry, ',')) {
    part = strings::TrimUnicodeSpace(part);
    if (part.empty()) continue;
    if (isGeodataPattern(part)) {
      Warn(warn, "dropped geodata rule " + strings::Quote(part) + " from " + std::string(field));
      continue;
    }
    kept.emplace_back(part);
  }
  return kept;
}

std::vector<std::string> filterGeodataSlice(const std::vector<std::string>& entries,
                                            std::string_view field, const WarnFunc& warn) {
  std::vector<std::string> result;
  for (const std::string& entry : entries) {
    const std::vector<std::string> kept = SplitWithoutGeodata(entry, field, warn);
    if (!kept.empty()) result.push_back(strings::Join(kept, ","));
  }
  return result;
}

void sanitizeDNSConfig(json& config, const WarnFunc& warn) {
  if (!config.is_object()) return;
  auto dns = config.find("dns");
  if (dns == config.end() || !dns->is_object()) return;
  if (auto servers = dns->find("servers"); servers != dns->end() && servers->is_array()) {
    json kept = json::array();
    for (json& server : *servers) {
      if (IsGeodataJson(server)) {
        Warn(warn, "dropped dns server " + strings::Quote(server.get_ref<const json::string_t&>()) +
                       ": geodata not supported in client");
        continue;
      }
      if (server.is_object()) {
        DropGeodataMember(server, "domains", "dropped dns server domain ",
                          ": geodata not supported in client", warn);
        DropGeodataMember(server, "expectIPs", "dropped dns server expectIP ",
                          ": geodata not supported in client", warn);
      }
      kept.push_back(std::move(server));
    }
    *servers = std::move(kept);
  }
  if (auto hosts = dns->find("hosts"); hosts != dns->end() && hosts->is_object()) {
    for (auto it = hosts->begin(); it != hosts->end();) {
      if (isGeodataPattern(it.key())) {
        Warn(warn, "dropped dns host rule " + strings::Quote(it.key()) +
                       ": geodata not supported in client");
        it = hosts->erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::string parseDNSAddress(std::string_view text) {
  std::string_view rest = strings::TrimUnicodeSpace(text);
  if (rest.empty()) return {};
  if (rest.find("://") != std::string_view::npos) {
    if (auto host = UrlHostname(rest)) rest = *host;
  }
  if (auto split = netaddr::SplitHostPort(rest)) rest = split->host;
  if (auto address = netaddr::Address::Parse(rest)) return address->ToString();
  return {};
}

std::string extractPrimaryDNS(const json& config) {
  if (config.is_object()) {
    auto dns = config.find("dns");
    if (dns != config.end() && dns->is_object()) {
      auto servers = dns->find("servers");
      if (servers != dns->end() && servers->is_array()) {
        for (const json& server : *servers) {
          const json* text = nullptr;
          if (server.is_string()) {
            text = &server;
          } else if (server.is_object()) {
            auto address = server.find("address");
            if (address != server.end() && address->is_string()) text = &*address;
          }
          if (text == nullptr) continue;
          std::string parsed = parseDNSAddress(text->get_ref<const json::string_t&>());
          if (!parsed.empty()) return parsed;
        }
      }
    }
  }
  return "8.8.8.8";
}

bool IsServerOutboundTag(std::string_view tag) {
  return !tag.empty() && tag != "direct" && tag != "block" && !tag.starts_with("dns-");
}

bool hasDomainRulePrefix(std::string_view text) {
  // Every prefix ends in a colon, which most hosts do not have.
  if (text.find(':') == std::string_view::npos) return false;
  for (std::string_view prefix : domainRulePrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

void classifyHost(std::string_view host, std::vector<std::string>& ips,
                  std::vector<std::string>& domains, const WarnFunc& warn) {
  std::string_view text = strings::TrimUnicodeSpace(host);
  if (text.empty()) return;
  if (isGeodataPattern(text)) {
    Warn(warn, "dropped geodata rule " + strings::Quote(text) +
                   ": Vantora client does not ship geosite.dat/geoip.dat");
    return;
  }
  if (hasDomainRulePrefix(text)) {
    domains.emplace_back(text);
    return;
  }
  if (auto split = netaddr::SplitHostPort(text)) text = split->host;
  if (MayBePrefix(text)) {
    if (auto prefix = ParseConfigPrefix(text)) {
      ips.push_back(prefix->ToString());
      return;
    }
  }
  if (MayBeAddress(text)) {
    if (auto address = netaddr::Address::Parse(text)) {
      ips.push_back(HostPrefixText(*address));
      return;
    }
  }
  domains.emplace_back(text);
}

ServerHosts extractServerAddresses(const json& outbounds, const WarnFunc& warn) {
  ServerHosts hosts;
  if (!outbounds.is_array()) return hosts;
  auto pass = [&](const json& holder) {
    const ConfigText* address = FindText(holder, "address");
    if (address != nullptr && !address->empty()) {
      classifyHost(*address, hosts.ips, hosts.domains, warn);
    }
  };
  auto each = [&](const json& settings, std::string_view member) {
    const json* list = FindMember(settings, member);
    if (list == nullptr || !list->is_array()) return;
    for (const json& entry : list->get_ref<const json::array_t&>()) pass(entry);
  };
  for (const json& outbound : outbounds.get_ref<const json::array_t&>()) {
    const ConfigText* tag = FindText(outbound, "tag");
    if (tag == nullptr || !IsServerOutboundTag(*tag)) continue;
    if (const json* settings = FindMember(outbound, "settings");
        settings != nullptr && settings->is_object()) {
      pass(*settings);
      each(*settings, "vnext");
      each(*settings, "servers");
    }
    if (const json* stream = FindMember(outbound, "streamSettings"); stream != nullptr) {
      if (const json* hysteria = FindMember(*stream, "hysteriaSettings")) pass(*hysteria);
    }
  }
  return hosts;
}

bool sanitizeRuleField(json& rule, std::string_view field, const WarnFunc& warn) {
  // Most rules hold no geodata: they are left as they are, without the warning's words being made.
  if (const json* member = FindMember(rule, field);
      member == nullptr || !NeedsGeodataDrop(*member)) {
    return false;
  }
  DropGeodataMember(rule, field, "dropped " + std::string(field) + " rule ",
                    ": Vantora client does not ship geosite.dat/geoip.dat", warn);
  return true;
}

bool hasRuleField(const json& rule, std::string_view field) {
  const json* member = FindMember(rule, field);
  if (member == nullptr) return false;
  if (member->is_array()) return !member->empty();
  if (member->is_string()) {
    return !strings::TrimUnicodeSpace(member->get_ref<const json::string_t&>()).empty();
  }
  return false;
}

bool hasOtherRuleCriteria(const json& rule) {
  static constexpr std::string_view kCriteria[] = {"port", "sourcePort", "network",  "source",
                                                   "user", "inboundTag", "protocol", "attrs"};
  for (const std::string_view field : kCriteria) {
    if (hasRuleField(rule, field)) return true;
  }
  return false;
}

std::string summarizeRule(const json& rule) {
  if (auto text = WriteCompactJson(rule)) return *text;
  return std::string(rule.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::vector<std::string> deduplicateStrings(const std::vector<std::string>& entries) {
  return deduplicateStringsCounted(entries, nullptr);
}

std::vector<std::string> deduplicateStringsCounted(const std::vector<std::string>& entries,
                                                   uint64_t* compares) {
  auto equal = [compares](std::string_view a, std::string_view b) {
    if (compares != nullptr) ++*compares;
    return a == b;
  };
  std::vector<std::string> result;
  std::unordered_set<std::string_view, ids::KeyedHash, decltype(equal)> seen(0, ids::KeyedHash{},
                                                                             equal);
  result.reserve(entries.size());
  seen.reserve(entries.size());
  for (const std::string& entry : entries) {
    std::string_view trimmed = strings::TrimUnicodeSpace(entry);
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    result.emplace_back(trimmed);
  }
  return result;
}

}  // namespace vantora::engine
