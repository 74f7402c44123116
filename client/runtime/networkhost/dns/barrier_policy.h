// The DNS policies a relay start runs around the managed filter's DNS barrier:
// - the scoped barrier policy: barrier, the caller's policy admission, barrier, all for one bound
//   scope;
// - the v1 policy: barrier, an observation of every DNS policy source (the client policy
//   inventory, the management-service sources, the registry trees), barrier, a second
//   observation that must equal the first, barrier. Both observations must show no NRPT rule
//   from any source and well-formed inventories. Any failure once its checks have begun fails
//   the policy for good: a new start must build a new one.
// Every refusal is ErrDNSPolicyUnconfirmed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/ownership.h"
#include "client/runtime/networkhost/dns/policy.h"
#include "client/runtime/networkhost/dns/policy_errors.h"
#include "client/runtime/networkhost/dns/registry_sources.h"
#include "client/runtime/networkhost/dns/wmi_sources.h"

namespace vantora::networkhost::dns {

using DNSScopedCheck = std::function<Status(const Context& ctx, const DNSRecoveryScope& scope)>;

// Barrier, policy, barrier for `scope` only. The context's error when it ends between the steps;
// a failing step, another scope, or a fault (reported under "dns_barrier_policy") is
// ErrDNSPolicyUnconfirmed. Binding refuses a missing function or an invalid scope.
Result<DNSScopedCheck> bindScopedDNSBarrierPolicy(const DNSRecoveryScope& scope,
                                                  DNSScopedCheck barrier, DNSScopedCheck policy);

struct WindowsV1DNSObservation {
  DNSPolicyInventory native;
  WindowsDNSSourceInventory sources;
  WindowsDNSRegistryInventory registry;
  bool operator==(const WindowsV1DNSObservation&) const = default;
  bool compatible() const;
};

using WindowsV1ObservationReader =
    std::function<Status(const Context& ctx, WindowsV1DNSObservation& out)>;

// The policy inventory, then the management-service sources, then the registry trees; stops at
// the first error.
Status ReadWindowsV1DNSObservation(const Context& ctx, WindowsV1DNSObservation& out);

class WindowsV1DNSPolicy {
 public:
  WindowsV1DNSPolicy(WindowsV1ObservationReader read, DNSScopedCheck barrier)
      : read_(std::move(read)), barrier_(std::move(barrier)) {}
  Status verify(const Context& ctx, const DNSRecoveryScope& scope);
  bool failed() const;

 private:
  Status Run(const Context& ctx, const DNSRecoveryScope& scope);

  mutable std::mutex mu_;
  WindowsV1ObservationReader read_;
  DNSScopedCheck barrier_;
  std::optional<DNSRecoveryScope> scope_;
  bool failed_ = false;
};

}  // namespace vantora::networkhost::dns
