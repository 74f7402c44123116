// The controller of the Android path of the UI: one immutable `MobileVpnState`, published to
// its listeners on every change, and the user's actions (connect, disconnect, reconnect, retry,
// import and confirm a subscription link, choose a node, strict mode, system screens) carried
// out through the platform bridge and the mobile subscription manager, or through the desktop
// service's session when one is given. The host's events are the authority on the tunnel's
// progress once it was asked to start.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mobile/core/bridge.h"
#include "mobile/core/desktop_session.h"
#include "mobile/core/subscription.h"

namespace vantora::mobile {

enum class MobileConnectionStatus {
  disconnected, needsPermission, connecting, reconnecting, connected, degraded, disconnecting, error
};
std::string DebugText(MobileConnectionStatus status);

inline constexpr std::string_view kAddSubscriptionText = "Добавьте ссылку подписки";
inline constexpr std::string_view kPermissionText = "Подтвердите запрос на подключение в системе Android";
inline constexpr std::string_view kImportFailedText =
    "Не удалось импортировать подписку. Проверьте ссылку и подключение к интернету, затем "
    "повторите импорт.";

struct MobileVpnState {
  MobileConnectionStatus status = MobileConnectionStatus::disconnected;
  bool healthy = false;
  std::string selectedNodeId = "nl-primary-hy2";
  std::string selectedNodeName = "Основной сервер";
  std::optional<std::string> errorMessage;
  std::optional<std::string> subscriptionUrl;
  std::optional<WallTime> subscriptionExpiresAt;
  std::optional<WallTime> connectedSince;
  std::optional<int> pingMs;
  bool wasPermissionDenied = false;
  std::optional<std::string> subscriptionImportError;
  std::optional<std::string> pendingSubscriptionUrl;
  bool isLockdownEnabled = false;
  bool strictMode = false;
  bool fallbackDirect = false;

  bool isExpired(WallTime now) const { return subscriptionExpiresAt && now > *subscriptionExpiresAt; }
  bool hasSubscription() const;
  bool hasPendingSubscription() const;
  std::string displayText() const;
};

// What the next state changes; a field left unset keeps its value, except that the import error
// is always taken from here (unset clears it) and the ping is never carried over.
struct MobileVpnStateChange {
  std::optional<MobileConnectionStatus> status{};
  std::optional<bool> healthy{};
  std::optional<std::string> selectedNodeId{};
  std::optional<std::string> selectedNodeName{};
  std::optional<std::optional<std::string>> errorMessage{};  // set to none: cleared
  std::optional<std::string> subscriptionUrl{};
  std::optional<WallTime> subscriptionExpiresAt{};
  std::optional<std::optional<WallTime>> connectedSince{};  // set to none: cleared
  std::optional<bool> wasPermissionDenied{};
  std::optional<std::string> subscriptionImportError{};
  std::optional<std::string> pendingSubscriptionUrl{};
  bool clearPendingSubscription = false;
  std::optional<bool> isLockdownEnabled{};
  std::optional<bool> strictMode{};
  std::optional<bool> fallbackDirect{};
};
MobileVpnState CopyWith(const MobileVpnState& state, const MobileVpnStateChange& change);

// The settings a connection reads.
struct MobileConnectSettings {
  std::string transportProtocol = "auto";
  std::vector<std::string> perAppBypass;
  std::vector<std::string> customBypassDomains;
  bool lanBypass = true;
  bool gameBypass = true;
  bool blockIpv6 = true;
};

// A connection error as the crash report service receives it; the subscription is named by a
// masked form of its token, never the token itself.
struct ConnectionErrorReport {
  std::string code;
  std::string message;
  std::string platform;
  std::string subscriptionId;
};

struct MobileVpnControllerOptions {
  std::function<MobileConnectSettings()> settings;
  // The process's crash report service: `useCrashReportSettings` hands it the settings service
  // the controller was given (the first step of the start-up, so the user's choice about
  // reports holds for everything the controller reports); `reportError` sends one report.
  std::function<void()> useCrashReportSettings;
  std::function<void(const ConnectionErrorReport&)> reportError;
  std::function<WallTime()> now;
  // The service's main domain, quoted when a deep link is refused.
  std::string serviceDomain;
  MobileSubscriptionOptions subscription;
  // The desktop service's session: when given, connections, disconnections and subscription
  // saves go to it instead of the Android host, and its statuses become the state's.
  MobileDesktopSession* desktop = nullptr;
};

class MobileVpnController {
 public:
  using Listener = std::function<void(const MobileVpnState&)>;

  MobileVpnController(MobilePlatformBridge& bridge, MobileVpnControllerOptions options);
  ~MobileVpnController();

  const MobileVpnState& state() const { return state_; }
  void listen(Listener listener) { listeners_.push_back(std::move(listener)); }

  void connect(const Context& ctx);
  void disconnect(const Context& ctx);
  // The first step of a disconnect, safe from any thread: a connect still waiting for the VPN
  // permission starts nothing once it is answered. The owner runs it as the user cancels, ahead
  // of the disconnect that waits behind that connect.
  void cancelPendingConnect() { ++connect_generation_; }
  void reconnect(const Context& ctx);
  void retryConnection(const Context& ctx);
  bool prepareVpn(const Context& ctx);
  Result<MobileSubscriptionProfile> saveSubscription(const Context& ctx, std::string_view link);
  void refreshSubscription(const Context& ctx);
  void confirmPendingSubscription(const Context& ctx);
  void cancelPendingSubscription();
  void selectNode(std::string id, std::string name);
  // With the desktop session: the state's own strict mode; else the host's, which the state
  // then takes.
  bool getStrictMode(const Context& ctx);
  // The state takes it; the host is told too unless the desktop session drives the tunnel.
  void setStrictMode(const Context& ctx, bool strictMode);
  // Whether the host accepted it.
  bool setAutoConnect(const Context& ctx, bool autoConnect) {
    return bridge_.setAutoConnect(ctx, autoConnect);
  }
  // The system's settings page named by the bridge's method (see MobilePlatformBridge).
  bool openSystemSettings(const Context& ctx, std::string_view method) {
    return bridge_.openSettings(ctx, method);
  }
  std::string getServiceLogs(const Context& ctx) { return bridge_.getServiceLogs(ctx); }
  // Exits the host's tunnel service ended with that the user should hear about. The host keeps
  // no such record, so there is never one: 0.
  int checkHistoricalExitCrashes() { return 0; }
  void importLink(std::string_view link);
  void dispose();

  MobileSubscriptionManager& subscriptions() { return manager_; }
  const std::optional<MobileSubscriptionProfile>& profile() const { return profile_; }

 private:
  void Set(MobileVpnState next);
  void Change(const MobileVpnStateChange& change) { Set(CopyWith(state_, change)); }
  void OnHostEvent(const std::string& text);
  void OnDesktopStatus(const DesktopSessionState& status);
  void Fail(const Error& error);
  WallTime Now() const;

  MobilePlatformBridge& bridge_;
  MobileVpnControllerOptions options_;
  MobileSubscriptionManager manager_;
  std::optional<MobileSubscriptionProfile> profile_;
  MobileVpnState state_;
  std::vector<Listener> listeners_;
  // Shared with the bridge's listeners so that events after dispose are dropped.
  std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
  std::atomic<uint64_t> connect_generation_ = 0;
};

}  // namespace vantora::mobile
