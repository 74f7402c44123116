// The eight tracked connect-operation methods: begin a proxy connect under a request key (or find
// the one already begun), follow it by its id, cancel it, close it with a stop that confirms the
// clean-up and records a receipt, and learn what became of an operation of this or an earlier
// host run from the closure receipts and the recovery store.
#include <chrono>
#include <set>

#include "client/runtime/host/methods.h"
#include "client/runtime/host/proxy_records.h"
#include "client/runtime/host/reply_codes.h"
#include "client/runtime/host/server.h"
#include "client/runtime/host/wire_json.h"
#include "client/runtime/internal/guard/guarded_call.h"

namespace vantora::host {
namespace {

using std::chrono::seconds;

// Each of these limits is put on a context made from the server's root context, not from the
// request's connection.
constexpr seconds kConnectOperationBudget{30};
constexpr seconds kStopOperationBudget{25};
constexpr seconds kRecordLookupBudget{5};

// One answer for a malformed identifier, a question about the current run, a failed lookup and a
// proof that does not match, so the client cannot tell these cases apart.
constexpr std::string_view kProxyRecoveryUnconfirmed = "proxy_recovery_unconfirmed";

// The identifier under `name` of an exact-key parameter object.
Result<std::string> operationString(const std::map<std::string, std::string>& params,
                                    const std::string& name) {
  // `at` throws for an absent name, so callers pass only names they required of connectEnvelope.
  Result<std::string> value = wire::DecodeString(params.at(name));
  if (!value || !validConnectOperationID(*value)) return Error(wire::kInvalidOperationParams);
  return value;
}

void SetSnapshot(const Result<ConnectOperationSnapshot>& snapshot, Response& reply) {
  if (!snapshot) {
    reply.error = connectProtocolError(snapshot.error());
    return;
  }
  SetDocumentReply(EncodeSnapshot(*snapshot), reply, "operation_report_failed");
}

}  // namespace

// The result holds a decoded, valid identifier under each requested name, or the first error met.
// Callers may therefore use `at` on those names without checking again.
Result<std::map<std::string, std::string>> IdentifierParams(std::string_view params,
                                                            const std::vector<std::string>& names) {
  Result<std::map<std::string, std::string>> raw = wire::connectEnvelope(params, names);
  if (!raw) return raw.error();
  std::map<std::string, std::string> out;
  for (const std::string& name : names) {
    Result<std::string> id = operationString(*raw, name);
    if (!id) return id.error();
    out[name] = std::move(*id);
  }
  return out;
}

// `failure` replaces whatever error the encoder gave, and `ok` is set only once there is a
// document to send.
void SetDocumentReply(Result<std::string> doc, Response& reply, std::string_view failure) {
  if (!doc) {
    reply.error = failure;
    return;
  }
  reply.ok = true;
  reply.diagnostic = std::move(*doc);
}

// Turns an internal error into a code the client may see. A text in the set passes unchanged, so
// "operation_not_found" stays as it is, while a text outside it, such as "disk full", becomes
// "operation_unavailable" and its detail is not sent. A new code meant for clients has to be added
// to the set.
std::string connectProtocolError(const Error& error) {
  static const std::set<std::string, std::less<>> kOwn = {
      "invalid_profile",
      "invalid_request_key",
      "operation_not_found",
      "invalid_operation_id",
      "operation_not_active",
      "request_key_capacity",
      "request_key_conflict",
      "request_key_not_found",
      "invalid_operation_params",
      "operation_registry_closed",
      "operation_busy_or_unconfirmed",
      "operation_cleanup_unconfirmed",
      "operation_receipt_unconfirmed",
      "operation_reconciliation_busy",
      "operation_reconciliation_unavailable",
      "tun_requires_explicit_command",
  };
  if (kOwn.contains(error.Text())) return error.Text();
  // A wait cut short does not show whether the operation was cleaned up, so the answer says that
  // this is unconfirmed.
  if (error.Is(CanceledError()) || error.Is(DeadlineExceededError())) {
    return "operation_cleanup_unconfirmed";
  }
  return "operation_unavailable";
}

// The checks run before any handler, and the reply carries the host epoch only after the request
// has named the right one. A method not matched here falls through to OperationMethod, which
// treats an unknown name as a stop, so the caller must send only tracked methods.
void Server::DispatchTracked(const Request& request, Response& reply) {
  if (connect_ops_ == nullptr) {
    reply.error = codes::kMethodNotFound;
    return;
  }
  // Comes before the comparison, since a request carrying the same malformed epoch would otherwise
  // match.
  if (!validConnectOperationID(epoch_)) {
    reply.error = codes::kHostIdentityUnavailable;
    return;
  }
  if (request.host_epoch != epoch_) {
    reply.error = codes::kHostEpochMismatch;
    return;
  }
  reply.host_epoch = epoch_;
  const std::string& m = request.method;
  if (m == "begin_proxy_connect") return BeginProxyConnect(request, reply);
  if (m == "lookup_proxy_recovery") return LookupProxyRecovery(request, reply);
  if (m == "proxy_closure_receipt" || m == "lookup_proxy_closure_receipt") {
    return ProxyClosureReceiptMethod(request, reply);
  }
  OperationMethod(request, reply);
}

void Server::BeginProxyConnect(const Request& request, Response& reply) {
  Result<std::map<std::string, std::string>> params =
      wire::connectEnvelope(request.params, {"requestKey", "profile"});
  // Tests the envelope before reading from it. A good key therefore also proves that `params`
  // holds a value for the profile lookup below.
  Result<std::string> key =
      params ? operationString(*params, "requestKey") : Result<std::string>(params.error());
  if (!key) {
    reply.error = connectProtocolError(key.error());
    return;
  }
  const std::string& raw_profile = params->at("profile");
  // With no parser configured, each profile is answered as invalid.
  Result<Profile> profile = options_.profiles.Parse
                                ? options_.profiles.Parse(raw_profile)
                                : Result<Profile>(Error(codes::kInvalidProfile));
  if (!profile) {
    reply.error = codes::kInvalidProfile;
    return;
  }
  // Refused before the registry is called, so the request key is not taken by a connect that
  // cannot run here.
  if (profile->tun_enabled) {
    reply.error = codes::kTunRequiresExplicitCommand;
    return;
  }
  // Two begins are the same operation when their keys and their profile texts are equal byte
  // for byte.
  Result<std::string> id = BeginInTask(
      *connect_ops_, kConnectOperationBudget, *key, raw_profile,
      [this, profile = std::move(*profile)](const Context& ctx, const FinishFn& finish,
                                            const std::string& operation_id) {
        RunTrackedConnect(ctx, finish, profile, operation_id);
      });
  if (!id) {
    reply.error = connectProtocolError(id.error());
    return;
  }
  // The task runs on its own thread, so this snapshot may already show progress. For a repeated
  // begin it describes the operation found under the key.
  SetSnapshot(connect_ops_->Snapshot(*id), reply);
}

Result<std::string> Server::BeginInTask(ConnectOperations& registry, Duration budget_length,
                                        const std::string& key, std::string_view payload,
                                        OperationWork work) {
  // The operation's budget does not depend on the connection that asked for it.
  auto budget = std::make_shared<ScopedContext>(WithTimeout(root_.ctx, budget_length));
  // The registry needs a context before it is known whether an operation will be created. The
  // paths that start no task cancel that budget themselves.
  Result<ConnectOperations::Begun> begun = registry.BeginKeyed(budget->ctx, key, payload);
  if (!begun) {
    budget->cancel.Cancel();
    return begun.error();
  }
  if (begun->created) {
    // The task shares ownership of the budget, which keeps its context alive after this call
    // returns, and cancels it once the work is over.
    tasks_.Spawn([budget, ctx = *begun->ctx, finish = begun->finish, work = std::move(work),
                  id = begun->id] {
      work(ctx, finish, id);
      budget->cancel.Cancel();
    });
  } else {
    // A repeated key starts no second thread, and the budget made for the repeat is dropped.
    budget->cancel.Cancel();
  }
  return begun->id;
}

// Each early return leaves only the guarded lambda, so control still reaches the single `finish`
// call at the end and the operation does not stay open after a refusal, a cancellation or a fault.
void Server::RunTrackedConnect(const Context& ctx, const std::function<void(const Status&)>& finish,
                               const Profile& profile, const std::string& operation_id) {
  const TrackedProxyMode& tracked = *Tracked();
  Status result = Error(codes::kConnectFailed);
  HandlerOutcome<void> ran = GuardConnectionHandler("runTrackedConnect", [&] {
    if (std::optional<Error> ended = ctx.Err()) {
      result = *ended;
      return;
    }
    Result<std::string> refusal = tracked.Guard(ctx);
    // A refusal's code stays with the guard and the log: the operation only fails.
    if (!refusal) {
      result = refusal.error();
      return;
    }
    // The guard has three outcomes: an error when it could not decide, a non-empty text that is
    // the refusal, and an empty text that lets the connect go on.
    if (!refusal->empty()) {
      result = Error(*refusal);
      return;
    }
    // Checked again because the context may have ended while the guard ran, and no connect should
    // start after that.
    if (std::optional<Error> ended = ctx.Err()) {
      result = *ended;
      return;
    }
    result = tracked.TrackedProxyConnect(ctx, profile, operation_id);
  });
  // A fault inside the guarded body may leave any earlier value in `result`, so it is overwritten.
  if (!ran) result = Error(codes::kConnectFailed);
  // Written before the operation ends, so that a client which sees the failure finds its reason.
  if (!result && options_.log) {
    options_.log("tracked connect " + operation_id + " failed: " + result.error().Text());
  }
  finish(result);
}

void Server::OperationMethod(const Request& request, Response& reply) {
  const std::string& m = request.method;
  // The lookup by key is the one method here that takes a request key; the others take the
  // operation's id. The same name selects the parameter and reads it back.
  const std::string name = m == "lookup_connect_request" ? "requestKey" : "operationId";
  Result<std::map<std::string, std::string>> params = IdentifierParams(request.params, {name});
  if (!params) {
    reply.error = connectProtocolError(params.error());
    return;
  }
  const std::string& id = params->at(name);
  if (m == "lookup_connect_request") return SetSnapshot(connect_ops_->LookupKey(id), reply);
  if (m == "connect_operation_status") return SetSnapshot(connect_ops_->Snapshot(id), reply);
  if (m == "cancel_connect_operation") return SetSnapshot(connect_ops_->RequestCancel(id), reply);
  // stop_proxy_operation
  ScopedContext budget = WithTimeout(root_.ctx, kStopOperationBudget);
  // Unlike a begin, the stop runs within this call, so the reply waits for the reconciliation
  // under the stop budget.
  const std::function<OperationSig>& reconcile = Tracked()->ReconcileProxyOperation.function();
  SetSnapshot(connect_ops_->Reconcile(budget.ctx, id, reconcile), reply);
}

void Server::LookupProxyRecovery(const Request& request, Response& reply) {
  const TrackedProxyMode& tracked = *Tracked();
  if (!tracked.Closure || !tracked.Closure->Recovery) {
    reply.error = "proxy_recovery_unavailable";
    return;
  }
  // Uses the envelope directly so that two mistakes get different answers: wrong parameter names
  // are invalid parameters, while a malformed identifier is an unconfirmed recovery.
  Result<std::map<std::string, std::string>> params =
      wire::connectEnvelope(request.params, {"hostEpoch", "requestKey"});
  if (!params) {
    reply.error = wire::kInvalidOperationParams;
    return;
  }
  Result<std::string> epoch = operationString(*params, "hostEpoch");
  Result<std::string> key = operationString(*params, "requestKey");
  // The request's own epoch already had to equal the current one. The epoch inside the parameters
  // names the run being asked about, and it must be a different run.
  if (!epoch || !key || *epoch == epoch_) {
    reply.error = kProxyRecoveryUnconfirmed;
    return;
  }
  ScopedContext budget = WithTimeout(root_.ctx, kRecordLookupBudget);
  Result<std::shared_ptr<const ProxyRecoveryProof>> proof =
      GuardedCall("callProxyRecoveryLookup", kProxyRecoveryUnconfirmed,
                  tracked.Closure->Recovery->LookupProxyRecovery.function(), budget.ctx, *epoch,
                  *key);
  // The pointer is tested before it is read. A proof that arrives after the budget ended, or that
  // names another run or key, is refused like a missing one.
  if (!proof || !*proof || budget.ctx.Done() || !valid(**proof) ||
      (*proof)->hostEpoch != *epoch || (*proof)->requestKey != *key) {
    reply.error = kProxyRecoveryUnconfirmed;
    return;
  }
  SetDocumentReply(EncodeRecord(**proof), reply, kProxyRecoveryUnconfirmed);
}

void Server::ProxyClosureReceiptMethod(const Request& request, Response& reply) {
  const TrackedProxyMode& tracked = *Tracked();
  if (!tracked.Closure) {
    reply.error = "closure_lookup_unavailable";
    return;
  }
  // Both methods share this path; only "proxy_closure_receipt" also requires an operation id,
  // which the receipt must then match. The current epoch is not excluded here, unlike in the
  // recovery lookup.
  const bool with_operation = request.method == "proxy_closure_receipt";
  std::vector<std::string> names = {"hostEpoch", "requestKey"};
  if (with_operation) names.push_back("operationId");
  Result<std::map<std::string, std::string>> params = IdentifierParams(request.params, names);
  if (!params) {
    reply.error = wire::kInvalidOperationParams;
    return;
  }
  const std::string& epoch = params->at("hostEpoch");
  const std::string& key = params->at("requestKey");
  ScopedContext budget = WithTimeout(root_.ctx, kRecordLookupBudget);
  Result<std::shared_ptr<const ProxyClosureReceipt>> receipt = callClosureLookup(
      budget.ctx, epoch, key, tracked.Closure->LookupProxyClosure.function());
  // `with_operation` is tested first because `at` would throw when the operation id was not among
  // the names.
  if (!receipt || !*receipt || budget.ctx.Done() || !valid(**receipt) ||
      (*receipt)->hostEpoch != epoch || (*receipt)->requestKey != key ||
      (with_operation && (*receipt)->operationId != params->at("operationId"))) {
    reply.error = kClosureLookupUnconfirmed;
    return;
  }
  SetDocumentReply(EncodeRecord(**receipt), reply, kClosureLookupUnconfirmed);
}

// The order matters: the registry's operations are joined first, then the shutdown runs, and the
// closure is recorded last. A failed step returns at once, so no closure is recorded for a
// shutdown that was not confirmed. All three steps share the deadline of `ctx`.
Status Server::CloseRegistry(const Context& ctx, ConnectOperations& registry,
                             const std::function<ShutdownSig>& shutdown) {
  if (Status s = registry.CloseAndWait(ctx); !s) return s;
  if (Status s =
          GuardedCall("callTrackedShutdown", codes::kTrackedShutdownUnconfirmed, shutdown, ctx);
      !s) {
    return s;
  }
  return registry.RecordJoinedShutdownClosure(ctx);
}

}  // namespace vantora::host
