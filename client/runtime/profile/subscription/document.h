// How a gateway answer (headers and body) becomes a Subscription: choosing the Xray profile,
// keeping the outbounds the client can run, reading traffic, expiry, title and bypass headers,
// and telling an expired subscription from an answer that carries no usable server.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profile/subscription/headers.h"
#include "client/runtime/profile/subscription/subscription.h"

namespace vantora::profile::subscription {

// The routing-off deep link of the client whose name the request's User-Agent carries.
inline constexpr std::string_view kRoutingOffDeepLink = "happ://routing/off";

bool isSupportedServerProtocol(std::string_view protocol);
// A server protocol or a technical one (freedom, blackhole, dns, loopback).
bool isSupportedOutboundProtocol(std::string_view protocol);

// From Subscription-Userinfo; a missing or blank header is unlimited.
UserInfo parseUserInfo(std::string_view header);
// From Profile-Title: nothing for a blank header; "base64:" text decoded when it decodes to at
// least one byte, else the header value as it is.
std::optional<std::string> parseProfileTitle(std::string_view header);

bool isCompatibleXrayProfile(const nlohmann::ordered_json& profile);

// The gateway's ways of saying "expired" with a placeholder answer. `profile` is given only for
// a body that is a single object.
bool isExplicitServerExpiredSignal(const ResponseHeaders& headers,
                                   const nlohmann::ordered_json* profile, const UserInfo& user,
                                   const std::optional<std::string>& header_title, WallTime now);

// Failures are SubscriptionErrors (as error values) with status 200: "invalid_response"
// (ErrInvalidResponse) or "expired" (ErrSubscriptionExpired).
Result<Subscription> parseAndValidateSubscription(std::string_view link,
                                                  const ResponseHeaders& headers,
                                                  std::string_view body, WallTime now);

}  // namespace vantora::profile::subscription
