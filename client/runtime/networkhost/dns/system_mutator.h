// The system DNS mutator: reads one interface's DNS server setting for one family from the
// interface's TCP/IP parameters key in the registry, and changes it only by compare-and-set
// through the IP helper's per-interface DNS settings call. Stateless; every compare-and-set of
// the process takes one writer lock.
#pragma once

#include <string>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/configuration.h"
#include "client/runtime/networkhost/dns/ownership.h"

namespace vantora::networkhost::dns {

// "NameServer" and "ProfileNameServer" are read only up to this many bytes of UTF-8 text.
inline constexpr size_t kMaxDNSRegistryValueBytes = 2048;

class SystemDNSMutator : public DNSMutator {
 public:
  // Under the process-wide writer lock: the live setting must equal `expected` (read twice,
  // before and again right before the write), then `desired` is written and must read back.
  // Errors: the validation's, ErrDNSOwnershipConflict, ErrDNSNativeUnavailable,
  // ErrDNSSnapshotInvalid, the context's, the system call's code, ErrDNSApplyUncertain.
  Status CompareAndSetDNS(const Context& ctx, const DNSConfiguration& expected,
                          const DNSConfiguration& desired) override;

  // Two registry reads, each after confirming that the index still names the interface; they
  // must agree (else ErrDNSOwnershipConflict). The context's error once it has ended.
  Result<DNSConfiguration> ReadDNS(const Context& ctx, const DNSConfiguration& selector) override;
};

// "SYSTEM\CurrentControlSet\Services\<Tcpip|Tcpip6>\Parameters\Interfaces\{<id>}" under
// HKLM: Tcpip6 for family "ipv6" exactly, Tcpip for anything else.
std::string dnsInterfaceKeyPath(const DNSConfiguration& selector);

// One registry read of the selector's family. A selector id that is not a canonical interface id
// is ErrDNSSnapshotInvalid before any key is opened; a missing or unopenable key is
// ErrDNSNativeUnavailable; a non-blank ProfileNameServer is ErrDNSNativeUnavailable; a value of
// another type, unreadable, over 2048 bytes or with a field that is not an address is
// ErrDNSSnapshotInvalid. A blank or absent NameServer is automatic, else static with the
// fields (split at commas and white space) in registry order. The built configuration comes
// back only when validateDNSConfiguration accepts it; else its error.
Result<DNSConfiguration> readConfiguredDNS(const DNSConfiguration& selector);

// OK when the interface index of the row still names the row's interface (ids compared ignoring
// case), else ErrDNSOwnershipConflict; the inventory's lookup error unchanged.
Status bindDNSInterface(const Context& ctx, const DNSConfiguration& row);

}  // namespace vantora::networkhost::dns
