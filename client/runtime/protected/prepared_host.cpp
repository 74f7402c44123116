/*
 * Runs and closes the control pipe server for the protected service and proves its sealed parts
 * unchanged. A controller must ask for strict shutdown before a server is built around it, and the
 * finished host only forwards to that server. The assembly host stands in front of it while
 * preparation is under way: it forwards once the prepared host exists, and until then closes the
 * listener and the tunnel separately. Its unconfirmed flag withholds both a clean close and the
 * identity until preparation clears it.
 */
#include "client/runtime/protected/prepared_host.h"

#include <variant>
#include <vector>

#include "client/runtime/host/profile_codec.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/guarded.h"

namespace vantora::protecteddeploy {
namespace {

// One failure is returned as it is, so its text stays exact for callers that compare it; only two
// or more are joined.
Status Joined(std::vector<Error> failures) {
  if (failures.empty()) return OkStatus();
  return failures.size() == 1 ? failures.front() : Error::Join(std::move(failures));
}

}  // namespace

bool ControllerAsksStrictShutdown(const host::Controller& controller) {
  // Null for a controller of another mode, which then counts as not asking; a managed tunnel
  // without recovery records does not ask either.
  const auto* tunnel = std::get_if<host::ManagedTunnelMode>(&controller.Mode);
  return tunnel && tunnel->ManagedTunnel.Recovery && tunnel->ManagedTunnel.Recovery->StrictShutdown;
}

Result<std::shared_ptr<PreparedProtectedHost>> PreparedProtectedHost::Make(
    const Context& ctx, std::string token, std::shared_ptr<host::Listener> listener,
    host::Controller controller) {
  // Comes before the token, listener and controller are moved into the server, so a refusal builds
  // nothing.
  if (!ControllerAsksStrictShutdown(controller)) return ErrProtectedHostShutdownRequired;
  // The server parses each request's profile with the host's own codec, whose engine view the
  // managed tunnel controller reads back; without one no tunnel could ever begin.
  host::ServerOptions options;
  options.profiles = host::HostProfileCodec();
  Result<std::unique_ptr<host::Server>> server = host::Server::NewWithControllerContext(
      ctx, std::move(token), std::move(listener), std::move(controller), std::move(options));
  // A success that carries a null server counts as a failure too, and the server's own error is
  // replaced by one fixed error.
  if (!server || !*server) return ErrProtectedHostInitialization;
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<PreparedProtectedHost>(new PreparedProtectedHost(std::move(*server)));
}

Status PreparedProtectedHost::Serve() {
  if (!server_) return ErrProtectedHost;
  return server_->Serve();
}

Status PreparedProtectedHost::Close(const Context& ctx) {
  if (!server_) return ErrProtectedHost;
  return server_->CloseContext(ctx);
}

Result<std::string> PreparedProtectedHost::PreparedIdentity(const Context& ctx,
                                                            std::string_view expected) {
  if (!server_) return ErrProtectedHost;
  return server_->PreparedIdentity(ctx, expected);
}

Status NativeProtectedAssemblyHost::Serve() {
  if (!host) return ErrProtectedAssembly;
  return host->Serve();
}

Status NativeProtectedAssemblyHost::Close(const Context& ctx) {
  std::vector<Error> failures;
  // Records a failure and returns normally, so a listener that fails to close does not keep the
  // tunnel's shutdown from running.
  auto step = [&](const std::function<Status()>& close) {
    if (Status s = AssemblyCheck(ctx, close, ErrProtectedAssembly); !s) {
      failures.push_back(s.error());
    }
  };
  if (host) {
    // The prepared host's strict close takes the listener and the tunnel down itself.
    step([&] { return host->Close(ctx); });
  } else {
    // Without a prepared host the parts are undone in the reverse of the order they were set, the
    // listener before the tunnel. Each is optional: with only a listener set, one step runs.
    if (listener) {
      step([&] {
        listener->Close();
        return OkStatus();
      });
    }
    if (shutdown) step([&] { return shutdown(ctx); });
  }
  // Added even when each step succeeded. With nothing set at all it is the only failure, and
  // Joined returns it as it is.
  if (initialization_unconfirmed) failures.push_back(ErrProtectedAssembly);
  return Joined(std::move(failures));
}

Result<std::string> NativeProtectedAssemblyHost::PreparedIdentity(const Context& ctx,
                                                                  std::string_view expected) {
  if (initialization_unconfirmed || !host) return ErrProtectedAssembly;
  return host->PreparedIdentity(ctx, expected);
}

Status ProtectedServiceAssemblySeal::Unchanged(const Context& ctx) {
  return AssemblyCheck(
      ctx,
      [&]() -> Status {
        if (!configuration || !configuration->Unchanged(ctx)) return ErrProtectedAssembly;
        // Compares the native path text, so another spelling of the same file, such as a different
        // letter case, is refused. The null test comes first because the rest reads through the
        // pointer.
        if (!caller || caller->path().native() != (executable_dir / kAssemblyCallerFile).native() ||
            caller->sid() != caller_sid) {
          return ErrProtectedAssembly;
        }
        return caller->Unchanged(ctx);
      },
      ErrProtectedAssembly);
}

}  // namespace vantora::protecteddeploy
