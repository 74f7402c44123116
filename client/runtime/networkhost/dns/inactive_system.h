// The system's inactive-DNS reader: proves from two looks at the interface table that the
// interface a recorded configuration names is gone, and reads what that interface left in its
// TCP/IP parameters key for the family.
#pragma once

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/configuration.h"
#include "client/runtime/networkhost/dns/inactive_reader.h"

namespace vantora::networkhost::dns {

// An InactiveDNSReader. The interface is present (empty snapshot) when a row carries its id
// and index; a row with only one of them is ErrDNSOwnershipConflict; an empty table, an invalid
// or repeated id or index is ErrInterfaceIdentityUnavailable. When absent, a missing key means
// no leftover; another open failure ErrDNSNativeUnavailable; else readConfiguredDNS. The two
// passes must agree (ErrDNSOwnershipConflict).
Result<InactiveDNSSnapshot> SnapshotInactiveDNS(const Context& ctx,
                                                const DNSConfiguration& selector);

}  // namespace vantora::networkhost::dns
