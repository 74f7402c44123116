// The failure values of DNS ownership. Each is returned bare or wrapped; callers test for it
// through the wrapping with Is(). The recovery values of internal/journal pass through as they
// are.
#pragma once

#include <string>

#include "client/runtime/internal/errors/error.h"

namespace vantora::networkhost::dns {

// BuildDNSPlan got an interface index outside 1 to 4294967295.
inline const Error ErrDNSInterfaceInvalid{std::string("dns_interface_invalid")};
// A configuration or snapshot breaks a validity rule.
inline const Error ErrDNSSnapshotInvalid{std::string("dns_snapshot_invalid")};
// A desired server list is empty, too long, repeats a server or holds an unusable address.
inline const Error ErrDNSServerInvalid{std::string("dns_server_invalid")};
// A desired server has no before snapshot of its family.
inline const Error ErrDNSFamilyMismatch{std::string("dns_family_mismatch")};
// A live setting or a recorded plan does not belong to this system's change.
inline const Error ErrDNSOwnershipConflict{std::string("dns_ownership_conflict")};
// A change may have happened but is not confirmed.
inline const Error ErrDNSApplyUncertain{std::string("dns_apply_uncertain")};
// The system's DNS interface or registry cannot be used.
inline const Error ErrDNSNativeUnavailable{std::string("dns_native_unavailable")};

}  // namespace vantora::networkhost::dns
