/*
 * Decides whether an engine configuration may be used and rewrites an accepted one into the text
 * for the engine. vuruConfigObject is the gate: it refuses unknown top-level members, drops
 * metadata and checks the rest for file references and observatory rules. parseVuruTun applies the
 * TUN rules on top of it, and normalizeVuruConfig runs both before it replaces the log section.
 * Each starts from the configuration text and keeps nothing between calls. A refusal carries a
 * code but not the member at fault.
 */
#include "client/runtime/vuru/prepare/gate.h"

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"
#include "client/runtime/logging/xray_log.h"
#include "client/runtime/vuru/prepare/config_json.h"
#include "client/runtime/vuru/prepare/errors.h"
#include "client/runtime/vuru/prepare/gate_rules.h"
#include "client/runtime/vuru/prepare/lan.h"

namespace vantora::vuru {
namespace {

using nlohmann::ordered_json;

// Subscription metadata: accepted in a configuration, never handed to the engine.
constexpr std::array<std::string_view, 6> kMetadataMembers = {
    "meta", "remarks", "serverDescription", "excludeRoutes", "exclude_routes", "exclude-routes-set",
};
// Sections searched for file references. The section's name starts the location path that those
// rules match, as in "outbounds.*.streamSettings.wsSettings".
constexpr std::array<std::string_view, 4> kCheckedSections = {"dns", "routing", "inbounds",
                                                              "outbounds"};

constexpr std::string_view kAdapterPrefix = "VantoraVuru-";
// The prefix has 12 characters, so these limits leave 1 to 20 for the rest of the name.
constexpr size_t kMinAdapterName = 13;
constexpr size_t kMaxAdapterName = 32;

bool AdapterNameAcceptable(std::string_view name) {
  if (!name.starts_with(kAdapterPrefix) || name.size() < kMinAdapterName ||
      name.size() > kMaxAdapterName) {
    return false;
  }
  // After the prefix only lower-case letters, digits and hyphens may follow: "VantoraVuru-ui"
  // passes, "VantoraVuru-UI" does not.
  for (char c : name.substr(kAdapterPrefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// A member that is a list of texts; absent or null reads as empty, any other type fails.
bool ReadTextList(const ordered_json& object, std::string_view name,
                  std::vector<std::string>& out) {
  auto member = object.find(name);
  if (member == object.end() || member->is_null()) return true;
  if (!member->is_array()) return false;
  for (const auto& entry : *member) {
    if (!entry.is_string()) return false;
    out.push_back(entry.get<std::string>());
  }
  return true;
}

// Both values are required, in either order, and nothing else. An absent list reads as empty and
// fails, as does "dns" given twice.
bool LeakListAcceptable(const std::vector<std::string>& leak) {
  return leak.size() == 2 && ((leak[0] == "dns" && leak[1] == "misconfigtun") ||
                              (leak[0] == "misconfigtun" && leak[1] == "dns"));
}

bool PrefixesAcceptable(const std::vector<std::string>& texts,
                        std::vector<netaddr::Prefix>* parsed = nullptr) {
  for (const std::string& text : texts) {
    Result<netaddr::Prefix> prefix = netaddr::Prefix::Parse(text, {.allow_host_bits = true});
    if (!prefix) return false;
    if (parsed != nullptr) parsed->push_back(*prefix);
  }
  return true;
}

// Each DNS server is a plain IPv4 address the tunnel routes, so lookups cannot leak around it.
bool DnsServersAcceptable(const std::vector<std::string>& dns,
                          const std::vector<netaddr::Prefix>& routes) {
  for (const std::string& text : dns) {
    Result<netaddr::Address> address = netaddr::Address::Parse(text);
    if (!address || !address->Is4() || address->IsLoopback() || address->IsUnspecified()) {
      return false;
    }
    bool routed = false;
    for (const netaddr::Prefix& route : routes) {
      if (route.Contains(*address)) routed = true;
    }
    if (!routed) return false;
  }
  return true;
}

// The TUN rules on a configuration that has passed the gate; false on any violation.
bool ReadTunSettings(std::string_view configuration, const ordered_json& config,
                     vuruTunSettings& out) {
  auto inbounds = config.find("inbounds");
  auto outbounds = config.find("outbounds");
  // The gate checks the members it finds but does not demand these two, so their absence has to be
  // caught here.
  if (inbounds == config.end() || !inbounds->is_array() || outbounds == config.end() ||
      !outbounds->is_array()) {
    return false;
  }
  if (inbounds->size() != 1 || outbounds->empty()) return false;
  const ordered_json& inbound = inbounds->front();
  if (!inbound.is_object()) return false;
  auto protocol = inbound.find("protocol");
  // A JSON value of another type compares unequal to the text, so this also refuses a protocol
  // that is not a string.
  if (protocol == inbound.end() || *protocol != "tun") return false;
  auto settings_member = inbound.find("settings");
  if (settings_member == inbound.end() || !settings_member->is_object()) return false;
  const ordered_json& settings = *settings_member;

  if (!ReadOptionalText(settings, "name", out.Name) || !AdapterNameAcceptable(out.Name))
    return false;
  if (!ReadTextList(settings, "dns", out.DNS) || !ReadTextList(settings, "gateway", out.Gateway) ||
      !ReadTextList(settings, "autoSystemRoutingTable", out.Routes) ||
      !ReadTextList(settings, "autoSystemWfpBlockLeak", out.Leak)) {
    return false;
  }
  // Absent lists were read as empty and are refused here. DnsServersAcceptable relies on this,
  // since it would accept an empty server list.
  if (out.DNS.empty() || out.Gateway.empty() || out.Routes.empty()) return false;
  auto outbound_interface = settings.find("autoOutboundsInterface");
  // Absent or null leaves OutboundInterface at its default; the only value accepted is "auto".
  if (outbound_interface != settings.end() && !outbound_interface->is_null()) {
    if (*outbound_interface != "auto") return false;
    out.OutboundInterface = "auto";
  }
  if (!LeakListAcceptable(out.Leak)) return false;
  // Works on the configuration text, not on the parsed object. A policy error refuses the
  // configuration, while either answer of a valid policy is accepted and recorded.
  Result<bool> lan = vuruLANPolicy(configuration);
  if (!lan) return false;
  out.LANBypass = *lan;
  std::vector<netaddr::Prefix> routes;
  // The routes are parsed here for the DNS check that follows, so this step must come first. The
  // gateways are only checked for form.
  if (!PrefixesAcceptable(out.Routes, &routes) || !PrefixesAcceptable(out.Gateway)) return false;
  return DnsServersAcceptable(out.DNS, routes);
}

}  // namespace

// The complete list of top-level members a configuration may have; vuruConfigObject refuses any
// other name. The contents of "log" are not examined there, and normalizeVuruConfig replaces that
// section.
bool vuruGateMember(std::string_view name) {
  return IsOneOf(name, kCheckedSections) || IsOneOf(name, kMetadataMembers) || name == "log" ||
         name == "observatory" || name == "burstObservatory";
}

Result<ordered_json> vuruConfigObject(std::string_view configuration) {
  Result<ordered_json> config = ReadConfigObject(configuration, kUnsafeConfig);
  if (!config) return config;
  for (auto it = config->begin(); it != config->end();) {
    const std::string name = it.key();
    bool acceptable = true;
    if (IsOneOf(name, kCheckedSections)) {
      acceptable = vuruNoFileReferencesAt(it.value(), name);
    } else if (name == "observatory" || name == "burstObservatory") {
      acceptable = vuruObservatory(it.value(), name == "burstObservatory");
    } else if (IsOneOf(name, kMetadataMembers)) {
      // Erasing moves the later members and yields the iterator to the next one, so the loop
      // continues without the increment; advancing as well would skip a member unchecked.
      it = config->erase(it);
      continue;
    } else if (!vuruGateMember(name)) {
      acceptable = false;
    }
    if (!acceptable) return Error(kUnsafeConfig);
    ++it;
  }
  // The selectors are checked against the whole configuration, so this waits until every member
  // has passed its own check.
  for (std::string_view name : {"observatory", "burstObservatory"}) {
    auto observatory = config->find(name);
    if (observatory != config->end() && observatory->is_object() &&
        !vuruProbeSelectors(*config, *observatory)) {
      return Error(kUnsafeConfig);
    }
  }
  return config;
}

Result<vuruTunSettings> parseVuruTun(std::string_view configuration) {
  Result<ordered_json> config = vuruConfigObject(configuration);
  // A refusal by the gate is reported under the TUN code, so callers of this function see a single
  // code for both causes.
  if (!config) return Error(kInvalidTunConfig);
  vuruTunSettings settings;
  if (!ReadTunSettings(configuration, *config, settings)) return Error(kInvalidTunConfig);
  return settings;
}

Result<std::string> normalizeVuruConfig(std::string_view configuration, std::string_view work_dir) {
  // The gate runs first so that its refusal keeps the code kUnsafeConfig; parseVuruTun would
  // report the same failure as kInvalidTunConfig.
  Result<ordered_json> config = vuruConfigObject(configuration);
  if (!config) return config.error();
  // Called only for its verdict; the settings it reads are not used.
  Result<vuruTunSettings> tun = parseVuruTun(configuration);
  if (!tun) return tun.error();
  (*config)["log"] = ordered_json(logging::DefaultXrayLogConfig(std::filesystem::path(work_dir)));
  // The text comes from the gated object, so it lacks the metadata members and has the default log
  // section whether or not the input had one.
  return DumpConfig(*config);
}

}  // namespace vantora::vuru
