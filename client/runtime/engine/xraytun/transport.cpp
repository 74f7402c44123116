/*
 * Sorts a profile's server outbounds into a Hysteria and a VLESS family, then edits the routing
 * section in place to suit them. EnsureFallbackIntegrity adds a balancer over the Hysteria servers
 * with a VLESS fallback when there is none, and ApplyTransportProtocol narrows existing balancers
 * to one family. The latter creates no balancer, so a synthesized one is forced only if
 * EnsureFallbackIntegrity ran first. Both classify the outbounds afresh and report their changes
 * through `warn`.
 */
#include "client/runtime/engine/xraytun/transport.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_set>

#include "client/runtime/engine/xraytun/json_reader.h"
#include "client/runtime/engine/xraytun/options.h"
#include "client/runtime/engine/xraytun/sanitize.h"
#include "client/runtime/internal/strings/quote.h"
#include "client/runtime/internal/strings/unicode.h"

namespace vantora::engine {
namespace {

using json = ConfigJson;

// Ties the synthesized balancer to the rules that name it, so both must use this value. The
// warning text spells the name out separately.
constexpr const char* kBalancerTag = "hy-auto";

// The tags as a set, looked up once for every rule.
std::unordered_set<std::string_view> TagSet(const std::vector<std::string>& tags) {
  // The views point into the strings of `tags`, so that vector must outlive the set and stay
  // unchanged.
  return {tags.begin(), tags.end()};
}

// Null covers both a missing `routing` and one that is not an object. Otherwise the pointer refers
// into `profile`, so edits through it change the profile itself.
json* RoutingObject(json& profile) {
  auto it = profile.find("routing");
  return it != profile.end() && it->is_object() ? &*it : nullptr;
}

void RepointBalancers(json& routing, const std::vector<std::string>& tags) {
  auto balancers = routing.find("balancers");
  if (balancers == routing.end() || !balancers->is_array()) return;
  for (json& balancer : *balancers) {
    // Erasing a key from a JSON value that is not an object throws, so such entries are left as
    // they are.
    if (!balancer.is_object()) continue;
    // A fallback left in place could still name an outbound of the family that was not chosen.
    balancer.erase("fallbackTag");
    balancer["selector"] = tags;
  }
}

}  // namespace

OutboundFamilies ClassifyOutboundFamilies(const json& config) {
  OutboundFamilies families;
  if (!config.is_object()) return families;
  auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return families;
  for (const json& outbound : *outbounds) {
    const ConfigText* tag = FindText(outbound, "tag");
    // Without a tag, an outbound could not be named in a selector or a rule.
    if (tag == nullptr || !IsServerOutboundTag(*tag)) continue;
    const ConfigText* protocol = FindText(outbound, "protocol");
    const ConfigText* network = nullptr;
    if (const json* stream = FindMember(outbound, "streamSettings"); stream != nullptr) {
      network = FindText(*stream, "network");
    }
    // Tested before VLESS, so an outbound with protocol "vless" and network "hysteria" counts as
    // Hysteria.
    if ((protocol != nullptr && *protocol == "hysteria") ||
        (network != nullptr && *network == "hysteria")) {
      families.hysteria.emplace_back(*tag);
    } else if (protocol != nullptr && *protocol == "vless") {
      // The network is not examined here, so a VLESS outbound without `streamSettings` also joins
      // this family.
      families.xhttp.emplace_back(*tag);
    }
  }
  return families;
}

void ApplyTransportProtocol(json& profile, std::string_view protocol, const WarnFunc& warn) {
  // Case and outer blanks are dropped, so " XHTTP " becomes "xhttp". A value that matches no
  // branch below, such as "tcp", changes nothing and gives no warning.
  const std::string wanted = strings::LowerUnicode(strings::TrimUnicodeSpace(protocol));
  if (wanted.empty() || wanted == "auto") return;
  if (!profile.is_object()) return;
  const OutboundFamilies families = ClassifyOutboundFamilies(profile);
  json* routing = RoutingObject(profile);
  if (routing == nullptr) return;

  if (wanted == "hysteria2" || wanted == "hysteria") {
    // Returning before any edit keeps the balancers from getting an empty selector.
    if (families.hysteria.empty()) {
      Warn(warn, "cannot force hysteria2: no hysteria outbounds found");
      return;
    }
    RepointBalancers(*routing, families.hysteria);
    Warn(warn, "transport forced to hysteria2 (" + FormatTagList(families.hysteria) + ")");
  } else if (wanted == "xhttp") {
    if (families.xhttp.empty()) {
      Warn(warn, "cannot force xhttp: no xhttp outbounds found");
      return;
    }
    RepointBalancers(*routing, families.xhttp);
    // A rule that names a Hysteria outbound directly does not go through a balancer, so repointing
    // the balancers alone would leave it on Hysteria.
    if (auto rules = routing->find("rules"); rules != routing->end() && rules->is_array()) {
      const auto hysteria = TagSet(families.hysteria);
      for (json& rule : *rules) {
        const ConfigText* target = FindText(rule, "outboundTag");
        if (target != nullptr && hysteria.contains(*target)) {
          // A rule takes a single tag, so the first VLESS outbound in profile order is used.
          rule["outboundTag"] = families.xhttp.front();
        }
      }
    }
    Warn(warn, "transport forced to xhttp (" + FormatTagList(families.xhttp) + ")");
  }
}

// A false result does not mean an untouched profile: a missing or malformed `routing` is replaced
// before the families are checked.
bool EnsureFallbackIntegrity(json* profile, const WarnFunc& warn) {
  if (profile == nullptr || !profile->is_object()) return false;
  json* routing = RoutingObject(*profile);
  if (routing == nullptr) {
    (*profile)["routing"] = json{{"domainStrategy", "IPIfNonMatch"}, {"rules", json::array()}};
    routing = &(*profile)["routing"];
  }
  // Any non-empty array is accepted as it stands, while an empty one counts as having no balancer.
  if (auto balancers = routing->find("balancers");
      balancers != routing->end() && balancers->is_array() && !balancers->empty()) {
    return true;
  }
  const OutboundFamilies families = ClassifyOutboundFamilies(*profile);
  // Both families are needed, one for the selector and the other for the fallback.
  if (families.hysteria.empty() || families.xhttp.empty()) return false;

  const std::string& reserve = families.xhttp.front();
  json balancer = {{"tag", kBalancerTag},
                   {"selector", families.hysteria},
                   {"fallbackTag", reserve},
                   {"strategy", {{"type", "roundRobin"}}}};
  (*routing)["balancers"] = json::array({std::move(balancer)});
  Warn(warn, "synthesized hy-auto balancer with selector " + FormatTagList(families.hysteria) +
                 " and fallbackTag " + strings::Quote(reserve));

  auto has_observatory = [&](const char* name) {
    // An observatory set to JSON null counts as absent.
    auto it = profile->find(name);
    return it != profile->end() && !it->is_null();
  };
  if (!has_observatory("burstObservatory") && !has_observatory("observatory")) {
    // The fallback is observed along with the selected servers: hy1 and hy2 with reserve vl1 give
    // [hy1, hy2, vl1].
    json subjects = families.hysteria;
    subjects.push_back(reserve);
    (*profile)["burstObservatory"] = {{"subjectSelector", std::move(subjects)},
                                      {"pingConfig",
                                       {{"destination", kFallbackProbeUrl},
                                        {"interval", "10s"},
                                        {"timeout", "3s"},
                                        {"sampling", 2}}}};
    Warn(warn, "synthesized burstObservatory for Hysteria2 -> XHTTP fallback monitoring");
  }

  if (auto rules = routing->find("rules"); rules != routing->end() && rules->is_array()) {
    const auto hysteria = TagSet(families.hysteria);
    for (json& rule : *rules) {
      const ConfigText* target = FindText(rule, "outboundTag");
      if (target != nullptr && hysteria.contains(*target)) {
        // The direct target is removed so that the rule names only the balancer. Rules aimed at
        // VLESS or other outbounds keep theirs.
        rule.erase("outboundTag");
        rule["balancerTag"] = kBalancerTag;
      }
    }
  }
  return true;
}

}  // namespace vantora::engine
