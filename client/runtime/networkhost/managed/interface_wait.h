// Polling waits on the machine's interface list: until a tunnel adapter of a given name is up
// (its operational status up) with the managed tunnel address (or gone), and until no present
// interface carries a given interface GUID. Both poll every 100 ms on the caller's task, the
// first poll at once, and hold no lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/inventory/route_reader.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::networkhost::managed {

inline constexpr std::string_view kInterfaceWaitExpired = "interface_wait_expired";
// The address a managed or lab tunnel adapter carries once it is up.
inline constexpr std::string_view kManagedTunAddress = "198.18.97.1/30";
inline constexpr auto kInterfaceWaitPoll = std::chrono::milliseconds(100);

inline const Error ErrInterfaceWaitExpired{kInterfaceWaitExpired};

// Called after each poll with whether an interface of the name was seen and every address of
// such interfaces as "address/prefix length" text.
using InterfaceObserver =
    std::function<void(bool found, const std::vector<std::string>& addresses)>;

// The unicast addresses of the interfaces of one walk over the interface list: every address is
// listed once, on the first question, and only when some interface is asked about.
class InterfaceAddresses {
 public:
  explicit InterfaceAddresses(const Context& ctx) : ctx_(ctx) {}
  // The address rows of the interface with `index`; a listing error as it is.
  Result<std::vector<platform::UnicastAddressRow>> Of(uint32_t index);

 private:
  Context ctx_;
  std::optional<std::vector<platform::UnicastAddressRow>> all_;
};

// With `present`: returns once an interface whose friendly name is `name` is up and carries
// exactly "198.18.97.1/30" (an adapter that has the address while its link is still down is not
// ready: routes through it would be refused); without it, once no interface has that name. A
// listing error comes back as it is. When `ctx` ends first the result is interface_wait_expired
// with the context's own error in its chain, so a caller can tell a cancelled or timed-out wait
// apart.
Status waitInterface(const Context& ctx, std::string_view name, bool present,
                     const InterfaceObserver& observer = nullptr);

// Returns once no present row of `snapshot` carries `guid` (a retained row that is down or not
// present and whose device is absent counts as gone), with the context's error (none while it
// lives). interface_identity_unavailable for an invalid GUID, an empty snapshot, or a snapshot
// with an invalid or repeated GUID or index; a snapshot error as it is; the context's error when
// it ends while the GUID is still present.
Status waitAdapterIdentityGone(const Context& ctx, std::string_view guid,
                               const inventory::InterfaceSnapshotFunc& snapshot);

}  // namespace vantora::networkhost::managed
