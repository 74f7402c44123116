/*
 * Accepts a recovery scope only if its transaction id passes the journal's own id rule and both
 * interface fields are valid.
 */
#include "client/runtime/networkhost/dns/ownership.h"

#include "client/runtime/internal/journal/recovery_id.h"

namespace vantora::networkhost::dns {

bool validDNSRecoveryScope(const DNSRecoveryScope& scope) {
  return journal::validRecoveryID(scope.TransactionID) && validInterfaceID(scope.InterfaceID) &&
         validInterfaceIndex(scope.InterfaceIndex);
}

}  // namespace vantora::networkhost::dns
