/*
 * Turns a method name and its raw parameter text into one operation on the session and a reply.
 * The dispatcher lays the method's deadline over the caller's context, then compares names in turn
 * until a branch matches. Where this code judges parameters itself, a refusal returns before the
 * session is called. Most branches pass the operation's result to a shared builder that adds the
 * session's status, while the conflict and report branches answer without it. Nothing is kept here
 * between calls.
 */
#include "client/runtime/vuru/session/session_methods.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "client/runtime/controlpipe/method_table.h"
#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/vuru/session/failure_codes.h"

namespace vantora::vuru {
namespace {


// The same text is looked up in the method table for the deadline, so a name changed only here
// drops to the 55 s default.
constexpr std::string_view kConnect = "connect_vuru_vpn";
constexpr std::string_view kStop = "stop_vuru_vpn";
constexpr std::string_view kRetry = "retry_vuru_vpn";
constexpr std::string_view kStatus = "vuru_vpn_status";
constexpr std::string_view kRelease = "release_vuru_protection";
constexpr std::string_view kStrictMode = "set_vuru_strict_mode";
constexpr std::string_view kAutoConnect = "set_vuru_auto_connect";
constexpr std::string_view kResolveConflict = "resolve_vuru_conflict";
constexpr std::string_view kCollectReport = "collect_vuru_report";
constexpr std::string_view kSaveReport = "save_vuru_report";


// A parameter refusal: only `error` is filled and the session is not touched.
SessionReply Refused(std::string_view code) {
  SessionReply reply;
  reply.error = code;
  return reply;
}

// Strict parameters: an object with no member but the listed ones, each of its type; absent
// members keep their zero value.
template <typename Bind>
std::optional<SessionReply> DecodeStrict(std::string_view params, const Bind& bind) {
  Result<nlohmann::json> object = json::ParseStrict(params);
  // Empty text fails to parse, while "null" parses but is no object; both end as invalid_request.
  if (!object || !object->is_object()) return Refused("invalid_request");
  json::Binder binder(*object);
  bind(binder);
  // Finish gives the verdict on what `bind` read, so the bound variables are to be used only when
  // nullopt comes back.
  if (!binder.Finish()) return Refused("invalid_request");
  return std::nullopt;
}

// The reply of a method that reports the session: its status after the operation, whatever the
// operation's outcome.
SessionReply WithStatus(VuruVPN& vpn, const vantora::Status& result) {
  SessionReply reply;
  // Callers run the operation while evaluating the `result` argument, so this status is read after
  // it has ended.
  VuruVPNStatus status = vpn.Status();
  reply.ok = result.has_value();
  reply.state = status.state;
  reply.session_id = status.session_id;
  if (status.connected_since) {
    reply.connected_since = timefmt::FormatRFC3339NanoLocal(*status.connected_since);
  }
  // A document that can't be dumped leaves the diagnostic empty; the other fields still go out.
  reply.diagnostic = StatusJson(status).Dump().value_or("");
  if (!result) {
    reply.error = result.error().Text();
    // An error without a matching failure entry is reported by its text alone, with no code or
    // message.
    if (auto failure = newConnectFailure(result.error())) {
      reply.error_code = failure->Code;
      reply.error_message = failure->Message;
    }
  }
  return reply;
}

}  // namespace

Duration SessionMethodDeadline(std::string_view method) {
  const controlpipe::Method* m = controlpipe::FindMethod(method);
  // A table entry with a zero operation time counts as having none and gets the default.
  return m != nullptr && m->operation > Duration::zero() ? Duration(m->operation)
                                                           : Duration(kDefaultSessionDeadline);
}

SessionReply DispatchVuruVPN(const Context& ctx, VuruVPN& vpn, std::string_view method,
                             std::string_view params, uintptr_t pipe_handle) {
  ScopedContext op = WithTimeout(ctx, SessionMethodDeadline(method));
  // `c` refers into `op`, so `op` has to live until the operation has returned.
  const Context& c = op.ctx;

  if (method == kConnect) return WithStatus(vpn, vpn.Connect(c, params));
  if (method == kStop) {
    // With "{}" the id stays empty and is passed on: the session, not the decoder, decides whether
    // it matches.
    std::string session_id;
    if (auto refused =
            DecodeStrict(params, [&](json::Binder& b) { b.Optional("sessionId", &session_id); })) {
      return *refused;
    }
    return WithStatus(vpn, vpn.Stop(c, session_id));
  }
  if (method == kRetry) {
    const std::string_view trimmed = strings::TrimAsciiWhitespace(params);
    // The comparison is on text, not on parsed JSON: "  null \n" trims to "null" and passes, but
    // "{ }" is refused.
    if (!trimmed.empty() && trimmed != "{}" && trimmed != "null") {
      return Refused("unexpected_params");
    }
    return WithStatus(vpn, vpn.TriggerRetry());
  }
  if (method == kStatus || method == kRelease) {
    // Unlike retry, even "{}" or a single space is refused here.
    if (!params.empty()) return Refused("unexpected_params");
    if (method == kStatus) return WithStatus(vpn, OkStatus());
    return WithStatus(vpn, vpn.ReleaseProtection(c));
  }
  if (method == kStrictMode) {
    bool strict = false;
    // Optional, so that an explicit false, which is saved, differs from an absent member, which is
    // not.
    std::optional<bool> auto_connect;
    if (auto refused = DecodeStrict(params, [&](json::Binder& b) {
          b.Optional("strictMode", &strict).Optional("autoConnect", &auto_connect);
        })) {
      return *refused;
    }
    // Strict mode goes first, and its failure does not stop the autoconnect step below.
    vantora::Status result = vpn.SetStrictMode(strict);
    if (auto_connect) {
      // The persisted autoconnect flag changes only when the caller names it.
      if (vantora::Status saved = vpn.SetAutoConnect(*auto_connect); !saved) {
        // With strict mode saved, the reply carries the second error alone; with both failed, it
        // carries the two joined.
        result = result ? saved.error() : Error::Join(result.error(), saved.error());
      }
    }
    return WithStatus(vpn, result);
  }
  if (method == kAutoConnect) {
    bool auto_connect = false;
    if (auto refused = DecodeStrict(
            params, [&](json::Binder& b) { b.Optional("autoConnect", &auto_connect); })) {
      return *refused;
    }
    return WithStatus(vpn, vpn.SetAutoConnect(auto_connect));
  }
  if (method == kResolveConflict) {
    std::string app_name;
    if (!params.empty()) {
      // Read leniently: a malformed request still runs the hook, with no application named.
      Result<nlohmann::json> object = json::ParseStrict(params);
      if (object && object->is_object()) {
        json::Binder binder(*object, {.ignore_unknown = true});
        binder.Optional("appName", &app_name);
        // A member of the wrong type, such as {"appName":7}, must not leave a partly read name
        // behind.
        if (!binder.Finish()) app_name.clear();
      }
    }
    SessionReply reply;
    vantora::Status resolved = vpn.ResolveConflict(c, app_name);
    reply.ok = resolved.has_value();
    if (!resolved) reply.error = resolved.error().Text();
    return reply;
  }
  if (method == kCollectReport || method == kSaveReport) {
    SessionReply reply;
    // Both names lead to the same call, and `params` goes through unparsed, so judging it is left
    // to the report's maker.
    Result<std::string> report = vpn.CollectReport(c, params, pipe_handle);
    reply.ok = report.has_value();
    if (report) {
      reply.diagnostic = std::move(*report);
    } else {
      reply.error = report.error().Text();
    }
    return reply;
  }
  return Refused("method_not_found");
}

}  // namespace vantora::vuru
