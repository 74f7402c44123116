// The Controller: the record of function values through which the control server reaches the
// rest of the host. The host assembly fills it per verb and network mode; an absent field means
// the host does not offer what it serves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/runtime/host/protocol.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

// A connection profile as the server hands it to controller functions: the document as it
// arrived, the TUN flag the server branches on, and the profile library's parsed form.
struct Profile {
  std::string document;
  bool tun_enabled = false;
  std::shared_ptr<const void> parsed;
};

// The profile library's parser and compiler, which the server needs to read profile methods.
struct ProfileCodec {
  // A document that is not a valid profile fails (any error counts as "invalid_profile").
  std::function<Result<Profile>(std::string_view document)> Parse;
  std::function<Status(const Profile&)> Compile;
};

// The per-user profile store of a user-level host.
class ProfileStore {
 public:
  virtual ~ProfileStore() = default;
  // The stored document, byte for byte; any error counts as "profile_not_found".
  virtual Result<std::string> Load(std::string_view id) = 0;
  virtual Result<ProfileMetadata> Save(std::string_view document) = 0;
  virtual Result<std::vector<ProfileMetadata>> List() = 0;
};

// What a session method is told about the connection it came in on.
struct RequestInfo {
  uintptr_t pipe_handle = 0;
  uint32_t client_session_id = 0;
};

// The VPN session of a service host.
class VuruSession {
 public:
  virtual ~VuruSession() = default;
  // Serves one of the ten session methods; its operation's deadlines derive from `request_ctx`.
  virtual void Dispatch(const Context& request_ctx, const RequestInfo& info, const Request& request,
                        Response& reply) = 0;
  virtual Status Shutdown(const Context& ctx) = 0;
};

// Durable records of tracked-proxy and managed-tunnel operations; their stores define them.
struct ProxyClosureReceipt;
struct ProxyAdmission;
struct ProxyRecoveryProof;
struct ManagedTunAdmission;
struct ManagedTunClosure;
struct ManagedTunRecoveryProof;

struct ManagedTunnelController {
  std::function<Status(const Context&, const Profile&, const std::string& operation_id)> Connect;
  std::function<Status(const Context&, const std::string& operation_id)> Reconcile;
  std::function<Status(const Context&)> Shutdown;
  std::function<Status(const Context&, const std::string& operation_id)> Health;
  std::function<Status(const Context&, const std::string& epoch)> InitializeEpoch;
  std::function<Status(const Context&, const ManagedTunAdmission&)> RecordAdmission;
  std::function<Status(const Context&, const ManagedTunClosure&)> RecordClosure;
  std::function<Result<std::shared_ptr<const ManagedTunRecoveryProof>>(
      const Context&, const std::string& epoch, const std::string& request_key)>
      LookupRecovery;
};

// An admission decision: a non-empty code refuses; an error means the guard could not decide.
using GuardFn = std::function<Result<std::string>(const Context&)>;
using ProfileGuardFn = std::function<Result<std::string>(const Context&, const Profile&)>;
using ProfileOpFn = std::function<Status(const Context&, const Profile&)>;

// An update job's status, returned whatever the outcome.
struct UpdateOutcome {
  UpdateStatus status;
  std::optional<Error> error;
};

struct Controller {
  std::shared_ptr<VuruSession> VuruVPN;
  bool StrictShutdown = false;
  std::optional<ManagedTunnelController> ManagedTunnel;
  ProfileOpFn Validate;
  ProfileOpFn Start;
  ProfileOpFn Restart;
  ProfileOpFn Connect;
  // The tunnel session id, or the failure.
  std::function<Result<std::string>(const Context&, const Profile&)> ConnectTunnel;
  std::function<Status(const Context&, const std::string& session_id)> StopTunnelSession;
  ProfileOpFn Health;
  std::function<Status(const Context&)> Stop;
  std::function<std::string()> State;
  std::function<std::string()> SessionID;
  std::shared_ptr<ProfileStore> Store;
  GuardFn Guard;
  ProfileGuardFn HealthGuard;
  // The JSON document of a network method.
  std::function<Result<std::string>(const Context&, std::string_view method)> Diagnostic;
  ProfileOpFn TrackedProxyConnect;
  std::function<Status(const Context&, const std::string& operation_id)> ReconcileProxyOperation;
  std::function<Status(const Context&)> ShutdownTrackedProxy;
  std::function<std::string()> ProxyOperationID;
  // (state, operation id)
  std::function<std::pair<std::string, std::string>()> ProxyStatus;
  std::function<Status(const Context&, const ProxyClosureReceipt&)> RecordProxyClosure;
  std::function<Result<std::shared_ptr<const ProxyClosureReceipt>>(
      const Context&, const std::string& epoch, const std::string& request_key)>
      LookupProxyClosure;
  std::function<Status(const Context&, const std::string& epoch)> InitializeProxyEpoch;
  std::function<Status(const Context&, const ProxyAdmission&)> RecordProxyAdmission;
  std::function<Result<std::shared_ptr<const ProxyRecoveryProof>>(
      const Context&, const std::string& epoch, const std::string& request_key)>
      LookupProxyRecovery;
  std::function<UpdateOutcome(const Context&, uint32_t client_session_id)> ApplyUpdate;
  std::function<UpdateOutcome(const Context&)> GetUpdateStatus;
};

}  // namespace vantora::host
