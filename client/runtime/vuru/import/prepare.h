// Connect preparation: the hooks that turn the connect parameters of the user interface into
// the engine configuration the session starts its core with. A fresh connect imports the
// subscription, generates the TUN configuration on a free gateway network, inserts the LAN rule,
// pins every server to an address and passes the gate; a reconnect keeps the gateway in use and
// falls back to the previous configuration when no fresh one can be had in time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/vuru/import/importer.h"
#include "client/runtime/vuru/prepare/endpoints.h"
#include "client/runtime/vuru/prepare/lan.h"

namespace vantora::vuru {

inline constexpr std::string_view kInputRejected = "vuru_input_rejected";
// The subscription was imported, but its configuration is one this client does not run: the
// gate or the server endpoint rules refuse it, or it cannot be made into a TUN configuration.
inline constexpr std::string_view kSubscriptionUnsupported = "vuru_subscription_unsupported";
inline constexpr std::string_view kReconnectPrepareFailed = "vuru_reconnect_prepare_failed";
inline constexpr std::string_view kVuruAdapterName = "VantoraVuru-ui";
// The envelope {"config": …} may exceed the gate's cap on the configuration by this much.
inline constexpr size_t kVuruMaxEnvelopeBytes = 1'049'600;
// What a reconnect gives a fresh preparation before it keeps the previous configuration.
inline constexpr Duration kVuruReconnectPrepareBudget = std::chrono::seconds(3);

// Context with deadline, connect parameters → the envelope {"config": configuration}.
using VuruPrepareHook = std::function<Result<std::string>(const Context&, std::string_view)>;
// Context, connect parameters, previous configuration → a configuration.
using VuruPrepareReconnectHook =
    std::function<Result<std::string>(const Context&, std::string_view, std::string_view)>;
// True when a reconnect must reuse the previous configuration unchanged.
using VuruSkipPredicate = std::function<bool()>;

// The fresh-connect hook. Failures are "vuru_input_rejected", except the subscription's own
// status: "subscription_expired" (also for an import that is not active),
// "subscription_revoked", "subscription_device_limit_reached", "subscription_unavailable"; and
// "vuru_subscription_unsupported" for an imported configuration that cannot be run (its cause
// in the chain), while a server name that does not resolve stays "vuru_input_rejected".
// What the gate refuses without a safety reason is fitted first, each change in a debug line.
// `lookup` resolves server names; the session passes the system resolver (vuruSystemLookup).
// Every intermediate copy of the configuration is wiped before the hook returns.
VuruPrepareHook prepareVuruConnectWithNetworks(std::shared_ptr<vuruSubscriptionImporter> importer,
                                               VuruOccupiedNetworkSource occupied,
                                               VuruLookup lookup);

// The reconnect hook. Fails with "vuru_reconnect_prepare_failed" when the previous
// configuration is unreadable, the occupied networks are unknown, the previous gateway is no
// longer free, or the caller's context ended during the fresh preparation; any other failure of
// the fresh preparation returns a copy of `previous`, as does a skip predicate that holds.
VuruPrepareReconnectHook prepareVuruReconnectWithNetworks(VuruOccupiedNetworkSource occupied,
                                                          std::vector<VuruSkipPredicate> skip,
                                                          VuruPrepareHook prepare);

}  // namespace vantora::vuru
