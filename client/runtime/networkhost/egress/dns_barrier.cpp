// The DNS barrier of the managed egress filter: the overlay the filter holds inside the crash
// guard, re-derived from the filter's own facts and compared rule for rule, then the filter's
// live check.
#include <set>

#include "client/runtime/networkhost/crashguard/policy.h"
#include "client/runtime/networkhost/egress/managed_filter.h"
#include "client/runtime/networkhost/egress/rule_conditions.h"
#include "client/runtime/networkhost/inventory/interface_id.h"

namespace vantora::networkhost::egress {
namespace {

using platform::WfpCondition;
using platform::WfpField;
using platform::WfpFilter;
using platform::WfpGuid;
using platform::WfpMatch;

const Error kUnconfirmed{std::string("dns_policy_unconfirmed")};
constexpr size_t kBarrierRules = 23;

std::vector<WfpFilter> ExpectedOverlay(const WfpGuid& provider, const WfpGuid& sublayer,
                                       const std::vector<uint8_t>& app_id, uint64_t luid,
                                       const netaddr::Address& endpoint, uint16_t port,
                                       uint8_t protocol) {
  std::vector<WfpFilter> out;
  auto add = [&](std::string_view name, const WfpGuid& layer, uint64_t weight, bool permit,
                 std::vector<WfpCondition> conditions) {
    WfpFilter f;
    f.name = std::string(name);
    f.layer = layer;
    f.sublayer = sublayer;
    f.provider = provider;
    f.weight = platform::WfpWeight::Uint64(weight);
    f.action = permit ? platform::kWfpActionPermit : platform::kWfpActionBlock;
    f.flags = permit ? 0 : platform::kWfpFlagClearActionRight;
    f.conditions = std::move(conditions);
    out.push_back(std::move(f));
  };
  const WfpGuid v4 = platform::kWfpLayerAleAuthConnectV4;
  const WfpGuid v6 = platform::kWfpLayerAleAuthConnectV6;
  add(kRuleOwnedTunnel, v4, kTunnelWeight, true, {ConditionValue(WfpField::kLocalInterface, luid)});
  add(kRulePinnedEndpoint, v4, kEndpointWeight, true,
      EndpointConditions(app_id, endpoint, port, protocol));
  add(kRuleDHCP, v4, kDHCPWeight, true,
      {ConditionValue(WfpField::kProtocol, 17), ConditionValue(WfpField::kLocalPort, 68),
       ConditionValue(WfpField::kRemotePort, 67),
       RemoteAddressCondition(*netaddr::Address::Parse("255.255.255.255"))});
  for (const WfpGuid& layer : {v4, v6}) {
    for (uint8_t p : {uint8_t{6}, uint8_t{17}}) {
      for (uint16_t q : kRestrictedPorts) {
        std::vector<WfpCondition> conditions = {ConditionValue(WfpField::kProtocol, p),
                                                ConditionValue(WfpField::kRemotePort, q)};
        if (layer == v4 && q == 53) {
          conditions.push_back(
              RemoteAddressCondition(*netaddr::Address::Parse("127.0.0.1"), WfpMatch::kNotEqual));
        }
        add(kRuleDNSRestriction, layer, kRestrictionWeight, false, std::move(conditions));
      }
    }
  }
  return out;
}

}  // namespace

Status validateOwnedDNSBarrierOverlay(const filter::TrafficFilterRecoveryRecord& record,
                                      const crashguard::CrashGuardRecord& guard,
                                      const std::vector<uint8_t>& app_id, uint64_t luid,
                                      const netaddr::Address& endpoint, uint16_t port,
                                      uint8_t protocol, const std::vector<WfpFilter>& installed) {
  if (!filter::validateTrafficFilterRecord(record) || record.mode != "dynamic_overlay" ||
      !record.guard || *record.guard != guard) {
    return kUnconfirmed;
  }
  if (installed.size() != kBarrierRules || record.rules.size() != kBarrierRules) {
    return kUnconfirmed;
  }
  if (app_id.empty() || luid == 0 || !GlobalUnicastV4(endpoint) || port == 0 ||
      std::find(kRestrictedPorts.begin(), kRestrictedPorts.end(), port) != kRestrictedPorts.end() ||
      (protocol != 6 && protocol != 17)) {
    return kUnconfirmed;
  }
  const std::optional<WfpGuid> provider = platform::ParseWfpGuid("{" + record.provider + "}");
  const std::optional<WfpGuid> sublayer = platform::ParseWfpGuid("{" + record.sublayer + "}");
  if (!provider || !sublayer) return kUnconfirmed;
  const std::vector<WfpFilter> expected =
      ExpectedOverlay(*provider, *sublayer, app_id, luid, endpoint, port, protocol);
  std::set<std::string> ids(record.rules.begin(), record.rules.end());
  std::vector<bool> matched(expected.size(), false);
  for (WfpFilter rule : installed) {
    auto id = ids.find(inventory::normalizeInterfaceID(platform::WfpGuidText(rule.key)));
    if (id == ids.end()) return kUnconfirmed;
    ids.erase(id);
    rule.key = WfpGuid{};
    rule.id = 0;
    bool found = false;
    for (size_t i = 0; i < expected.size() && !found; ++i) {
      if (!matched[i] && crashguard::equalCrashGuardRule(rule, expected[i])) {
        matched[i] = true;
        found = true;
      }
    }
    if (!found) return kUnconfirmed;
  }
  if (!ids.empty()) return kUnconfirmed;
  return OkStatus();
}

Status ManagedWFPFilter::VerifyDNSBarrier(const Context& ctx, const filter::EgressScope& scope) {
  if (Status live = ctx.Check(); !live) return live;
  std::lock_guard hold(mu_);
  const bool ready = owner_ && guard_ && guard_journal_ && journal_ && state_ && started_ &&
                     used_ && !close_attempted_ && !closed_ && session_ && !bootstrap_ &&
                     intent_written_ && scope == scope_ && record_.scope == scope && pid_ > 0 &&
                     process_born_ != 0;
  if (!ready) return kUnconfirmed;
  bool ran = false;
  Status checked = owner_->Pinned([&]() -> Status {
    ran = true;
    Result<std::vector<uint8_t>> app_id = platform::WfpAppIdFromFileName(path_.string());
    if (!app_id) return kUnconfirmed;
    if (!validateOwnedDNSBarrierOverlay(record_, *guard_, *app_id, luid_, endpoint_, port_,
                                        protocol_, rules_)) {
      return kUnconfirmed;
    }
    if (!verify(ctx, scope)) return kUnconfirmed;
    return OkStatus();
  });
  if (!ran || !checked) return kUnconfirmed;
  return ctx.Check();
}

}  // namespace vantora::networkhost::egress
