// What ties a DNS change to its owner and to the live system: the recovery scope (the network
// transaction and the tunnel interface), the contract of the reader and writer of the live
// setting, and the recovery target that pairs one family's journal with that mutator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/configuration.h"
#include "client/runtime/networkhost/dns/journal.h"

namespace vantora::networkhost::dns {

// Never stored here. TransactionID is also the id of the session's route recovery record and
// of every DNS journal record of that session.
struct DNSRecoveryScope {
  std::string TransactionID;
  std::string InterfaceID;  // as DNSConfiguration::InterfaceID
  int64_t InterfaceIndex = 0;
  bool operator==(const DNSRecoveryScope&) const = default;
};

// A recovery id, a valid interface id and a valid index.
bool validDNSRecoveryScope(const DNSRecoveryScope& scope);

// Reads and changes the live DNS setting of one interface and family.
class DNSMutator {
 public:
  virtual ~DNSMutator() = default;

  // Changes the live setting from `expected` to `desired` only while it equals `expected`
  // (sameDNSConfiguration), else ErrDNSOwnershipConflict. OK means the setting was read back
  // equal to `desired`; nothing is written when `expected` already equals it. An error means
  // the change is not proven: the setting may or may not have changed.
  virtual Status CompareAndSetDNS(const Context& ctx, const DNSConfiguration& expected,
                                  const DNSConfiguration& desired) = 0;

  // The live setting of the selector's interface id, index and family (the selector itself is
  // a valid configuration, a recorded Before or Desired serves), carrying those three and the
  // origin and servers read from the system. A setting that cannot be proven stable or
  // readable is an error, never a guess; callers still validate the result.
  virtual Result<DNSConfiguration> ReadDNS(const Context& ctx,
                                           const DNSConfiguration& selector) = 0;
};

// One family that a recovery or retirement works on.
struct DNSRecoveryTarget {
  DNSFamily Family;
  std::shared_ptr<DNSRecoveryJournal> Journal;
  std::shared_ptr<DNSMutator> Mutator;
};

}  // namespace vantora::networkhost::dns
