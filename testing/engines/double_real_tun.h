// The engine double's tunnel on a machine whose IP helper runs on the kernel's tables: a real tun
// device under the adapter's alias (the kernel name, which fits 15 bytes), its record in the
// identity overlay (the GUID that follows from the alias, the double's description, the type of
// a virtual adapter), the system routes the configuration asks for through it, and its packets
// carried to the configuration's server over one TCP connection of the double's own, bound to
// the link that held the default route before the tunnel took it (what "auto" outbound
// interface selection does).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::testing {

struct RealTunSettings {
  std::string name;                    // the adapter's alias and link name
  std::vector<std::string> addresses;  // IPv4 gateway prefixes, the first one given to the link
  std::vector<std::string> routes;     // IPv4 prefixes of the system routing table
  int mtu = 1420;
  // No IPv6 address at all on the link, not even the kernel's link-local one: an engine told to
  // give its adapter no IPv6 address.
  bool no_ipv6 = false;
  std::string server_address;  // the server endpoint the packets go to
  uint16_t server_port = 0;
  // When set, the stream goes through the SOCKS5 proxy on 127.0.0.1 at this port instead (a
  // bridge in front of an upstream core), asking it for the upstream's own server.
  uint16_t socks_port = 0;
  // The description recorded in the identity overlay.
  std::string description = "Xray TUN double";
  // When set, the packets are the engine's own business instead of being carried to a server:
  // it runs with the tun and the stop descriptor (readable once the tunnel stops).
  std::function<void(int tun_fd, int stop_fd)> local_stack = nullptr;
  // When set, runs once the link has its address and before the link is set up: the adapter
  // then shows its address while its link is still down, as an engine may leave it for a while.
  std::function<void()> before_link_up = nullptr;
};

// The SOCKS5 target a bridge asks its upstream for: the upstream's own server.
inline constexpr char kUpstreamServerTarget[] = "vantora-tunnel.invalid";

class RealTun {
 public:
  // Brings the link up, records it, adds the routes and starts carrying; the carrier connects
  // (and reconnects) on its own, since the firewall may open the server only later.
  static Result<std::unique_ptr<RealTun>> Start(const RealTunSettings& settings);
  ~RealTun();
  RealTun(const RealTun&) = delete;
  RealTun& operator=(const RealTun&) = delete;

  // The link's interface index.
  uint32_t index() const { return index_; }
  // Ends the carrier, removes the record and the link (its routes go with it). Idempotent.
  void Stop();

 private:
  RealTun() = default;
  void Carry();

  RealTunSettings settings_;
  std::string uplink_;
  uint32_t index_ = 0;
  int tun_ = -1;
  int stop_[2] = {-1, -1};
  std::unique_ptr<std::thread> carrier_;
};

}  // namespace vantora::testing
