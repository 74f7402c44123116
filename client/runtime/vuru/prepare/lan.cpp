/*
 * Puts the LAN bypass rule into a configuration, takes it out, and reports whether it is there.
 * Both public functions recognize the rule by its tag alone, but they treat a tagged rule
 * differently: configureVuruLAN drops every one and may write a fresh one, while vuruLANPolicy
 * insists that the rule it finds has the exact form written here. The builder and the exact check
 * therefore have to change together. Every refusal carries kInvalidLanPolicy.
 */
#include "client/runtime/vuru/prepare/lan.h"

#include <nlohmann/json.hpp>

#include "client/runtime/engine/xraytun/options.h"
#include "client/runtime/vuru/prepare/config_json.h"
#include "client/runtime/vuru/prepare/errors.h"

namespace vantora::vuru {
namespace {

using nlohmann::ordered_json;

// LanRuleExact compares against this form: four members, and the networks in the order of
// DefaultTunLANRoutes. A member added here without a change there would make vuruLANPolicy refuse
// the rule this file writes.
ordered_json LanRule() {
  ordered_json networks = ordered_json::array();
  for (std::string_view network : engine::DefaultTunLANRoutes) networks.push_back(network);
  return ordered_json{{"type", "field"},
                      {"ruleTag", kVuruLANRuleTag},
                      {"ip", std::move(networks)},
                      {"outboundTag", "direct"}};
}

// Looks at the tag only, so an altered rule still counts as the LAN rule and can be removed or
// refused. A tag that is not text makes it an ordinary rule.
bool IsLanRule(const ordered_json& rule) {
  if (!rule.is_object()) return false;
  auto tag = rule.find("ruleTag");
  return tag != rule.end() && tag->is_string() && *tag == kVuruLANRuleTag;
}

// Expects a rule that IsLanRule has accepted. That settles ruleTag, so with a size of 4 and the
// three members checked below there is no room for an extra one such as "network".
bool LanRuleExact(const ordered_json& rule) {
  if (rule.size() != 4) return false;
  auto type = rule.find("type");
  auto outbound = rule.find("outboundTag");
  auto ip = rule.find("ip");
  if (type == rule.end() || *type != "field" || outbound == rule.end() || *outbound != "direct" ||
      ip == rule.end() || !ip->is_array() || ip->size() != engine::DefaultTunLANRoutes.size()) {
    return false;
  }
  // Compares position by position, so the same networks in another order do not match. The size
  // check above keeps both indexes in range.
  for (size_t i = 0; i < ip->size(); ++i) {
    if (!(*ip)[i].is_string() || (*ip)[i] != engine::DefaultTunLANRoutes[i]) return false;
  }
  return true;
}

}  // namespace

// The checks apply when disabling too, so a configuration of the wrong shape is refused even if
// there is nothing to remove. Outbounds are not looked at here; vuruLANPolicy is where "direct"
// has to be a freedom outbound.
Result<std::string> configureVuruLAN(std::string_view configuration, bool enabled) {
  Result<ordered_json> config = ReadConfigObject(configuration, kInvalidLanPolicy);
  if (!config) return config.error();
  auto inbounds = config->find("inbounds");
  if (inbounds == config->end() || !inbounds->is_array() || inbounds->size() != 1) {
    return Error(kInvalidLanPolicy);
  }
  const ordered_json& inbound = inbounds->front();
  // The inbound is const, and reading a missing key of a const JSON object is undefined, so each
  // contains() has to come before its lookup.
  if (!inbound.is_object() || !inbound.contains("protocol") || inbound["protocol"] != "tun" ||
      !inbound.contains("settings") || !inbound["settings"].is_object()) {
    return Error(kInvalidLanPolicy);
  }
  auto routing = config->find("routing");
  if (routing == config->end() || !routing->is_object()) return Error(kInvalidLanPolicy);
  auto rules = routing->find("rules");
  if (rules == routing->end() || !rules->is_array()) return Error(kInvalidLanPolicy);
  ordered_json kept = ordered_json::array();
  // The rule goes first because Xray uses the first rule that matches; behind a broader rule it
  // might never be reached.
  if (enabled) kept.push_back(LanRule());
  for (auto& rule : *rules) {
    // The other rules keep their order. From a, LAN, b this gives LAN, a, b when enabled and a, b
    // when disabled, and running it again changes nothing.
    if (!IsLanRule(rule)) kept.push_back(std::move(rule));
  }
  *rules = std::move(kept);
  return DumpConfig(*config);
}

// Has three outcomes: true for one exact rule with a usable "direct" outbound, false for no LAN
// rule, and an error for anything in between, so a damaged rule is never reported as merely
// absent.
Result<bool> vuruLANPolicy(std::string_view configuration) {
  Result<ordered_json> config = ReadConfigObject(configuration, kInvalidLanPolicy);
  if (!config) return config.error();
  size_t direct_outbounds = 0;
  bool direct_is_freedom = true;
  // Missing or null outbounds count as none, which is an error only if a LAN rule turns up later.
  if (auto outbounds = config->find("outbounds");
      outbounds != config->end() && !outbounds->is_null()) {
    if (!outbounds->is_array()) return Error(kInvalidLanPolicy);
    for (const auto& outbound : *outbounds) {
      if (outbound.is_null()) continue;
      if (!outbound.is_object()) return Error(kInvalidLanPolicy);
      std::string tag;
      std::string protocol;
      if (!ReadOptionalText(outbound, "tag", tag) ||
          !ReadOptionalText(outbound, "protocol", protocol)) {
        return Error(kInvalidLanPolicy);
      }
      if (tag != "direct") continue;
      ++direct_outbounds;
      // Only noted here, because whether it matters depends on the rules, which have not been read
      // yet.
      if (protocol != "freedom") direct_is_freedom = false;
    }
  }
  size_t lan_rules = 0;
  if (auto routing = config->find("routing"); routing != config->end() && !routing->is_null()) {
    if (!routing->is_object()) return Error(kInvalidLanPolicy);
    if (auto rules = routing->find("rules"); rules != routing->end() && !rules->is_null()) {
      if (!rules->is_array()) return Error(kInvalidLanPolicy);
      for (const auto& rule : *rules) {
        // Stricter than the outbound loop: a null rule is refused, while a null outbound is
        // skipped.
        if (!rule.is_object()) return Error(kInvalidLanPolicy);
        if (!IsLanRule(rule)) continue;
        if (!LanRuleExact(rule)) return Error(kInvalidLanPolicy);
        ++lan_rules;
      }
    }
  }
  // Has to come before the outbound check, since a configuration without the rule may lack a
  // "direct" outbound or have several.
  if (lan_rules == 0) return false;
  if (lan_rules > 1 || direct_outbounds != 1 || !direct_is_freedom) return Error(kInvalidLanPolicy);
  return true;
}

}  // namespace vantora::vuru
