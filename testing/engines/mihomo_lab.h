// What the mihomo double does for the network labs' configurations: the engine's local
// controller with its log stream (GET /logs upgraded to a WebSocket, authorised by the
// configuration's secret, one {"type","payload"} text frame per line), and the engine's own
// handling of what reaches an adapter that has no server to carry packets to: an IPv4 UDP
// datagram to the prefix of the configuration's "IP-CIDR" rule goes through its SOCKS5 proxy with
// UDP association and the answers come back through the adapter, and a TCP connection there
// is taken by the engine's own system stack (its packets turned towards a listener on the
// adapter's address and back) and carried through its HTTP proxy as a CONNECT tunnel; one to
// port 53 with the DNS
// module capturing it is answered by the module, which asks its nameserver through the same
// proxy (the answer marked authoritative, as the module's own); everything else falls to
// "MATCH,REJECT" and is logged as mihomo logs a rejection.
#pragma once

#include <string>
#include <string_view>

namespace vantora::testing {

struct MihomoController {
  std::string address;  // "127.0.0.1:port"
  std::string secret;
  std::string level;    // the configuration's log-level
  bool silent = false;  // serves the stream but never sends a line
};

// The rule and the proxy of a lab configuration.
struct MihomoLabPlan {
  std::string routed_prefix;  // "198.18.255.254/32"; empty: every flow is rejected
  std::string proxy_type;     // "socks5" (with "udp" true) or "http"
  std::string proxy_server;
  int proxy_port = 0;
  std::string user;
  std::string password;
  bool hijack_dns = false;     // "dns-hijack" holds "any:53" and the DNS module is on
  std::string nameserver;      // the module's nameserver address ("198.18.255.254")
  int nameserver_port = 53;
};
void SetMihomoLabPlan(const MihomoLabPlan& plan);

// Serves the controller on threads of their own for the rest of the process; false when its
// address cannot be listened on.
bool StartMihomoController(const MihomoController& controller);

// The engine's packet handling behind the adapter `tun_fd` until `stop_fd` turns readable.
void ServeLabStack(int tun_fd, int stop_fd);

}  // namespace vantora::testing
