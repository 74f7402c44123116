// The managed tunnel service controller as the service assembly's tests need it: a managed
// tunnel controller asking for strict shutdown whose operations do nothing and whose shutdown is
// counted, and a relay mapping that accepts every configuration unless told to refuse. What the
// assembly passed in is kept for the test to look at.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "client/runtime/host/controller.h"
#include "client/runtime/host/managed_tun_records.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/service_assembly.h"

namespace vantora::protecteddeploy::testing {

struct ServiceControllerDouble {
  std::atomic<int> shutdowns = 0;
  std::atomic<int> prepared = 0;
  bool refuse_relay = false;
  WindowsV1ServiceControllerInputs inputs;

  WindowsV1ServiceControllerParts Parts() {
    WindowsV1ServiceControllerParts parts;
    parts.relay_configuration = [this](const protectedtun::Configuration&) -> Status {
      if (refuse_relay) return ErrProtectedAssembly;
      return OkStatus();
    };
    parts.prepare = [this](const Context&,
                           const WindowsV1ServiceControllerInputs& in) -> Result<host::Controller> {
      ++prepared;
      inputs = in;
      return Controller();
    };
    return parts;
  }

  host::Controller Controller() {
    auto ok = [](const Context&, const std::string&) { return OkStatus(); };
    host::ManagedTunnelController tunnel{
        .Connect = [](const Context&, const host::Profile&,
                      const std::string&) { return OkStatus(); },
        .Reconcile = ok,
        .Shutdown =
            [this](const Context&) {
              ++shutdowns;
              return OkStatus();
            },
        .Health = ok,
        .Recovery =
            host::ManagedTunRecovery{
                .InitializeEpoch = ok,
                .RecordAdmission = [](const Context&,
                                      const host::ManagedTunAdmission&) { return OkStatus(); },
                .RecordClosure = [](const Context&,
                                    const host::ManagedTunClosure&) { return OkStatus(); },
                .LookupRecovery = [](const Context&, const std::string&, const std::string&)
                    -> Result<std::shared_ptr<const host::ManagedTunRecoveryProof>> {
                  return Error("no earlier epoch");
                },
                .StrictShutdown = true,
            },
    };
    host::Controller controller;
    controller.Mode = host::ManagedTunnelMode{
        .Guard = [](const Context&) -> Result<std::string> { return std::string(); },
        .ManagedTunnel = std::move(tunnel)};
    return controller;
  }
};

}  // namespace vantora::protecteddeploy::testing
