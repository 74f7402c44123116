/*
 * Drives one proxy operation at a time through requests to a host service, with a ticket in memory
 * and a matching resume handle in storage. begin creates the ticket, OperationCall fills in its
 * operation id from the first accepted report, and stop or releaseClosedRecord drops it once the
 * operation is proved closed or retired. Replies pass CheckTrackedReply before their content is
 * used, and operation reports then pass ParseProxyOperationSnapshot. Since the ticket can change
 * during an await, the methods keep their own reference and compare it with ticket_ afterwards.
 * Long operations sit in slots that decide which calls join, wait or are refused.
 */
#include "ui/console/tracked_proxy_client.h"

#include <array>

#include "client/runtime/internal/ids/random.h"
#include "ui/console/reply_fields.h"

namespace vantora::ui::console {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The parser refuses a state outside this list. Its contradiction test spells the same words out
// again, so a new state has to be weighed in both places.
constexpr std::array<std::string_view, 7> kOperationStates = {
    "running", "cancellation_requested", "completed", "failed_unconfirmed",
    "cancelled_unconfirmed", "cleanup_unconfirmed", "closed"};

// States accepted from a status reply. StateRead also returns "proxy_cleanup_required" by itself,
// without asking for the status, when the held operation is not in a usable state.
constexpr std::array<std::string_view, 9> kProxyStates = {
    "idle", "proxy_ready", "degraded", "running", "stopped", "connecting",
    "proxy_cleanup_required", "host_stopping", "unknown"};

// Refusals of the service that the tracked path reports under their own code.
constexpr std::array<std::string_view, 13> kPassedRefusals = {
    "host_epoch_mismatch", "unauthorized", "method_not_found", "request_key_not_found",
    "operation_not_found", "request_key_conflict", "request_key_capacity",
    "operation_cleanup_unconfirmed", "operation_reconciliation_busy",
    "operation_reconciliation_unavailable", "operation_receipt_unconfirmed",
    "closure_lookup_unavailable", "closure_lookup_unconfirmed"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

using reply::Is;
using reply::IsSchemaOne;
using reply::TextOf;

// A missing diagnostic becomes JSON null, which then fails the is_object test of whoever reads it,
// so callers need no separate check for absence.
json DiagnosticOf(const json& reply) {
  auto it = reply.find("diagnostic");
  return it == reply.end() ? json() : *it;
}

// The capability a desktop console needs: durable records, receipts, key lookups and recovery.
Outcome<void> CheckDesktopCapability(const json& reply) {
  // Every failed test here gives this one code, so the caller learns that the service does not
  // qualify but not which test refused it.
  auto required = TrackedFailure("durable_service_required");
  // json::value throws on anything but an object, so the reply must have passed CheckTrackedReply
  // before it comes here.
  if (!validTrackedId(reply.value("hostEpoch", json()))) return required;
  json capability = DiagnosticOf(reply);
  if (!capability.is_object() || !IsSchemaOne(capability) ||
      !Is(capability, "scope", "tracked_proxy_capability") ||
      !Is(capability, "vpnVerified", false)) {
    return required;
  }
  // This is stricter than Attach, which asks only for "available". A service can therefore be good
  // enough to attach to and still be refused by prepareDesktopService.
  for (const char* flag : {"available", "closureReceiptsAvailable", "closureKeyLookupAvailable",
                           "crashRecoveryAvailable"}) {
    if (!Is(capability, flag, true)) return required;
  }
  return {};
}

// The proof of a closed record: exactly the keys of its kind, each as the handle requires.
bool ProofMatches(const json& proof, const ProxyResumeHandle& handle, bool recovery) {
  if (!proof.is_object() || !IsSchemaOne(proof)) return false;
  if (!Is(proof, "hostEpoch", handle.hostEpoch) || !Is(proof, "requestKey", handle.requestKey)) {
    return false;
  }
  // The exact count shuts out extra keys. A receipt has scope, hostEpoch, requestKey, operationId
  // and cleanupVerified beside its schema mark, which makes 6; a recovery proof has
  // retirementVerified and outcome in place of cleanupVerified, which makes 7. A new key in either
  // proof needs a new count.
  if (proof.size() != (recovery ? 7u : 6u)) return false;
  std::optional<std::string> id = TextOf(proof, "operationId");
  if (!id) return false;
  // A handle that never learned its operation id accepts a valid id from the proof, because the
  // epoch and request key have already matched. A handle with an id accepts only that one.
  auto same_operation = [&] {
    return validTrackedId(*id) &&
           (!handle.operationId || *handle.operationId == *id);
  };
  if (!recovery) {
    return Is(proof, "scope", "proxy_closure_receipt") && same_operation() &&
           Is(proof, "cleanupVerified", true);
  }
  if (!Is(proof, "scope", "proxy_recovery_proof") || !Is(proof, "retirementVerified", true)) {
    return false;
  }
  // A missing or non-text outcome leaves the optional empty, which equals neither word below and
  // ends in the final false.
  std::optional<std::string> outcome = TextOf(proof, "outcome");
  if (outcome == "closed") return same_operation();
  // The request never became an operation, so the proof must carry an empty id. A handle that
  // already knows an id contradicts that and is refused.
  if (outcome == "not_accepted") return id->empty() && !handle.operationId;
  return false;
}

}  // namespace

Outcome<ProxyOperationSnapshot> ParseProxyOperationSnapshot(const json& value) {
  auto invalid = TrackedFailure("invalid_operation_report");
  // The object test has to come first: the later value() call throws on other JSON types, and the
  // short circuit keeps it from being reached.
  if (!value.is_object() || !IsSchemaOne(value) || !Is(value, "scope", "connect_operation") ||
      !validTrackedId(value.value("operationId", json())) || !Is(value, "vpnVerified", false)) {
    return invalid;
  }
  std::optional<std::string> state = TextOf(value, "state");
  if (!state || !OneOf(kOperationStates, *state)) return invalid;
  // The order of names must stay the order of the four flags in ProxyOperationSnapshot, because
  // flags[0] to flags[3] fill the fields by position. A flag that is absent or not a boolean
  // refuses the report instead of counting as false.
  bool flags[4];
  const char* names[4] = {"callbackFinished", "cancellationRequested", "cleanupVerified",
                          "cleanupInProgress"};
  for (int i = 0; i < 4; ++i) {
    auto it = value.find(names[i]);
    if (it == value.end() || !it->is_boolean()) return invalid;
    flags[i] = it->get<bool>();
  }
  ProxyOperationSnapshot snapshot{value.at("operationId").get<std::string>(), *state, flags[0],
                                  flags[1], flags[2], flags[3]};
  const std::string& s = snapshot.state;
  // Rejects reports whose fields cannot all be true together. For example, "completed" with
  // callbackFinished and cancellationRequested both true fails on the last clause. The first two
  // clauses together mean that a report in state "closed" that gets through also satisfies
  // closed(). Cleanup in progress is allowed beside "completed", which is why StateRead and health
  // test it themselves.
  const bool contradictory =
      (snapshot.cleanupVerified &&
       (s != "closed" || !snapshot.callbackFinished || snapshot.cleanupInProgress)) ||
      (s == "closed" && !snapshot.cleanupVerified) ||
      ((s == "completed" || s == "failed_unconfirmed" || s == "cancelled_unconfirmed" ||
        s == "cleanup_unconfirmed") &&
       !snapshot.callbackFinished) ||
      ((s == "running" || s == "cancellation_requested") && snapshot.callbackFinished) ||
      (s == "completed" && snapshot.cancellationRequested);
  if (contradictory) return TrackedFailure("contradictory_operation_report");
  return snapshot;
}

Outcome<void> CheckTrackedReply(const json& reply, const std::optional<std::string>& epoch) {
  // For a reply that is not an object this is only a placeholder iterator. The condition below
  // tests is_object first, so the placeholder is never compared or read.
  auto ok = reply.is_object() ? reply.find("ok") : json::const_iterator();
  if (!reply.is_object() || !IsSchemaOne(reply) || !Is(reply, "id", "cli") || ok == reply.end() ||
      !ok->is_boolean()) {
    return TrackedFailure("invalid_host_report");
  }
  // The epoch is compared before "ok" is read, so a refusal from another service run is reported
  // as a mismatch and not as that run's own error. Identity requests pass no epoch, since they are
  // the ones that learn it.
  if (epoch && !Is(reply, "hostEpoch", *epoch)) return TrackedFailure("host_epoch_mismatch");
  if (ok->get<bool>()) return {};
  std::optional<std::string> error = TextOf(reply, "error");
  // Only listed codes pass through unchanged. Any other error text, or none, becomes
  // "operation_unavailable", so callers can rely on a fixed set of codes.
  if (error && OneOf(kPassedRefusals, *error)) return TrackedFailure(*error);
  return TrackedFailure("operation_unavailable");
}

// A failing random source gives an empty string and no error of its own, so the result has to be
// checked before use, as BeginBody does with validTrackedId.
std::string RandomRequestKey() {
  Result<std::string> key = ids::RandomHex(16);
  return key ? *key : std::string();
}

TrackedProxyClient::TrackedProxyClient(std::shared_ptr<TrackedProxyTransport> transport,
                                       std::shared_ptr<ProxyResumePersistence> persistence,
                                       KeySource keys)
    : transport_(std::move(transport)), persistence_(std::move(persistence)),
      keys_(std::move(keys)) {}

Task<std::shared_ptr<TrackedProxyClient>> TrackedProxyClient::open(
    std::shared_ptr<TrackedProxyTransport> transport,
    std::shared_ptr<ProxyResumePersistence> persistence, KeySource keys) {
  // The load must come before the client is built, because persistence is moved into the client on
  // the next statement.
  std::optional<ProxyResumeHandle> handle = co_await persistence->load();
  auto client = std::make_shared<TrackedProxyClient>(std::move(transport), std::move(persistence),
                                                     std::move(keys));
  if (handle) {
    if (!handle->valid()) co_return TrackedFailure("invalid_resume_handle");
    // With the stored epoch cached, Attach answers without asking the service. If the service has
    // restarted since, the next checked reply carries another epoch and fails with
    // "host_epoch_mismatch".
    client->host_epoch_ = handle->hostEpoch;
    // beginParams stays empty because the handle does not hold the profile, so canCheckHealth is
    // false for a restored ticket. An operation id missing from the handle is looked up later by
    // request key.
    client->ticket_ = std::make_shared<Ticket>(
        Ticket{handle->hostEpoch, handle->requestKey, std::string(), handle->operationId});
  }
  co_return client;
}

ProxyResumeHandle TrackedProxyClient::HandleOf(const Ticket& ticket) {
  return {ticket.hostEpoch, ticket.requestKey, ticket.operationId};
}

std::optional<ProxyResumeHandle> TrackedProxyClient::pendingHandle() const {
  if (!ticket_) return std::nullopt;
  return HandleOf(*ticket_);
}

// Each change receives the present tail of the chain as its predecessor and then becomes the tail
// itself. Saves and clears thus reach storage in the order of the calls, even when a caller does
// not wait for one.
Task<void> TrackedProxyClient::StoreChange(bool save, ProxyResumeHandle handle) {
  Task<void> change = RunStoreChange(storage_chain_, save, std::move(handle));
  storage_chain_ = change;
  return change;
}

Task<void> TrackedProxyClient::RunStoreChange(Task<void> previous, bool save,
                                              ProxyResumeHandle handle) {
  // The chain goes on after a failed change: later changes still run, in order.
  co_await Catch(previous);
  // Chosen before the await: GCC 12 runs both arms of a conditional inside an await.
  Task<void> change = Task<void>::Ready({});
  if (save) {
    change = persistence_->save(handle);
  } else {
    change = persistence_->clear(handle);
  }
  // Catch hands a failure back as a value, so the flag can be updated before the same outcome goes
  // on to the caller. The flag speaks for the latest finished change only: a later success clears
  // it.
  Outcome<void> done = co_await Catch(change);
  storage_failed_ = !done.has_value();
  co_return done;
}

// The first successful call caches the epoch and later calls return it without a request. It is
// stored only after the capability has passed, so a refused service leaves no epoch behind and the
// next call asks again.
Task<std::string> TrackedProxyClient::Attach() {
  if (host_epoch_) co_return *host_epoch_;
  const TrackedRequest identity_request{.method = "host_identity"};
  json reply = co_await transport_->request(identity_request);
  Outcome<void> checked = CheckTrackedReply(reply, std::nullopt);
  if (!checked) co_return std::unexpected(checked.error());
  json epoch = reply.value("hostEpoch", json());
  if (!validTrackedId(epoch)) co_return TrackedFailure("invalid_host_identity");
  json capability = DiagnosticOf(reply);
  if (!capability.is_object() || !IsSchemaOne(capability) ||
      !Is(capability, "scope", "tracked_proxy_capability") || !Is(capability, "available", true) ||
      !Is(capability, "vpnVerified", false)) {
    co_return TrackedFailure("tracked_proxy_unavailable");
  }
  host_epoch_ = epoch.get<std::string>();
  co_return *host_epoch_;
}

Task<ProxyOperationSnapshot> TrackedProxyClient::OperationCall(TicketRef ticket, std::string method,
                                                               ordered_json params) {
  // Blocks operation traffic while releaseClosedRecord is deciding whether the record can go. The
  // test is repeated after the await, since a release may have begun while the request was on its
  // way.
  if (ReleaseInFlight()) co_return TrackedFailure("operation_blocked");
  const TrackedRequest operation_request{.method = method, .epoch = ticket->hostEpoch, .params = params.dump()};
  json reply = co_await transport_->request(operation_request);
  Outcome<void> checked = CheckTrackedReply(reply, ticket->hostEpoch);
  if (!checked) co_return std::unexpected(checked.error());
  if (ReleaseInFlight()) co_return TrackedFailure("operation_blocked");
  // Compares ticket identity, not content: a report that arrives after the record was dropped or
  // replaced must not be taken for the present one.
  if (ticket_ != ticket) co_return TrackedFailure("operation_superseded");
  Outcome<ProxyOperationSnapshot> snapshot = ParseProxyOperationSnapshot(DiagnosticOf(reply));
  if (!snapshot) co_return std::unexpected(snapshot.error());
  // Once an id is known it is fixed. A valid report about a different operation is refused, even
  // though its epoch matched.
  if (ticket->operationId && *ticket->operationId != snapshot->operationId) {
    co_return TrackedFailure("operation_owner_mismatch");
  }
  // The first accepted report supplies the id. The handle is saved again with it before the
  // snapshot is returned, so that a later start can ask by id and not only by key.
  if (!ticket->operationId) {
    ticket->operationId = snapshot->operationId;
    co_await StoreChange(true, HandleOf(*ticket));
  }
  co_return *snapshot;
}

namespace {
// Parameters are built apart from the await that sends them: GCC 12 cannot keep a JSON
// initializer list of literals across an await.
ordered_json KeyParams(const std::string& key) { return {{"requestKey", key}}; }
ordered_json OperationParams(const std::string& id) { return {{"operationId", id}}; }
}  // namespace

// Asks by operation id when it is known and by request key otherwise. The lookup goes through
// OperationCall, so on success the ticket has its id and the next inspection takes the status
// route.
Task<ProxyOperationSnapshot> TrackedProxyClient::InspectTicket(TicketRef ticket) {
  if (!ticket) co_return TrackedFailure("operation_missing");
  if (!ticket->operationId) {
    ordered_json params = KeyParams(ticket->requestKey);
    co_return co_await OperationCall(ticket, "lookup_connect_request", std::move(params));
  }
  ordered_json params = OperationParams(*ticket->operationId);
  co_return co_await OperationCall(ticket, "connect_operation_status", std::move(params));
}

Task<ProxyOperationSnapshot> TrackedProxyClient::inspect() { return InspectTicket(ticket_); }

// Asks the same question as InspectTicket but bypasses OperationCall: a newly learned id is
// neither put into the ticket nor stored, and a release in flight does not block the read.
Task<ProxyOperationSnapshot> TrackedProxyClient::inspectReadOnly() {
  TicketRef ticket = ticket_;
  if (!ticket) co_return TrackedFailure("operation_missing");
  ordered_json params;
  std::string method;
  if (ticket->operationId) {
    method = "connect_operation_status";
    params = OperationParams(*ticket->operationId);
  } else {
    method = "lookup_connect_request";
    params = KeyParams(ticket->requestKey);
  }
  const TrackedRequest read_request{.method = method, .epoch = ticket->hostEpoch, .params = params.dump()};
  json reply = co_await transport_->request(read_request);
  Outcome<void> checked = CheckTrackedReply(reply, ticket->hostEpoch);
  if (!checked) co_return std::unexpected(checked.error());
  if (ticket_ != ticket) co_return TrackedFailure("operation_superseded");
  Outcome<ProxyOperationSnapshot> snapshot = ParseProxyOperationSnapshot(DiagnosticOf(reply));
  if (!snapshot) co_return std::unexpected(snapshot.error());
  if (ticket->operationId && *ticket->operationId != snapshot->operationId) {
    co_return TrackedFailure("operation_owner_mismatch");
  }
  co_return *snapshot;
}

Task<std::string> TrackedProxyClient::proxyState() {
  std::string epoch = co_await Attach();
  TicketRef ticket = ticket_;
  Outcome<std::string> state = co_await Catch(StateRead(epoch, ticket));
  if (state) co_return *state;
  // The read's own error counts only if the record stayed put and no release began. Otherwise the
  // change is the likelier cause, so the caller gets "operation_superseded" instead.
  if (ticket_ == ticket && !ReleaseInFlight()) co_return std::unexpected(state.error());
  co_return TrackedFailure("operation_superseded");
}

Task<std::string> TrackedProxyClient::StateRead(std::string epoch, TicketRef ticket) {
  if (ticket) {
    ProxyOperationSnapshot snapshot = co_await InspectTicket(ticket);
    if (Moved(ticket)) co_return TrackedFailure("operation_superseded");
    // Returned as a state, not as a failure: a held operation that is still "running", for
    // example, gives "proxy_cleanup_required", and the service's own status is not requested.
    if (snapshot.cleanupInProgress || snapshot.state != "completed") {
      co_return std::string("proxy_cleanup_required");
    }
  }
  const TrackedRequest status_request{.method = "status", .epoch = epoch};
  json reply = co_await transport_->request(status_request);
  // With no ticket this still has work to do: a begin that created one during the request makes
  // ticket_ differ from the null reference.
  if (Moved(ticket)) co_return TrackedFailure("operation_superseded");
  Outcome<void> checked = CheckTrackedReply(reply, epoch);
  if (!checked) co_return std::unexpected(checked.error());
  auto owner = reply.find("proxyOperationId");
  // Ownership must agree on both sides. With a record, the status must name exactly its operation;
  // without one, it must name none, as this client would hold no handle for that proxy.
  if (ticket) {
    if (owner == reply.end() || !ticket->operationId || *owner != *ticket->operationId) {
      co_return TrackedFailure("operation_owner_mismatch");
    }
  } else if (owner != reply.end()) {
    co_return TrackedFailure("operation_owner_missing");
  }
  if (reply.contains("sessionId")) co_return TrackedFailure("foreign_tun_session");
  std::optional<std::string> state = TextOf(reply, "state");
  // A ready proxy with no record here is refused even when the status names no owner.
  if (!ticket && state == "proxy_ready") co_return TrackedFailure("operation_owner_missing");
  if (!state || !OneOf(kProxyStates, *state)) co_return TrackedFailure("invalid_proxy_state");
  co_return *state;
}

Task<void> TrackedProxyClient::prepareDesktopService() {
  // A held ticket counts as prepared without any request. Otherwise a preparation in flight is
  // shared, and only then do the other slots block.
  if (ticket_) return Task<void>::Ready({});
  if (prepare_) return *prepare_;
  if (begin_ || stop_ || release_ || confirm_) return Task<void>::Ready(TrackedFailure("operation_blocked"));
  // Hold keeps the task in its slot until it finishes, so callers in the meantime get the same
  // task. The slot empties on success and on failure, which lets a later call start afresh.
  return Hold(prepare_, PrepareBody());
}

Task<void> TrackedProxyClient::PrepareBody() {
  const TrackedRequest first_identity{.method = "host_identity"};
  json first = co_await transport_->request(first_identity);
  Outcome<void> checked = CheckTrackedReply(first, std::nullopt);
  if (!checked) co_return std::unexpected(checked.error());
  Outcome<void> capable = CheckDesktopCapability(first);
  if (!capable) co_return std::unexpected(capable.error());
  std::string epoch = first.at("hostEpoch").get<std::string>();
  if (host_epoch_ && *host_epoch_ != epoch) co_return TrackedFailure("host_epoch_mismatch");
  // Cached before proxyState runs, because that method goes through Attach and then uses this
  // epoch without another identity request.
  host_epoch_ = epoch;
  std::string state = co_await proxyState();
  if (state != "idle") co_return TrackedFailure("service_not_idle");
  const TrackedRequest second_identity{.method = "host_identity"};
  // The second identity reply must carry the same epoch and still show the capability. A service
  // restart between the first reply and the idle state is caught here.
  json second = co_await transport_->request(second_identity);
  checked = CheckTrackedReply(second, host_epoch_);
  if (!checked) co_return std::unexpected(checked.error());
  capable = CheckDesktopCapability(second);
  if (!capable) co_return std::unexpected(capable.error());
  co_return {};
}

Task<ProxyOperationSnapshot> TrackedProxyClient::begin(std::string profileJson) {
  // Unlike stop, a second begin is refused and not joined, since it may carry another profile. A
  // record left from an earlier operation blocks it too.
  if (ticket_ || !idle()) {
    return Task<ProxyOperationSnapshot>::Ready(TrackedFailure("operation_blocked"));
  }
  return Hold(begin_, BeginBody(std::move(profileJson)));
}

Task<ProxyOperationSnapshot> TrackedProxyClient::BeginBody(std::string profileJson) {
  ordered_json profile = ordered_json::parse(profileJson, nullptr, /*allow_exceptions=*/false);
  if (profile.is_discarded()) co_return TrackedFailure("invalid_proxy_profile");
  if (!profile.is_object()) co_return TrackedFailure("proxy_only_required");
  // Only a tun section explicitly switched on is refused: {"tun":{"enabled":true}} gives
  // "proxy_only_required", while {"tun":{"enabled":false}} or no tun section goes on.
  if (auto tun = profile.find("tun"); tun != profile.end() && tun->is_object()) {
    auto enabled = tun->find("enabled");
    if (enabled != tun->end() && enabled->is_boolean() && enabled->get<bool>()) {
      co_return TrackedFailure("proxy_only_required");
    }
  }
  std::string epoch = co_await Attach();
  std::string key = keys_();
  if (!validTrackedId(key)) co_return TrackedFailure("invalid_request_key");
  ordered_json params = {{"requestKey", key}, {"profile", profile}};
  std::string params_text = params.dump();
  // The limit applies to the whole serialized parameters, key included. It is tested before the
  // ticket exists, so an oversized profile leaves no record to clean up.
  if (params_text.size() > static_cast<size_t>(kMaxTrackedParamsBytes)) {
    co_return TrackedFailure("request_too_large");
  }
  auto ticket = std::make_shared<Ticket>(Ticket{epoch, key, params_text, std::nullopt});
  // From here the client holds a record, and only a proved stop or release removes it. A begin
  // that fails later therefore still blocks the next one.
  ticket_ = ticket;
  // The handle is stored before the service hears of the operation.
  co_await StoreChange(true, HandleOf(*ticket));
  Outcome<ProxyOperationSnapshot> begun =
      co_await Catch(OperationCall(ticket, "begin_proxy_connect", params));
  if (begun) co_return *begun;
  // The service may have taken the operation before its answer was lost: ask by the key.
  ordered_json lookup = KeyParams(key);
  // If this lookup fails too, the caller gets its error and not that of the begin. The ticket
  // keeps the key, so inspect can ask again later.
  co_return co_await OperationCall(ticket, "lookup_connect_request", std::move(lookup));
}

Task<void> TrackedProxyClient::health(std::string profileJson) {
  TicketRef ticket = ticket_;
  if (!ticket) co_return TrackedFailure("operation_missing");
  // A ticket without an id is looked up first, which fills the id in. The inspection that follows
  // then reads the status by that id, and the health request below needs it as well.
  if (!ticket->operationId) co_await InspectTicket(ticket);
  ProxyOperationSnapshot snapshot = co_await InspectTicket(ticket);
  if (!snapshot.callbackFinished || snapshot.state != "completed" || snapshot.cleanupInProgress) {
    co_return TrackedFailure("operation_not_ready");
  }
  // The state text is not used. The call matters for its failures, such as another operation
  // owning the proxy or a foreign session.
  co_await proxyState();
  const TrackedRequest health_request{.method = "health_remote",
                                             .epoch = ticket->hostEpoch,
                                             .operationId = ticket->operationId,
                                             .params = profileJson};
  json reply = co_await transport_->request(health_request);
  Outcome<void> checked = CheckTrackedReply(reply, ticket->hostEpoch);
  if (!checked) co_return std::unexpected(checked.error());
  if (ticket_ != ticket) co_return TrackedFailure("operation_owner_mismatch");
  co_return {};
}

bool TrackedProxyClient::canCheckHealth() const {
  return ticket_ && ticket_->operationId && !ticket_->beginParams.empty() && !begin_ && !stop_ &&
         !release_ && !confirm_;
}

Task<void> TrackedProxyClient::healthCurrentOperation() {
  if (!canCheckHealth()) return Task<void>::Ready(TrackedFailure("operation_not_ready"));
  // beginParams is the text BeginBody serialized, {"requestKey":K,"profile":P}, so the profile is
  // present and P alone is sent on. The emptiness test in canCheckHealth keeps restored tickets
  // away from this parse.
  ordered_json params = ordered_json::parse(ticket_->beginParams);
  return health(params.at("profile").dump());
}

// Waits for a running begin and swallows its failure, because a failed begin may still have left
// an operation that must be stopped.
Task<void> TrackedProxyClient::SettleBegin() {
  if (begin_) co_await Catch(*begin_);
  co_return {};
}

Task<ProxyOperationSnapshot> TrackedProxyClient::stop() {
  if (stop_) return *stop_;
  if (ReleaseInFlight()) {
    return Task<ProxyOperationSnapshot>::Ready(TrackedFailure("operation_blocked"));
  }
  return Hold(stop_, StopBody());
}

Task<ProxyOperationSnapshot> TrackedProxyClient::StopBody() {
  // Must come before ticket_ is read: a begin in flight sets the ticket partway through, and
  // reading earlier could miss the operation it creates.
  co_await SettleBegin();
  TicketRef ticket = ticket_;
  if (!ticket) co_return TrackedFailure("operation_missing");
  if (!ticket->operationId) co_await InspectTicket(ticket);
  // The id can be dereferenced because a successful InspectTicket has filled it in.
  ordered_json params = OperationParams(*ticket->operationId);
  ProxyOperationSnapshot stopped = co_await OperationCall(ticket, "stop_proxy_operation", params);
  if (!stopped.closed()) co_return TrackedFailure("operation_cleanup_unconfirmed");
  // The stop reply alone is not enough. A separate status read must also show the operation closed
  // before the handle is given up.
  ProxyOperationSnapshot confirmed =
      co_await OperationCall(ticket, "connect_operation_status", params);
  if (!confirmed.closed()) co_return TrackedFailure("operation_cleanup_unconfirmed");
  ProxyResumeHandle handle = HandleOf(*ticket);
  // The handle is saved with its id and then cleared with the same value, in that order through
  // the storage chain. The ticket is dropped only afterwards, so a failed change leaves the record
  // in place.
  co_await StoreChange(true, handle);
  co_await StoreChange(false, handle);
  if (ticket_ == ticket) ticket_.reset();  // the cached epoch stays
  co_return confirmed;
}

Task<void> TrackedProxyClient::stopOrConfirmIdle() {
  if (confirm_) return *confirm_;
  // A running stop is no obstacle, because the body calls stop(), which joins it. A running
  // preparation is, since the body does that same work itself.
  if (ReleaseInFlight() || prepare_) return Task<void>::Ready(TrackedFailure("operation_blocked"));
  return Hold(confirm_, ConfirmIdleBody());
}

Task<void> TrackedProxyClient::ConfirmIdleBody() {
  co_await SettleBegin();
  if (ticket_) {
    co_await stop();
    co_return {};
  }
  // This client holds no ticket, so a handle found in storage was not expected there and the
  // service cannot be declared idle on its account.
  std::optional<ProxyResumeHandle> stored = co_await persistence_->load();
  if (stored) co_return TrackedFailure("resume_slot_changed");
  // Called directly because prepareDesktopService refuses while the confirm slot is occupied.
  co_await PrepareBody();
  co_return {};
}

Task<void> TrackedProxyClient::releaseClosedRecord() {
  if (release_) return *release_;
  if (begin_ || stop_ || confirm_) return Task<void>::Ready(TrackedFailure("operation_blocked"));
  return Hold(release_, ReleaseBody());
}

Task<void> TrackedProxyClient::ReleaseBody() {
  TicketRef ticket = ticket_;
  if (!ticket) co_return TrackedFailure("closure_release_unavailable");
  const ProxyResumeHandle handle = HandleOf(*ticket);

  // The identity is asked for anew and not taken from Attach, whose cached epoch may be the one
  // from the stored handle and would hide a restart.
  const TrackedRequest identity_request{.method = "host_identity"};
  json identity = co_await transport_->request(identity_request);
  Outcome<void> checked = CheckTrackedReply(identity, std::nullopt);
  if (!checked) co_return std::unexpected(checked.error());
  json epoch_value = identity.value("hostEpoch", json());
  json capability = DiagnosticOf(identity);
  if (!validTrackedId(epoch_value) || !capability.is_object() || !IsSchemaOne(capability) ||
      !Is(capability, "scope", "tracked_proxy_capability") || !Is(capability, "available", true) ||
      !Is(capability, "closureReceiptsAvailable", true) || !Is(capability, "vpnVerified", false) ||
      (!handle.operationId && !Is(capability, "closureKeyLookupAvailable", true))) {
    co_return TrackedFailure("closure_release_unavailable");
  }
  const std::string epoch = epoch_value.get<std::string>();

  // A later service run proves the old run's operations retired; the same run gives a receipt.
  const bool recovery =
      epoch != handle.hostEpoch && Is(capability, "crashRecoveryAvailable", true);
  // With handle epoch A and a service now at B that offers crash recovery, the recovery lookup is
  // used. With both at A, the receipt is fetched by operation id if the handle has one, and by
  // request key if not.
  std::string method = recovery               ? "lookup_proxy_recovery"
                       : handle.operationId   ? "proxy_closure_receipt"
                                              : "lookup_proxy_closure_receipt";
  // Two epochs are in play: the parameters name the run that owned the operation, while the
  // request itself is addressed to the run answering now.
  ordered_json params = {{"hostEpoch", handle.hostEpoch}, {"requestKey", handle.requestKey}};
  if (!recovery && handle.operationId) params["operationId"] = *handle.operationId;
  const TrackedRequest proof_request{.method = method, .epoch = epoch, .params = params.dump()};
  json reply = co_await transport_->request(proof_request);
  checked = CheckTrackedReply(reply, epoch);
  if (!checked) co_return std::unexpected(checked.error());
  if (ticket_ != ticket) co_return TrackedFailure("closure_lookup_unconfirmed");
  json proof = DiagnosticOf(reply);
  if (!ProofMatches(proof, handle, recovery)) co_return TrackedFailure("closure_lookup_unconfirmed");

  // In the same run the operation can still be queried, so the receipt is checked against a live
  // status. After a restart this is skipped, and a "not_accepted" proof would have no id to ask
  // for.
  if (epoch == handle.hostEpoch) {
    const std::string proven = proof.at("operationId").get<std::string>();
    std::string status_params = OperationParams(proven).dump();
    const TrackedRequest status_request{.method = "connect_operation_status", .epoch = epoch, .params = status_params};
    json status = co_await transport_->request(status_request);
    checked = CheckTrackedReply(status, epoch);
    if (!checked) co_return std::unexpected(checked.error());
    Outcome<ProxyOperationSnapshot> snapshot = ParseProxyOperationSnapshot(DiagnosticOf(status));
    if (!snapshot) co_return std::unexpected(snapshot.error());
    if (ticket_ != ticket || !snapshot->closed() || snapshot->operationId != proven) {
      co_return TrackedFailure("operation_cleanup_unconfirmed");
    }
  }
  // Storage is cleared before the ticket goes, so if the clear fails the client still holds the
  // record and the release can be tried again.
  co_await StoreChange(false, handle);
  if (ticket_ != ticket) co_return TrackedFailure("operation_superseded");
  ticket_.reset();
  host_epoch_.reset();  // the next request learns the epoch again
  co_return {};
}

}  // namespace vantora::ui::console
