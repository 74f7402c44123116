// The Controller: the record of function values through which the control server reaches the
// rest of the host. The host assembly fills it per verb and network mode. Each mode is a record
// of its own holding only what that mode may offer, and the functions a mode cannot work without
// are `Required`, so a mix the server cannot serve does not compile. Any other absent field means
// the host does not offer what it serves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "client/runtime/host/protocol.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

// A function value a record cannot be built without: it has no empty state, so leaving it out of
// an initialiser does not compile. Handing it an empty std::function is a fault.
template <typename Sig>
class Required;

template <typename R, typename... Args>
class Required<R(Args...)> {
 public:
  using Function = std::function<R(Args...)>;

  template <typename F>
  requires(std::is_invocable_r_v<R, F&, Args...> &&
           !std::is_same_v<std::remove_cvref_t<F>, Required> &&
           !std::is_same_v<std::remove_cvref_t<F>, std::nullptr_t>) Required(F fn)
      : fn_(std::move(fn)) {  // NOLINT(google-explicit-constructor): built in place
    if (!fn_) throw std::invalid_argument("a required controller function is empty");
  }

  R operator()(Args... args) const { return fn_(std::forward<Args>(args)...); }
  const Function& function() const { return fn_; }

 private:
  Function fn_;
};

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

// An admission decision: a non-empty code refuses; an error means the guard could not decide.
using GuardSig = Result<std::string>(const Context&);
using GuardFn = std::function<GuardSig>;
using ProfileGuardFn = std::function<Result<std::string>(const Context&, const Profile&)>;
using ProfileOpSig = Status(const Context&, const Profile&);
using ProfileOpFn = std::function<ProfileOpSig>;
using ShutdownSig = Status(const Context&);
using OperationSig = Status(const Context&, const std::string& operation_id);
using TrackedProfileOpSig = Status(const Context&, const Profile&,
                                   const std::string& operation_id);
using EpochSig = Status(const Context&, const std::string& epoch);
// A durable record of an earlier epoch's operation, found by its request key.
template <typename Record>
using LookupSig = Result<std::shared_ptr<const Record>>(const Context&, const std::string& epoch,
                                                        const std::string& request_key);

// An update job's status, returned whatever the outcome.
struct UpdateOutcome {
  UpdateStatus status;
  std::optional<Error> error;
};

// The profile engines' lifecycle over the local engine manager.
struct ProfileEngine {
  ProfileOpFn Start = nullptr;
  ProfileOpFn Restart = nullptr;
  ProfileOpFn Connect = nullptr;
  ProfileOpFn Health = nullptr;
  std::function<ShutdownSig> Stop = nullptr;
  // The state reported after a lifecycle method and by `status`; "idle" when absent.
  std::function<std::string()> State = nullptr;
};

// The tunnel session of the managed experiment, with its own connect and stop methods.
struct TunnelSession {
  // The tunnel session id, or the failure.
  Required<Result<std::string>(const Context&, const Profile&)> ConnectTunnel;
  Required<Status(const Context&, const std::string& session_id)> StopTunnelSession;
  Required<std::string()> SessionID;
};

// The legacy network mode: the profile engines and, on a service host, the VPN session.
struct LegacyMode {
  std::shared_ptr<VuruSession> VuruVPN = nullptr;
  GuardFn Guard = nullptr;
  // Takes the place of Guard for `health_remote`.
  ProfileGuardFn HealthGuard = nullptr;
  ProfileEngine Engine = {};
};

// The managed experiment: the legacy profile engines plus the tunnel session; no VPN session.
struct ManagedExperimentMode {
  GuardFn Guard = nullptr;
  ProfileGuardFn HealthGuard = nullptr;
  ProfileEngine Engine = {};
  TunnelSession Tunnel;
};

// Crash recovery of tracked operations: the admissions of an epoch and their lookup.
struct ProxyRecoveryRecords {
  // Run once while the server is built.
  Required<EpochSig> InitializeProxyEpoch;
  Required<Status(const Context&, const ProxyAdmission&)> RecordProxyAdmission;
  Required<LookupSig<ProxyRecoveryProof>> LookupProxyRecovery;
};

// Closure receipts of tracked operations. Recovery finds finished operations through them, so it
// comes only with them.
struct ProxyClosureReceipts {
  Required<Status(const Context&, const ProxyClosureReceipt&)> RecordProxyClosure;
  Required<LookupSig<ProxyClosureReceipt>> LookupProxyClosure;
  std::optional<ProxyRecoveryRecords> Recovery = std::nullopt;
};

// The tracked proxy network mode: connects run as tracked operations with their own lifecycle;
// the legacy lifecycle methods are refused, only the remote health check remains.
struct TrackedProxyMode {
  std::shared_ptr<VuruSession> VuruVPN = nullptr;
  Required<GuardSig> Guard;
  ProfileGuardFn HealthGuard = nullptr;
  // The body of a connect operation, told the operation's id.
  Required<TrackedProfileOpSig> TrackedProxyConnect;
  Required<OperationSig> ReconcileProxyOperation;
  // Run by the server's close.
  Required<ShutdownSig> ShutdownTrackedProxy;
  // `health_remote` of the operation the request names.
  std::function<TrackedProfileOpSig> Health = nullptr;
  std::function<std::string()> State = nullptr;
  // The current operation id for `status`.
  std::function<std::string()> ProxyOperationID = nullptr;
  // (state, operation id) for `status`; takes the place of State and ProxyOperationID there.
  std::function<std::pair<std::string, std::string>()> ProxyStatus = nullptr;
  std::optional<ProxyClosureReceipts> Closure = std::nullopt;
};

// The durable records of managed tunnel operations.
struct ManagedTunRecovery {
  Required<EpochSig> InitializeEpoch;
  Required<Status(const Context&, const ManagedTunAdmission&)> RecordAdmission;
  Required<Status(const Context&, const ManagedTunClosure&)> RecordClosure;
  Required<LookupSig<ManagedTunRecoveryProof>> LookupRecovery;
  // Build the server for strict shutdown, which rests on these records.
  bool StrictShutdown = false;
};

struct ManagedTunnelController {
  Required<Status(const Context&, const Profile&, const std::string& operation_id)> Connect;
  Required<OperationSig> Reconcile;
  Required<ShutdownSig> Shutdown;
  std::function<OperationSig> Health = nullptr;
  std::optional<ManagedTunRecovery> Recovery = std::nullopt;
};

// The managed tunnel of a protected deployment: no VPN session and none of the profile engines'
// lifecycle, which the tunnel's own operations replace.
struct ManagedTunnelMode {
  Required<GuardSig> Guard;
  ManagedTunnelController ManagedTunnel;
};

struct Controller {
  std::variant<LegacyMode, ManagedExperimentMode, TrackedProxyMode, ManagedTunnelMode> Mode =
      LegacyMode{};
  // What every mode may offer.
  ProfileOpFn Validate = nullptr;
  std::shared_ptr<ProfileStore> Store = nullptr;
  // The JSON document of a network method.
  std::function<Result<std::string>(const Context&, std::string_view method)> Diagnostic = nullptr;
  std::function<UpdateOutcome(const Context&, uint32_t client_session_id)> ApplyUpdate = nullptr;
  std::function<UpdateOutcome(const Context&)> GetUpdateStatus = nullptr;
};

}  // namespace vantora::host
