/*
 * Turns a guard record and the engine's current needs into the list of permit filters that open
 * narrow gaps in the guard. It installs nothing: the result is plain data for the caller to write.
 * The record yields the guard's provider and sublayer, the input is checked along the way, and a
 * rule list gathers one filter per permitted case. The first bad value or failed lookup ends the
 * compilation with an error, so a partial overlay is never returned.
 */
#include "client/runtime/networkhost/protection/overlay.h"

#include <array>
#include <set>
#include <utility>

#include "client/runtime/internal/ids/ids.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/crashguard/policy.h"
#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/platform/identity/service_sid.h"

namespace vantora::networkhost::protection {
namespace {

using platform::WfpCondition;
using platform::WfpField;
using platform::WfpFilter;
using platform::WfpGuid;
using platform::WfpMatch;

// IP protocol numbers as the protocol condition compares them. 1 is ICMP for IPv4, so the ICMP
// rules below sit on the IPv4 layer alone.
constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;

// Ports 0, 53 (DNS) and 853 (DNS over TLS) stay closed towards the local network: name
// resolution must go through the tunnel.
constexpr std::array<std::pair<uint16_t, uint16_t>, 3> kLanPortRanges{
    {{1, 52}, {54, 852}, {854, 65535}}};

// Meant for literals in this file: value() is taken without a check, so input from outside must go
// through Parse and handle its error.
netaddr::Prefix MustPrefix(std::string_view text) { return netaddr::Prefix::Parse(text).value(); }

// The three private IPv4 ranges and IPv4 link-local. Built on first use and then shared;
// initialisation of a function-local static is thread-safe.
const std::array<netaddr::Prefix, 4>& PrivatePrefixes() {
  static const std::array<netaddr::Prefix, 4> prefixes{
      MustPrefix("10.0.0.0/8"), MustPrefix("172.16.0.0/12"), MustPrefix("192.168.0.0/16"),
      MustPrefix("169.254.0.0/16")};
  return prefixes;
}

WfpCondition Value(WfpField field, uint64_t value) {
  WfpCondition c;
  c.field = field;
  c.value = value;
  return c;
}

// Both ends belong to the range, which is why the port table stops at 52 and resumes at 54 to
// leave out 53.
WfpCondition Range(WfpField field, uint64_t low, uint64_t high) {
  WfpCondition c = Value(field, low);
  c.match = WfpMatch::kRange;
  c.range_high = high;
  return c;
}

// The operand travels in address, so value stays 0; App and User do the same with blob and sddl.
WfpCondition Remote(const netaddr::Prefix& prefix) {
  WfpCondition c = Value(WfpField::kRemoteAddress, 0);
  c.address = prefix;
  return c;
}

WfpCondition App(const std::vector<uint8_t>& app_id) {
  WfpCondition c = Value(WfpField::kAppId, 0);
  c.blob = app_id;
  return c;
}

WfpCondition User(const std::string& sddl) {
  WfpCondition c = Value(WfpField::kUserId, 0);
  c.sddl = sddl;
  return c;
}

// A global unicast address the engine may pin: not unspecified, loopback, multicast, link-local
// or the IPv4 broadcast address, without a zone and not IPv4-mapped.
bool EndpointAddressOk(const netaddr::Address& address) {
  if (!address.zone().empty() || address.Is4In6()) return false;
  if (address.IsUnspecified() || address.IsLoopback() || address.IsMulticast() ||
      address.IsLinkLocal()) {
    return false;
  }
  if (address.Is4() && address.Bytes()[0] == 255 && address.Bytes()[1] == 255 &&
      address.Bytes()[2] == 255 && address.Bytes()[3] == 255) {
    return false;
  }
  return true;
}

Status CheckRouted(const VuruRoutedPrefix& routed) {
  static const netaddr::Prefix kShared = MustPrefix("100.64.0.0/10");
  const netaddr::Prefix& p = routed.prefix;
  if (p.family() != netaddr::Family::kIPv4 || p.bits() < 10 || !kShared.Contains(p.address()) ||
      routed.interface_luid == 0) {
    return Error::Wrap("", journal::ErrRecoveryInvalid, ": routed prefix " + p.ToString());
  }
  return OkStatus();
}

Status CheckService(const VuruServiceTransport& service) {
  if (service.app_id.empty() || service.app_id.size() > kMaxServiceAppIdBytes ||
      service.physical_luids.empty() || service.physical_luids.size() > kMaxServicePhysicalLuids) {
    return Error::Wrap("", journal::ErrRecoveryInvalid, ": service transport");
  }
  std::set<uint64_t> seen;
  for (uint64_t luid : service.physical_luids) {
    // LUID 0 names no interface, and a repeated one would add the same four rules again: {7, 7}
    // fails at the second 7.
    if (luid == 0 || !seen.insert(luid).second) {
      return Error::Wrap("", journal::ErrRecoveryInvalid, ": service transport interface");
    }
  }
  return OkStatus();
}

// Collects filters that share provider, sublayer, weight and the permit action, so callers supply
// just name, layer and conditions. Equal weights do no harm, since no rule here blocks and their
// order cannot change a verdict.
class RuleList {
 public:
  RuleList(const WfpGuid& provider, const WfpGuid& sublayer)
      : provider_(provider), sublayer_(sublayer) {}

  Status Add(std::string_view name, const WfpGuid& layer, std::vector<WfpCondition> conditions) {
    // A new random key per rule lets a replacement overlay be added in the same transaction that
    // removes the old one, without a clash of keys.
    Result<ids::GuidBytes> key = ids::NewGuidBytes();
    if (!key) return key.error();
    WfpFilter rule;
    rule.key = *key;
    rule.name = std::string(name);
    rule.layer = layer;
    rule.sublayer = sublayer_;
    rule.provider = provider_;
    rule.weight = platform::WfpWeight::Uint64(kOverlayRuleWeight);
    rule.action = platform::kWfpActionPermit;
    rule.conditions = std::move(conditions);
    rules_.push_back(std::move(rule));
    return OkStatus();
  }

  // Moves the list out, so it is the last call on the object.
  std::vector<WfpFilter> Take() { return std::move(rules_); }

 private:
  WfpGuid provider_;
  WfpGuid sublayer_;
  std::vector<WfpFilter> rules_;
};

constexpr std::array<WfpGuid, 2> kBothLayers{platform::kWfpLayerAleAuthConnectV4,
                                             platform::kWfpLayerAleAuthConnectV6};

}  // namespace

// Builds a descriptor whose single entry grants access bit 0x1 (CC) to the service's SID. The
// platform's user condition matches when the token is granted that bit, so a process without this
// SID does not match. Parsing and formatting again gives the text in the formatter's own form.
Result<std::string> ServiceUserSddl(std::string_view service_name) {
  Result<platform::Sid> sid = platform::ServiceSid(service_name);
  if (!sid) return sid.error();
  Result<platform::SecurityDescriptor> sd =
      platform::ParseSddl("D:P(A;;CC;;;" + platform::FormatSddlSid(*sid) + ")");
  if (!sd) return sd.error();
  return platform::FormatSddl(*sd);
}

// Rule count by example: one endpoint without a tunnel gives 1 + 2 DHCP = 3. A tunnel adds 2,
// direct adds 2, LAN adds 4 prefixes x (1 ICMP + 2 protocols x 3 port ranges) = 28, each routed
// prefix 3 and each service interface 4.
Result<std::vector<WfpFilter>> CompileOverlay(const crashguard::CrashGuardRecord& record,
                                              const OverlayInput& input) {
  if (input.engine_app_id.empty() || input.endpoints.empty() ||
      input.endpoints.size() > kMaxOverlayEndpoints) {
    return Error::Wrap("", journal::ErrRecoveryInvalid, ": overlay endpoints");
  }
  // Compiled just for its provider and sublayer keys. The permits must sit in the guard's own
  // sublayer, where weight decides between them and the guard's blocks.
  Result<crashguard::CrashGuardPolicy> policy =
      crashguard::compileCrashGuardPolicyWithPersistence(record, /*persistent=*/true);
  if (!policy) return policy.error();
  Result<std::string> engine_user = ServiceUserSddl(kEngineServiceName);
  if (!engine_user) return engine_user.error();

  RuleList rules(policy->provider.key, policy->sublayer.key);
  for (const VuruEndpoint& endpoint : input.endpoints) {
    if (!EndpointAddressOk(endpoint.address) || endpoint.port == 0 ||
        (endpoint.protocol != kProtoTcp && endpoint.protocol != kProtoUdp)) {
      return Error::Wrap("", journal::ErrRecoveryInvalid,
                         ": overlay endpoint " + endpoint.address.ToString());
    }
    const netaddr::Address& a = endpoint.address;
    // Conditions on different fields must all hold, so the gap is one program under one user to
    // one address, port and protocol. BitLen makes the prefix a single host: /32 for IPv4, /128
    // for IPv6.
    Status added = rules.Add(
        kRuleEngineEndpoint,
        a.Is4() ? platform::kWfpLayerAleAuthConnectV4 : platform::kWfpLayerAleAuthConnectV6,
        {App(input.engine_app_id), User(*engine_user),
         Remote(netaddr::Prefix::Make(a, a.BitLen()).value()),
         Value(WfpField::kRemotePort, endpoint.port),
         Value(WfpField::kProtocol, endpoint.protocol)});
    if (!added) return added.error();
  }

  // Without a tunnel the LAN, routed, service and direct settings have no effect and are not
  // checked either. Routed prefixes and services further depend on lan being set.
  if (input.tunnel_luid != 0) {
    if (input.lan) {
      for (const netaddr::Prefix& prefix : PrivatePrefixes()) {
        Status s = rules.Add(kRuleLanIcmp, platform::kWfpLayerAleAuthConnectV4,
                             {Remote(prefix), Value(WfpField::kProtocol, kProtoIcmp)});
        if (!s) return s.error();
        for (uint8_t proto : {kProtoTcp, kProtoUdp}) {
          for (const auto& [low, high] : kLanPortRanges) {
            s = rules.Add(kRuleLanAccess, platform::kWfpLayerAleAuthConnectV4,
                          {Remote(prefix), Value(WfpField::kProtocol, proto),
                           Range(WfpField::kRemotePort, low, high)});
            if (!s) return s.error();
          }
        }
      }
      for (const VuruRoutedPrefix& routed : input.routed) {
        if (Status ok = CheckRouted(routed); !ok) return ok.error();
        // No port limit, unlike the LAN rules: these permits are bound to the next-hop interface
        // instead, so the same addresses reached another way stay blocked.
        for (uint8_t proto : {kProtoTcp, kProtoUdp, kProtoIcmp}) {
          Status s = rules.Add(
              proto == kProtoIcmp ? kRuleMeshIcmp : kRuleMeshRoute,
              platform::kWfpLayerAleAuthConnectV4,
              {Remote(routed.prefix), Value(WfpField::kNextHopInterface, routed.interface_luid),
               Value(WfpField::kProtocol, proto)});
          if (!s) return s.error();
        }
      }
      for (const VuruServiceTransport& service : input.services) {
        if (Status ok = CheckService(service); !ok) return ok.error();
        for (uint64_t luid : service.physical_luids) {
          for (const WfpGuid& layer : kBothLayers) {
            // Over TCP the service may reach port 443 alone, while the UDP rule below leaves the
            // port open. Both are tied to one physical interface and to the service's program.
            Status s = rules.Add(
                kRuleServiceHttps, layer,
                {App(service.app_id), Value(WfpField::kLocalInterface, luid),
                 Value(WfpField::kProtocol, kProtoTcp), Value(WfpField::kRemotePort, 443)});
            if (!s) return s.error();
            s = rules.Add(kRuleServiceUdp, layer,
                          {App(service.app_id), Value(WfpField::kLocalInterface, luid),
                           Value(WfpField::kProtocol, kProtoUdp)});
            if (!s) return s.error();
          }
        }
      }
    }
    for (const WfpGuid& layer : kBothLayers) {
      if (input.direct) {
        // No address, port or interface: with direct set, the engine may connect anywhere, but
        // still only as its own program and service user.
        Status s = rules.Add(kRuleSubscriptionRouting, layer,
                             {App(input.engine_app_id), User(*engine_user)});
        if (!s) return s.error();
      }
      // Names no program, so traffic of any process passes as long as both its local and its
      // next-hop interface are the tunnel.
      Status s = rules.Add(kRuleOwnedTun, layer,
                           {Value(WfpField::kLocalInterface, input.tunnel_luid),
                            Value(WfpField::kNextHopInterface, input.tunnel_luid)});
      if (!s) return s.error();
    }
  }

  Result<std::string> dhcp_user = ServiceUserSddl(kDhcpServiceName);
  if (!dhcp_user) return dhcp_user.error();
  // DHCP rules are added with or without a tunnel, because the machine needs an address before the
  // engine can connect at all. Clients use port 68 and servers port 67.
  const std::vector<WfpCondition> dhcp{User(*dhcp_user), Value(WfpField::kProtocol, kProtoUdp),
                                       Value(WfpField::kLocalPort, 68),
                                       Value(WfpField::kRemotePort, 67)};
  // A copy, so that the broadcast address does not end up in the renewal rule: a renewal goes
  // straight to the server, whose address is not known here.
  std::vector<WfpCondition> broadcast = dhcp;
  broadcast.push_back(Remote(MustPrefix("255.255.255.255/32")));
  if (Status s = rules.Add(kRuleDhcpBroadcast, platform::kWfpLayerAleAuthConnectV4, broadcast);
      !s) {
    return s.error();
  }
  if (Status s = rules.Add(kRuleDhcpRenewal, platform::kWfpLayerAleAuthConnectV4, dhcp); !s) {
    return s.error();
  }
  return rules.Take();
}

}  // namespace vantora::networkhost::protection
