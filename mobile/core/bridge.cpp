// The mobile platform bridge over the two host channels.
#include "mobile/core/bridge.h"

#include "client/runtime/internal/strings/ascii.h"
#include "mobile/core/documents.h"
#include "mobile/core/text.h"

namespace vantora::mobile {
namespace {

// The two codes are kept apart because callers read them differently: prepareVpn takes a host
// error as a refusal, but a missing handler as nothing to prepare.
bool IsPlatformError(const Error& error) { return error.OwnCode() == kPlatformException; }
bool IsMissingHandler(const Error& error) { return error.OwnCode() == kMissingPlugin; }

// A host error's text, bounded: it becomes the state's error message, a debug line and a line
// of a crash report, and the host may send any amount of it.
std::string HostText(const Error& error) { return BoundedText(error.Text(), kMaxHostMessageBytes); }

// A host error's own message (bounded); none for an error without one.
std::optional<std::string> HostMessage(const Error& error) {
  // A text equal to the bare code counts as no message, so callers show their fallback and not the
  // code's name.
  if (!IsPlatformError(error) || error.Text().empty() || error.Text() == kPlatformException) {
    return std::nullopt;
  }
  return HostText(error);
}

// A call whose failure the caller must see: a host error in the host's words (or `fallback`),
// anything else as it came.
Status HostCallStatus(const Result<Json>& result, std::string_view code, std::string_view fallback) {
  if (result) return OkStatus();
  // For example, a startVpn host error without a message becomes "start_vpn_failed" with
  // kStartVpnFailedText, while an error of another kind keeps its own code.
  if (IsPlatformError(result.error())) {
    return Error::WithText(std::string(code),
                           HostMessage(result.error()).value_or(std::string(fallback)));
  }
  return result.error();
}

// A reply that is not an array gives an empty list, and a bad item is skipped without losing the
// rest. fromMap leaves the package name empty when the host sent none, and such an entry is
// dropped too.
std::vector<InstalledAppInfo> InstalledApps(const Json& result) {
  std::vector<InstalledAppInfo> apps;
  if (!result.is_array()) return apps;
  for (const Json& item : result) {
    if (!item.is_object()) continue;
    InstalledAppInfo app = InstalledAppInfo::fromMap(item);
    if (!app.packageName.empty()) apps.push_back(std::move(app));
  }
  return apps;
}

}  // namespace

// Strings come back without JSON quotes. Null becomes the word "null", so callers for whom null
// means absent must test for it first, as fromMap does.
std::string ChannelText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "null";
  return DumpText(value);
}

InstalledAppInfo InstalledAppInfo::fromMap(const Json& map) {
  InstalledAppInfo app;
  if (!map.is_object()) return app;
  if (auto it = map.find("packageName"); it != map.end() && !it->is_null()) app.packageName = ChannelText(*it);
  if (auto it = map.find("name"); it != map.end() && !it->is_null()) {
    app.name = ChannelText(*it);
  } else {
    // The package name stands in for a missing label, so it has to be read before the name.
    app.name = app.packageName;
  }
  return app;
}

// Reduces a host event to one string in one of three forms. {"state":"CONNECTED"} gives
// "connected"; {"state":"ERROR","message":"x"} gives "error: x"; a map that also has isLockdown,
// strictMode or connectedSince gives a JSON object as text. An event without a usable state,
// whether it is not a map or its state is null or empty, goes through ChannelText unchanged.
std::string EventText(const Json& event) {
  if (event.is_object() && event.contains("state") && !event["state"].is_null()) {
    std::string state = strings::AsciiLower(ChannelText(event["state"]));
    if (!state.empty()) {
      const Json* message = event.contains("message") ? &event["message"] : nullptr;
      // The presence of a key decides, not its value: {"state":"connected","isLockdown":false}
      // already takes the JSON form.
      if (!event.contains("isLockdown") && !event.contains("strictMode") &&
          !event.contains("connectedSince")) {
        if (state == "error" && message && message->is_string() &&
            !message->get_ref<const std::string&>().empty()) {
          return state + ": " + BoundedText(message->get_ref<const std::string&>(), kMaxHostMessageBytes);
        }
        // In the short form a message is kept only for "error"; with another state it is dropped.
        // The JSON form keeps it for each state.
        return state;
      }
      Json out = Json::object();
      out["state"] = state;
      // The key is written even without a message, as null, whereas connectedSince below is left
      // out when it is absent or null.
      out["message"] = message && !message->is_null()
                           ? Json(BoundedText(ChannelText(*message), kMaxHostMessageBytes))
                           : Json(nullptr);
      // Comparing with a JSON true accepts only a real boolean: the string "true" or the number 1
      // gives false.
      out["isLockdown"] = event.value("isLockdown", Json(false)) == Json(true);
      out["strictMode"] = event.value("strictMode", Json(false)) == Json(true);
      if (event.contains("connectedSince") && !event["connectedSince"].is_null()) {
        out["connectedSince"] = event["connectedSince"];
      }
      return DumpText(out);
    }
  }
  return ChannelText(event);
}

MethodChannelMobilePlatformBridge::MethodChannelMobilePlatformBridge(MobileMethodChannel& control,
                                                                     MobileEventChannel& events,
                                                                     DebugLog debug)
    : control_(control), events_(events), debug_(std::move(debug)) {
  // The handler captures `this`, so the bridge must stay alive for as long as the channel may call
  // it. Listeners run in the order they were added, and a link that arrives before the first one
  // is added is not kept for later.
  control_.setMethodCallHandler([this](std::string_view method, const Json& argument) {
    if (method != "onDeepLink" || !argument.is_string()) return;
    for (const auto& listener : deep_link_listeners_) listener(argument.get<std::string>());
  });
}

void MethodChannelMobilePlatformBridge::Debug(const std::string& line) const {
  if (debug_) debug_(line);
}

// A failed call, a host without the method and a reply that is not a boolean all read as false, so
// callers cannot tell a host's "no" from an error.
bool MethodChannelMobilePlatformBridge::BoolCall(const Context& ctx, std::string_view method,
                                                 const Json& arguments) {
  auto result = control_.invokeMethod(ctx, method, arguments);
  return result && result->is_boolean() && result->get<bool>();
}

bool MethodChannelMobilePlatformBridge::setAutoConnect(const Context& ctx, bool autoConnect) {
  return BoolCall(ctx, "setAutoConnect", Json{{"autoConnect", autoConnect}});
}

Status MethodChannelMobilePlatformBridge::startVpn(
    const Context& ctx, const std::string& subscriptionUrl, const std::string& selectedNodeId,
    const std::string& coreConfigJson, const std::vector<std::string>& disallowedApplications) {
  Json arguments = {{"subscriptionUrl", subscriptionUrl},
                    {"selectedNodeId", selectedNodeId},
                    {"coreConfigJson", coreConfigJson},
                    {"disallowedApplications", disallowedApplications}};
  return HostCallStatus(control_.invokeMethod(ctx, "startVpn", arguments), "start_vpn_failed",
                        kStartVpnFailedText);
}

// Only an explicit false or a host error means not prepared. A reply of another type, null
// included, counts as prepared, and so does a host that has no such method. Errors of other kinds
// are returned, so the caller can tell them from a refusal.
Result<bool> MethodChannelMobilePlatformBridge::prepareVpn(const Context& ctx) {
  auto result = control_.invokeMethod(ctx, "prepareVpn", nullptr);
  if (result) return result->is_boolean() ? result->get<bool>() : true;
  if (IsPlatformError(result.error())) {
    Debug("prepareVpn platform exception: " + HostText(result.error()));
    return false;
  }
  if (IsMissingHandler(result.error())) return true;
  return result.error();
}

Status MethodChannelMobilePlatformBridge::stopVpn(const Context& ctx) {
  return HostCallStatus(control_.invokeMethod(ctx, "stopVpn", nullptr), "stop_vpn_failed",
                        kStopVpnFailedText);
}

bool MethodChannelMobilePlatformBridge::retryVpn(const Context& ctx) { return BoolCall(ctx, "retryVpn"); }

Result<HeaderList> MethodChannelMobilePlatformBridge::getSubscriptionHeaders(const Context& ctx) {
  auto result = control_.invokeMethod(ctx, "getSubscriptionHeaders", nullptr);
  if (!result) return result.error();
  HeaderList headers;
  // A reply that is not a map gives an empty list and not an error. Values that are not strings
  // are turned into text, so a null header value becomes "null".
  if (result->is_object()) {
    for (const auto& [name, value] : result->items()) headers.emplace_back(name, ChannelText(value));
  }
  return headers;
}

bool MethodChannelMobilePlatformBridge::getStrictMode(const Context& ctx) {
  return BoolCall(ctx, "getStrictMode");
}

bool MethodChannelMobilePlatformBridge::setStrictMode(const Context& ctx, bool strictMode) {
  return BoolCall(ctx, "setStrictMode", Json{{"strictMode", strictMode}});
}

bool MethodChannelMobilePlatformBridge::isLockdownEnabled(const Context& ctx) {
  return BoolCall(ctx, "isLockdownEnabled");
}

// No link, a reply of another type and a failed call all give no value.
std::optional<std::string> MethodChannelMobilePlatformBridge::getInitialLink(const Context& ctx) {
  auto result = control_.invokeMethod(ctx, "getInitialLink", nullptr);
  if (!result || !result->is_string()) return std::nullopt;
  return result->get<std::string>();
}

void MethodChannelMobilePlatformBridge::listenEvents(std::function<void(const std::string&)> listener) {
  // Each event passes through EventText first, so the listener sees only the three text forms
  // described there.
  Status opened = events_.receiveBroadcastStream(
      [listener = std::move(listener)](const Json& event) { listener(EventText(event)); });
  // A stream that cannot be opened is an empty stream: no state ever arrives from it.
  IgnoreError(opened);
}

void MethodChannelMobilePlatformBridge::listenDeepLinks(std::function<void(const std::string&)> listener) {
  // Only stores the listener; the handler set in the constructor does the delivery.
  deep_link_listeners_.push_back(std::move(listener));
}

// Failure gives an empty object, so callers can look up keys without first testing the reply's
// type.
Json MethodChannelMobilePlatformBridge::getDeviceInfo(const Context& ctx) {
  auto result = control_.invokeMethod(ctx, "getDeviceInfo", nullptr);
  return result && result->is_object() ? *result : Json::object();
}

// Here each failure becomes an empty list without a log line; AndroidPlatformBridge's call of the
// same name logs host errors and returns those it does not recognise.
std::vector<InstalledAppInfo> MethodChannelMobilePlatformBridge::getInstalledApps(const Context& ctx) {
  auto result = control_.invokeMethod(ctx, "getInstalledApps", nullptr);
  return result ? InstalledApps(*result) : std::vector<InstalledAppInfo>{};
}

std::string MethodChannelMobilePlatformBridge::getServiceLogs(const Context& ctx) {
  auto result = control_.invokeMethod(ctx, "getServiceLogs", nullptr);
  return result && result->is_string() ? result->get<std::string>() : std::string();
}

// The method name goes to the host as given, so one function serves each settings screen the host
// can open.
bool MethodChannelMobilePlatformBridge::openSettings(const Context& ctx, std::string_view method) {
  return BoolCall(ctx, method);
}

bool MethodChannelMobilePlatformBridge::shareReportFile(const Context& ctx, const std::string& path) {
  auto result = control_.invokeMethod(ctx, "shareReportFile", Json{{"path", path}});
  // Unlike BoolCall, a failed call is logged before it reads as false.
  if (!result) {
    Debug("shareReportFile failed: " + HostText(result.error()));
    return false;
  }
  return result->is_boolean() && result->get<bool>();
}

std::optional<std::string> MethodChannelMobilePlatformBridge::createReportArchive(
    const Context& ctx, const std::string& fileName, const std::map<std::string, std::string>& files) {
  auto result = control_.invokeMethod(ctx, "createReportArchive",
                                      Json{{"fileName", fileName}, {"files", files}});
  if (!result) {
    Debug("createReportArchive failed: " + HostText(result.error()));
    return std::nullopt;
  }
  // A reply that is not a string gives no value as well, but without a debug line, since the call
  // itself succeeded.
  if (!result->is_string()) return std::nullopt;
  return result->get<std::string>();
}

AndroidPlatformBridge::AndroidPlatformBridge(MobileMethodChannel& control,
                                             MethodChannelMobilePlatformBridge::DebugLog debug)
    : control_(control), debug_(std::move(debug)) {}

// A host error and a missing handler both give an empty list, the first with a debug line. Another
// error is returned, so an empty list does not hide it.
Result<std::vector<InstalledAppInfo>> AndroidPlatformBridge::getInstalledApps(const Context& ctx) {
  auto result = control_.invokeMethod(ctx, "getInstalledApps", nullptr);
  if (result) return InstalledApps(*result);
  if (IsPlatformError(result.error())) {
    if (debug_) debug_("AndroidPlatformBridge.getInstalledApps failed: " + HostMessage(result.error()).value_or(""));
    return std::vector<InstalledAppInfo>{};
  }
  if (IsMissingHandler(result.error())) return std::vector<InstalledAppInfo>{};
  return result.error();
}

// A missing handler is not treated apart here, so it comes back as an error, while
// getInstalledApps above turns it into an empty result. A successful reply that is not a string
// gives empty text.
Result<std::string> AndroidPlatformBridge::getServiceLogs(const Context& ctx) {
  auto result = control_.invokeMethod(ctx, "getServiceLogs", nullptr);
  if (result) return result->is_string() ? result->get<std::string>() : std::string();
  if (IsPlatformError(result.error())) {
    if (debug_) debug_("AndroidPlatformBridge.getServiceLogs failed: " + HostMessage(result.error()).value_or(""));
    return std::string();
  }
  return result.error();
}

}  // namespace vantora::mobile
