// The control pipe's methods, written down once. For each: the family of the host that serves it,
// how the per-request client reads its standard input, whether the tracked proxy and managed
// tunnel modes refuse it, and its deadlines from the outside in — the window program's wait, the
// per-request client's budget, the host's hold on the connection (its watchdog) and the VPN
// session's own deadline for the operation. Each outer wait is longer than the one inside it, so
// an inner timeout always reaches the outer waiter as a reply. The host, the per-request client,
// the VPN session and the window program all read their part from here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace vantora::controlpipe {

enum class Family : uint8_t {
  kServer,   // answered by the control server itself through the controller
  kNetwork,  // served by the controller's diagnostics (the service host's network methods)
  kVuruVPN,  // handed to the VPN session
  kTracked,  // tracked connect operations
  kManaged,  // managed tunnel operations
};

// How the per-request client reads its standard input for the method.
enum class InputRule : uint8_t {
  kLocal,     // served by the client itself, from the user's profile store, without the host
  kRequired,  // a required document becomes params
  kOptional,  // an optional document becomes params ({} when unusable)
  kUpdate,    // must be empty or null; no params
  kNotRead,   // standard input left alone; no params
};

using Seconds = std::chrono::seconds;

struct Method {
  std::string_view name;
  Family family;
  InputRule input;
  // Refused by a host in the tracked proxy or managed tunnel mode (the legacy engine and
  // network mutations).
  bool legacy_mutation;
  Seconds client;     // the per-request client's budget; zero for a method it serves itself
  Seconds watchdog;   // how long the host keeps the connection of a call open
  Seconds operation;  // the VPN session's own deadline; zero when the method has none of its own
  Seconds window;     // the window program's wait; zero for a method the window never asks
};

// The host keeps a connection this long unless the method raises it.
inline constexpr Seconds kDefaultWatchdog{35};

namespace detail {

using F = Family;
using I = InputRule;
inline constexpr Seconds kNone{0};
inline constexpr Seconds kW = kDefaultWatchdog;

// A session method: its watchdog lies between the session's own deadline and the per-request
// client's budget, which the client's budget exceeds by the same margin; the window waits longer
// still.
constexpr Method Session(std::string_view name, InputRule input, Seconds operation, Seconds watchdog,
                         Seconds client, Seconds window) {
  return {name, Family::kVuruVPN, input, false, client, watchdog, operation, window};
}
constexpr Method Host(std::string_view name, Family family, InputRule input, Seconds client,
                      Seconds watchdog = kW, bool legacy_mutation = false,
                      Seconds window = kNone) {
  return {name, family, input, legacy_mutation, client, watchdog, kNone, window};
}

}  // namespace detail

// The per-request client's budgets follow the one rule of the client (120 s for the reports,
// 90 s for the other session methods, 40 s for the rest, 80 s for the stops and 190 s for the TUN
// connect) except where a session deadline would outlast it: connect and stop may take the
// session's 100 s and the reports its 120 s, so the client waits 110 s and 130 s there, a little
// longer than the host works.
inline constexpr std::array<Method, 52> kMethods = [] {
  using namespace detail;
  using S = Seconds;
  return std::array<Method, 52>{{
      // The profile store: the per-request client serves these itself; a user-level host too.
      Host("save_profile", F::kServer, I::kLocal, kNone),
      Host("list_profiles", F::kServer, I::kLocal, kNone),
      Host("load_profile", F::kServer, I::kLocal, kNone),
      // The VPN session.
      Session("save_vuru_report", I::kOptional, S(120), S(125), S(130), S(140)),
      Session("collect_vuru_report", I::kOptional, S(120), S(125), S(130), S(140)),
      Session("resolve_vuru_conflict", I::kOptional, S(55), S(75), S(90), S(100)),
      Session("connect_vuru_vpn", I::kRequired, S(100), S(105), S(110), S(120)),
      Session("stop_vuru_vpn", I::kRequired, S(100), S(105), S(110), S(120)),
      Session("set_vuru_strict_mode", I::kRequired, S(55), S(75), S(90), S(100)),
      Session("set_vuru_auto_connect", I::kRequired, S(55), S(75), S(90), S(100)),
      Session("vuru_vpn_status", I::kNotRead, S(55), S(75), S(90), S(100)),
      Session("release_vuru_protection", I::kNotRead, S(55), S(75), S(90), S(120)),
      Session("retry_vuru_vpn", I::kNotRead, S(55), S(75), S(90), S(100)),
      // The service's self-update.
      Host("update.apply", F::kServer, I::kUpdate, S(40), kW, false, S(50)),
      Host("update.status", F::kServer, I::kUpdate, S(40), kW, false, S(50)),
      // Tracked connect operations.
      Host("begin_proxy_connect", F::kTracked, I::kRequired, S(40)),
      Host("stop_proxy_operation", F::kTracked, I::kRequired, S(40)),
      Host("lookup_proxy_recovery", F::kTracked, I::kRequired, S(40)),
      Host("proxy_closure_receipt", F::kTracked, I::kRequired, S(40)),
      Host("lookup_connect_request", F::kTracked, I::kRequired, S(40)),
      Host("cancel_connect_operation", F::kTracked, I::kRequired, S(40)),
      Host("connect_operation_status", F::kTracked, I::kRequired, S(40)),
      Host("lookup_proxy_closure_receipt", F::kTracked, I::kRequired, S(40)),
      // The managed tunnel.
      Host("begin_managed_tun", F::kManaged, I::kRequired, S(40)),
      Host("managed_tun_health", F::kManaged, I::kRequired, S(40)),
      Host("lookup_managed_tun_request", F::kManaged, I::kRequired, S(40)),
      Host("lookup_managed_tun_recovery", F::kManaged, I::kRequired, S(40)),
      Host("managed_tun_operation_status", F::kManaged, I::kRequired, S(40)),
      Host("stop_managed_tun_operation", F::kManaged, I::kRequired, S(80), S(75)),
      Host("managed_tun_identity", F::kManaged, I::kNotRead, S(40)),
      // The host itself.
      Host("host_identity", F::kServer, I::kNotRead, S(40), kW, false, S(50)),
      // The service host's network methods; the ones that change the network are refused in
      // the tracked and managed modes.
      Host("network_protection_status", F::kNetwork, I::kNotRead, S(40)),
      Host("network_managed_admission", F::kNetwork, I::kNotRead, S(40)),
      Host("network_lab_start", F::kNetwork, I::kNotRead, S(40), kW, true),
      Host("network_lab_hold_start", F::kNetwork, I::kNotRead, S(40), kW, true),
      Host("network_packet_lab_start", F::kNetwork, I::kNotRead, S(40), kW, true),
      Host("network_roundtrip_lab_start", F::kNetwork, I::kNotRead, S(40), kW, true),
      Host("network_udp_lab_start", F::kNetwork, I::kNotRead, S(40), kW, true),
      Host("network_dns_lab_start", F::kNetwork, I::kNotRead, S(40), kW, true),
      Host("network_dns_hijack_lab_start", F::kNetwork, I::kNotRead, S(40), kW, true),
      Host("network_lab_status", F::kNetwork, I::kNotRead, S(40)),
      Host("network_recovery_inspect", F::kNetwork, I::kNotRead, S(40)),
      Host("network_recovery_reconcile", F::kNetwork, I::kNotRead, S(40), kW, true),
      // The profile engine.
      Host("validate_profile", F::kServer, I::kRequired, S(40)),
      Host("start_profile", F::kServer, I::kRequired, S(40), kW, true),
      Host("restart_profile", F::kServer, I::kRequired, S(40), kW, true),
      Host("connect_profile", F::kServer, I::kRequired, S(40), kW, true),
      Host("health_remote", F::kServer, I::kRequired, S(40)),
      Host("connect_tun_profile", F::kServer, I::kRequired, S(190), S(180), true),
      Host("stop_tun_session", F::kServer, I::kRequired, S(80), S(75), true),
      Host("status", F::kServer, I::kNotRead, S(40)),
      Host("stop", F::kServer, I::kNotRead, S(80), S(75), true),
  }};
}();

// The method of that exact name (case-sensitive), or null.
constexpr const Method* FindMethod(std::string_view name) {
  for (const Method& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The window program's wait for a method it asks; zero for any other name.
constexpr Seconds WindowWait(std::string_view name) {
  const Method* m = FindMethod(name);
  return m == nullptr ? Seconds(0) : m->window;
}

}  // namespace vantora::controlpipe
