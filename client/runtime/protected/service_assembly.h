// The protected service assembly: the five factories the protected child builds its network host
// from (admission, the seal of the protected TUN configuration and of the `owner.sid` caller, the
// machine-wide network owner, the proof of the firewall baseline, and the preparation of the host
// itself: job, engine work folder sweep, managed tunnel controller, protected host token, control
// pipe listener and server), the child bootstrap's factory and proof over them, and the service
// failure trace that records the stage a protected step failed at in `service-startup.log` (a
// factory whose context ended, the run stopped, records nothing). While the deployment switch is set the admission refuses without asking its authorisation, so
// every factory fails at its first step, and the trace records nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/host/controller.h"
#include "client/runtime/host/pipe_listener.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/ownership/network_owner_lease.h"
#include "client/runtime/protected/assembly.h"
#include "client/runtime/protected/child_bootstrap.h"
#include "client/runtime/protectedtun/sealed_configuration.h"

namespace vantora::protecteddeploy {

inline constexpr std::string_view kServiceFailureText = "protected_service_failure";
inline constexpr std::string_view kProtectedTunFolder = "protected-tun";
inline constexpr std::string_view kProtectedTunConfigurationFile = "configuration.json";

// What the managed tunnel service controller is built from.
struct WindowsV1ServiceControllerInputs {
  std::filesystem::path engine_dir;
  std::filesystem::path work_root;
  std::filesystem::path data_root;
  std::shared_ptr<networkhost::ownership::NetworkOwnerLease> lease;
  std::function<Status(const Context&)> admit;
  std::shared_ptr<const protectedtun::SealedConfiguration> configuration;
};

// The managed tunnel service controller as the assembly uses it: the proof that a sealed
// configuration maps to the managed DNS relay's configuration, and the controller itself (a
// managed tunnel controller asking for strict shutdown).
struct WindowsV1ServiceControllerParts {
  std::function<Status(const protectedtun::Configuration&)> relay_configuration;
  std::function<Result<host::Controller>(const Context&, const WindowsV1ServiceControllerInputs&)>
      prepare;
};

struct WindowsV1ServiceAssemblyParts {
  // The running program: `owner.sid` and the `engines` folder lie beside it.
  std::function<Result<std::filesystem::path>()> executable;
  WindowsV1ServiceControllerParts controller;
  // The control pipe's listener for the sealed caller.
  std::function<Result<std::unique_ptr<host::PipeListener>>(std::string caller_sid)> listener;
};

// The running program from the process port, the managed tunnel service controller
// (managed_tun_service_controller.h): the relay configuration made from the sealed configuration,
// and the gated controller entry with the service failure trace below; and the listener for one
// fixed user with the client identity and signer checks (NewPipeListenerWithCallerSID).
WindowsV1ServiceAssemblyParts ProductWindowsV1ServiceAssemblyParts();

// The five factories over one pair of cells (seal, crash guard baseline). `authorize` must be
// present and `token` 64 lower-case hexadecimal characters of 32 bytes not all zero; otherwise
// ErrProtectedAssembly before any factory exists.
Result<ProtectedAssemblyFactories> WindowsV1ServiceAssemblyFactories(
    std::function<Status(const Context&)> authorize, std::string_view token,
    WindowsV1ServiceAssemblyParts parts);

// The bootstrap's seven dependencies for `token` over the factories above.
Result<std::shared_ptr<const ProtectedBootstrapDependencies>> PrepareWindowsV1ServiceAssembly(
    std::function<Status(const Context&)> authorize, std::string_view token,
    WindowsV1ServiceAssemblyParts parts = ProductWindowsV1ServiceAssemblyParts());

// The child's runner over the handoff: its factory is the service assembly for the handed-over
// token; its proof takes the assembled resources of that assembly with their own owner, proves
// the token's publication and epoch, then runs `bind` (when given) through the assembly check.
Result<std::shared_ptr<ProtectedChildBootstrap>> PrepareWindowsV1ServiceChildBootstrapBound(
    std::shared_ptr<ProtectedChildHandoff> handoff, std::function<Status(const Context&)> authorize,
    std::function<Status(const Context&, std::string_view token, std::string_view epoch)> bind,
    WindowsV1ServiceAssemblyParts parts = ProductWindowsV1ServiceAssemblyParts());

// Appends "<time> <stage>: protected_service_failure" to `service-startup.log` in the service
// data folder. Behind the switch, and only when the process runs as Local System, the stage is 1
// to 64 characters of "_" and a to z, the ProgramData folder resolves and the data folder is
// trusted; best effort, silent.
void TraceWindowsV1ServiceFailure(std::string_view stage);

}  // namespace vantora::protecteddeploy
