// The DNS client policy reader, its evaluation and the guard around an enforcement step.
#include "client/runtime/networkhost/dns/policy.h"

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/networkhost/dns/registry_sources.h"
#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::networkhost::dns {
namespace {

constexpr std::string_view kGroupRulesPath =
    "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";
// A key with exactly this many rules is still counted; one more makes the policy unconfirmed.
constexpr uint32_t kMaxRuleKeys = 1024;

// Reads one DWORD of the DNS client policy from the 64-bit registry view. A missing key or value
// is a proper answer, the absent value; any other failure is an error, so that an unreadable
// policy is never taken for one that is not set.
Result<DNSPolicyValue> ReadPolicyValue(std::string_view name) {
  Result<platform::RegKey> key =
      platform::OpenKey(platform::Hive::kLocalMachine, kDNSPolicyRegistryPath,
                        {.access = platform::kKeyQueryValue, .view = platform::RegView::k64});
  if (!key) {
    if (key.error().HasWinCode(win::kErrorFileNotFound)) return DNSPolicyValue{};
    return ErrDNSPolicyUnconfirmed;
  }
  Result<platform::RegValue> value = platform::QueryValue(*key, name, 16);
  // Closed before the result is judged, so that the error returns below leave no key open.
  Status closed = platform::CloseKey(*key);
  if (!value) {
    if (value.error().HasWinCode(win::kErrorFileNotFound)) return DNSPolicyValue{};
    return ErrDNSPolicyUnconfirmed;
  }
  // The type and the size are proven here, which is what lets the next line take AsDword's value
  // without a check.
  if (!closed || value->type != platform::kRegDword || value->data.size() != 4) {
    return ErrDNSPolicyUnconfirmed;
  }
  return DNSPolicyValue{true, *value->AsDword()};
}

// The number of rule keys under `path`, from the key's information in one call: a walk of the
// subkeys by index costs a listing of the key per index where the registry keeps no index (up to
// a thousand listings of a thousand keys), for a count the key's information holds.
Result<int64_t> CountRuleKeys(std::string_view path) {
  Result<platform::RegKey> key =
      platform::OpenKey(platform::Hive::kLocalMachine, path,
                        {.access = platform::kKeyQueryValue, .view = platform::RegView::k64});
  if (!key) {
    // No key means no rules, so this is a count of 0 and not a failure.
    if (key.error().HasWinCode(win::kErrorFileNotFound)) return int64_t{0};
    return ErrDNSPolicyUnconfirmed;
  }
  Result<platform::RegKeyInfo> info = platform::QueryInfoKey(*key);
  Status closed = platform::CloseKey(*key);
  // `info` is tested first because the subkey count may only be read from a successful result.
  if (!info || !closed || info->subkeys > kMaxRuleKeys) return ErrDNSPolicyUnconfirmed;
  return int64_t{info->subkeys};
}

}  // namespace

// Fills `out` step by step after resetting it. After an error it may hold the values read so far,
// so callers use it only when the status is OK.
Status SnapshotWindowsDNSPolicy(const Context& ctx, DNSPolicyInventory& out) {
  out = DNSPolicyInventory{};
  if (Status s = ctx.Check(); !s) return s;
  Result<DNSPolicyValue> smart = ReadPolicyValue("DisableSmartNameResolution");
  if (!smart) return smart.error();
  out.SmartNameResolution = *smart;
  Result<DNSPolicyValue> multicast = ReadPolicyValue("EnableMulticast");
  if (!multicast) return multicast.error();
  out.Multicast = *multicast;
  Result<int64_t> group = CountRuleKeys(kGroupRulesPath);
  if (!group) return group.error();
  out.GroupRules = *group;
  Result<int64_t> local = CountRuleKeys(kDNSLocalRegistryPath);
  if (!local) return local.error();
  out.LocalRules = *local;
  Status ipv6 = inventory::CheckUnmanagedIPv6Egress(ctx);
  if (ipv6) {
    out.IPv6Safe = true;
  } else if (!ipv6.error().Is(inventory::ErrUnmanagedIPv6Egress)) {
    return ipv6;
  }
  return ctx.Check();
}

// Collects all blockers instead of stopping at the first. An absent value blocks just like a wrong
// one: DisableSmartNameResolution must be present as 1 and EnableMulticast present as 0.
DNSPolicyReport EvaluateDNSPolicyInventory(const DNSPolicyInventory& inventory) {
  DNSPolicyReport report;
  auto add = [&](std::string_view blocker) { report.Blockers.emplace_back(blocker); };
  if (!inventory.SmartNameResolution.Present || inventory.SmartNameResolution.Value != 1) {
    add(kBlockerParallelResolution);
  }
  if (!inventory.Multicast.Present || inventory.Multicast.Value != 0) add(kBlockerLLMNR);
  // Negative counts are tested first, since -1 is also not 0 and would otherwise be reported as an
  // override.
  if (inventory.GroupRules < 0 || inventory.LocalRules < 0) {
    add(kBlockerNRPTInvalid);
  } else if (inventory.GroupRules != 0 || inventory.LocalRules != 0) {
    add(kBlockerNRPTOverride);
  }
  if (!inventory.IPv6Safe) add(kBlockerIPv6Egress);
  report.NativeCompatible = report.Blockers.empty();
  return report;
}

// Runs `enforce` between two policy snapshots, so that its success counts only if the policy was
// compatible before and is unchanged after. The context is checked around each step to stop early
// once it has ended.
Status guardDNSPolicy(const Context& ctx, const DNSRecoveryScope& scope,
                      const DNSPolicyReader& snapshot, const DNSPolicyEnforcement& enforce) {
  if (!snapshot || !enforce || !validDNSRecoveryScope(scope)) return ErrDNSPolicyUnconfirmed;
  if (Status s = ctx.Check(); !s) return s;
  DNSPolicyInventory first;
  if (Status s = snapshot(ctx, first); !s) return s;
  if (!EvaluateDNSPolicyInventory(first).NativeCompatible) return ErrDNSPolicyUnconfirmed;
  if (Status s = ctx.Check(); !s) return s;
  if (Status s = enforce(ctx, scope); !s) return s;
  // From here on an error no longer means that nothing was done: `enforce` has already succeeded,
  // and nothing here takes its work back.
  if (Status s = ctx.Check(); !s) return s;
  DNSPolicyInventory second;
  if (Status s = snapshot(ctx, second); !s) return s;
  // A rule key added during the step turns a count of 0 into 1; the snapshots then differ and the
  // step is refused.
  if (!(second == first) || !EvaluateDNSPolicyInventory(second).NativeCompatible) {
    return ErrDNSPolicyUnconfirmed;
  }
  return ctx.Check();
}

// Reads no policy itself; each call of the returned admission takes its own two snapshots. An
// empty `enforce` is refused here, at build time, rather than at the first takeover.
Result<DNSPolicyAdmission> BuildWindowsDNSPolicyAdmission(DNSPolicyEnforcement enforce) {
  if (!enforce) return ErrDNSPolicyUnconfirmed;
  return DNSPolicyAdmission(
      [enforce = std::move(enforce)](const Context& ctx, const DNSRecoveryScope& scope) {
        return guardDNSPolicy(ctx, scope, SnapshotWindowsDNSPolicy, enforce);
      });
}

}  // namespace vantora::networkhost::dns
