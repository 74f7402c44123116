// The protected TUN configuration bound to the managed tunnel: the rule that admits an engine
// profile against the configuration, and the two wrappers that put the sealed file's proof around
// a tunnel start and a health check, before and after each, so neither ever runs on a
// configuration that changed on disk.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profile/profile.h"
#include "client/runtime/protectedtun/configuration.h"
#include "client/runtime/tunnelview/managed_tunnel.h"

namespace vantora::protectedtun {

// The configuration is valid and the profile is its one profile: TUN enabled without automatic
// or strict routing or DNS servers of its own, the same engine, transport, server address and
// port, the same health URL byte for byte, and no routing beyond "all_proxy" with no domains and
// no CIDRs. Otherwise kConfigurationInvalid.
Status AdmitProfile(const Configuration& configuration, const profile::Profile& profile);

// A tunnel start and what came back: the tunnel (also with an error, when one was started).
struct BoundTunStart {
  std::shared_ptr<engine::ManagedTunnel> tunnel;
  Status error = OkStatus();
};

using TunStart = std::function<BoundTunStart(const Context&, std::string_view session_id,
                                             const profile::Profile&)>;
using TunHealth = std::function<Status(const Context&, std::string_view session_id)>;
using UnchangedCheck = std::function<Status(const Context&)>;

// The start admits the profile against (a private copy of) `configuration` and proves
// `unchanged` before it runs `start`; after it, an ended context or a failed proof replaces the
// start's error with kConfigurationUnconfirmed (the tunnel it gave is still returned). Every
// refusal before the start is kConfigurationUnconfirmed without a tunnel.
TunStart BindPreparedTunProfile(TunStart start, UnchangedCheck unchanged,
                                Configuration configuration);

// The health check proves `unchanged` before and after `health`; its own error passes unchanged,
// every other failure is kConfigurationUnconfirmed.
TunHealth BindPreparedTunHealth(TunHealth health, UnchangedCheck unchanged);

}  // namespace vantora::protectedtun
