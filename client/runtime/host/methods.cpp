#include "client/runtime/host/methods.h"

#include <array>

namespace vantora::host {
namespace {

constexpr std::array<std::string_view, 15> kServerMethods = {
    "host_identity",       "status",        "load_profile",     "save_profile",    "list_profiles",
    "validate_profile",    "start_profile", "connect_profile",  "restart_profile", "health_remote",
    "connect_tun_profile", "stop",          "stop_tun_session", "update.apply",    "update.status"};

constexpr std::array<std::string_view, 12> kNetworkMethods = {"network_lab_start",
                                                              "network_lab_status",
                                                              "network_dns_lab_start",
                                                              "network_udp_lab_start",
                                                              "network_packet_lab_start",
                                                              "network_roundtrip_lab_start",
                                                              "network_dns_hijack_lab_start",
                                                              "network_lab_hold_start",
                                                              "network_recovery_inspect",
                                                              "network_recovery_reconcile",
                                                              "network_managed_admission",
                                                              "network_protection_status"};

constexpr std::array<std::string_view, 10> kVuruMethods = {
    "connect_vuru_vpn", "save_vuru_report",        "collect_vuru_report",  "stop_vuru_vpn",
    "vuru_vpn_status",  "release_vuru_protection", "set_vuru_strict_mode", "set_vuru_auto_connect",
    "retry_vuru_vpn",   "resolve_vuru_conflict"};

constexpr std::array<std::string_view, 8> kTrackedMethods = {
    "begin_proxy_connect",          "lookup_connect_request", "connect_operation_status",
    "cancel_connect_operation",     "stop_proxy_operation",   "proxy_closure_receipt",
    "lookup_proxy_closure_receipt", "lookup_proxy_recovery"};

constexpr std::array<std::string_view, 7> kManagedMethods = {
    "begin_managed_tun",          "managed_tun_health",
    "managed_tun_identity",       "managed_tun_operation_status",
    "lookup_managed_tun_request", "lookup_managed_tun_recovery",
    "stop_managed_tun_operation"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view name) {
  for (std::string_view m : set) {
    if (m == name) return true;
  }
  return false;
}

}  // namespace

MethodFamily FamilyOf(std::string_view method) {
  if (In(kServerMethods, method)) return MethodFamily::kServer;
  if (In(kNetworkMethods, method)) return MethodFamily::kNetwork;
  if (In(kVuruMethods, method)) return MethodFamily::kVuruVPN;
  if (In(kTrackedMethods, method)) return MethodFamily::kTracked;
  if (In(kManagedMethods, method)) return MethodFamily::kManaged;
  return MethodFamily::kUnknown;
}

bool vuruVPNMethod(std::string_view method) { return In(kVuruMethods, method); }

bool trackedLegacyMutation(std::string_view method) {
  if (method == "stop" || method == "start_profile" || method == "connect_profile" ||
      method == "restart_profile" || method == "stop_tun_session" ||
      method == "connect_tun_profile") {
    return true;
  }
  if (!method.starts_with("network_")) return false;
  return method != "network_lab_status" && method != "network_recovery_inspect" &&
         method != "network_managed_admission" && method != "network_protection_status";
}

std::chrono::seconds RaisedWatchdog(std::string_view method) {
  if (method == "connect_tun_profile") return kTunnelConnectWatchdog;
  if (method == "connect_vuru_vpn" || method == "stop_vuru_vpn") return kSessionConnectWatchdog;
  if (method == "save_vuru_report" || method == "collect_vuru_report")
    return kSessionReportWatchdog;
  if (method == "stop" || method == "stop_tun_session" || method == "stop_managed_tun_operation" ||
      vuruVPNMethod(method)) {
    return kStopWatchdog;
  }
  return kDefaultWatchdog;
}

}  // namespace vantora::host
