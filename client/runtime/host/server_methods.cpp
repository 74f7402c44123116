// The methods the control server answers itself through the Controller: identity and status,
// the profile store, the profile lifecycle of the local engine manager, updates and the network
// methods. Each fills the reply; serving functions' own error texts never reach it.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "client/runtime/host/methods.h"
#include "client/runtime/host/network_control.h"
#include "client/runtime/host/reply_codes.h"
#include "client/runtime/host/server.h"
#include "client/runtime/host/wire_json.h"
#include "client/runtime/internal/json/fold.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/vuru/session/failure_codes.h"

namespace vantora::host {
namespace {

using std::chrono::seconds;

// RunServerMethod picks one handler by method name, and the handler writes straight into the
// caller's reply. A handler such as StopMethod tests that the controller offers the function,
// checks the params, calls it under a time limit and turns the result into a fixed reply code.
// Early returns set an error and leave ok untouched, so the reply must arrive with ok false. The
// time limits below are derived from root_, so ending root_ also ends the work under them. Profile
// operations take the longest path, through parsing, tunnel rules and a guard before the engine or
// tunnel session runs.
constexpr seconds kValidateBudget{12};
constexpr seconds kLifecycleBudget{30};
// Used for connect_tun_profile alone; the other profile lifecycle methods share the 30 s limit
// above.
constexpr seconds kTunnelConnectBudget{170};
constexpr seconds kStopBudget{65};
constexpr seconds kNetworkBudget{5};

// A session id that status may report: hexadecimal of either case for exactly 16 bytes.
bool HexSessionId(std::string_view id) {
  // Two digits per byte, so 16 bytes are 32 characters. An empty id fails here, which is how
  // status leaves out a session that does not exist.
  if (id.size() != 32) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// A refusal of the network lifecycle that a guarded profile operation returns before it runs.
std::optional<std::string_view> LifecycleRefusal(const Error& error) {
  // Returns the constant that matched, not the error's own text, so the caller can put the result
  // in a reply. Any other error gives nullopt and is reported as an ordinary start or connect
  // failure.
  if (error.Is(kNetworkOperationBusy)) return kNetworkOperationBusy;
  if (error.Is(codes::kHostStopping)) return codes::kHostStopping;
  return std::nullopt;
}

void SetConnectFailure(const std::optional<vuru::ConnectFailure>& failure, Response& reply) {
  // Without a failure the reply keeps what it had. This sets only the code and message; the caller
  // sets reply.error itself.
  if (!failure) return;
  reply.error_code = failure->Code;
  reply.error_message = failure->Message;
}

// A refusal code as the reply's error; a connect also carries it as its failure code with the
// code's message.
void RefuseWithCode(std::string_view code, bool connect, Response& reply) {
  reply.error = code;
  if (!connect) return;
  reply.error_code = code;
  reply.error_message = vuru::connectFailureMessage(code);
}

}  // namespace

Result<std::string> profileID(std::string_view params) {
  const Error required("profile_id_required");
  if (params.empty()) return required;
  std::string id;
  // A JSON string wins over an object. The params "p1" in quotes give p1, and {"ID":"a","id":"b"}
  // gives b, because a later match overwrites an earlier one.
  if (Result<std::string> text = wire::DecodeString(params); text) {
    id = std::move(*text);
  } else if (Result<std::vector<wire::RawMember>> members = wire::ObjectMembers(params); members) {
    // The member is matched as the request's members are: exactly, else without regard to
    // case; the last one counts.
    for (const wire::RawMember& m : *members) {
      if (m.key != "id" && json::FoldKey(m.key) != json::FoldKey("id")) continue;
      // A null is skipped and does not clear an earlier value: {"id":"a","id":null} still gives a.
      if (m.raw == "null") continue;
      Result<std::string> value = wire::DecodeString(m.raw);
      // A matching member that is not a string fails the whole lookup, even when an earlier member
      // already gave an id.
      if (!value) return required;
      id = std::move(*value);
    }
  } else {
    return required;
  }
  // Catches an empty JSON string, an object with no id member and one whose id members are all
  // null.
  if (id.empty()) return required;
  return id;
}

std::string Server::CurrentState() const {
  const std::function<std::string()>* state = State();
  // Two things can be absent: the pointer, when State() has nothing to offer, and the function it
  // points to. Either way the state is idle.
  return state != nullptr && *state ? (*state)() : std::string("idle");
}

std::string Server::CapabilityDocument() const {
  const TrackedProxyMode* tracked = Tracked();
  // Closure is dereferenced for crashRecoveryAvailable only behind this flag, so a host without
  // tracked mode or without closure reports false there.
  const bool closure = tracked != nullptr && tracked->Closure.has_value();
  json::Writer w;
  w.Field("schema", kSchema)
      .Field("scope", "tracked_proxy_capability")
      .Field("available", tracked != nullptr)
      .Field("closureReceiptsAvailable", closure)
      .Field("closureKeyLookupAvailable", closure)
      .Field("crashRecoveryAvailable", closure && tracked->Closure->Recovery.has_value())
      .Field("managedTunEpochRequired", true)
      .Field("vuruVPNAvailable", Session() != nullptr)
      .Field("vpnVerified", false);
  // A document that cannot be written becomes an empty diagnostic; host_identity still takes its
  // ok from the epoch alone.
  return w.Dump().value_or("");
}

void Server::RunServerMethod(const Request& request, const RequestInfo& info, Response& reply) {
  const std::string& m = request.method;
  // Network methods are recognised by family, before the names are compared, so a new one in that
  // family needs no line here.
  if (FamilyOf(m) == MethodFamily::kNetwork) return NetworkMethod(request, reply);
  if (m == "host_identity") return HostIdentity(request, reply);
  if (m == "status") return StatusMethod(reply);
  if (m == "load_profile") return LoadProfile(request, reply);
  if (m == "save_profile") return SaveProfile(request, reply);
  if (m == "list_profiles") return ListProfiles(reply);
  if (m == "validate_profile") return ValidateProfile(request, reply);
  if (m == "update.apply" || m == "update.status") return UpdateMethod(request, info, reply);
  if (m == "stop") return StopMethod(reply);
  if (m == "stop_tun_session") return StopTunSession(request, reply);
  // Whatever matched nothing above lands here. ProfileLifecycle handles start_profile,
  // restart_profile, connect_profile, connect_tun_profile and health_remote and does not reject
  // other names itself, so a new server method needs its own line above.
  return ProfileLifecycle(request, reply);
}

void Server::HostIdentity(const Request& request, Response& reply) {
  if (!request.params.empty()) {
    reply.error = codes::kUnexpectedParams;
    return;
  }
  // Only a well-formed epoch makes the reply ok. The capability document is sent in both cases.
  reply.ok = validConnectOperationID(epoch_);
  reply.diagnostic = CapabilityDocument();
  if (!reply.ok) reply.error = codes::kHostIdentityUnavailable;
}

void Server::StatusMethod(Response& reply) {
  reply.ok = true;
  std::string state;
  std::string operation_id;
  std::string session_id;
  const TrackedProxyMode* tracked = Tracked();
  // The state comes from one source: the tunnel registry in managed mode, else the tracked
  // ProxyStatus, else the controller's own state function. The first two return the state and its
  // id from one call; the last branch asks for them separately.
  if (ManagedMode()) {
    std::tie(state, session_id) = ManagedTunnelRegistryState();
  } else if (tracked != nullptr && tracked->ProxyStatus) {
    std::tie(state, operation_id) = tracked->ProxyStatus();
  } else {
    if (tracked != nullptr && tracked->ProxyOperationID) {
      operation_id = tracked->ProxyOperationID();
    }
    state = CurrentState();
    if (const TunnelSession* tunnel = Tunnel()) session_id = tunnel->SessionID();
  }
  reply.state = state;
  // An id that fails its format test is left out and the reply stays ok, so a client must read a
  // missing id as none to report.
  if (validConnectOperationID(operation_id)) reply.proxy_operation_id = operation_id;
  if (HexSessionId(session_id)) reply.session_id = session_id;
}

void Server::LoadProfile(const Request& request, Response& reply) {
  if (!controller_.Store) {
    reply.error = codes::kProfileStoreUnavailable;
    return;
  }
  Result<std::string> id = profileID(request.params);
  if (!id) {
    // A malformed id and a failed load give the same code, so the client cannot tell them apart;
    // profileID's own error is dropped.
    reply.error = codes::kProfileNotFound;
    return;
  }
  Result<std::string> document = controller_.Store->Load(*id);
  if (!document) {
    reply.error = codes::kProfileNotFound;
    return;
  }
  reply.ok = true;
  reply.profile = std::move(*document);
}

void Server::SaveProfile(const Request& request, Response& reply) {
  if (!controller_.Store) {
    reply.error = codes::kProfileStoreUnavailable;
    return;
  }
  // The params go to the store as raw text, with no parsing here, so the store decides what a
  // valid profile is. The reply returns only the id, engine and transport of what was saved, not
  // the document.
  Result<ProfileMetadata> saved = controller_.Store->Save(request.params);
  if (!saved) {
    reply.error = codes::kInvalidProfile;
    return;
  }
  json::Writer w;
  w.Field("id", saved->id).Field("engine", saved->engine).Field("transport", saved->transport);
  Result<std::string> doc = w.Dump();
  if (!doc) {
    reply.error = codes::kInvalidProfile;
    return;
  }
  reply.ok = true;
  reply.profile = std::move(*doc);
}

void Server::ListProfiles(Response& reply) {
  if (!controller_.Store) {
    reply.error = codes::kProfileStoreUnavailable;
    return;
  }
  Result<std::vector<ProfileMetadata>> list = controller_.Store->List();
  // Only a failed listing is an error; a store with no profiles gives an ok reply with an empty
  // list.
  if (!list) {
    reply.error = codes::kProfileListFailed;
    return;
  }
  reply.ok = true;
  reply.profiles = std::move(*list);
}

void Server::ValidateProfile(const Request& request, Response& reply) {
  // Profiles can be read only with the profile library's parser and compiler.
  if (!options_.profiles.Parse || !options_.profiles.Compile) {
    reply.error = codes::kMethodNotFound;
    return;
  }
  Result<Profile> profile = options_.profiles.Parse(request.params);
  // Compile runs only on a profile that parsed, and its output is dropped: only whether it
  // succeeded counts.
  if (!profile || !options_.profiles.Compile(*profile)) {
    reply.error = codes::kInvalidProfile;
    return;
  }
  // The engine's check is optional. Without it, ok means only that the profile parsed and
  // compiled.
  if (controller_.Validate) {
    ScopedContext budget = WithTimeout(root_.ctx, kValidateBudget);
    if (!controller_.Validate(budget.ctx, *profile)) {
      reply.error = codes::kEngineRejectedProfile;
      return;
    }
  }
  reply.ok = true;
}

void Server::UpdateMethod(const Request& request, const RequestInfo& info, Response& reply) {
  const bool apply = request.method == "update.apply";
  // Only the function for the requested method must exist, so a host may offer update.status
  // without update.apply.
  if ((apply && !controller_.ApplyUpdate) || (!apply && !controller_.GetUpdateStatus)) {
    reply.error = codes::kMethodNotFound;
    return;
  }
  if (!requestHasNoParams(request.params)) {
    reply.error = codes::kUpdateParamsNotAllowed;
    return;
  }
  // Zero stands for no client session. The test covers update.status too, although only
  // ApplyUpdate receives the id.
  if (info.client_session_id == 0) {
    reply.error = codes::kInteractiveSessionRequired;
    return;
  }
  // Both calls get root_ itself with no time limit of their own, unlike the engine calls in this
  // file.
  UpdateOutcome outcome = apply ? controller_.ApplyUpdate(root_.ctx, info.client_session_id)
                                : controller_.GetUpdateStatus(root_.ctx);
  // Copied before the error test, so a failed reply still carries the update status next to its
  // error code.
  reply.update = outcome.status;
  if (outcome.error) {
    reply.error = apply ? codes::kUpdateRejected : codes::kUpdateStatusUnavailable;
    reply.error_code = outcome.status.error_code;
    return;
  }
  reply.ok = true;
  reply.state = outcome.status.state;
}

void Server::StopMethod(Response& reply) {
  const ProfileEngine* engine = Engine();
  if (engine == nullptr || !engine->Stop) {
    reply.error = codes::kMethodNotFound;
    return;
  }
  ScopedContext budget = WithTimeout(root_.ctx, kStopBudget);
  if (!engine->Stop(budget.ctx)) {
    reply.error = codes::kStopFailed;
    return;
  }
  reply.ok = true;
  // Read after the stop has returned, so the reply shows the resulting state and not the one
  // before it.
  reply.state = CurrentState();
}

void Server::StopTunSession(const Request& request, Response& reply) {
  const TunnelSession* tunnel = Tunnel();
  if (tunnel == nullptr) {
    reply.error = codes::kMethodNotFound;
    return;
  }
  Result<std::map<std::string, std::string>> params =
      wire::connectEnvelope(request.params, {"sessionId"});
  // The envelope gives raw JSON values, so the id still has to be decoded as a string. at() is
  // reached only when the envelope was accepted, and it relies on that acceptance meaning
  // sessionId is present. A bad envelope, a non-string and a malformed id all end in the same code
  // below.
  Result<std::string> session_id =
      params ? wire::DecodeString(params->at("sessionId")) : Result<std::string>(params.error());
  if (!session_id || !validConnectOperationID(*session_id)) {
    reply.error = codes::kInvalidSessionId;
    return;
  }
  ScopedContext budget = WithTimeout(root_.ctx, kStopBudget);
  if (!tunnel->StopTunnelSession(budget.ctx, *session_id)) {
    reply.error = codes::kStopSessionFailed;
    return;
  }
  reply.ok = true;
  reply.state = CurrentState();
}

void Server::ProfileLifecycle(const Request& request, Response& reply) {
  const std::string& m = request.method;
  const bool connect = m == "connect_profile";
  const bool tunnel = m == "connect_tun_profile";
  const bool health = m == "health_remote";
  const ProfileEngine* engine = Engine();
  const TunnelSession* tunnel_session = Tunnel();
  const ProfileOpFn* health_fn = Health();
  const TrackedProxyMode* tracked = Tracked();
  // Tracked health is preferred over the plain health function when both exist; the same flag
  // picks the call at the end of this method.
  const bool tracked_health = health && tracked != nullptr && tracked->Health;
  // Tests the exact function that will be called further down, which is why engine and health_fn
  // are used there without another null check. The last arm belongs to connect_tun_profile.
  const bool served = m == "start_profile"     ? engine != nullptr && engine->Start
                      : m == "restart_profile" ? engine != nullptr && engine->Restart
                      : connect                ? engine != nullptr && engine->Connect
                      : health ? tracked_health || (health_fn != nullptr && *health_fn)
                               : tunnel_session != nullptr;
  if (!served || !options_.profiles.Parse) {
    reply.error = codes::kMethodNotFound;
    return;
  }
  Result<Profile> profile = options_.profiles.Parse(request.params);
  if (!profile) {
    reply.error = codes::kInvalidProfile;
    return;
  }
  // A health check on a tunnel profile must name this host's current epoch. For a profile without
  // a tunnel the epoch is not compared here.
  if (health && profile->tun_enabled && request.host_epoch != epoch_) {
    reply.error = codes::kHostEpochMismatch;
    return;
  }
  if (tunnel && !profile->tun_enabled) {
    reply.error = codes::kTunProfileRequired;
    return;
  }
  // With the test above, this ties tunnel profiles to one command: start_profile with a tunnel
  // profile is refused here, and connect_tun_profile without one is refused above. health_remote
  // accepts both kinds.
  if (!tunnel && !health && profile->tun_enabled) {
    reply.error = codes::kTunRequiresExplicitCommand;
    return;
  }
  // The two connect methods also report a failure code and message; the others carry only
  // reply.error.
  const bool catalogue = connect || tunnel;
  if (health && TrackedMode() && !validConnectOperationID(request.proxy_operation_id)) {
    reply.error = codes::kInvalidOperationId;
    return;
  }
  // One limit covers the guard and the operation together. If the guard takes 10 s of a
  // connect_profile, the engine has 20 s left.
  ScopedContext budget = WithTimeout(root_.ctx, tunnel ? kTunnelConnectBudget : kLifecycleBudget);

  // Three outcomes: an error means the guard could not decide, a non-empty text is the refusal
  // code, and an empty text lets the operation run. Starting from empty means that a host with no
  // guard function set goes ahead.
  Result<std::string> refusal = std::string();
  const ProfileGuardFn* health_guard = HealthGuard();
  // Guard() is dereferenced without a test, so it must return a pointer in every mode that reaches
  // this method; the function it points to may be empty.
  const GuardFn& guard = *Guard();
  // For health_remote the health guard replaces the general guard and does not add to it. It also
  // receives the profile, which the general guard does not.
  if (health && health_guard != nullptr && *health_guard) {
    refusal = (*health_guard)(budget.ctx, *profile);
  } else if (guard) {
    refusal = guard(budget.ctx);
  }
  if (!refusal) {
    reply.error = codes::kGuardUnavailable;
    if (catalogue)
      SetConnectFailure(vuru::newConnectFailureAt(refusal.error(), "protection"), reply);
    return;
  }
  if (!refusal->empty()) {
    // The guard's text goes to the client unchanged as the error, so a guard must return a reply
    // code and not free text.
    RefuseWithCode(*refusal, catalogue, reply);
    return;
  }

  Status started = OkStatus();
  if (tunnel) {
    Result<std::string> session = tunnel_session->ConnectTunnel(budget.ctx, *profile);
    if (session) {
      reply.session_id = *session;
    } else {
      started = session.error();
    }
  } else if (m == "start_profile") {
    started = engine->Start(budget.ctx, *profile);
  } else if (m == "restart_profile") {
    started = engine->Restart(budget.ctx, *profile);
  } else if (connect) {
    started = engine->Connect(budget.ctx, *profile);
  } else if (tracked_health) {
    // The operation the request names; the tracked binding checks it owns the proxy.
    started = tracked->Health(budget.ctx, *profile, request.proxy_operation_id);
  } else {
    // Reached with tracked_health false, so the served test has already shown that health_fn is
    // set.
    started = (*health_fn)(budget.ctx, *profile);
  }
  if (!started) {
    // Keeps a failed reply from carrying a session id, whichever operation failed.
    reply.session_id.clear();
    if (std::optional<std::string_view> code = LifecycleRefusal(started.error())) {
      // The operation never ran: the network was busy or the host is stopping. The client
      // retries on these codes, so they are not hidden behind a start failure.
      RefuseWithCode(*code, catalogue, reply);
    } else if (catalogue) {
      reply.error = codes::kConnectFailed;
      SetConnectFailure(vuru::newConnectFailureAt(started.error(), "engine_start"), reply);
    } else {
      // Start, restart and health failures share this code, with no further detail for the client.
      reply.error = codes::kEngineStartFailed;
    }
    return;
  }
  reply.ok = true;
  reply.state = CurrentState();
}

void Server::NetworkMethod(const Request& request, Response& reply) {
  if (!controller_.Diagnostic) {
    reply.error = codes::kMethodNotFound;
    return;
  }
  if (!request.params.empty()) {
    reply.error = codes::kUnexpectedParams;
    return;
  }
  ScopedContext budget = WithTimeout(root_.ctx, kNetworkBudget);
  // One controller function serves the whole network family and tells the methods apart by the
  // name passed to it.
  Result<std::string> document = controller_.Diagnostic(budget.ctx, request.method);
  if (!document) {
    reply.error = codes::kNetworkDiagnosticFailed;
    return;
  }
  reply.ok = true;
  reply.diagnostic = std::move(*document);
}

}  // namespace vantora::host
