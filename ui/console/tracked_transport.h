// The tracked proxy path's requests to the installed network service: `InstalledServiceCliBridge`
// runs one `vantora-core --request <method>` child against the service's token file with a
// minimal environment and gives the parsed reply object; `NativeTrackedProxyTransport` narrows
// the methods to the tracked proxy's own, checks the host epoch argument and reports every
// failure with a code of the tracked path. `validTrackedId` is the identifier test of the path.
#pragma once

#include <QString>
#include <QtGlobal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ui/console/console_task.h"

namespace vantora::ui::console {

// True exactly for text of 32 lowercase hexadecimal characters.
bool validTrackedId(const nlohmann::json& value);
bool validTrackedId(const std::string& text);

inline constexpr qsizetype kMaxTrackedParamsBytes = 65536;
inline constexpr qint64 kMaxServiceReportBytes = 131072;
inline constexpr std::chrono::seconds kServiceRequestBudget{45};

struct TrackedRequest {
  std::string method;
  std::optional<std::string> epoch = std::nullopt;
  std::optional<std::string> operationId = std::nullopt;
  std::optional<std::string> params = std::nullopt;  // JSON text
};

// Whether the bridge (all 18 methods) or the tracked transport (the first 11) takes a method.
bool IsServiceBridgeMethod(std::string_view method);
bool IsTrackedTransportMethod(std::string_view method);

class InstalledServiceCliBridge {
 public:
  InstalledServiceCliBridge(std::filesystem::path executable, std::filesystem::path service_token,
                            const ConsoleClock& clock)
      : executable_(std::move(executable)), service_token_(std::move(service_token)),
        clock_(clock) {}

  // The reply object, whatever its `ok`; failures carry the bridge's codes (kind kTracked, as
  // the transport passes them on unchanged).
  Task<nlohmann::json> request(const TrackedRequest& request) const;

 private:
  std::filesystem::path executable_;
  std::filesystem::path service_token_;
  const ConsoleClock& clock_;
};

class TrackedProxyTransport {
 public:
  virtual ~TrackedProxyTransport() = default;
  // Implementations that are coroutines copy the request before they first wait.
  virtual Task<nlohmann::json> request(const TrackedRequest& request) = 0;
};

class NativeTrackedProxyTransport final : public TrackedProxyTransport {
 public:
  NativeTrackedProxyTransport(std::filesystem::path executable,
                              std::filesystem::path service_token,
                              const ConsoleClock& clock = SystemConsoleClock())
      : bridge_(std::move(executable), std::move(service_token), clock) {}

  Task<nlohmann::json> request(const TrackedRequest& request) override;

 private:
  InstalledServiceCliBridge bridge_;
};

}  // namespace vantora::ui::console
