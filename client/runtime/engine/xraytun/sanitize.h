// Geodata removal and fact extraction for a subscription's Xray configuration: the client
// ships no geosite.dat/geoip.dat, so every reference to them is dropped with a warning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/engine/xraytun/config_json.h"
#include "client/runtime/engine/xraytun/warn.h"

namespace vantora::engine {

// "geosite:", "geoip:", "ext:geosite", "ext:geoip" after trimming and lower-casing.
bool isGeodataPattern(std::string_view text);

// The comma-separated parts of `entry`, trimmed, without empty parts and without geodata
// parts (each dropped with "dropped geodata rule %q from <field>").
std::vector<std::string> SplitWithoutGeodata(std::string_view entry, std::string_view field,
                                             const WarnFunc& warn);

// Splits each entry at commas, drops blank and geodata parts (warning with `field`) and joins
// the rest; an entry with nothing left is dropped. An empty result means the list is absent.
std::vector<std::string> filterGeodataSlice(const std::vector<std::string>& entries,
                                            std::string_view field, const WarnFunc& warn);

// Drops geodata DNS servers, server domains and expectIPs, and host rules.
void sanitizeDNSConfig(ConfigJson& config, const WarnFunc& warn);

// The first DNS server that is an IP address (plain, host:port, or the host of a URL), in
// canonical form; "8.8.8.8" when there is none.
std::string extractPrimaryDNS(const ConfigJson& config);
std::string parseDNSAddress(std::string_view text);

// Not empty, not "direct" or "block", not beginning with "dns-".
bool IsServerOutboundTag(std::string_view tag);

struct ServerHosts {
  std::vector<std::string> ips;
  std::vector<std::string> domains;
};

// Hosts of the proxy server outbounds: settings.address, settings.vnext[].address,
// settings.servers[].address and streamSettings.hysteriaSettings.address.
ServerHosts extractServerAddresses(const ConfigJson& outbounds, const WarnFunc& warn);

// Appends a prefix or address (as a prefix) to `ips`, anything else to `domains`.
void classifyHost(std::string_view host, std::vector<std::string>& ips,
                  std::vector<std::string>& domains, const WarnFunc& warn);

bool hasDomainRulePrefix(std::string_view text);

// Drops geodata from a rule's `domain` or `ip` member; an emptied member is deleted. Returns
// whether the rule changed.
bool sanitizeRuleField(ConfigJson& rule, std::string_view field, const WarnFunc& warn);
// A non-empty array or a non-blank text.
bool hasRuleField(const ConfigJson& rule, std::string_view field);
// Any of port, sourcePort, network, source, user, inboundTag, protocol, attrs.
bool hasOtherRuleCriteria(const ConfigJson& rule);
// Compact JSON with members sorted by name.
std::string summarizeRule(const ConfigJson& rule);

// Trimmed, non-empty, first occurrences only (exact comparison). The entries come from the
// subscription, so they are indexed under the process's keyed hash: addresses made to share one
// value of the standard string hash cost no more than any others.
std::vector<std::string> deduplicateStrings(const std::vector<std::string>& entries);
// deduplicateStrings, adding to `*compares` the comparisons of two entries it made.
std::vector<std::string> deduplicateStringsCounted(const std::vector<std::string>& entries,
                                                   uint64_t* compares);

}  // namespace vantora::engine
