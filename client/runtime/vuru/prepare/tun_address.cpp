// TUN gateway choice and the rewrite of a configuration's gateway list.
#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/json/strict.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/strings/utf8.h"
#include "client/runtime/vuru/prepare/config_json.h"
#include "client/runtime/vuru/prepare/errors.h"
#include "client/runtime/vuru/prepare/gate.h"
#include "client/runtime/vuru/prepare/lan.h"

namespace vantora::vuru {
namespace {

netaddr::Prefix Candidate(uint8_t a, uint8_t b, uint8_t c, int bits) {
  return *netaddr::Prefix::Make(netaddr::Address::FromV4({a, b, c, 1}), bits);
}

std::vector<netaddr::Prefix> MakeCandidates() {
  std::vector<netaddr::Prefix> candidates{Candidate(10, 0, 0, 24)};
  for (int n = 31; n >= 16; --n) candidates.push_back(Candidate(172, n, 255, 30));
  for (int n = 255; n >= 240; --n) {
    candidates.push_back(Candidate(10, 255, n, 30));
    candidates.push_back(Candidate(192, 168, n, 30));
  }
  return candidates;
}

// Default routes and the two half routes that VPN software uses instead never block a choice.
bool Collides(const netaddr::Prefix& gateway, const netaddr::Prefix& occupied) {
  // The length test must stay beside the overlap test: a /0 or /1 route would overlap candidates
  // and could leave none to choose.
  return occupied.family() == netaddr::Family::kIPv4 && occupied.bits() >= 2 &&
         gateway.Overlaps(occupied);
}

bool CollidesWithAny(const netaddr::Prefix& gateway, const std::vector<netaddr::Prefix>& occupied) {
  for (const netaddr::Prefix& entry : occupied) {
    if (Collides(gateway, entry)) return true;
  }
  return false;
}

Result<netaddr::Prefix> ParseGateway(std::string_view text) {
  return netaddr::Prefix::Parse(text, {.allow_host_bits = true});
}

// The values are already JSON text, so they are joined without quoting or escaping. An empty list
// gives "[]", never an empty string.
std::string JoinRaw(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i];
  }
  out += ']';
  return out;
}

// `object` (raw members) with `name` set to `value`, in place when present, else appended.
Result<std::string> WithMember(const std::vector<json::Member>& members, std::string_view name,
                               std::string_view value) {
  // `value` must itself be serialized JSON. Other members are passed on as their raw text, so they
  // are not parsed and formatted again.
  vantora::json::Writer writer;
  bool replaced = false;
  for (const json::Member& member : members) {
    if (member.key == name) {
      writer.Raw(member.key, value);
      replaced = true;
    } else {
      writer.Raw(member.key, member.raw);
    }
  }
  if (!replaced) writer.Raw(name, value);
  return writer.Dump();
}

// The first "protocol" member decides. Its value is parsed, not compared as raw text, so a string
// spelled with JSON escapes still matches; a value that cannot be read counts as not tun.
bool IsTunInbound(const std::vector<json::Member>& members) {
  for (const json::Member& member : members) {
    if (member.key != "protocol") continue;
    Result<nlohmann::json> protocol = json::Read(member.raw);
    return protocol && protocol->is_string() && *protocol == "tun";
  }
  return false;
}

// Works from the outside in on raw text: top-level members, inbound elements, then the tun
// inbound's settings. Only "gateway" gets a new value, and the pieces are put back together on the
// way out. Exactly one tun inbound must exist.
Result<std::string> RewriteGateway(std::string_view configuration,
                                   const std::vector<std::string>& gateway) {
  const json::StrictLimits limits{.max_bytes = kVuruMaxConfigBytes};
  Result<std::vector<json::Member>> members = json::TopLevelMembers(configuration, limits);
  if (!members) return members.error();
  // dump() throws on text that is not UTF-8, which is why vuruConfigWithGateway checks the entries
  // before calling here.
  std::string gateway_json = nlohmann::json(gateway).dump();
  std::string inbounds_json;
  for (const json::Member& member : *members) {
    if (member.key != "inbounds") continue;
    Result<std::vector<std::string_view>> inbounds =
        json::TopLevelElements(member.raw, json::kReadStrict, json::kMaxDepth);
    if (!inbounds) return inbounds.error();
    if (inbounds->empty()) return Error(kReconnectConfigRejected);
    std::vector<std::string> rewritten;
    bool found = false;
    for (std::string_view inbound : *inbounds) {
      Result<std::vector<json::Member>> fields = json::TopLevelMembers(inbound);
      if (!fields) return fields.error();
      if (!IsTunInbound(*fields)) {
        // Inbounds of other protocols keep their text and their position in the array.
        rewritten.emplace_back(inbound);
        continue;
      }
      // With a second tun inbound it would be unclear which one the gateway belongs to, so the
      // configuration is refused.
      if (found) return Error(kReconnectConfigRejected);
      found = true;
      std::string_view settings_raw;
      for (const json::Member& field : *fields) {
        if (field.key == "settings") settings_raw = field.raw;
      }
      // A JSON value has at least one character, so empty raw text means the inbound has no
      // "settings" member.
      if (settings_raw.empty()) return Error(kReconnectConfigRejected);
      Result<std::vector<json::Member>> settings = json::TopLevelMembers(settings_raw);
      if (!settings) return settings.error();
      Result<std::string> new_settings = WithMember(*settings, "gateway", gateway_json);
      if (!new_settings) return new_settings.error();
      Result<std::string> new_inbound = WithMember(*fields, "settings", *new_settings);
      if (!new_inbound) return new_inbound.error();
      rewritten.push_back(std::move(*new_inbound));
    }
    if (!found) return Error(kReconnectConfigRejected);
    inbounds_json = JoinRaw(rewritten);
  }
  // JoinRaw returns at least "[]", so an empty string here means that no "inbounds" member was
  // found.
  if (inbounds_json.empty()) return Error(kReconnectConfigRejected);
  Result<std::string> out = WithMember(*members, "inbounds", inbounds_json);
  // The new gateway list can be longer than the old one, so an input within the limit may exceed
  // it after the rewrite.
  if (out && out->size() > kVuruMaxConfigBytes) {
    WipeText(*out);
    return Error(kReconnectConfigRejected);
  }
  return out;
}

}  // namespace

const std::vector<netaddr::Prefix>& vuruTunCandidates() {
  // Built once, on the first call; the returned reference stays valid until static objects are
  // destroyed at exit.
  static const std::vector<netaddr::Prefix> candidates = MakeCandidates();
  return candidates;
}

Result<netaddr::Prefix> chooseVuruTunIPv4(const std::vector<netaddr::Prefix>& occupied) {
  for (const netaddr::Prefix& candidate : vuruTunCandidates()) {
    if (!CollidesWithAny(candidate, occupied)) return candidate;
  }
  return Error(kTunAddressUnavailable);
}

// True when every entry parses and exactly one is IPv4 and free of collisions. Entries of the
// other family must parse but are not compared; an empty list gives false.
bool vuruGatewayAvailable(const std::vector<std::string>& gateway,
                          const std::vector<netaddr::Prefix>& occupied) {
  size_t ipv4 = 0;
  for (const std::string& text : gateway) {
    Result<netaddr::Prefix> prefix = ParseGateway(text);
    if (!prefix) return false;
    if (prefix->family() != netaddr::Family::kIPv4) continue;
    ++ipv4;
    if (CollidesWithAny(*prefix, occupied)) return false;
  }
  return ipv4 == 1;
}

Result<std::string> vuruConfigWithGateway(std::string_view configuration,
                                          const std::vector<std::string>& gateway) {
  if (gateway.empty() || configuration.empty() || configuration.size() > kVuruMaxConfigBytes) {
    return Error(kReconnectConfigRejected);
  }
  for (const std::string& entry : gateway) {
    if (!strings::IsValidUtf8(entry)) return Error(kReconnectConfigRejected);
  }
  Result<std::string> out = RewriteGateway(configuration, gateway);
  // Parser errors from the rewrite are folded into the one code that callers of this function see.
  if (!out) return Error(kReconnectConfigRejected);
  return out;
}

Result<std::string> refreshVuruReconnectTUN(const Context& ctx, std::string_view configuration,
                                            const VuruOccupiedNetworkSource& source) {
  // Every failure below returns this same error, whatever step caused it.
  const Error failed(kReconnectNetworkRefreshFailed);
  if (!source || ctx.Done()) return failed;
  Result<vuruTunSettings> tun = parseVuruTun(configuration);
  if (!tun) return failed;
  Result<std::vector<netaddr::Prefix>> occupied = source(ctx);
  // Cancellation is checked again because `ctx` may have ended while the source was gathering
  // networks.
  if (!occupied || ctx.Done()) return failed;
  Result<netaddr::Prefix> chosen = chooseVuruTunIPv4(*occupied);
  if (!chosen) return failed;
  // The chosen IPv4 prefix goes first and replaces the old IPv4 entries; the others follow in
  // their old order with their text unchanged.
  std::vector<std::string> gateway{chosen->ToString()};
  for (const std::string& entry : tun->Gateway) {
    Result<netaddr::Prefix> prefix = ParseGateway(entry);
    if (!prefix) return failed;
    if (prefix->family() != netaddr::Family::kIPv4) gateway.push_back(entry);
  }
  Result<std::string> rewritten = vuruConfigWithGateway(configuration, gateway);
  if (!rewritten || ctx.Done()) {
    // A finished rewrite still holds the whole configuration, so it is wiped before being dropped
    // on cancellation.
    if (rewritten) WipeText(*rewritten);
    return failed;
  }
  // The result must pass the same parser as the input did before it is handed out.
  if (!parseVuruTun(*rewritten)) {
    WipeText(*rewritten);
    return failed;
  }
  return rewritten;
}

}  // namespace vantora::vuru
