// Test-only: the native hook table with the three checks that need a far side (the egress
// health check, the probe target and the data-plane probe) passing at once, for starts in places
// that have no far side, such as a bare network namespace.
#pragma once

#include "client/runtime/managedtun/native.h"

namespace vantora::managedtun::testing {

inline ManagedDependencies PassingProbesTable() {
  ManagedDependencies deps = nativeManagedDependencies();
  deps.health = [](const Context&, const profile::Profile&, int64_t, platform::ProcessId) {
    return OkStatus();
  };
  deps.resolveHealth = [](const Context&, const profile::Profile& p,
                          const netaddr::Address&) -> Result<managedProbeTarget> {
    return managedProbeTarget{p.HealthURL, *netaddr::Address::Parse("8.8.8.8"), "443"};
  };
  deps.dataPlane = [](const Context&, const managedProbeTarget&, int64_t, std::string_view) {
    return OkStatus();
  };
  return deps;
}

}  // namespace vantora::managedtun::testing
