// The seven managed tunnel methods: the capability report (answered in every mode), and with a
// managed tunnel controller the begin of a tunnel operation under a request key, its status by id
// or key, its stop with a confirmed clean-up and a durable closure, its health probe, and the
// recovery proof for an operation of an earlier host run. Tunnel operations live in a registry of
// their own; each begun tunnel runs in a task of its own.
#include <chrono>
#include <map>

#include "client/runtime/host/managed_tun_records.h"
#include "client/runtime/host/methods.h"
#include "client/runtime/host/reply_codes.h"
#include "client/runtime/host/server.h"
#include "client/runtime/host/wire_json.h"
#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/internal/json/writer.h"

namespace vantora::host {
namespace {

using std::chrono::seconds;

// Answers the managed tunnel requests of a host. DispatchManaged handles the capability report
// first, then requires a controller with its registry, then the current host epoch, and only after
// that hands the request to a method. A begin enters the registry and RunManagedTunnel connects in
// a task, so its reply is a snapshot taken right after the begin, and the client follows the
// operation by its id or request key. Stop, health and recovery lookups run within the request,
// under budgets derived from the server's root context.
constexpr seconds kManagedBeginBudget{180};
constexpr seconds kManagedStopBudget{65};
constexpr seconds kManagedHealthBudget{8};
constexpr seconds kManagedLookupBudget{5};

// These texts leave the host as reply codes or become an operation's failure, so a changed text
// changes what clients have to match.
constexpr std::string_view kProfileRequired = "managed_tun_profile_required";
constexpr std::string_view kAdmissionUnconfirmed = "managed_tun_admission_unconfirmed";
constexpr std::string_view kHealthUnavailable = "managed_tun_health_unavailable";
constexpr std::string_view kHealthUnconfirmed = "managed_tun_health_unconfirmed";
constexpr std::string_view kRecoveryUnavailable = "managed_tun_recovery_unavailable";
constexpr std::string_view kStartUnconfirmed = "managed_tun_start_unconfirmed";
constexpr std::string_view kReportFailed = "operation_report_failed";

// Two codes of this file pass through with their own text; every other error goes through the
// mapping shared with the connect protocol. A new managed code returned as an Error needs a place
// in this test to reach the client through here.
std::string ManagedError(const Error& error) {
  if (error.Text() == kProfileRequired || error.Text() == kAdmissionUnconfirmed) {
    return error.Text();
  }
  return connectProtocolError(error);
}

// Turns a registry answer into the reply: a failure becomes a mapped error code, a snapshot
// becomes the report document. The operation id doubles as the session id, and vpnVerified is a
// constant false whatever the snapshot says.
void SetOperationReport(const Result<ConnectOperationSnapshot>& snapshot, Response& reply) {
  if (!snapshot) {
    reply.error = ManagedError(snapshot.error());
    return;
  }
  json::Writer w;
  w.Field("schema", int64_t{1})
      .Field("scope", "managed_tun_operation")
      .Field("operationId", snapshot->operationId)
      .Field("sessionId", snapshot->operationId)
      .Field("state", snapshot->state)
      .Field("cancellationRequested", snapshot->cancellationRequested)
      .Field("callbackFinished", snapshot->callbackFinished)
      .Field("cleanupVerified", snapshot->cleanupVerified)
      .Field("cleanupInProgress", snapshot->cleanupInProgress)
      .Field("vpnVerified", false);
  SetDocumentReply(w.Dump(), reply, kReportFailed);
}

// The identifier of the exact-key parameter object {`name`}.
Result<std::string> IdentifierParam(std::string_view params, const std::string& name) {
  // The list passed here holds one key, so after a successful read the entry for `name` is the one
  // to take out; the error check has to come before the at() call.
  Result<std::map<std::string, std::string>> read = IdentifierParams(params, {name});
  if (!read) return read.error();
  return std::move(read->at(name));
}

}  // namespace

// Gives null outside the managed tunnel mode, which DispatchManaged and ManagedTunnelRegistryState
// both test for. Without recovery records the two recorders stay unset, and the registry is built
// with the admission error code alone.
std::unique_ptr<ConnectOperations> Server::NewTunnelRegistry() const {
  const ManagedTunnelMode* managed = Managed();
  if (managed == nullptr) return nullptr;
  ConnectRecorders recorders;
  recorders.admission_error = std::string(kAdmissionUnconfirmed);
  if (const std::optional<ManagedTunRecovery>& recovery = managed->ManagedTunnel.Recovery) {
    // The capture copies the epoch and the record function, so the recorder does not refer back to
    // the server or the controller.
    recorders.admission = [epoch = epoch_, record = recovery->RecordAdmission.function()](
                              const Context& ctx, const std::string& key,
                              const std::string& id) -> Status {
      ManagedTunAdmission admission;
      admission.hostEpoch = epoch;
      admission.requestKey = key;
      admission.operationId = id;
      // Whatever the store's failure was, the caller gets the one admission code, which
      // ManagedError lets through unchanged. The closure recorder below differs: it returns the
      // status as it came.
      if (!tunAuthority([&] { return record(ctx, admission); })) {
        return Error(kAdmissionUnconfirmed);
      }
      return OkStatus();
    };
    recorders.closure = [epoch = epoch_, record = recovery->RecordClosure.function()](
                            const Context& ctx, const std::string& key,
                            const std::string& id) -> Status {
      ManagedTunClosure closure;
      closure.hostEpoch = epoch;
      closure.requestKey = key;
      closure.operationId = id;
      return tunAuthority([&] { return record(ctx, closure); });
    };
  }
  return std::make_unique<ConnectOperations>(std::move(recorders));
}

void Server::DispatchManaged(const Request& request, Response& reply) {
  const ManagedTunnelMode* managed = Managed();
  const std::string& m = request.method;
  // Handled before the controller and epoch checks, so a client can ask in any mode and without
  // knowing the epoch. Even an empty object counts as parameters: \"{}\" is refused, absent
  // parameters are accepted.
  if (m == "managed_tun_identity") {
    if (!request.params.empty()) {
      reply.error = codes::kUnexpectedParams;
      return;
    }
    json::Writer w;
    w.Field("schema", int64_t{1})
        .Field("scope", "managed_tun_capability")
        .Field("available", managed != nullptr)
        .Field("durableRecoveryAvailable",
               managed != nullptr && managed->ManagedTunnel.Recovery.has_value())
        .Field("healthAvailable",
               managed != nullptr && static_cast<bool>(managed->ManagedTunnel.Health))
        .Field("vpnVerified", false);
    return SetDocumentReply(w.Dump(), reply, kReportFailed);
  }
  // Comes before the epoch check, so a host without a managed tunnel gives the same answer
  // whatever epoch or parameters were sent. Everything below, including the methods called from
  // here, relies on both pointers being set.
  if (managed == nullptr || tunnel_ops_ == nullptr) {
    reply.error = codes::kManagedTunControlUnavailable;
    return;
  }
  // A request meant for an earlier host run must not act on this run's operations. The epoch has
  // to be equal to this run's and also well formed.
  if (request.host_epoch != epoch_ || !validConnectOperationID(request.host_epoch)) {
    reply.error = codes::kHostEpochMismatch;
    return;
  }
  if (m == "begin_managed_tun") return BeginManagedTun(request, reply);
  if (m == "managed_tun_health") return ManagedTunHealth(request, reply);
  if (m == "lookup_managed_tun_recovery") return LookupManagedTunRecovery(request, reply);
  if (m == "lookup_managed_tun_request") {
    Result<std::string> key = IdentifierParam(request.params, "requestKey");
    // The parameter error converts to a failed snapshot result, so it takes the same error mapping
    // as a failed lookup.
    if (!key) return SetOperationReport(key.error(), reply);
    return SetOperationReport(tunnel_ops_->LookupKey(*key), reply);
  }
  if (m == "managed_tun_operation_status" || m == "stop_managed_tun_operation") {
    Result<std::string> id = IdentifierParam(request.params, "operationId");
    if (!id) return SetOperationReport(id.error(), reply);
    if (m == "managed_tun_operation_status") {
      return SetOperationReport(tunnel_ops_->Snapshot(*id), reply);
    }
    // The budget hangs on the server's root context, so the stop ends after 65 seconds or when the
    // root ends, whichever is first.
    ScopedContext budget = WithTimeout(root_.ctx, kManagedStopBudget);
    return SetOperationReport(
        tunnel_ops_->Reconcile(budget.ctx, *id, managed->ManagedTunnel.Reconcile.function()),
        reply);
  }
  reply.error = codes::kMethodNotFound;
}

// Checks run in the order envelope, key, profile, begin, and the first failure decides the code.
// The registry is touched only once the profile has parsed and asks for a tunnel.
void Server::BeginManagedTun(const Request& request, Response& reply) {
  Result<std::map<std::string, std::string>> params =
      wire::connectEnvelope(request.params, {"requestKey", "profile"});
  // The profile stays raw text while the key is decoded. A failed envelope carries its own error
  // into `key`, so the single check below covers both cases.
  Result<std::string> key = params ? wire::DecodeString(params->at("requestKey"))
                                   : Result<std::string>(params.error());
  if (!key) {
    // If the envelope was read but the key is not a JSON string, as in \"requestKey\":7, the
    // decoder's error is replaced by the general parameter code.
    reply.error = ManagedError(params ? Error(wire::kInvalidOperationParams) : key.error());
    return;
  }
  const std::string& raw_profile = params->at("profile");
  Result<Profile> profile = options_.profiles.Parse
                                ? options_.profiles.Parse(raw_profile)
                                : Result<Profile>(Error(codes::kInvalidProfile));
  // A missing parser, a document that does not parse and a profile with the tunnel off all get the
  // same code.
  if (!profile || !profile->tun_enabled) {
    reply.error = kProfileRequired;
    return;
  }
  // A repeated request key with the same profile text finds the operation already begun.
  Result<std::string> id = BeginInTask(
      *tunnel_ops_, kManagedBeginBudget, *key, raw_profile,
      [this, profile = std::move(*profile)](const Context& ctx, const FinishFn& finish,
                                            const std::string& operation_id) {
        RunManagedTunnel(ctx, finish, profile, operation_id);
      });
  if (!id) {
    reply.error = ManagedError(id.error());
    return;
  }
  // The task may be at any stage by now, or long finished when the key was a repeated one, so the
  // state reported here need not be a starting one.
  SetOperationReport(tunnel_ops_->Snapshot(*id), reply);
}

// Body of the operation's task. The result starts as unconfirmed and only a returned Connect
// replaces it, so a cancelled context, a failed guard or a refusal needs no code of its own. Every
// path reaches the one finish call at the end.
void Server::RunManagedTunnel(const Context& ctx, const std::function<void(const Status&)>& finish,
                              const Profile& profile, const std::string& operation_id) {
  const ManagedTunnelMode& managed = *Managed();
  Status result = Error(kStartUnconfirmed);
  HandlerOutcome<void> ran = GuardConnectionHandler("runManagedTunnel", [&] {
    if (ctx.Done()) return;
    Result<std::string> refusal = managed.Guard(ctx);
    // A refusal's code stays with the guard: the operation only fails.
    if (!refusal || !refusal->empty() || ctx.Done()) return;
    result = managed.ManagedTunnel.Connect(ctx, profile, operation_id);
  });
  // A handler that did not run to its end counts as an unconfirmed start, whatever `result` holds.
  if (!ran) result = Error(kStartUnconfirmed);
  finish(result);
}

// The parameters are checked first, then whether health is offered, then the probe runs. A failed
// probe, an unknown id and a closed operation all read as unconfirmed.
void Server::ManagedTunHealth(const Request& request, Response& reply) {
  Result<std::string> id = IdentifierParam(request.params, "operationId");
  if (!id) {
    reply.error = wire::kInvalidOperationParams;
    return;
  }
  const std::function<OperationSig>& health = Managed()->ManagedTunnel.Health;
  if (!health) {
    reply.error = kHealthUnavailable;
    return;
  }
  ScopedContext budget = WithTimeout(root_.ctx, kManagedHealthBudget);
  Status probed = tunnel_ops_->ProbeCompleted(
      budget.ctx, *id, [&](const Context& c) { return health(c, *id); }, kHealthUnconfirmed);
  if (!probed) {
    reply.error = kHealthUnconfirmed;
    return;
  }
  json::Writer w;
  // The observed and verified fields are constants: the document is written only after the probe
  // succeeded, so they stand for that success and not for separate measurements here.
  w.Field("schema", int64_t{1})
      .Field("scope", "managed_tun_health")
      .Field("operationId", *id)
      .Field("sessionId", *id)
      .Field("systemHttpsObserved", true)
      .Field("dnsObserved", true)
      .Field("ownershipVerified", true)
      .Field("protectionPolicyVerified", true)
      .Field("validForMs", int64_t{10000})
      .Field("vpnVerified", false)
      .Field("leakProtectionVerified", false);
  SetDocumentReply(w.Dump(), reply, kReportFailed);
}

// Availability is checked before the parameters. A malformed envelope is a parameter error, but a
// badly formed or current epoch, or a badly formed key, gives the unconfirmed code.
void Server::LookupManagedTunRecovery(const Request& request, Response& reply) {
  const std::optional<ManagedTunRecovery>& recovery = Managed()->ManagedTunnel.Recovery;
  if (!recovery) {
    reply.error = kRecoveryUnavailable;
    return;
  }
  Result<std::map<std::string, std::string>> params =
      wire::connectEnvelope(request.params, {"hostEpoch", "requestKey"});
  if (!params) {
    reply.error = wire::kInvalidOperationParams;
    return;
  }
  Result<std::string> epoch = wire::DecodeString(params->at("hostEpoch"));
  Result<std::string> key = wire::DecodeString(params->at("requestKey"));
  if (!epoch || !key || !validConnectOperationID(*epoch) || !validConnectOperationID(*key) ||
      *epoch == epoch_) {
    reply.error = kManagedTunRecoveryUnconfirmed;
    return;
  }
  ScopedContext budget = WithTimeout(root_.ctx, kManagedLookupBudget);
  std::shared_ptr<const ManagedTunRecoveryProof> proof;
  Status looked = tunAuthority([&]() -> Status {
    Result<std::shared_ptr<const ManagedTunRecoveryProof>> found =
        recovery->LookupRecovery(budget.ctx, *epoch, *key);
    if (!found) return found.error();
    proof = std::move(*found);
    return OkStatus();
  });
  // A lookup that returned is not yet a proof: it must be non-null, in time, valid in itself, and
  // about the very epoch and key that were asked for.
  if (!looked || !proof || budget.ctx.Done() || !valid(*proof) || proof->hostEpoch != *epoch ||
      proof->requestKey != *key) {
    reply.error = kManagedTunRecoveryUnconfirmed;
    return;
  }
  SetDocumentReply(EncodeRecord(*proof), reply, kManagedTunRecoveryUnconfirmed);
}

// The order of the tests matters: a closed registry reads as stopping even with an operation in
// it, and a running stop hides the finished start beneath it. A finished start with state
// \"completed\" gives tun_state_unknown, any other finish gives tun_recovery_required.
std::pair<std::string, std::string> Server::ManagedTunnelRegistryState() const {
  if (tunnel_ops_ == nullptr) return {"idle", ""};
  ConnectOperations::View view = tunnel_ops_->Current();
  if (view.closed) return {"host_stopping", ""};
  if (!view.active) return {"idle", ""};
  if (view.reconciling) return {"tun_stopping", view.id};
  if (view.finished) {
    return {view.state == "completed" ? "tun_state_unknown" : "tun_recovery_required", view.id};
  }
  return {"tun_connecting", view.id};
}

}  // namespace vantora::host
