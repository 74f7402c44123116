/*
 * Builds engine configurations for sessions whose TUN device the caller names and addresses. The
 * profile compilers follow one path: the profile is encoded and parsed again, the arguments are
 * checked, the server host is replaced by the given endpoint, and the engine's compiler runs on
 * that copy, so the caller's profile does not change. A Nimbar session takes two results that must
 * share a SOCKS port: CompileManagedNimbarUpstream for the proxy, and a bridge function for the
 * sing-box side that feeds it.
 */
#include "client/runtime/profile/compile/managed.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/profile/compile/native.h"
#include "client/runtime/profile/json_text.h"
#include "client/runtime/profile/parse.h"

namespace vantora::profile {
namespace {

using nlohmann::ordered_json;

bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }

void Wipe(std::string& text) { crypto::SecureWipe(std::span<char>(text.data(), text.size())); }

// The profile as the parser sees it after a round trip through its own encoding, so a profile
// built or changed in code meets every rule a document would.
Result<Profile> Revalidate(const Profile& profile, bool wipe_encoding) {
  Result<std::string> encoded = EncodeProfile(profile);
  if (!encoded) return ErrInvalid();
  Result<Profile> parsed = Parse(*encoded);
  // Wiped only after Parse has read it, and after a failed parse as well.
  if (wipe_encoding) Wipe(*encoded);
  return parsed;
}

bool IsGlobalUnicastV4(const netaddr::Address& a) {
  if (!a.Is4()) return false;
  if (a == netaddr::Address::FromV4(0xffffffffu)) return false;
  return !a.IsUnspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocal();
}

bool ValidTunEndpoint(const netaddr::Address& endpoint, const netaddr::Prefix& address) {
  return IsGlobalUnicastV4(endpoint) && !address.Masked().Contains(endpoint);
}

bool TunEnabled(const Profile& p) { return p.Tun && p.Tun->Enabled; }

}  // namespace

bool managedTunName(std::string_view device) {
  // Three letters and ten digits make 13. The length is tested first, which keeps `begin() + 3`
  // within the text. Upper-case A to F are refused.
  if (device.size() != 13 || !device.starts_with("VNL")) return false;
  return std::all_of(device.begin() + 3, device.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ValidManagedTunAddress(const netaddr::Prefix& address) {
  if (!address.address().Is4() || address.bits() != 30 || address.address().IsUnspecified()) {
    return false;
  }
  const uint32_t network = [&] {
    // The span points into the prefix: it must outlive the read.
    const netaddr::Prefix masked = address.Masked();
    auto b = masked.address().Bytes();
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  }();
  return address.address() == netaddr::Address::FromV4(network + 1);
}

Result<engine::Config> CompileManagedSingBoxTun(const Profile& profile, int64_t health_port,
                                                std::string_view device,
                                                const netaddr::Prefix& address,
                                                const netaddr::Address& endpoint) {
  Result<Profile> p = Revalidate(profile, false);
  if (!p) return p.error();
  if (p->Engine != kEngineSingBox || p->Transport != kTransportHysteria2 || !TunEnabled(*p) ||
      !ValidPort(health_port) || !managedTunName(device) || !ValidManagedTunAddress(address) ||
      !ValidTunEndpoint(endpoint, address)) {
    return ErrInvalid();
  }
  // Set after the round trip, so the change lands on the parsed copy and the compiled server is a
  // literal address that needs no name lookup.
  p->Server.Host = endpoint.ToString();
  return compileSingBox(*p, health_port, TunInbound{std::string(device), {address.ToString()}});
}

Result<engine::Config> CompileManagedMihomoTun(const Profile& profile, int64_t health_port,
                                               std::string_view device,
                                               const netaddr::Prefix& address,
                                               const netaddr::Address& endpoint) {
  Result<Profile> p = Revalidate(profile, false);
  if (!p) return p.error();
  if (p->Engine != kEngineMihomo || !TunEnabled(*p) || !ValidPort(health_port) ||
      !managedTunName(device) || !ValidManagedTunAddress(address) ||
      !ValidTunEndpoint(endpoint, address)) {
    return ErrInvalid();
  }
  p->Server.Host = endpoint.ToString();
  Result<engine::Config> runtime = CompileRuntime(*p, health_port);
  if (!runtime) return runtime.error();
  ordered_json doc = ordered_json::parse(runtime->Payload, nullptr, false);
  // `doc` owns copies of the strings, so the text can go now, before the test that may return.
  Wipe(runtime->Payload);
  if (!doc.is_object()) return ErrInvalid();
  doc["ipv6"] = false;
  // The whole section is replaced, so nothing the plain compiler wrote under "tun" remains. The
  // empty lists are spelled out as array() because a bare {} would become null.
  doc["tun"] = {{"enable", true},
                {"device", device},
                {"stack", "system"},
                {"auto-route", false},
                {"strict-route", false},
                {"auto-detect-interface", false},
                {"inet6-address", ordered_json::array()},
                {"dns-hijack", ordered_json::array()}};
  // The "tun" section names no IPv4 address; mihomo takes the adapter's from this range, which is
  // why it is set although DNS is off.
  doc["dns"] = {{"enable", false}, {"fake-ip-range", address.ToString()}};
  Result<std::string> payload = DumpCompact(doc);
  if (!payload) return payload.error();
  return engine::Config{std::string(kEngineMihomo), std::move(*payload)};
}

Result<engine::Config> CompileManagedNimbarUpstream(const Profile& profile, int64_t socks_port,
                                                    const netaddr::Address& endpoint) {
  Result<Profile> p = Revalidate(profile, true);
  if (!p) return ErrInvalid();
  // Starts as a refusal in place of early returns, so each outcome after a successful parse
  // reaches the password wipe at the end.
  Result<engine::Config> out = ErrInvalid();
  if (p->Engine == kEngineNimbar && ValidPort(socks_port) && IsGlobalUnicastV4(endpoint) &&
      !endpoint.IsPrivate()) {
    // A Nimbar TUN profile has its tun enabled, which the plain compiler refuses; the bridge
    // owns the device here.
    p->Tun.reset();
    p->Server.Host = endpoint.ToString();
    out = CompileRuntime(*p, socks_port);
    if (!out) out = ErrInvalid();
  }
  if (p->Auth) Wipe(p->Auth->Password);
  return out;
}

Result<engine::Config> CompileNimbarTunBridge(int64_t socks_port, std::string_view device,
                                              const netaddr::Prefix& address) {
  if (!ValidPort(socks_port) || !managedTunName(device) || !ValidManagedTunAddress(address)) {
    return ErrInvalid();
  }
  // CompileOwnedDNSIngress accepts this outbound only with this tag, type, server and text
  // version, so a change here has to be made there too. With no rules present, "final" sends all
  // traffic to the SOCKS proxy.
  ordered_json doc = {{"inbounds",
                       {{{"type", "tun"},
                         {"tag", kTunInboundTag},
                         {"interface_name", device},
                         {"address", {address.ToString()}},
                         {"dns_mode", "disabled"},
                         {"auto_route", false},
                         {"strict_route", false}}}},
                      {"outbounds",
                       {{{"type", "socks"},
                         {"tag", kNimbarBridgeTag},
                         {"server", "127.0.0.1"},
                         {"server_port", socks_port},
                         {"version", "5"}}}},
                      {"route", {{"final", kNimbarBridgeTag}}}};
  Result<std::string> payload = DumpCompact(doc);
  if (!payload) return payload.error();
  return engine::Config{std::string(kEngineSingBox), std::move(*payload)};
}

Result<engine::Config> CompileNimbarManagedBridge(int64_t socks_port, int64_t health_port,
                                                  std::string_view health_password,
                                                  std::string_view device,
                                                  const netaddr::Prefix& address) {
  // The range of the SOCKS port is left to CompileNimbarTunBridge. The two ports must differ
  // because both are used on 127.0.0.1.
  if (!ValidPort(health_port) || health_port == socks_port || health_password.size() < 16 ||
      health_password.size() > 256) {
    return ErrInvalid();
  }
  Result<engine::Config> bridge = CompileNimbarTunBridge(socks_port, device, address);
  if (!bridge) return bridge.error();
  ordered_json doc = ordered_json::parse(bridge->Payload, nullptr, false);
  if (!doc.is_object()) return ErrInvalid();
  doc["inbounds"].push_back(
      {{"type", "http"},
       {"tag", kHealthInboundTag},
       {"listen", "127.0.0.1"},
       {"listen_port", health_port},
       {"users", {{{"username", kLoopbackUser}, {"password", health_password}}}}});
  Result<std::string> payload = DumpCompact(doc);
  if (!payload) return payload.error();
  return engine::Config{std::string(kEngineSingBox), std::move(*payload)};
}

}  // namespace vantora::profile
