// The two named channels between the mobile UI and the Android host application that owns the
// tunnel, the VPN permission and the system screens: the control channel (calls from the UI to
// the host, and deep links from the host to the UI) and the event channel (the host's state
// events). Messages are the engine's standard codec values: texts, booleans, integers, lists and
// maps with text keys, here as JSON values.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "mobile/core/model.h"

namespace vantora::mobile {

inline constexpr std::string_view kControlChannelName = "dev.vantora/vpn_control";
inline constexpr std::string_view kEventChannelName = "dev.vantora/vpn_events";

// The host's handler failed: the error's text is the host's message, empty when it gave none.
inline constexpr std::string_view kPlatformException = "platform_exception";
// The host has no handler for the method.
inline constexpr std::string_view kMissingPlugin = "missing_plugin";

class MobileMethodChannel {
 public:
  using CallHandler = std::function<void(std::string_view method, const Json& argument)>;
  virtual ~MobileMethodChannel() = default;
  // The host's answer: a value, null for no value, or an error (kPlatformException,
  // kMissingPlugin, or a failure of the channel itself).
  virtual Result<Json> invokeMethod(const Context& ctx, std::string_view method,
                                    const Json& arguments) = 0;
  // Calls from the host to the UI; each is answered with no value.
  virtual void setMethodCallHandler(CallHandler handler) = 0;
};

class MobileEventChannel {
 public:
  using Listener = std::function<void(const Json& event)>;
  virtual ~MobileEventChannel() = default;
  // Starts delivering the host's events to `listener`; an error when the stream cannot be opened.
  virtual Status receiveBroadcastStream(Listener listener) = 0;
};

}  // namespace vantora::mobile
