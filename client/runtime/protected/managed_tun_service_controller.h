// The control pipe controller of the protected host, which serves one managed TUN tunnel: the
// tunnel's profile is the sealed protected TUN configuration's, its network is owned through the
// service's DNS ownership bundle, and every start, health check and admission holds only while
// three things hold before and after it: the machine-wide owner lease is held, the sealed file is
// unchanged and the service's admission passes. The sessions run through an owned tunnel manager
// and their records are kept in the managed-TUN recovery store of the data folder; the host shuts
// down strictly. Nothing is cached between uses: each one proves the three conditions again.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/engine/manager/manager.h"
#include "client/runtime/host/controller.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/managedtun/dns_relay.h"
#include "client/runtime/networkhost/ownership/network_owner_lease.h"
#include "client/runtime/protected/service_dns_ownership.h"
#include "client/runtime/protectedtun/sealed_configuration.h"

namespace vantora::protecteddeploy {

inline constexpr std::string_view kServiceConfigurationNotAdmitted =
    "windows_v1_service_configuration_not_admitted";
inline constexpr std::string_view kManagedTunServiceNotAdmitted =
    "managed_tun_service_not_admitted";
inline constexpr std::string_view kManagedTunHealthUnconfirmed = "managed_tun_health_unconfirmed";

// A managed tunnel start under a session id, and a health check of a session.
using ManagedStartOperation = std::function<engine::TunnelStart(
    const Context&, const engine::EngineProfile&, const std::string& session_id)>;
using ManagedHealthOperation = std::function<Status(const Context&, const std::string& session_id)>;
// The service's own admission of one use.
using ServiceAdmission = std::function<Status(const Context&)>;
// The service failure trace: records the stage that failed (a few lower-case words joined by
// "_"); best effort, it reports nothing back.
using ServiceFailureTrace = std::function<void(std::string_view stage)>;

// The managed DNS relay configuration of the sealed configuration: enabled, its DNS-over-HTTPS
// URL, bootstrap and probe, policy mode 1 (the firewall's DNS barrier), native filtering under
// persistent protection, its health bootstrap; no journals and no owner yet. The package's
// assembly error for a configuration that is not valid.
Result<managedtun::ManagedDNSRelayConfiguration> WindowsV1ServiceDNSConfiguration(
    const protectedtun::Configuration& configuration);

// `start` whose failures are traced as "connect_" and the managed start stage the error names
// ("unclassified" when it names none); a fault inside the trace is caught and reported. The
// start's results come back unchanged. None without a start.
ManagedStartOperation TraceWindowsV1ManagedStart(ManagedStartOperation start,
                                                 ServiceFailureTrace trace);

// `health` for a session id of exactly 32 characters of 0-9 and a-f, run only while `held` and
// `admit` pass and the context lives, before and after it; its own error passes unchanged, every
// refusal is "managed_tun_health_unconfirmed".
ManagedHealthOperation BindActiveManagedTunHealth(std::function<bool()> held,
                                                  ServiceAdmission admit,
                                                  ManagedHealthOperation health);

// The controller over the bundle: an owned tunnel manager whose starts, admission and
// retirement proof go through the bundle under the lease and `admit`, and the recovery store in
// the data folder's existing `managed-tun-recovery`. The data folder must be `Vantora` under the
// ProgramData known folder (letter case aside), the engine and work folders absolute. Every
// refusal is "managed_tun_service_not_admitted".
Result<host::Controller> PrepareManagedTunServiceController(
    std::shared_ptr<ServiceDNSOwnershipExperiment> bundle, const std::filesystem::path& engines,
    const std::filesystem::path& work_root, const std::filesystem::path& data_root,
    ServiceAdmission admit);

// The controller for the sealed configuration: the relay configuration made from it under the
// lease, the bundle built on it, the bundle's start bound to the configuration's profile and
// traced through `trace`, and the controller's health bound to the sealed file. Every refusal is
// "windows_v1_service_configuration_not_admitted".
Result<host::Controller> PrepareSealedWindowsV1ManagedTunController(
    const Context& ctx, const std::filesystem::path& engines,
    const std::filesystem::path& work_root, const std::filesystem::path& data_root,
    std::shared_ptr<networkhost::ownership::NetworkOwnerLease> owner, ServiceAdmission admit,
    std::shared_ptr<const protectedtun::SealedConfiguration> sealed, ServiceFailureTrace trace);

// The gated entry: the package's assembly error for an ended context and, while the deployment
// switch is set, always; behind it PrepareSealedWindowsV1ManagedTunController.
Result<host::Controller> PrepareWindowsV1ServiceController(
    const Context& ctx, const std::filesystem::path& engines,
    const std::filesystem::path& work_root, const std::filesystem::path& data_root,
    std::shared_ptr<networkhost::ownership::NetworkOwnerLease> owner, ServiceAdmission admit,
    std::shared_ptr<const protectedtun::SealedConfiguration> sealed, ServiceFailureTrace trace);

}  // namespace vantora::protecteddeploy
