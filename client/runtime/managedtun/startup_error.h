// The failure of a managed start that carries the stage it happened at: its text is
// "managed_startup_<stage>: <kind>" (kind "deadline_exceeded", "canceled" or "failed", from the
// cause), while the cause stays in its chain for callers that test for it.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::managedtun {

inline constexpr std::string_view kStageProfileSnapshot = "profile_snapshot";
inline constexpr std::string_view kStageCompileConfig = "compile_config";
inline constexpr std::string_view kStagePrepareConfig = "prepare_config";
inline constexpr std::string_view kStageHealthPolicy = "health_policy";
inline constexpr std::string_view kStagePreflight = "preflight";
inline constexpr std::string_view kStageNetworkPreflight = "network_preflight";
inline constexpr std::string_view kStageResolveHealth = "resolve_health";
inline constexpr std::string_view kStageRouteGate = "route_gate";
inline constexpr std::string_view kStageAddressAvailable = "address_available";
inline constexpr std::string_view kStageLoadEngine = "load_engine";
inline constexpr std::string_view kStageAdapterIntent = "adapter_intent";
inline constexpr std::string_view kStageStartupFilter = "startup_filter";
inline constexpr std::string_view kStageEngineStart = "engine_start";
inline constexpr std::string_view kStageAdapterWait = "adapter_wait";
inline constexpr std::string_view kStageInterfaceSnapshot = "interface_snapshot";
inline constexpr std::string_view kStageAdapterCheckpoint = "adapter_checkpoint";
inline constexpr std::string_view kStageProxyHealthInitial = "proxy_health_initial";
inline constexpr std::string_view kStageNetworkBeforeRoutes = "network_before_routes";
inline constexpr std::string_view kStageRoutesApply = "routes_apply";
inline constexpr std::string_view kStageFilterPromote = "filter_promote";
inline constexpr std::string_view kStageProxyHealthGuarded = "proxy_health_guarded";
inline constexpr std::string_view kStageDataplaneInitial = "dataplane_initial";
inline constexpr std::string_view kStageNetworkAfterRoutes = "network_after_routes";
inline constexpr std::string_view kStageRecoveryLive = "recovery_live";
inline constexpr std::string_view kStageResourcesBind = "resources_bind";
inline constexpr std::string_view kStageStartupCancelCheck = "startup_cancel_check";
inline constexpr std::string_view kStageDNSActivate = "dns_activate";
inline constexpr std::string_view kStageDNSRecoveryCheck = "dns_recovery_check";
inline constexpr std::string_view kStageSystemHealth = "system_health";
inline constexpr std::string_view kStageDNSContext = "dns_context";
inline constexpr std::string_view kStageDNSPrepare = "dns_prepare";
inline constexpr std::string_view kStageDNSBind = "dns_bind";

// Every stage name: the first 30 in the order a start passes them, then the two the starts with
// DNS handling use themselves.
inline constexpr std::array<std::string_view, 32> managedStartupStages = {
    kStageProfileSnapshot,    kStageCompileConfig,      kStagePrepareConfig,
    kStageHealthPolicy,       kStagePreflight,          kStageNetworkPreflight,
    kStageResolveHealth,      kStageRouteGate,          kStageAddressAvailable,
    kStageLoadEngine,         kStageAdapterIntent,      kStageStartupFilter,
    kStageEngineStart,        kStageAdapterWait,        kStageInterfaceSnapshot,
    kStageAdapterCheckpoint,  kStageProxyHealthInitial, kStageNetworkBeforeRoutes,
    kStageRoutesApply,        kStageFilterPromote,      kStageProxyHealthGuarded,
    kStageDataplaneInitial,   kStageNetworkAfterRoutes, kStageRecoveryLive,
    kStageResourcesBind,      kStageStartupCancelCheck, kStageDNSActivate,
    kStageDNSRecoveryCheck,   kStageSystemHealth,       kStageDNSContext,
    kStageDNSPrepare,         kStageDNSBind};

inline constexpr std::string_view kStartupErrorPrefix = "managed_startup_";

// The error for `cause` at `stage` ("unknown" for a name outside the set).
Error wrapManagedStartupError(std::string_view stage, const Error& cause);

// The stage of the first startup error in the chain (joined members included); "" for none.
std::string ManagedStartupStage(const Error& error);

}  // namespace vantora::managedtun
