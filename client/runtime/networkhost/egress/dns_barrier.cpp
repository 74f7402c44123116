// The DNS barrier of the managed egress filter: the overlay the filter holds inside the crash
// guard, re-derived from the filter's own facts and compared rule for rule, then the filter's
// live check.
#include <set>

#include "client/runtime/networkhost/crashguard/policy.h"
#include "client/runtime/networkhost/dns/policy_errors.h"
#include "client/runtime/networkhost/egress/managed_filter.h"
#include "client/runtime/networkhost/egress/rule_conditions.h"
#include "client/runtime/networkhost/inventory/interface_id.h"

namespace vantora::networkhost::egress {
namespace {

using platform::WfpFilter;
using platform::WfpGuid;

// The tunnel, endpoint and DHCP permits make 3 rules, and each restricted port adds 4 (two layers
// by two protocols), so 23 goes with five ports: 3 + 4 * 5. A change to the port list or to the
// rule set has to change this number too.
constexpr size_t kBarrierRules = 23;

}  // namespace

// Compares the caller's arguments with one another and reads nothing live. Every mismatch gives
// the same error, so a caller cannot tell which check failed.
Status validateOwnedDNSBarrierOverlay(const filter::TrafficFilterRecoveryRecord& record,
                                      const crashguard::CrashGuardRecord& guard,
                                      const std::vector<uint8_t>& app_id, uint64_t luid,
                                      const netaddr::Address& endpoint, uint16_t port,
                                      uint8_t protocol, const std::vector<WfpFilter>& installed) {
  if (!filter::validateTrafficFilterRecord(record) || record.mode != "dynamic_overlay" ||
      !record.guard || *record.guard != guard) {
    return dns::ErrDNSPolicyUnconfirmed;
  }
  if (installed.size() != kBarrierRules || record.rules.size() != kBarrierRules) {
    return dns::ErrDNSPolicyUnconfirmed;
  }
  // A restricted port is refused because the endpoint permit and a hard block would then cover the
  // same connection. Protocols 6 and 17 are TCP and UDP.
  if (app_id.empty() || luid == 0 || !GlobalUnicastV4(endpoint) || port == 0 ||
      std::find(kRestrictedPorts.begin(), kRestrictedPorts.end(), port) != kRestrictedPorts.end() ||
      (protocol != 6 && protocol != 17)) {
    return dns::ErrDNSPolicyUnconfirmed;
  }
  const std::optional<WfpGuid> provider = platform::ParseWfpGuid("{" + record.provider + "}");
  const std::optional<WfpGuid> sublayer = platform::ParseWfpGuid("{" + record.sublayer + "}");
  if (!provider || !sublayer) return dns::ErrDNSPolicyUnconfirmed;
  std::vector<WfpFilter> expected =
      OwnedEgressRules(*provider, *sublayer, app_id, luid, endpoint, port, protocol);
  std::erase_if(expected, GuardHeldRule);
  // Names must pair off one to one. If the record listed a key twice, the set would hold 22 names
  // for 23 rules and the last lookup would fail.
  std::set<std::string> ids(record.rules.begin(), record.rules.end());
  std::vector<bool> matched(expected.size(), false);
  for (WfpFilter rule : installed) {
    auto id = ids.find(inventory::normalizeInterfaceID(platform::WfpGuidText(rule.key)));
    if (id == ids.end()) return dns::ErrDNSPolicyUnconfirmed;
    ids.erase(id);
    // Expected rules come without keys or ids, so both are cleared on the local copy before the
    // comparison. The key has already been checked against the record.
    rule.key = WfpGuid{};
    rule.id = 0;
    bool found = false;
    for (size_t i = 0; i < expected.size() && !found; ++i) {
      // An expected rule can be used once. Two copies of the DHCP permit with the tunnel permit
      // missing would still count 23, but the second copy finds its partner taken and the check
      // fails.
      if (!matched[i] && crashguard::equalCrashGuardRule(rule, expected[i])) {
        matched[i] = true;
        found = true;
      }
    }
    if (!found) return dns::ErrDNSPolicyUnconfirmed;
  }
  if (!ids.empty()) return dns::ErrDNSPolicyUnconfirmed;
  return OkStatus();
}

// Holds mu_ throughout, so it calls the lower-case verify, which takes no lock. The overlay check
// covers the rules held in memory; verify then compares them with the live firewall.
Status ManagedWFPFilter::VerifyDNSBarrier(const Context& ctx, const filter::EgressScope& scope) {
  if (Status live = ctx.Check(); !live) return live;
  std::lock_guard hold(mu_);
  const bool ready = owner_ && guard_ && guard_journal_ && journal_ && state_ && started_ &&
                     used_ && !close_attempted_ && !closed_ && session_ && !bootstrap_ &&
                     intent_written_ && scope == scope_ && record_.scope == scope && pid_ > 0 &&
                     process_born_ != 0;
  if (!ready) return dns::ErrDNSPolicyUnconfirmed;
  // The owner may return without calling the function, and its status alone is not relied on to
  // show that. `ran` makes a skipped check count as a failure.
  bool ran = false;
  Status checked = owner_->Pinned([&]() -> Status {
    ran = true;
    Result<std::vector<uint8_t>> app_id = platform::WfpAppIdFromFileName(path_.string());
    if (!app_id) return dns::ErrDNSPolicyUnconfirmed;
    if (!validateOwnedDNSBarrierOverlay(record_, *guard_, *app_id, luid_, endpoint_, port_,
                                        protocol_, rules_)) {
      return dns::ErrDNSPolicyUnconfirmed;
    }
    if (!verify(ctx, scope)) return dns::ErrDNSPolicyUnconfirmed;
    return OkStatus();
  });
  if (!ran || !checked) return dns::ErrDNSPolicyUnconfirmed;
  // A context that ended before or after the check is reported as its own error; one that stops
  // verify midway comes back as unconfirmed.
  return ctx.Check();
}

}  // namespace vantora::networkhost::egress
