// Failures of the subscription client: the sentinels callers match, and SubscriptionError, the
// one failure value of fetches and parsing (HTTP status, stable code, text for people, cause).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::profile::subscription {

inline const Error ErrInvalidURL{"subscription_invalid_url"};
inline const Error ErrNoHWID{"subscription_no_hwid"};
inline const Error ErrDeviceLimitReached{"subscription_device_limit_reached"};
inline const Error ErrSubscriptionNotFound{"subscription_not_found"};
inline const Error ErrSubscriptionRevoked{"subscription_revoked"};
inline const Error ErrSubscriptionExpired{"subscription_expired"};
inline const Error ErrAccessDenied{"subscription_access_denied"};
inline const Error ErrMaintenance{"subscription_maintenance"};
inline const Error ErrInvalidResponse{"subscription_invalid_response"};
inline const Error ErrTimeout{"subscription_timeout"};
inline const Error ErrNotStored{"subscription_not_stored"};
inline const Error ErrSubscriptionUnavailable{"subscription_unavailable"};

// As a vantora::Error (ToError) the failure's text is Text(), Is() finds the codes of `Err`, and
// a caller's wrapping keeps both; From() finds the SubscriptionError again inside any wrapping.
struct SubscriptionError {
  int StatusCode = 0;  // HTTP status of the answer; 0 when none arrived
  std::string Code;
  std::string Message;
  std::optional<Error> Err;

  // "subscription error (<code>): <message>" without a status, else
  // "subscription error (<status> <code>): <message>".
  std::string Text() const;

  std::optional<Error> Unwrap() const;

  // Err's own code (a sentinel's, or "http_error_<status>") is kept; for a cause whose text
  // equals Message (transport and read failures), its whole chain is kept.
  Error ToError() const;

  // The SubscriptionError inside `err` (through wrapping and joining), or nothing: a bare
  // sentinel carries none.
  static std::optional<SubscriptionError> From(const Error& err);
};

}  // namespace vantora::profile::subscription
