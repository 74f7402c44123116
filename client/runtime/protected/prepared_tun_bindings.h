// The fixed profile of the protected TUN configuration around the managed tunnel: whether an
// engine profile is the one the sealed configuration allows, and the start and health operations
// wrapped so that each runs only while the sealed file is proven unchanged before and after it.
#pragma once

#include <functional>
#include <string>

#include "client/runtime/engine/manager/manager.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profile/profile.h"
#include "client/runtime/protectedtun/configuration.h"

namespace vantora::protecteddeploy {

// A managed tunnel start under a session id, and a health check of a session.
using ManagedStartOperation = std::function<engine::TunnelStart(
    const Context&, const engine::EngineProfile&, const std::string& session_id)>;
using ManagedHealthOperation = std::function<Status(const Context&, const std::string& session_id)>;
// The sealed configuration's proof that its file is unchanged.
using UnchangedCheck = std::function<Status(const Context&)>;

// OK when `profile` is the configuration's own: the configuration valid; a TUN section that is
// enabled, without automatic or strict routing and without DNS servers; the engine, transport,
// server host (as text) and port, and the health URL (byte for byte) of the configuration; no
// routing, or "all_proxy" without domains or ranges. Otherwise
// "protected_tun_configuration_invalid".
Status AdmitProtectedTunProfile(const protectedtun::Configuration& configuration,
                                const profile::Profile& profile);

// `start` for the configuration's profile only, the file proven unchanged before it; a start
// after which the context has ended or the file is no longer proven keeps its tunnel (for the
// caller to close) but fails with "protected_tun_configuration_unconfirmed", as does every
// refusal before it.
ManagedStartOperation BindPreparedTunProfile(ManagedStartOperation start, UnchangedCheck unchanged,
                                             protectedtun::Configuration configuration);

// `health` with the file proven unchanged before and after it; its own error passes unchanged,
// every other refusal is "protected_tun_configuration_unconfirmed".
ManagedHealthOperation BindPreparedTunHealth(ManagedHealthOperation health,
                                             UnchangedCheck unchanged);

}  // namespace vantora::protecteddeploy
