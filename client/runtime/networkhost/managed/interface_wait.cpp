#include "client/runtime/networkhost/managed/interface_wait.h"

#include <set>

#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::networkhost::managed {
namespace {

// A row the table keeps for an adapter that is gone: down or not present, its device absent.
bool RetainedInterfaceAbsent(const inventory::InterfaceSnapshot& row) {
  return (row.OperStatus == platform::kIfOperDown ||
          row.OperStatus == platform::kIfOperNotPresent) &&
         row.PnPState == inventory::kPnPAbsent;
}

std::string AddressText(const platform::UnicastAddressRow& row) {
  Result<netaddr::Address> address = row.address.ToAddress();
  if (!address) return "";
  return address->ToString() + "/" + std::to_string(row.on_link_prefix_length);
}

// One look at the table: whether the name is there, and whether it is up and carries the managed
// address.
struct NameLook {
  bool found = false;
  bool ready = false;
  std::vector<std::string> addresses;
};

Result<NameLook> LookFor(const Context& ctx, std::string_view name) {
  Result<std::vector<platform::InterfaceRow>> rows = platform::Interfaces(ctx);
  if (!rows) return rows.error();
  NameLook look;
  InterfaceAddresses addresses(ctx);
  for (const platform::InterfaceRow& row : *rows) {
    if (row.alias != name) continue;
    look.found = true;
    Result<std::vector<platform::UnicastAddressRow>> own = addresses.Of(row.index);
    if (!own) return own.error();
    // An engine may give its adapter the address before it brings the link up: until the link
    // is up a route through it is refused ("network is down"), so the adapter is not ready yet.
    const bool up = row.oper_status == platform::kIfOperUp;
    for (const platform::UnicastAddressRow& address : *own) {
      std::string text = AddressText(address);
      if (up && text == kManagedTunAddress) look.ready = true;
      look.addresses.push_back(std::move(text));
    }
  }
  return look;
}

Error Expired(const Context& ctx) {
  return Error::WithCause(std::string(kInterfaceWaitExpired), std::string(kInterfaceWaitExpired),
                          ctx.Err().value_or(CanceledError()));
}

}  // namespace

Result<std::vector<platform::UnicastAddressRow>> InterfaceAddresses::Of(uint32_t index) {
  if (!all_) {
    Result<std::vector<platform::UnicastAddressRow>> listed =
        platform::UnicastAddresses(ctx_, platform::IpFamily::kUnspecified);
    if (!listed) return listed.error();
    all_ = std::move(*listed);
  }
  std::vector<platform::UnicastAddressRow> own;
  for (const platform::UnicastAddressRow& row : *all_) {
    if (row.index == index) own.push_back(row);
  }
  return own;
}

Status waitInterface(const Context& ctx, std::string_view name, bool present,
                     const InterfaceObserver& observer) {
  for (;;) {
    Result<NameLook> look = LookFor(ctx, name);
    if (!look) {
      // A listing cut short by the end of the wait is the wait's end, not a listing failure.
      if (ctx.Done()) return Expired(ctx);
      return look.error();
    }
    if (observer) observer(look->found, look->addresses);
    if (present ? (look->found && look->ready) : !look->found) return OkStatus();
    if (!SleepFor(ctx, kInterfaceWaitPoll)) return Expired(ctx);
  }
}

Status waitAdapterIdentityGone(const Context& ctx, std::string_view guid,
                               const inventory::InterfaceSnapshotFunc& snapshot) {
  if (!inventory::validInterfaceID(guid) || !snapshot) {
    return inventory::ErrInterfaceIdentityUnavailable;
  }
  for (;;) {
    if (Status live = ctx.Check(); !live) return live;
    Result<std::vector<inventory::InterfaceSnapshot>> rows = snapshot(ctx);
    if (!rows) return rows.error();
    if (rows->empty()) return inventory::ErrInterfaceIdentityUnavailable;
    std::set<std::string> ids;
    std::set<int64_t> indexes;
    bool present = false;
    for (const inventory::InterfaceSnapshot& row : *rows) {
      if (!inventory::validInterfaceID(row.ID) || !inventory::validInterfaceIndex(row.Index) ||
          !ids.insert(row.ID).second || !indexes.insert(row.Index).second) {
        return inventory::ErrInterfaceIdentityUnavailable;
      }
      if (row.ID == guid && !RetainedInterfaceAbsent(row)) present = true;
    }
    if (!present) return ctx.Check();
    if (!SleepFor(ctx, kInterfaceWaitPoll)) return ctx.Check();
  }
}

}  // namespace vantora::networkhost::managed
