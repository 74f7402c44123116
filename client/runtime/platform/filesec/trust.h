// The trust predicate for files and folders the service relies on: owned by LocalSystem or
// Administrators, and no other identity holds a right that could change them.
#pragma once

#include <optional>
#include <string>

#include "client/runtime/platform/filesec/security_descriptor.h"

namespace vantora::platform {

// Nothing when `sd` is trusted; otherwise why not. Untrusted: no owner, an owner other than
// S-1-5-18 / S-1-5-32-544, no DACL or a null DACL, or an allow entry (inherit-only ones
// included, since they reach future children) granting any of kWriteRightsMask to a SID other
// than those two. Deny entries never make a descriptor trusted or untrusted.
std::optional<std::string> UntrustedReason(const SecurityDescriptor& sd);

inline bool IsTrustedSecurity(const SecurityDescriptor& sd) { return !UntrustedReason(sd); }

}  // namespace vantora::platform
