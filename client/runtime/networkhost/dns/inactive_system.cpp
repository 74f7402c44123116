#include "client/runtime/networkhost/dns/inactive_system.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/dns/system_mutator.h"
#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::networkhost::dns {
namespace {

// Whether the selector's interface is in the table. A table that cannot prove its identities
// (empty, an invalid or repeated id or index) proves no absence.
Result<bool> InterfacePresent(const Context& ctx, const DNSConfiguration& selector) {
  Result<std::vector<inventory::InterfaceSnapshot>> rows = inventory::SnapshotInterfaces(ctx);
  if (!rows) return rows.error();
  if (rows->empty()) return inventory::ErrInterfaceIdentityUnavailable;
  std::set<std::string> ids;
  std::set<int64_t> indexes;
  for (const inventory::InterfaceSnapshot& row : *rows) {
    if (!inventory::validInterfaceID(row.ID) || !inventory::validInterfaceIndex(row.Index) ||
        !ids.insert(strings::AsciiLower(row.ID)).second || !indexes.insert(row.Index).second) {
      return inventory::ErrInterfaceIdentityUnavailable;
    }
  }
  bool present = false;
  for (const inventory::InterfaceSnapshot& row : *rows) {
    const bool same_id = strings::EqualsIgnoreAsciiCase(row.ID, selector.InterfaceID);
    const bool same_index = row.Index == selector.InterfaceIndex;
    // The id and the index name different interfaces.
    if (same_id != same_index) return ErrDNSOwnershipConflict;
    if (same_id) present = true;
  }
  return present;
}

// One look: the empty snapshot for a present interface, else what its key holds.
Result<InactiveDNSSnapshot> LookOnce(const Context& ctx, const DNSConfiguration& selector) {
  if (Status live = ctx.Check(); !live) return live.error();
  Result<bool> present = InterfacePresent(ctx, selector);
  if (!present) return present.error();
  if (*present) return InactiveDNSSnapshot{};

  InactiveDNSSnapshot snapshot{.InterfaceAbsent = true};
  Result<platform::RegKey> key =
      platform::OpenKey(platform::Hive::kLocalMachine, dnsInterfaceKeyPath(selector),
                        {.access = platform::kKeyQueryValue});
  if (!key) {
    if (key.error().HasWinCode(win::kErrorFileNotFound)) return snapshot;
    return ErrDNSNativeUnavailable;
  }
  // Only its existence was asked; the reader opens the key itself.
  IgnoreError(platform::CloseKey(*key));
  Result<DNSConfiguration> configuration = readConfiguredDNS(selector);
  if (!configuration) return configuration.error();
  snapshot.ConfigurationPresent = true;
  snapshot.Configuration = std::move(*configuration);
  return snapshot;
}

}  // namespace

Result<InactiveDNSSnapshot> SnapshotInactiveDNS(const Context& ctx,
                                                const DNSConfiguration& selector) {
  if (Status valid = validateDNSConfiguration(selector); !valid) return valid.error();
  Result<InactiveDNSSnapshot> first = LookOnce(ctx, selector);
  if (!first) return first.error();
  if (!first->InterfaceAbsent) return first;
  // An interface or a setting that comes back or changes while it looks proves nothing.
  Result<InactiveDNSSnapshot> second = LookOnce(ctx, selector);
  if (!second) return second.error();
  if (!second->InterfaceAbsent || second->ConfigurationPresent != first->ConfigurationPresent) {
    return ErrDNSOwnershipConflict;
  }
  if (first->ConfigurationPresent &&
      !sameDNSConfiguration(first->Configuration, second->Configuration)) {
    return ErrDNSOwnershipConflict;
  }
  if (Status live = ctx.Check(); !live) return live.error();
  return first;
}

}  // namespace vantora::networkhost::dns
