// Server endpoint rules, the permit list and the direct-routing flag.
#include "client/runtime/vuru/prepare/endpoints.h"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "client/runtime/vuru/prepare/config_json.h"
#include "client/runtime/vuru/prepare/errors.h"
#include "client/runtime/vuru/prepare/server_address.h"

namespace vantora::vuru {
namespace {

using nlohmann::ordered_json;

// A server as written in the configuration, not yet checked: the address may still be a host name
// or empty, and port 0 stands for none given. EndpointOf turns it into a usable endpoint or
// refuses it.
struct ServerEntry {
  std::string address;
  uint16_t port = 0;
};

// The members of one outbound the endpoint rules look at.
struct DecodedOutbound {
  std::string protocol;
  std::string network;  // of streamSettings
  ServerEntry own;      // address and port of settings itself
  std::vector<ServerEntry> servers;
  std::vector<ServerEntry> vnext;
};

// Outbounds of these protocols name no proxy server, so they add no endpoint, and CollectEndpoints
// accepts an empty list from them alone.
constexpr std::array<std::string_view, 4> kServerlessProtocols = {"dns", "freedom", "loopback",
                                                                  "blackhole"};
constexpr std::array<std::string_view, 4> kServersProtocols = {"http", "socks", "trojan",
                                                               "shadowsocks"};
constexpr std::array<std::string_view, 2> kVnextProtocols = {"vless", "vmess"};
// Transports that run over UDP. With any other network, an absent one included, the permit is for
// TCP unless the protocol itself is "hysteria".
constexpr std::array<std::string_view, 3> kUdpNetworks = {"hysteria", "kcp", "quic"};

// A port: a whole number from 0 to 65,535 written as an integer; absent or null is 0.
bool DecodePort(const ordered_json& object, uint16_t& out) {
  auto member = object.find("port");
  if (member == object.end() || member->is_null()) return true;
  if (member->is_number_unsigned()) {
    uint64_t port = member->get<uint64_t>();
    // The range is checked before the narrowing cast: 65979 would otherwise wrap to 443 and pass
    // for a valid port.
    if (port > 65535) return false;
    out = static_cast<uint16_t>(port);
    return true;
  }
  // The JSON parser stores numbers without a minus sign as unsigned, so parsed text gets here only
  // with one: -1 is refused.
  if (member->is_number_integer()) {
    int64_t port = member->get<int64_t>();
    if (port < 0 || port > 65535) return false;
    out = static_cast<uint16_t>(port);
    return true;
  }
  // Text, booleans and fractions end here, so "443" and even 443.0 are refused.
  return false;
}

bool DecodeEntry(const ordered_json& value, ServerEntry& out) {
  // A null entry stays blank instead of being dropped. Its port 0 makes EndpointOf refuse it
  // later, if the protocol uses the entry at all.
  if (value.is_null()) return true;
  return value.is_object() && ReadOptionalText(value, "address", out.address) &&
         DecodePort(value, out.port);
}

// Appends the entries of the named list to `out`. An absent or null list adds nothing; one
// malformed entry fails the whole list.
bool DecodeEntries(const ordered_json& settings, std::string_view name,
                   std::vector<ServerEntry>& out) {
  auto member = settings.find(name);
  if (member == settings.end() || member->is_null()) return true;
  if (!member->is_array()) return false;
  for (const auto& value : *member) {
    ServerEntry entry;
    if (!DecodeEntry(value, entry)) return false;
    out.push_back(std::move(entry));
  }
  return true;
}

// Reads `own`, `servers` and `vnext` whatever the protocol is, so a mistyped port in any of them
// refuses even a "freedom" outbound. A null outbound keeps an empty protocol, which EntriesOf then
// refuses.
bool DecodeOutbound(const ordered_json& value, DecodedOutbound& out) {
  if (value.is_null()) return true;
  if (!value.is_object() || !ReadOptionalText(value, "protocol", out.protocol)) return false;
  if (auto stream = value.find("streamSettings"); stream != value.end() && !stream->is_null()) {
    if (!stream->is_object() || !ReadOptionalText(*stream, "network", out.network)) return false;
  }
  auto settings = value.find("settings");
  if (settings == value.end() || settings->is_null()) return true;
  return settings->is_object() && DecodeEntry(*settings, out.own) &&
         DecodeEntries(*settings, "servers", out.servers) &&
         DecodeEntries(*settings, "vnext", out.vnext);
}

Result<std::vector<DecodedOutbound>> DecodeOutbounds(std::string_view configuration) {
  const Error rejected(kServerEndpointRejected);
  Result<ordered_json> config = ReadConfigObject(configuration, kServerEndpointRejected);
  if (!config) return rejected;
  std::vector<DecodedOutbound> decoded;
  auto outbounds = config->find("outbounds");
  // No outbounds is not an error at this point; vuruServerEndpoints refuses the empty result
  // because it yields no endpoint.
  if (outbounds == config->end() || outbounds->is_null()) return decoded;
  if (!outbounds->is_array()) return rejected;
  for (const auto& value : *outbounds) {
    DecodedOutbound outbound;
    if (!DecodeOutbound(value, outbound)) return rejected;
    decoded.push_back(std::move(outbound));
  }
  return decoded;
}

// The server entries of an outbound by its protocol; nothing for a protocol that is not allowed.
std::optional<std::vector<ServerEntry>> EntriesOf(const DecodedOutbound& outbound) {
  if (IsOneOf(outbound.protocol, kServerlessProtocols)) return std::vector<ServerEntry>{};
  // Only the `servers` list counts here. A trojan outbound with its address directly in settings
  // yields an empty list and is refused by CollectEndpoints.
  if (IsOneOf(outbound.protocol, kServersProtocols)) return outbound.servers;
  if (IsOneOf(outbound.protocol, kVnextProtocols)) {
    // The flat form names its one server in settings itself. Beside a vnext list it would leave
    // open which server the core dials, so the outbound is refused.
    if (outbound.own.address.empty()) return outbound.vnext;
    if (!outbound.vnext.empty()) return std::nullopt;
    return std::vector<ServerEntry>{outbound.own};
  }
  // The server of this protocol is settings itself. When settings are absent the entry is blank,
  // and its port 0 gets it refused.
  if (outbound.protocol == "hysteria") return std::vector<ServerEntry>{outbound.own};
  return std::nullopt;
}

std::optional<ServerEndpoint> EndpointOf(const ServerEntry& entry) {
  // Only address literals parse, so host names have to be pinned before these rules run. The
  // parser lets a zone through, and the next check refuses it: 2001:db8::1%eth0 gives nothing, and
  // neither does the IPv4-mapped ::ffff:192.0.2.1.
  Result<netaddr::Address> address = netaddr::Address::Parse(entry.address, {.allow_zone = true});
  if (!address || !address->zone().empty() || address->Is4In6() || !IsServerAddress(*address) ||
      entry.port == 0) {
    return std::nullopt;
  }
  return ServerEndpoint{*address, entry.port};
}

// The endpoints of one outbound, appended to `out` without repeats; false when they break a rule.
bool CollectEndpoints(const DecodedOutbound& outbound, std::vector<ServerEndpoint>& out) {
  std::optional<std::vector<ServerEntry>> entries = EntriesOf(outbound);
  if (!entries) return false;
  // A protocol that needs a server but lists none breaks the rules; without this test it would
  // pass as an outbound with nothing to check.
  if (entries->empty()) return IsOneOf(outbound.protocol, kServerlessProtocols);
  for (const ServerEntry& entry : *entries) {
    std::optional<ServerEndpoint> endpoint = EndpointOf(entry);
    // `out` may already hold earlier entries of this outbound; both callers drop it on failure.
    if (!endpoint) return false;
    if (std::find(out.begin(), out.end(), *endpoint) == out.end()) out.push_back(*endpoint);
  }
  return true;
}

}  // namespace

Result<std::vector<ServerEndpoint>> vuruServerEndpoints(std::string_view configuration) {
  const Error rejected(kServerEndpointRejected);
  Result<std::vector<DecodedOutbound>> outbounds = DecodeOutbounds(configuration);
  if (!outbounds) return outbounds.error();
  std::vector<ServerEndpoint> endpoints;
  for (const DecodedOutbound& outbound : *outbounds) {
    if (!CollectEndpoints(outbound, endpoints)) return rejected;
  }
  // The limit applies to distinct endpoints over all outbounds: 65 entries with one repeat pass,
  // 65 different ones do not. A configuration with only serverless outbounds is refused too.
  if (endpoints.empty() || endpoints.size() > kVuruMaxServerEndpoints) return rejected;
  return endpoints;
}

Result<std::vector<VuruEndpoint>> vuruServerPermissions(std::string_view configuration) {
  // Run for its verdict alone: it applies the limit and the demand for at least one server to the
  // configuration as a whole, which the loop below does not. The outbounds are then decoded again
  // because the plain endpoint list no longer tells which transport each one uses.
  if (Result<std::vector<ServerEndpoint>> all = vuruServerEndpoints(configuration); !all) {
    return all.error();
  }
  Result<std::vector<DecodedOutbound>> outbounds = DecodeOutbounds(configuration);
  if (!outbounds) return outbounds.error();
  std::vector<VuruEndpoint> permits;
  for (const DecodedOutbound& outbound : *outbounds) {
    if (IsOneOf(outbound.protocol, kServerlessProtocols)) continue;
    std::vector<ServerEndpoint> endpoints;
    if (!CollectEndpoints(outbound, endpoints)) return Error(kServerEndpointRejected);
    // Hysteria counts as UDP even when its streamSettings say "tcp".
    const bool udp = outbound.protocol == "hysteria" || IsOneOf(outbound.network, kUdpNetworks);
    for (const ServerEndpoint& endpoint : endpoints) {
      VuruEndpoint permit{endpoint, udp ? kVuruProtocolUDP : kVuruProtocolTCP};
      if (std::find(permits.begin(), permits.end(), permit) == permits.end()) {
        permits.push_back(permit);
      }
    }
  }
  return permits;
}

// Any configuration it cannot read gives false, the same answer as one without a direct rule.
bool vuruHasDirectRouting(std::string_view configuration) {
  Result<ordered_json> config = ReadConfigObject(configuration, kServerEndpointRejected);
  if (!config) return false;
  std::set<std::string> freedom_tags;
  if (auto outbounds = config->find("outbounds"); outbounds != config->end()) {
    if (!outbounds->is_array() && !outbounds->is_null()) return false;
    for (const auto& outbound : *outbounds) {
      if (outbound.is_null()) continue;
      std::string tag;
      std::string protocol;
      if (!outbound.is_object() || !ReadOptionalText(outbound, "tag", tag) ||
          !ReadOptionalText(outbound, "protocol", protocol)) {
        return false;
      }
      // An untagged outbound puts an empty tag in the set, which is why the rule loop tests for an
      // empty target before looking it up.
      if (protocol == "freedom") freedom_tags.insert(tag);
    }
  }
  auto routing = config->find("routing");
  if (routing == config->end() || routing->is_null()) return false;
  if (!routing->is_object()) return false;
  auto rules = routing->find("rules");
  if (rules == routing->end() || !rules->is_array()) return false;
  bool direct = false;
  // The loop goes on after a match, so a malformed rule further down still turns the answer into
  // false.
  for (const auto& rule : *rules) {
    if (rule.is_null()) continue;
    std::string target;
    if (!rule.is_object() || !ReadOptionalText(rule, "outboundTag", target)) return false;
    if (!target.empty() && freedom_tags.contains(target)) direct = true;
  }
  return direct;
}

}  // namespace vantora::vuru
