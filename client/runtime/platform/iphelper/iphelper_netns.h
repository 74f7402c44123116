// The IP helper port on the kernel's own tables of the network name space the calling thread is
// in (route netlink), chosen by the machine's net/backend.json ({"backend": "netns"}); without
// that file the emulated tables serve. Interface identities come from the identity overlay
// (derived from the name space's inode and the link index, or recorded in net/identity.json);
// route lifetimes and protocols, which kernel routes lack, are kept in net/netns-routes.json and
// run on the caller's clock: a mortal route whose valid lifetime ran out is removed from the
// kernel the next time the table is read or changed.
//
// The port functions check arguments and pass the fault shim before they come here, so these
// functions see only well-formed keys.
#pragma once

#include <optional>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::platform::netns {

// True when the machine's configuration selects this backend; 13 for a backend.json that names
// no known backend.
Result<bool> Selected();

Result<std::vector<InterfaceRow>> Interfaces(const Context& ctx);
Result<IpInterfaceRow> IpInterface(const Context& ctx, NetLuid luid, IpFamily family);
Result<std::vector<IpInterfaceRow>> IpInterfaceTable(const Context& ctx, IpFamily family);
Result<std::vector<UnicastAddressRow>> UnicastAddresses(const Context& ctx, IpFamily family);
Status DeleteUnicast(const Context& ctx, const UnicastAddressRow& row);
Result<std::vector<ForwardRow>> ForwardTable(const Context& ctx, IpFamily family);
Status CreateRoute(const Context& ctx, const ForwardRow& row);
Status DeleteRoute(const Context& ctx, const ForwardRow& row);
Result<ForwardRow> GetRoute(const Context& ctx, const ForwardRow& key);
Status SetRoute(const Context& ctx, const ForwardRow& row);

// Change watches: a route netlink socket joined to the groups that announce changes of `table`;
// it turns readable when the kernel reports one.
Result<FileHandle> OpenChangeSocket(NetTable table);
// Reads what is queued on a change socket; true when it held at least one change of `table`.
bool DrainChanges(const FileHandle& socket, NetTable table);
// The wall time (ms) at which the earliest mortal route recorded in this name space runs out.
Result<std::optional<int64_t>> EarliestRouteExpiry();

}  // namespace vantora::platform::netns
