// The desktop service's session as the mobile VPN controller drives it when it is given one in
// place of the Android host: connect and disconnect with the settings' defaults, the session's
// status and its changes, and the stored subscription.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "mobile/core/model.h"

namespace vantora::mobile {

enum class DesktopSessionStatus {
  disconnected, connecting, connected, disconnecting, reconnecting, error, protectedState, degraded
};

struct DesktopSessionState {
  DesktopSessionStatus status = DesktopSessionStatus::disconnected;
  bool healthy = false;
  std::optional<std::string> errorMessage{};
  std::optional<WallTime> connectedSince{};
};

struct DesktopSubscription {
  std::string url;
  std::optional<WallTime> expiresAt{};
};

class MobileDesktopSession {
 public:
  virtual ~MobileDesktopSession() = default;
  // With the settings' defaults and no conflict override.
  virtual Status connect(const Context& ctx) = 0;
  virtual Status disconnect(const Context& ctx) = 0;
  virtual Result<DesktopSessionState> getStatus(const Context& ctx) = 0;
  virtual Result<std::optional<DesktopSubscription>> getSubscription(const Context& ctx) = 0;
  // Fails for an empty or invalid link; the stored subscription otherwise.
  virtual Result<DesktopSubscription> saveSubscription(const Context& ctx, std::string_view link) = 0;
  // Every later status, in order.
  virtual void listenStatus(std::function<void(const DesktopSessionState&)> listener) = 0;
};

}  // namespace vantora::mobile
