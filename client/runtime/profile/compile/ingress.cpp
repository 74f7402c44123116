#include "client/runtime/profile/compile/ingress.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/json/strict.h"
#include "client/runtime/profile/json_text.h"
#include "client/runtime/profile/profile.h"

namespace vantora::profile {
namespace {

using nlohmann::ordered_json;

// Both ends of the length range are allowed: 32 and 128 pass, 31 and 129 do not. None of the
// accepted characters needs escaping in JSON.
bool ValidPassword(std::string_view password) {
  if (password.size() < 32 || password.size() > 128) return false;
  return std::all_of(password.begin(), password.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool TextEquals(const ordered_json& object, std::string_view key, std::string_view text) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// The list under `key`: absent gives an empty list, anything but a list is refused.
Result<ordered_json> nativeList(const ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return ordered_json::array();
  if (!it->is_array()) return ErrInvalid();
  return *it;
}

// Every entry is an object and exactly one has `key` equal to `text`.
bool hasTaggedObject(const ordered_json& list, std::string_view key, std::string_view text) {
  // Counting instead of stopping at the first match is what refuses duplicates: two entries tagged
  // "remote" give 2, and an empty list gives 0.
  int found = 0;
  for (const ordered_json& entry : list) {
    if (!entry.is_object()) return false;
    if (TextEquals(entry, key, text)) ++found;
  }
  return found == 1;
}

const ordered_json* taggedObject(const ordered_json& list, std::string_view key,
                                 std::string_view text) {
  for (const ordered_json& entry : list) {
    if (entry.is_object() && TextEquals(entry, key, text)) return &entry;
  }
  return nullptr;
}

// Compares as doubles, so 25353 and 25353.0 both equal the port 25353 while 25353.5 does not.
// Ports are far below the point where a double stops holding integers exactly.
bool NumberEquals(const ordered_json& value, int64_t port) {
  return value.is_number() && value.get<double>() == static_cast<double>(port);
}

// The outbound named `outbound` under `key`, when exactly one entry has that name.
Result<const ordered_json*> NamedOutbound(const ordered_json& doc, std::string_view list_key,
                                          std::string_view name_key, std::string_view outbound) {
  // `list` is a copy made for checking. The entry is looked up again in `doc`, since a pointer
  // into the copy would dangle on return.
  Result<ordered_json> list = nativeList(doc, list_key);
  if (!list || !hasTaggedObject(*list, name_key, outbound)) return ErrInvalid();
  auto it = doc.find(list_key);
  return taggedObject(*it, name_key, outbound);
}

// Puts `rule` ahead of every rule in `holder`'s "rules" (created when absent).
Status PrependRule(ordered_json& holder, ordered_json rule) {
  Result<ordered_json> rules = nativeList(holder, "rules");
  if (!rules) return rules.error();
  rules->insert(rules->begin(), std::move(rule));
  holder["rules"] = std::move(*rules);
  return OkStatus();
}

Status AddXray(ordered_json& doc, int64_t port, std::string_view password,
               std::string_view outbound) {
  if (outbound != "remote") return ErrInvalid();
  Result<const ordered_json*> remote = NamedOutbound(doc, "outbounds", "tag", outbound);
  if (!remote) return remote.error();
  if (!TextEquals(**remote, "protocol", "vless") && !TextEquals(**remote, "protocol", "hysteria")) {
    return ErrInvalid();
  }
  // Taken before the rule is added, so an occupied port or an ingress already present ends the
  // call with `doc` unedited. The list is a copy and has to be written back at the end.
  Result<ordered_json> inbounds = ingressList(doc, "inbounds", port);
  if (!inbounds) return inbounds.error();
  auto routing = doc.find("routing");
  if (routing == doc.end() || !routing->is_object()) return ErrInvalid();
  if (Status s = PrependRule(
          *routing,
          {{"type", "field"}, {"inboundTag", {kOwnedDNSIngressTag}}, {"outboundTag", outbound}});
      !s) {
    return s;
  }
  // The extra pair of braces around the account makes a list of one object; without it the library
  // would build a plain object.
  inbounds->push_back(
      {{"protocol", "http"},
       {"tag", kOwnedDNSIngressTag},
       {"listen", "127.0.0.1"},
       {"port", port},
       {"settings", {{"accounts", {{{"user", kOwnedDNSUser}, {"pass", password}}}}}}});
  doc["inbounds"] = std::move(*inbounds);
  return OkStatus();
}

Status AddMihomo(ordered_json& doc, int64_t port, std::string_view password,
                 std::string_view outbound) {
  // The IN-NAME rule added below has effect only while mihomo is in rule mode; its global and
  // direct modes pass over the rules.
  if (outbound != "remote" || !TextEquals(doc, "mode", "rule")) return ErrInvalid();
  Result<const ordered_json*> remote = NamedOutbound(doc, "proxies", "name", outbound);
  if (!remote) return remote.error();
  if (!TextEquals(**remote, "type", "hysteria2") && !TextEquals(**remote, "type", "vless")) {
    return ErrInvalid();
  }
  // These top-level keys open ports of their own outside "listeners", where ingressList does not
  // look.
  for (const char* key : {"port", "socks-port", "mixed-port", "redir-port", "tproxy-port"}) {
    auto it = doc.find(key);
    if (it != doc.end() && NumberEquals(*it, port)) return ErrInvalid();
  }
  Result<ordered_json> listeners = ingressList(doc, "listeners", port);
  if (!listeners) return listeners.error();
  // Unlike PrependRule, which starts a missing list, this needs "rules" to exist. The new entry is
  // text, "IN-NAME,vantora-owned-dns,remote"; behind a catch-all MATCH it would never be reached.
  auto rules = doc.find("rules");
  if (rules == doc.end() || !rules->is_array()) return ErrInvalid();
  rules->insert(rules->begin(),
                "IN-NAME," + std::string(kOwnedDNSIngressTag) + "," + std::string(outbound));
  listeners->push_back({{"name", kOwnedDNSIngressTag},
                        {"type", "http"},
                        {"listen", "127.0.0.1"},
                        {"port", std::to_string(port)},
                        {"users", {{{"username", kOwnedDNSUser}, {"password", password}}}},
                        {"proxy", outbound}});
  doc["listeners"] = std::move(*listeners);
  return OkStatus();
}

Status AddSingBox(ordered_json& doc, int64_t port, std::string_view password,
                  std::string_view outbound) {
  if (outbound != "remote" && outbound != "nimbar") return ErrInvalid();
  Result<const ordered_json*> target = NamedOutbound(doc, "outbounds", "tag", outbound);
  if (!target) return target.error();
  const ordered_json& out = **target;
  if (outbound == "remote" && !TextEquals(out, "type", "hysteria2")) return ErrInvalid();
  // The bridge's outbound must be the loopback SOCKS entry that CompileNimbarTunBridge writes,
  // down to the version as text: the number 5 is refused.
  if (outbound == "nimbar" &&
      (!TextEquals(out, "type", "socks") || !TextEquals(out, "server", "127.0.0.1") ||
       !TextEquals(out, "version", "5"))) {
    return ErrInvalid();
  }
  Result<ordered_json> inbounds = ingressList(doc, "inbounds", port);
  if (!inbounds) return inbounds.error();
  auto route = doc.find("route");
  if (route == doc.end() || !route->is_object()) return ErrInvalid();
  if (Status s = PrependRule(
          *route,
          {{"inbound", {kOwnedDNSIngressTag}}, {"action", "route"}, {"outbound", outbound}});
      !s) {
    return s;
  }
  inbounds->push_back({{"type", "http"},
                       {"tag", kOwnedDNSIngressTag},
                       {"listen", "127.0.0.1"},
                       {"listen_port", port},
                       {"users", {{{"username", kOwnedDNSUser}, {"password", password}}}},
                       {"set_system_proxy", false}});
  doc["inbounds"] = std::move(*inbounds);
  return OkStatus();
}

}  // namespace

// Both naming keys and both port keys are tried whatever the engine, so "tag" entries of xray and
// sing-box and "name" entries of mihomo go through the same checks. With port 25353, the number
// 25353.0 and the text "25353" are refused, "8080" passes, and a port that is neither number nor
// text is ignored.
Result<ordered_json> ingressList(const ordered_json& object, std::string_view key, int64_t port) {
  Result<ordered_json> list = nativeList(object, key);
  if (!list) return list;
  const std::string port_text = std::to_string(port);
  for (const ordered_json& entry : *list) {
    if (!entry.is_object()) return ErrInvalid();
    if (TextEquals(entry, "tag", kOwnedDNSIngressTag) ||
        TextEquals(entry, "name", kOwnedDNSIngressTag)) {
      return ErrInvalid();
    }
    for (const char* port_key : {"port", "listen_port"}) {
      auto it = entry.find(port_key);
      if (it == entry.end()) continue;
      if (NumberEquals(*it, port)) return ErrInvalid();
      if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        if (text == port_text || text.find_first_of(",-") != std::string::npos) {
          return ErrInvalid();
        }
      }
    }
  }
  return list;
}

Result<engine::Config> CompileOwnedDNSIngress(const engine::Config& base, int64_t port,
                                              std::string_view password,
                                              std::string_view outbound) {
  if (base.Payload.empty() || base.Payload.size() > kMaxConfigPayload) return ErrInvalid();
  if (port < 1024 || port > 65535 || !ValidPassword(password)) return ErrInvalid();
  if (outbound != "remote" && outbound != "nimbar") return ErrInvalid();
  if (!json::CheckStrict(base.Payload, {.max_bytes = kMaxConfigPayload})) return ErrInvalid();
  // With exceptions off, a failed parse yields a discarded value, which is not an object, so the
  // next test catches it along with lists and null.
  ordered_json doc = ordered_json::parse(base.Payload, nullptr, false);
  if (!doc.is_object()) return ErrInvalid();

  // Starts as a refusal, so an engine that matches none of the branches ends as ErrInvalid.
  Status added = ErrInvalid();
  if (base.Engine == kEngineXray) {
    added = AddXray(doc, port, password, outbound);
  } else if (base.Engine == kEngineMihomo) {
    added = AddMihomo(doc, port, password, outbound);
  } else if (base.Engine == kEngineSingBox) {
    added = AddSingBox(doc, port, password, outbound);
  }
  if (!added) return added.error();

  Result<std::string> payload = DumpCompact(doc);
  if (!payload) return ErrInvalid();
  // Measured again because the ingress adds text: a compact base of exactly 1048576 bytes passes
  // the first size check and fails here.
  if (payload->size() > kMaxConfigPayload) {
    // The text carries passwords.
    crypto::SecureWipe(std::span<char>(payload->data(), payload->size()));
    return ErrInvalid();
  }
  return engine::Config{base.Engine, std::move(*payload)};
}

}  // namespace vantora::profile
