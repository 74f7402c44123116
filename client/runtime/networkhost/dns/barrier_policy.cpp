// The scoped barrier policy and the v1 DNS policy.
#include "client/runtime/networkhost/dns/barrier_policy.h"

#include "client/runtime/internal/guard/guarded_call.h"

namespace vantora::networkhost::dns {
namespace {

// A digest of all zero bytes counts as one that was never filled in, so a single non-zero byte is
// enough to pass.
bool NonZero(const DNSDigest& d) {
  return std::any_of(d.begin(), d.end(), [](uint8_t b) { return b != 0; });
}

// A present tree needs at least one key, while an absent one must report zero keys and zero
// values: present with 0 keys fails, and so does absent with 1 value.
bool TreeShape(bool present, int64_t keys, int64_t values) {
  if (present) return keys >= 1 && keys <= 1024 && values >= 0 && values <= 4096;
  return keys == 0 && values == 0;
}

}  // namespace

Result<DNSScopedCheck> bindScopedDNSBarrierPolicy(const DNSRecoveryScope& scope,
                                                  DNSScopedCheck barrier, DNSScopedCheck policy) {
  if (!barrier || !policy || !validDNSRecoveryScope(scope)) return ErrDNSPolicyUnconfirmed;
  // The returned check owns its scope and both functions, so it can outlive the arguments given
  // here.
  return DNSScopedCheck([scope, barrier = std::move(barrier), policy = std::move(policy)](
                            const Context& ctx, const DNSRecoveryScope& asked) -> Status {
    // Another scope is refused before any step runs, so the barrier is not even called.
    if (asked != scope) return ErrDNSPolicyUnconfirmed;
    Status run = GuardedCall("dns_barrier_policy", ErrDNSPolicyUnconfirmed.Code(), [&]() -> Status {
      // The second barrier call shows that the barrier still held after the policy ran. Pointers
      // avoid copying the functions.
      for (const DNSScopedCheck* step : {&barrier, &policy, &barrier}) {
        if (Status live = ctx.Check(); !live) return live;
        if (!(*step)(ctx, scope)) return ErrDNSPolicyUnconfirmed;
        // This also runs after the last step, so a context that ends during the final barrier
        // turns a passing run into the context's error.
        if (Status live = ctx.Check(); !live) return live;
      }
      return OkStatus();
    });
    return run;
  });
}

bool WindowsV1DNSObservation::compatible() const {
  if (native.GroupRules != 0 || native.LocalRules != 0) return false;
  // The disabled count can't exceed the adapters counted: with 1 adapter, 0 or 1 passes and 2
  // fails.
  if (!sources.NRPTRead || !sources.NetBIOSRead || sources.NRPTOverrides != 0 ||
      !sources.NRPTFailureStage.empty() || sources.IPAdapters < 1 || sources.IPAdapters > 1024 ||
      sources.NetBIOSDisabled < 0 || sources.NetBIOSDisabled > sources.IPAdapters ||
      !NonZero(sources.NRPTContent) || !NonZero(sources.AdapterContent)) {
    return false;
  }
  return registry.Read && NonZero(registry.PolicyContent) && NonZero(registry.LocalContent) &&
         TreeShape(registry.PolicyPresent, registry.PolicyKeys, registry.PolicyValues) &&
         TreeShape(registry.LocalPresent, registry.LocalKeys, registry.LocalValues);
}

Status ReadWindowsV1DNSObservation(const Context& ctx, WindowsV1DNSObservation& out) {
  // Clears what an earlier read left. After an error, the parts already read stay in `out`, so it
  // is usable only on success.
  out = WindowsV1DNSObservation{};
  if (Status s = SnapshotWindowsDNSPolicy(ctx, out.native); !s) return s;
  if (Status s = SnapshotWindowsDNSSources(ctx, out.sources); !s) return s;
  Result<WindowsDNSRegistryInventory> registry = SnapshotWindowsDNSRegistry(ctx);
  if (!registry) return registry.error();
  out.registry = *registry;
  return OkStatus();
}

bool WindowsV1DNSPolicy::failed() const {
  std::lock_guard hold(mu_);
  return failed_;
}

Status WindowsV1DNSPolicy::Run(const Context& ctx, const DNSRecoveryScope& scope) {
  // A step that succeeds after the context has ended still counts as failed.
  auto barrier = [&]() -> bool { return barrier_(ctx, scope) && !ctx.Done(); };
  auto observe = [&](WindowsV1DNSObservation& out) -> bool {
    return read_(ctx, out) && !ctx.Done() && out.compatible();
  };
  WindowsV1DNSObservation first;
  WindowsV1DNSObservation second;
  // Short-circuiting stops at the first failure: if the second observation differs, the third
  // barrier never runs.
  if (!barrier() || !observe(first) || !barrier() || !observe(second) || !(second == first) ||
      !barrier()) {
    return ErrDNSPolicyUnconfirmed;
  }
  return OkStatus();
}

Status WindowsV1DNSPolicy::verify(const Context& ctx, const DNSRecoveryScope& scope) {
  if (ctx.Done() || !validDNSRecoveryScope(scope)) return ErrDNSPolicyUnconfirmed;
  // Held for the whole run, so runs never overlap and failed() waits for one in progress. The
  // reader and barrier must not call back into this object.
  std::lock_guard hold(mu_);
  if (failed_ || !read_ || !barrier_ || (scope_ && *scope_ != scope)) {
    return ErrDNSPolicyUnconfirmed;
  }
  Status run = GuardedCall("windowsV1Policy.Verify", ErrDNSPolicyUnconfirmed.Code(),
                           [&] { return Run(ctx, scope); });
  if (!run) {
    // Only a run that went to its end and found the machine changed, unreadable or its barrier
    // gone fails the policy for good. A run its caller's context ended (a health check out of
    // time on a loaded machine) proved nothing either way: it is refused, and the next run
    // looks again in full.
    if (!ctx.Done()) failed_ = true;
    return ErrDNSPolicyUnconfirmed;
  }
  // Only a successful run binds the scope; after a run cut short on a new policy, a different
  // scope can still be bound.
  scope_ = scope;
  return OkStatus();
}

}  // namespace vantora::networkhost::dns
