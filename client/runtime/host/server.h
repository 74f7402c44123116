// The control server: the host's single entry for requests. It accepts connections from its
// listener, reads one control request per connection, applies the request rules, runs the
// method through the Controller or hands it to the family that owns it, writes one reply and
// closes the connection. A watchdog closes a connection that outlives its method's allowance;
// the operation itself runs to its own budget.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/runtime/host/conn.h"
#include "client/runtime/host/connect_operations.h"
#include "client/runtime/host/controller.h"
#include "client/runtime/host/protocol.h"
#include "client/runtime/host/strict_shutdown.h"
#include "client/runtime/host/task_group.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

struct ServerOptions {
  // Watchdogs and budgets run on this clock (the system clock when null).
  Clock* clock = nullptr;
  ProfileCodec profiles;
  // Receives one line, without its line feed, for each failure no reply carries: why a tracked
  // connect operation failed (its reply only says that it did). None when null.
  std::function<void(std::string_view line)> log = nullptr;
};

class Server {
 public:
  // Builds a server; the first failing rule wins and its code is the error's text. The
  // listener is never closed here: on failure the caller closes it.
  static Result<std::unique_ptr<Server>> NewWithControllerContext(
      const Context& parent, std::string token, std::shared_ptr<Listener> listener,
      Controller controller, ServerOptions options = {});
  static Result<std::unique_ptr<Server>> NewWithController(std::string token,
                                                           std::shared_ptr<Listener> listener,
                                                           Controller controller,
                                                           ServerOptions options = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the server, ends the budgets of operations still running, closes the connections
  // still open and joins every task.
  ~Server();

  // Accepts until the listener fails or Close ends it; no error after Close.
  Status Serve();
  // Once for the server's life: stops accepting, then shuts the VPN session and the operation
  // families down with their budgets; every later call returns the first result. A server built
  // for strict shutdown closes strictly within 90 s.
  Status Close();
  // The same with the budgets cut to `ctx`'s deadline. A strict server waits for its shutdown
  // until `ctx` ends: the shutdown's result, or "strict_host_shutdown_unconfirmed" when `ctx`
  // ended first (a later call returns the result once the shutdown is done).
  Status CloseContext(const Context& ctx);

  // A strict server that has not begun serving, closing or handling anything tells the holder of
  // its token its epoch; in every other case, and for any other server,
  // "strict_host_shutdown_unconfirmed".
  Result<std::string> PreparedIdentity(const Context& ctx, std::string_view token) const;

  Addr Address() const;
  const std::string& HostEpoch() const { return epoch_; }

 private:
  class Watchdog;

  Server(std::string token, std::string epoch, std::shared_ptr<Listener> listener,
         Controller controller, ServerOptions options, Clock& clock);

  void ServeConn(const std::shared_ptr<Conn>& conn,
                 const std::shared_ptr<StrictHostShutdown::Ticket>& ticket);
  Status StrictCloseContext(const Context& ctx);
  // The strict shutdown task: every step proven in order under 90 s derived from `ctx`.
  Status RunStrictShutdown(const Context& ctx,
                           const std::vector<std::shared_ptr<Conn>>& connections);
  void HandleConn(Conn& conn, Watchdog& watchdog);
  // Applies the request rules after the token test; false when the reply is already decided.
  bool PassesModeAndEpochRules(const Request& request, Response& reply) const;
  void Dispatch(const Request& request, const RequestInfo& info, Response& reply);

  // Methods the server answers itself.
  void RunServerMethod(const Request& request, const RequestInfo& info, Response& reply);
  void HostIdentity(const Request& request, Response& reply);
  void StatusMethod(Response& reply);
  void LoadProfile(const Request& request, Response& reply);
  void SaveProfile(const Request& request, Response& reply);
  void ListProfiles(Response& reply);
  void ValidateProfile(const Request& request, Response& reply);
  void UpdateMethod(const Request& request, const RequestInfo& info, Response& reply);
  void StopMethod(Response& reply);
  void StopTunSession(const Request& request, Response& reply);
  void ProfileLifecycle(const Request& request, Response& reply);
  void NetworkMethod(const Request& request, Response& reply);
  void DispatchTracked(const Request& request, Response& reply);
  // The tracked connect-operation methods, one each.
  void BeginProxyConnect(const Request& request, Response& reply);
  void OperationMethod(const Request& request, Response& reply);
  void LookupProxyRecovery(const Request& request, Response& reply);
  void ProxyClosureReceiptMethod(const Request& request, Response& reply);
  using FinishFn = std::function<void(const Status&)>;
  using OperationWork =
      std::function<void(const Context&, const FinishFn&, const std::string& operation_id)>;
  // Begins (or finds) the operation of `key` in `registry` on a budget of its own and runs
  // `work` for a new one in a task; the operation's id, or the registry's error.
  Result<std::string> BeginInTask(ConnectOperations& registry, Duration budget,
                                  const std::string& key, std::string_view payload,
                                  OperationWork work);
  // Runs one tracked connect in its own task; its end goes to the registry through `finish`.
  void RunTrackedConnect(const Context& ctx, const std::function<void(const Status&)>& finish,
                         const Profile& profile, const std::string& operation_id);
  // Closes `registry` and waits for its operations, then calls the family's `shutdown` (an
  // absent function or a fault is "tracked_shutdown_unconfirmed") and records the closure of the
  // operation the shutdown ended.
  static Status CloseRegistry(const Context& ctx, ConnectOperations& registry,
                              const std::function<ShutdownSig>& shutdown);
  void DispatchManaged(const Request& request, Response& reply);
  // The managed tunnel methods with a managed tunnel controller, one each.
  void BeginManagedTun(const Request& request, Response& reply);
  void ManagedTunHealth(const Request& request, Response& reply);
  void LookupManagedTunRecovery(const Request& request, Response& reply);
  // Runs one begun tunnel in its own task; its end goes to the registry through `finish`.
  void RunManagedTunnel(const Context& ctx, const std::function<void(const Status&)>& finish,
                        const Profile& profile, const std::string& operation_id);
  // The tunnel registry, recording admissions and closures through the controller's records.
  std::unique_ptr<ConnectOperations> NewTunnelRegistry() const;
  // (state, session id) of the tunnel registry for `status`.
  std::pair<std::string, std::string> ManagedTunnelRegistryState() const;

  std::string CurrentState() const;
  std::string CapabilityDocument() const;

  // The parts of the controller's mode; null when the mode has none.
  const TrackedProxyMode* Tracked() const {
    return std::get_if<TrackedProxyMode>(&controller_.Mode);
  }
  const ManagedTunnelMode* Managed() const {
    return std::get_if<ManagedTunnelMode>(&controller_.Mode);
  }
  bool TrackedMode() const { return Tracked() != nullptr; }
  bool ManagedMode() const { return Managed() != nullptr; }
  const ProfileEngine* Engine() const;
  const TunnelSession* Tunnel() const;
  VuruSession* Session() const;
  const GuardFn* Guard() const;
  const ProfileGuardFn* HealthGuard() const;
  const ProfileOpFn* Health() const;
  const std::function<std::string()>* State() const;

  const std::string token_;
  const std::string epoch_;
  const std::shared_ptr<Listener> listener_;
  const Controller controller_;
  const ServerOptions options_;
  Clock& clock_;
  // requestParent: every budget derives from it; it ends when the server is destroyed, or for a
  // strict server when its shutdown begins.
  ScopedContext root_;
  // With strict shutdown only.
  std::unique_ptr<StrictHostShutdown> strict_;

  std::atomic<bool> stopped_{false};
  std::mutex close_mu_;
  std::optional<Status> close_result_;

  // The tracked connect operations; in tracked proxy mode only.
  std::unique_ptr<ConnectOperations> connect_ops_;
  // The managed tunnel operations; with a managed tunnel controller only.
  std::unique_ptr<ConnectOperations> tunnel_ops_;

  std::mutex conns_mu_;
  std::set<std::shared_ptr<Conn>> conns_;
  TaskGroup tasks_;
};

// The reply code of a registry error: the registry's own codes as they are, an ended context as
// "operation_cleanup_unconfirmed", anything else as "operation_unavailable".
std::string connectProtocolError(const Error& error);

// The params as the exact-key object of `names` with every value an operation identifier; a
// value that is not one is "invalid_operation_params".
Result<std::map<std::string, std::string>> IdentifierParams(std::string_view params,
                                                            const std::vector<std::string>& names);

// An ok reply carrying `doc`, or the error `failure` when the document could not be made.
void SetDocumentReply(Result<std::string> doc, Response& reply, std::string_view failure);

// Reads the profile id of load_profile: the params as a JSON string, else the `id` member of
// the params read as an object; empty or missing is "profile_id_required".
Result<std::string> profileID(std::string_view params);

}  // namespace vantora::host
