// Masking of subscription links for display: whoever holds a link can fetch the subscription,
// so a link never appears whole in a message, a failure text or the UI summary.
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::profile::subscription {

// A failed operation on a URL: its text is `<op> "<url>": <cause>`.
struct URLOperationError {
  std::string Op;
  std::string URL;
  Error Err;

  std::string Text() const;
};

// The first four bytes of the trimmed token and "***", or "***" alone for four bytes or fewer;
// empty for an empty token.
std::string maskToken(std::string_view token);
bool isPublicPathSegment(std::string_view segment);
// Every non-empty segment that is not public is masked; slashes are kept as they are.
std::string maskPath(std::string_view path);
// For text that is not a link with scheme and authority. User information (up to the last
// "@" of the authority) is always dropped, so no part of it reaches a message.
std::string maskMalformedURL(std::string_view text);

// Scheme, host and port, the masked path and "?***" when there is a query; no user information
// and no fragment. Empty for an empty link.
std::string MaskSubscriptionURL(std::string_view link);

// `message` with every occurrence of the trimmed link, and of its query-escaped form, replaced
// by the masked link.
std::string SanitizeErrorString(std::string_view message, std::string_view link);

// A URL operation failure with its URL masked (the given link's mask when its own masks to
// empty) and its cause cleaned in turn.
URLOperationError sanitizeURLError(const URLOperationError& err, std::string_view link);
// Any other failure becomes a plain failure with SanitizeErrorString of its text; the cause's
// identity is not kept.
Error sanitizeURLError(const Error& err, std::string_view link);

}  // namespace vantora::profile::subscription
