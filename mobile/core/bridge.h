// The UI's clients of the Android host's channels. `MethodChannelMobilePlatformBridge` is what
// the mobile VPN controller drives: each method states what a missing answer and a failure give,
// so a missing or broken host leaves the UI with false, empty or no values rather than failures
// (starting and stopping the tunnel and the subscription headers excepted). Host events become
// the state texts the controller reads. `AndroidPlatformBridge` serves the settings, feedback
// and per-app bypass screens.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mobile/core/channel.h"
#include "mobile/core/subscription.h"

namespace vantora::mobile {

// The most of a host's error message that is kept (a longer one is cut, marked with "…").
inline constexpr size_t kMaxHostMessageBytes = 2048;
inline constexpr std::string_view kStartVpnFailedText = "Ошибка запуска службы подключения Android";
inline constexpr std::string_view kStopVpnFailedText = "Ошибка остановки службы подключения Android";

struct InstalledAppInfo {
  std::string packageName;
  std::string name;
  static InstalledAppInfo fromMap(const Json& map);
  friend bool operator==(const InstalledAppInfo& a, const InstalledAppInfo& b) {
    return a.packageName == b.packageName;
  }
};

// A codec value as text: texts as they are, numbers and booleans in their JSON form.
std::string ChannelText(const Json& value);
// One host event as the controller's state text.
std::string EventText(const Json& event);

class MobilePlatformBridge {
 public:
  virtual ~MobilePlatformBridge() = default;
  virtual bool setAutoConnect(const Context& ctx, bool autoConnect) = 0;
  virtual Status startVpn(const Context& ctx, const std::string& subscriptionUrl,
                          const std::string& selectedNodeId, const std::string& coreConfigJson,
                          const std::vector<std::string>& disallowedApplications) = 0;
  virtual Result<bool> prepareVpn(const Context& ctx) = 0;
  virtual Status stopVpn(const Context& ctx) = 0;
  virtual bool retryVpn(const Context& ctx) = 0;
  virtual Result<HeaderList> getSubscriptionHeaders(const Context& ctx) = 0;
  virtual bool getStrictMode(const Context& ctx) = 0;
  virtual bool setStrictMode(const Context& ctx, bool strictMode) = 0;
  virtual bool isLockdownEnabled(const Context& ctx) = 0;
  virtual std::optional<std::string> getInitialLink(const Context& ctx) = 0;
  // The host's service log; the empty text when it gave none or failed.
  virtual std::string getServiceLogs(const Context& ctx) = 0;
  // Host events as state texts; nothing arrives when the stream cannot be opened.
  virtual void listenEvents(std::function<void(const std::string&)> listener) = 0;
  virtual void listenDeepLinks(std::function<void(const std::string&)> listener) = 0;
  // Opens one of the system's settings pages: "openPrivateDnsSettings",
  // "openNotificationSettings", "openVpnSettings", "openBatterySettings"; false when the host
  // did not.
  virtual bool openSettings(const Context& ctx, std::string_view method) = 0;
};

class MethodChannelMobilePlatformBridge : public MobilePlatformBridge {
 public:
  using DebugLog = std::function<void(const std::string&)>;
  MethodChannelMobilePlatformBridge(MobileMethodChannel& control, MobileEventChannel& events,
                                    DebugLog debug = {});

  bool setAutoConnect(const Context& ctx, bool autoConnect) override;
  Status startVpn(const Context& ctx, const std::string& subscriptionUrl,
                  const std::string& selectedNodeId, const std::string& coreConfigJson,
                  const std::vector<std::string>& disallowedApplications) override;
  Result<bool> prepareVpn(const Context& ctx) override;
  Status stopVpn(const Context& ctx) override;
  bool retryVpn(const Context& ctx) override;
  Result<HeaderList> getSubscriptionHeaders(const Context& ctx) override;
  bool getStrictMode(const Context& ctx) override;
  bool setStrictMode(const Context& ctx, bool strictMode) override;
  bool isLockdownEnabled(const Context& ctx) override;
  std::optional<std::string> getInitialLink(const Context& ctx) override;
  void listenEvents(std::function<void(const std::string&)> listener) override;
  void listenDeepLinks(std::function<void(const std::string&)> listener) override;

  Json getDeviceInfo(const Context& ctx);
  std::vector<InstalledAppInfo> getInstalledApps(const Context& ctx);
  std::string getServiceLogs(const Context& ctx) override;
  bool openSettings(const Context& ctx, std::string_view method) override;
  bool shareReportFile(const Context& ctx, const std::string& path);
  std::optional<std::string> createReportArchive(const Context& ctx, const std::string& fileName,
                                                 const std::map<std::string, std::string>& files);

 private:
  bool BoolCall(const Context& ctx, std::string_view method, const Json& arguments = nullptr);
  void Debug(const std::string& line) const;

  MobileMethodChannel& control_;
  MobileEventChannel& events_;
  DebugLog debug_;
  std::vector<std::function<void(const std::string&)>> deep_link_listeners_;
};

// The screens' client of the control channel.
class AndroidPlatformBridge {
 public:
  AndroidPlatformBridge(MobileMethodChannel& control, MethodChannelMobilePlatformBridge::DebugLog debug = {});
  Result<std::vector<InstalledAppInfo>> getInstalledApps(const Context& ctx);
  Result<std::string> getServiceLogs(const Context& ctx);

 private:
  MobileMethodChannel& control_;
  MethodChannelMobilePlatformBridge::DebugLog debug_;
};

}  // namespace vantora::mobile
