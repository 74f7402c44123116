/*
 * Rewrites a subscription's JSON into the configuration text for an Xray TUN session. The public
 * functions funnel into one generating function, which decodes the text, picks the configuration
 * out of an array or wrapper, and edits that tree in place: excludes and policy first, then DNS,
 * inbounds, outbounds and routing. Lists are moved out of the tree, changed and moved back, so a
 * step must run while the data it reads is still there. The steps share the resolved options and a
 * warning callback that reports what the geodata and rule filters drop.
 */
#include "client/runtime/engine/xraytun/generator.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/runtime/engine/xraytun/direct_rules.h"
#include "client/runtime/engine/xraytun/ip.h"
#include "client/runtime/engine/xraytun/json_reader.h"
#include "client/runtime/engine/xraytun/json_writer.h"
#include "client/runtime/engine/xraytun/process_bypass.h"
#include "client/runtime/engine/xraytun/sanitize.h"
#include "client/runtime/engine/xraytun/transport.h"
#include "client/runtime/engine/xraytun/warn.h"
#include "client/runtime/internal/strings/quote.h"
#include "client/runtime/internal/strings/split.h"
#include "client/runtime/internal/strings/unicode.h"

namespace vantora::engine {

const Error ErrEmptyProfile("empty_profile_payload");
const Error ErrInvalidProfile("invalid_profile_json");

namespace {

using json = ConfigJson;

// Top-level members that carry the per-application policy; Xray never sees them.
constexpr std::string_view kPolicyMembers[] = {"per-app-proxy-list",
                                               "per-app-proxy-mode",
                                               "per-app-proxy-list-set",
                                               "per-app-proxy-list-windows",
                                               "per-app-proxy-mode-windows",
                                               "per_app_proxy_list_windows",
                                               "per-app-proxy-list-windows-add",
                                               "per-app-proxy-list-windows-set"};

// What the generator reads of a subscription's document. Its steps look into outbounds only for
// the tag, the protocol, the network and the server addresses, and into inbounds only for the
// protocol; the rest of each (users, keys, TLS and transport settings: most of a large
// subscription) passes through to the output as its source text, without a tree being built,
// written and freed for it. Every other part of the configuration is decoded. A step that comes
// to read more of an outbound or inbound names it here.
extern const LenientShape kDocumentShape;
// Shared by every place where a server address sits directly in an object; the sibling members
// stay source text.
const LenientMember kServerHolderMembers[] = {{"address", nullptr}};
const LenientShape kServerHolderShape{.members = kServerHolderMembers,
                                      .other_members = &kPassThroughShape};
const LenientShape kServerListShape{.first_element = &kServerHolderShape,
                                    .other_elements = &kServerHolderShape};
// A server address can sit in the settings themselves or in the entries of "vnext" or "servers",
// so all three paths have to be decoded for the direct rules to find it.
const LenientMember kOutboundSettingsMembers[] = {
    {"address", nullptr}, {"vnext", &kServerListShape}, {"servers", &kServerListShape}};
const LenientShape kOutboundSettingsShape{.members = kOutboundSettingsMembers,
                                          .other_members = &kPassThroughShape};
const LenientMember kStreamSettingsMembers[] = {{"network", nullptr},
                                                {"hysteriaSettings", &kServerHolderShape}};
const LenientShape kStreamSettingsShape{.members = kStreamSettingsMembers,
                                        .other_members = &kPassThroughShape};
const LenientMember kOutboundMembers[] = {{"tag", nullptr},
                                          {"protocol", nullptr},
                                          {"settings", &kOutboundSettingsShape},
                                          {"streamSettings", &kStreamSettingsShape}};
const LenientShape kOutboundShape{.members = kOutboundMembers, .other_members = &kPassThroughShape};
// Both element slots are set because every outbound matters, unlike the document array below,
// where the elements after the first are passed through.
const LenientShape kOutboundListShape{.first_element = &kOutboundShape,
                                      .other_elements = &kOutboundShape};
const LenientMember kInboundMembers[] = {{"protocol", nullptr}};
const LenientShape kInboundShape{.members = kInboundMembers, .other_members = &kPassThroughShape};
const LenientShape kInboundListShape{.first_element = &kInboundShape,
                                     .other_elements = &kInboundShape};
// A configuration object (or a wrapper, which may be the configuration itself), or an array whose
// first element is the configuration and whose other elements are ignored.
const LenientMember kConfigurationMembers[] = {{"outbounds", &kOutboundListShape},
                                               {"inbounds", &kInboundListShape},
                                               {"rawConfig", &kDocumentShape}};
// The shape refers to itself, hence the extern declaration above: an array's first element and an
// object under "rawConfig" are read by the same rules as a bare configuration. No other_members is
// given, so members such as "dns" and "routing" are decoded in full and can be edited.
const LenientShape kDocumentShape{.members = kConfigurationMembers,
                                  .first_element = &kDocumentShape,
                                  .other_elements = &kPassThroughShape};

// Keeps ErrInvalidProfile recognisable through Is() while adding the detail: "empty array" gives
// "invalid_profile_json: empty array".
Error InvalidProfile(std::string_view detail) {
  return Error::Wrap("", ErrInvalidProfile, std::string(": ") + std::string(detail));
}

// Keeps non-empty texts that are not geodata (warning for geodata), collecting them in `kept`.
void CleanExcludeArray(json& member, std::string_view name, std::vector<std::string>& kept,
                       const WarnFunc& warn) {
  json result = json::array();
  for (json& element : member) {
    // Elements that are not text, and empty texts, go without a warning; only geodata is reported.
    if (!element.is_string()) continue;
    const json::string_t& text = element.get_ref<const json::string_t&>();
    if (text.empty()) continue;
    if (isGeodataPattern(text)) {
      Warn(warn, "dropped geodata rule " + strings::Quote(text) + " from " + std::string(name));
      continue;
    }
    // The copy has to come before the move below, because `text` refers into `element`.
    kept.emplace_back(text);
    result.push_back(std::move(element));
  }
  member = std::move(result);
}

// Expects `member` to hold text, which callers check first. The surviving parts are written back
// joined by commas, so the member stays a text and does not turn into an array.
void CleanExcludeText(json& member, std::string_view name, std::vector<std::string>& kept,
                      const WarnFunc& warn) {
  const std::vector<std::string> parts =
      SplitWithoutGeodata(member.get_ref<const json::string_t&>(), name, warn);
  kept.insert(kept.end(), parts.begin(), parts.end());
  member = strings::Join(parts, ",");
}

bool IsNonEmptyText(const json& value) {
  return value.is_string() && !value.get_ref<const json::string_t&>().empty();
}

// Each spelling is accepted in its own form: "excludeRoutes" as array or text,
// "exclude-routes-set" as text, "exclude_routes" as array. A member of another type stays in the
// configuration as it is and adds nothing to `kept`.
void CleanExcludeMembers(json& config, std::vector<std::string>& kept, const WarnFunc& warn) {
  if (auto it = config.find("excludeRoutes"); it != config.end()) {
    if (it->is_array()) {
      CleanExcludeArray(*it, "excludeRoutes", kept, warn);
    } else if (IsNonEmptyText(*it)) {
      CleanExcludeText(*it, "excludeRoutes", kept, warn);
    }
  }
  if (auto it = config.find("exclude-routes-set"); it != config.end() && IsNonEmptyText(*it)) {
    CleanExcludeText(*it, "exclude-routes-set", kept, warn);
  }
  if (auto it = config.find("exclude_routes"); it != config.end() && it->is_array()) {
    CleanExcludeArray(*it, "exclude_routes", kept, warn);
  }
}

// Names are compared in lower case, so "Per-App-Proxy-Mode-WINDOWS" goes too. An entry added to
// kPolicyMembers must therefore be written in lower case or it will never match.
void RemovePolicyMembers(json& config) {
  for (auto it = config.begin(); it != config.end();) {
    const std::string lowered = strings::LowerUnicode(it.key());
    if (std::find(std::begin(kPolicyMembers), std::end(kPolicyMembers), lowered) !=
        std::end(kPolicyMembers)) {
      // erase() returns the iterator after the removed member, so this branch must not advance it
      // again.
      it = config.erase(it);
    } else {
      ++it;
    }
  }
}

// An empty list was emptied by the geodata filter and is written as null.
json ListOrNull(const std::vector<std::string>& list) {
  return list.empty() ? json(nullptr) : json(list);
}

// Unlike the option lists, `dns` is written without the null conversion; the caller passes at
// least one server.
json TunInbound(const XrayTunOptions& o, const std::vector<std::string>& dns) {
  return json{{"tag", "tun-in"},
              {"port", 0},
              {"protocol", "tun"},
              {"settings",
               {{"name", o.AdapterName},
                {"desc", o.AdapterDesc},
                {"mtu", o.MTU},
                {"gateway", ListOrNull(o.Gateway)},
                {"dns", dns},
                {"autoSystemRoutingTable", ListOrNull(o.AutoSystemRoutingTable)},
                {"autoOutboundsInterface", o.AutoOutboundsInterface},
                {"autoSystemWfpBlockLeak", ListOrNull(o.AutoSystemWfpBlockLeak)}}},
              {"sniffing",
               {{"enabled", true},
                {"destOverride", json::array({"http", "tls", "quic"})},
                {"routeOnly", true}}}};
}

// A null from FindText counts as unequal, so an inbound without a "protocol" is not taken for a
// TUN inbound.
bool TextEquals(const json& object, std::string_view name, std::string_view value) {
  const ConfigText* text = FindText(object, name);
  return text != nullptr && *text == value;
}

// Matches on the outbound tag and an "ip" list holding exactly "::/0"; "type" is not looked at, so
// a subscription's rule that leaves it out still counts. The same test decides whether a block
// rule has to be added and which rules go when IPv6 is allowed.
bool IsIpv6BlockRule(const json& rule) {
  if (!rule.is_object() || !TextEquals(rule, "outboundTag", "block")) return false;
  auto ip = rule.find("ip");
  return ip != rule.end() && ip->is_array() && ip->size() == 1 && (*ip)[0].is_string() &&
         (*ip)[0].get_ref<const json::string_t&>() == "::/0";
}

// Entries that do not parse as a prefix count as not IPv6 instead of failing the run.
bool HasIpv6Prefix(const std::vector<std::string>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const std::string& entry) {
    auto prefix = ParseConfigPrefix(entry);
    return prefix && prefix->family() == netaddr::Family::kIPv6;
  });
}

// Whether a rule of the subscription stays, with the geodata taken out of it; a rule left
// without criteria goes.
bool KeepSanitizedRule(json& rule, const WarnFunc& warn) {
  if (!rule.is_object()) return true;
  static constexpr std::string_view kDomain = "domain", kIp = "ip";
  // Taken before the two sanitizing calls, since afterwards a rule that lost its geodata looks the
  // same as one that never had a domain or ip.
  const bool had_criteria = hasRuleField(rule, kDomain) || hasRuleField(rule, kIp);
  const bool domain_changed = sanitizeRuleField(rule, kDomain, warn);
  const bool ip_changed = sanitizeRuleField(rule, kIp, warn);
  // A rule left as it was keeps what it had.
  const bool has_criteria = domain_changed || ip_changed
                                ? hasRuleField(rule, kDomain) || hasRuleField(rule, kIp)
                                : had_criteria;
  // A rule that lost all its domain and ip entries goes even if it has a port: {"domain":
  // ["geosite:cn"], "port": "443"} would otherwise widen from some sites to everything on port
  // 443.
  if (had_criteria) {
    if (!has_criteria) {
      Warn(warn, "dropped routing rule because all domain/ip criteria were geodata: " +
                     summarizeRule(rule));
      return false;
    }
  } else if (!hasOtherRuleCriteria(rule)) {
    Warn(warn, "dropped empty routing rule: " + summarizeRule(rule));
    return false;
  }
  return true;
}

// The subscription's rules without geodata, in place (nothing is copied or made anew for the
// rules that stay); anything but an array becomes an empty list.
void SanitizeRules(json& rules, const WarnFunc& warn) {
  // The caller reads `rules` as an array afterwards, so the type is settled here.
  if (!rules.is_array()) {
    rules = json::array();
    return;
  }
  auto& list = rules.get_ref<json::array_t&>();
  size_t kept = 0;
  for (json& rule : list) {
    if (!KeepSanitizedRule(rule, warn)) continue;
    // Compacts the survivors towards the front: from [A, dropped, C], C moves to index 1 and the
    // tail from index 2 is erased. The address check avoids moving a rule onto itself while
    // nothing has been dropped yet.
    if (&rule != &list[kept]) list[kept] = std::move(rule);
    ++kept;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
}

// The chosen configuration, with the exclude routes found on a wrapper around it. Routes from the
// configuration's own members are appended to the same list later, so the wrapper's stay first.
struct Selection {
  json config;
  std::vector<std::string> embedded_excludes;
};

// Takes the document by value and moves the chosen part out of it. An unusable "rawConfig" is not
// an error: the wrapper is then used as the configuration, with "rawConfig" still in it.
Result<Selection> SelectConfiguration(json document, const WarnFunc& warn) {
  Selection selection;
  if (document.is_array()) {
    if (document.empty()) return InvalidProfile("empty array");
    if (!document[0].is_object()) return InvalidProfile("array element is not an object");
    selection.config = std::move(document[0]);
    return selection;
  }
  if (!document.is_object()) return InvalidProfile("expected JSON object or array");
  auto raw = document.find("rawConfig");
  if (raw == document.end()) {
    selection.config = std::move(document);
    return selection;
  }
  // A wrapper around the configuration; its own exclude routes come first.
  if (auto excludes = document.find("excludeRoutes");
      excludes != document.end() && excludes->is_array()) {
    // The array is cleaned in place as well as collected. If the wrapper turns out to be the
    // configuration, its routes are collected a second time, but the geodata is already gone and
    // is not warned about twice.
    CleanExcludeArray(*excludes, "excludeRoutes", selection.embedded_excludes, warn);
  }
  if (raw->is_object()) {
    selection.config = std::move(*raw);
  } else if (raw->is_array() && !raw->empty() && (*raw)[0].is_object()) {
    selection.config = std::move((*raw)[0]);
  } else if (raw->is_string()) {
    auto inner = ReadLenientJson(raw->get_ref<const json::string_t&>(), &kDocumentShape);
    // Text must decode to an object; broken JSON and text holding an array both fall back to the
    // wrapper.
    if (inner && inner->is_object()) {
      selection.config = std::move(*inner);
    } else {
      selection.config = std::move(document);
    }
  } else {
    selection.config = std::move(document);
  }
  return selection;
}

Result<std::string> Generate(std::string_view profile_json, const XrayTunOptions* opts,
                             const WarnFunc& warn) {
  // Every tree of the run is built in this arena, texts included, and gone before it closes
  // (the configuration is abandoned to it, not destroyed). A large subscription's tree fits in
  // three times its text, so one block mostly holds it.
  ConfigArena arena(profile_json.size() * 3);
  auto document = ReadLenientJson(profile_json, &kDocumentShape);
  if (!document) return InvalidProfile(document.error().Text());
  auto selection = SelectConfiguration(std::move(*document), warn);
  if (!selection) return selection.error();
  json& config = selection->config;

  CleanExcludeMembers(config, selection->embedded_excludes, warn);
  // The policy has to be read before the next call deletes the members it comes from.
  std::optional<ProcessBypassPolicy> policy = ParseWindowsProcessBypassPolicy(config);
  RemovePolicyMembers(config);

  XrayTunOptions o = ResolveXrayTunOptions(opts);
  // A policy in the options replaces the profile's as a whole; the two are not merged.
  if (o.ServerProcessBypass) policy = o.ServerProcessBypass;

  // The routes line up as the options' own, then the profile's, then the LAN defaults.
  o.ExcludeRoutes.insert(o.ExcludeRoutes.end(), selection->embedded_excludes.begin(),
                         selection->embedded_excludes.end());
  if (FlagOn(o.LanBypass)) {
    o.ExcludeRoutes.insert(o.ExcludeRoutes.end(), DefaultTunLANRoutes.begin(),
                           DefaultTunLANRoutes.end());
    o.ExcludeRoutes.insert(o.ExcludeRoutes.end(), DefaultTunLANDiscoveryRoutes.begin(),
                           DefaultTunLANDiscoveryRoutes.end());
  }

  // Filtering comes after the lists are assembled, so it covers every source of routes, and before
  // the emptiness checks and IPv6 additions below, which must see the final entries.
  o.ExcludeRoutes = filterGeodataSlice(o.ExcludeRoutes, "ExcludeRoutes", warn);
  o.ServerAddresses = filterGeodataSlice(o.ServerAddresses, "ServerAddresses", warn);
  o.AutoSystemRoutingTable =
      filterGeodataSlice(o.AutoSystemRoutingTable, "AutoSystemRoutingTable", warn);
  o.Gateway = filterGeodataSlice(o.Gateway, "Gateway", warn);
  o.DNSServers = filterGeodataSlice(o.DNSServers, "DNSServers", warn);

  const bool block_ipv6 = FlagOn(o.BlockIPv6);
  const bool keep_inbounds = FlagOn(o.KeepExistingInbounds);
  if (!block_ipv6) {
    if (std::find(o.AutoSystemRoutingTable.begin(), o.AutoSystemRoutingTable.end(), "::/0") ==
        o.AutoSystemRoutingTable.end()) {
      o.AutoSystemRoutingTable.push_back("::/0");
    }
    if (!HasIpv6Prefix(o.Gateway)) o.Gateway.push_back("fc00::1/64");
  }

  // These steps edit the configuration while its outbounds and routing are still in it; further
  // down those lists are moved out. DNS is cleaned first so that the primary server below is
  // picked from what remains.
  sanitizeDNSConfig(config, warn);
  EnsureFallbackIntegrity(&config, warn);
  ApplyTransportProtocol(config, o.TransportProtocol, warn);

  // The options' servers win. If there are none, or all of them were geodata, the tunnel gets one
  // address taken from the configuration.
  const std::vector<std::string> dns =
      o.DNSServers.empty() ? std::vector<std::string>{extractPrimaryDNS(config)} : o.DNSServers;

  json inbounds = json::array({TunInbound(o, dns)});
  if (auto existing = config.find("inbounds");
      keep_inbounds && existing != config.end() && existing->is_array()) {
    for (json& inbound : *existing) {
      // An existing TUN inbound would compete with the generated one, so it is dropped, as are
      // elements that are not objects.
      if (inbound.is_object() && !TextEquals(inbound, "protocol", "tun")) {
        inbounds.push_back(std::move(inbound));
      }
    }
  }
  // Replaces the old list even when nothing was kept from it, so without KeepExistingInbounds the
  // TUN inbound stands alone.
  config["inbounds"] = std::move(inbounds);

  json outbounds = json::array();
  if (auto existing = config.find("outbounds"); existing != config.end() && existing->is_array()) {
    outbounds = std::move(*existing);
  }
  bool has_direct = false, has_block = false;
  for (const json& outbound : outbounds.get_ref<const json::array_t&>()) {
    // One lookup of the tag for both.
    const ConfigText* tag = FindText(outbound, "tag");
    if (tag == nullptr) continue;
    has_direct = has_direct || *tag == "direct";
    has_block = has_block || *tag == "block";
  }
  // Added at the end because Xray sends traffic that no rule matches to the first outbound;
  // putting these in front would change the subscription's default.
  if (!has_direct) outbounds.push_back({{"tag", "direct"}, {"protocol", "freedom"}});
  if (!has_block) outbounds.push_back({{"tag", "block"}, {"protocol", "blackhole"}});
  // Must run before the outbounds are moved back, as it reads the server addresses from them.
  json direct_rules = BuildDirectRules(outbounds, o, policy, warn);
  config["outbounds"] = std::move(outbounds);

  auto routing_it = config.find("routing");
  // A missing or malformed "routing" is replaced whole. An existing object keeps its own
  // "domainStrategy", or the lack of one.
  if (routing_it == config.end() || !routing_it->is_object()) {
    config["routing"] = {{"domainStrategy", "IPIfNonMatch"}, {"rules", json::array()}};
    // Looked up again because the iterator may have been end() before the assignment. `routing`
    // then refers into `config`, so no member should be added to `config` from here on.
    routing_it = config.find("routing");
  }
  json& routing = *routing_it;
  json rules = json::array();
  if (auto existing = routing.find("rules"); existing != routing.end()) {
    rules = std::move(*existing);
    SanitizeRules(rules, warn);
  }

  if (block_ipv6) {
    // Xray applies the first rule that matches, so the block goes to the front. If the
    // subscription already has such a rule, it stays where it is.
    if (std::none_of(rules.begin(), rules.end(), IsIpv6BlockRule)) {
      rules.insert(
          rules.begin(),
          json{{"type", "field"}, {"ip", json::array({"::/0"})}, {"outboundTag", "block"}});
    }
  } else {
    std::erase_if(rules.get_ref<json::array_t&>(), IsIpv6BlockRule);
  }
  if (!direct_rules.empty()) {
    // Index 1 puts the direct rules right behind the IPv6 block, so IPv6 destinations are blocked
    // before any bypass applies. When the subscription's own block rule sits further down, they
    // follow its first rule instead: [port 25, IPv6 block] becomes [port 25, direct, IPv6 block].
    // With IPv6 allowed they come first.
    const size_t insert_at = block_ipv6 && !rules.empty() ? 1 : 0;
    // Moved in, not copied: the server lists can be long.
    auto& list = rules.get_ref<json::array_t&>();
    auto& added = direct_rules.get_ref<json::array_t&>();
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(insert_at),
                std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  }
  routing["rules"] = std::move(rules);

  // Indentation roughly doubles a compact subscription; the added tables are a few kilobytes.
  auto text = WriteIndentedJson(config, profile_json.size() * 2 + 16384);
  // Done before the error check so that a failed write leaves the tree to the arena in the same
  // way.
  Abandon(config);
  if (!text) return Error::Wrap("failed to serialize xray tun config: ", text.error());
  return std::move(*text);
}

}  // namespace

XrayTunGeneration GenerateXrayTunConfigWithWarnings(std::string_view profileJSON,
                                                    XrayTunOptions* opts) {
  XrayTunGeneration result;
  // Catches zero length only; a text of blanks goes on to the reader and fails as
  // ErrInvalidProfile.
  if (profileJSON.empty()) {
    result.status = ErrEmptyProfile;
    return result;
  }
  // Captures `result` by reference, so the callback must not outlive this call. Each message is
  // logged at once and also collected.
  const WarnFunc warn = [&result](const std::string& message) {
    LogXrayTunWarning(message);
    result.warnings.push_back(message);
  };
  auto text = Generate(profileJSON, opts, warn);
  if (text) {
    result.text = std::move(*text);
  } else {
    result.status = text.error();
  }
  // Runs after a failure too, so warnings raised before the error still reach the caller. `opts`
  // is not written to until the generator has finished reading it.
  if (opts != nullptr) {
    opts->Warnings.insert(opts->Warnings.end(), result.warnings.begin(), result.warnings.end());
  }
  return result;
}

Result<std::string> GenerateXrayTunConfig(std::string_view profileJSON, XrayTunOptions* opts) {
  // The warnings in the returned record are not passed on; with null `opts` they remain in the log
  // alone.
  XrayTunGeneration generation = GenerateXrayTunConfigWithWarnings(profileJSON, opts);
  if (!generation.status) return generation.status.error();
  return std::move(generation.text);
}

Result<Config> CompileXrayTun(std::string_view profileJSON, XrayTunOptions* opts) {
  auto text = GenerateXrayTunConfig(profileJSON, opts);
  if (!text) return text.error();
  return Config{"xray", std::move(*text)};
}

Result<Config> CompileSubscriptionTun(std::string_view profileJSON,
                                      const std::vector<std::string>& excludeRoutes,
                                      const XrayTunOptions* opts) {
  // The copy also receives the run's warnings, so a caller of this function finds them in the log
  // and not in its own options.
  XrayTunOptions copy = opts != nullptr ? *opts : DefaultXrayTunOptions();
  copy.ExcludeRoutes.insert(copy.ExcludeRoutes.end(), excludeRoutes.begin(), excludeRoutes.end());
  return CompileXrayTun(profileJSON, &copy);
}

}  // namespace vantora::engine
