// The service-side objects the protected assembly checks and runs. The prepared protected host
// owns the control pipe server, built only for strict shutdown. The native assembly host is what
// the service's preparation fills step by step (the managed tunnel's shutdown, the listener, the
// prepared host) and can close whatever part of it exists; until preparation finished it never
// reports a clean close nor tells its identity. The service assembly seal binds the sealed
// protected TUN configuration to the sealed `owner.sid` caller beside the executable.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/host/conn.h"
#include "client/runtime/host/controller.h"
#include "client/runtime/host/server.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/protected/assembly.h"
#include "client/runtime/protected/assembly_caller.h"
#include "client/runtime/protectedtun/sealed_configuration.h"

namespace vantora::protecteddeploy {

inline const Error ErrProtectedHostShutdownRequired{"protected_tun_host_shutdown_required"};
inline const Error ErrProtectedHostInitialization{"protected_tun_host_initialization_unconfirmed"};
inline const Error ErrProtectedHost{"protected_tun_host_unconfirmed"};

// True when the controller is a managed tunnel's whose records ask for strict shutdown.
bool ControllerAsksStrictShutdown(const host::Controller& controller);

class PreparedProtectedHost : public ProtectedIdentityHost {
 public:
  // A controller without strict shutdown: ErrProtectedHostShutdownRequired and no server. Any
  // failure to build the server: ErrProtectedHostInitialization (the listener is not closed).
  static Result<std::shared_ptr<PreparedProtectedHost>> Make(
      const Context& ctx, std::string token, std::shared_ptr<host::Listener> listener,
      host::Controller controller);

  Status Serve() override;
  Status Close(const Context& ctx) override;
  Result<std::string> PreparedIdentity(const Context& ctx, std::string_view expected) override;

 private:
  explicit PreparedProtectedHost(std::unique_ptr<host::Server> server)
      : server_(std::move(server)) {}
  std::unique_ptr<host::Server> server_;
};

// Made with initialization unconfirmed; the preparation sets its parts in the order shutdown,
// listener, host, and clears the flag only after its last step.
class NativeProtectedAssemblyHost : public ProtectedIdentityHost {
 public:
  Status Serve() override;
  // The prepared host's Close when there is one; otherwise the listener's Close, then the
  // shutdown. While initialization is unconfirmed the result always carries
  // ErrProtectedAssembly.
  Status Close(const Context& ctx) override;
  Result<std::string> PreparedIdentity(const Context& ctx, std::string_view expected) override;

  std::shared_ptr<PreparedProtectedHost> host;
  std::shared_ptr<host::Listener> listener;
  std::function<Status(const Context&)> shutdown;
  bool initialization_unconfirmed = true;
};

// Everything the service's assembly sealed: proven unchanged as a whole.
class ProtectedServiceAssemblySeal : public ProtectedAssemblySeal {
 public:
  std::shared_ptr<const protectedtun::SealedConfiguration> configuration;
  std::filesystem::path engine_dir;
  std::filesystem::path work_root;
  std::filesystem::path data_root;
  std::filesystem::path executable_dir;
  std::string caller_sid;
  std::shared_ptr<const SealedProtectedAssemblyCaller> caller;

  // The configuration unchanged; the caller is `owner.sid` in the executable's folder (exact
  // text), names `caller_sid` and is unchanged. Else ErrProtectedAssembly.
  Status Unchanged(const Context& ctx) override;
};

}  // namespace vantora::protecteddeploy
