// The way from the window to the demo service. The demo service listens alone in a network
// namespace of its own (and the service host joins it); the window runs in the machine's own
// network. The relay, started as root, listens on port 443 of a loopback address of the machine's
// network that nothing else holds, then enters the demo service's namespace, gives up root for
// the run's account, and carries each connection to port 443 there. The run makes the emulated
// machine's resolver answer the service's domains with that address, which reaches the demo
// service from both sides: in the demo's namespace every loopback address is its own. Never part
// of the product.
//
// Any account of the machine can connect to it, so it holds a bounded number of connections: at
// the cap it stops taking new ones (they wait in the listening queue) until one ends, and a
// connection on which nothing moved either way for the idle bound ends (whether the relay waits
// for bytes or for a side to take them), so idle connections, and peers that send and never
// read, cannot hold the cap for good. Nor can peers that keep a connection just busy enough (a
// byte now and then, within the idle bound): every connection ends once it has lasted the
// lifetime bound, busy or not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace vantora::testing::demo {

struct RelayLimits {
  // Connections carried at once; each holds two descriptors and a thread.
  size_t max_connections = 256;
  // How long a connection may carry nothing either way before the relay ends it.
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  // How long a connection may last at all. The window's exchanges with the demo service are
  // single requests on a loopback, done within a second or two; a connection it keeps for the
  // next one and finds ended is made again. A slot the cap holds is free again within this.
  std::chrono::milliseconds lifetime = std::chrono::seconds(30);
};

// Runs the relay for the demo service of process `demo` as account `account`: prints
// "relay <address>" on standard output once it listens, and ends when its standard input ends.
// The exit code: 0 after a clean end, 1 when it cannot start.
int RunRelay(pid_t demo, uid_t account, const RelayLimits& limits = {});

}  // namespace vantora::testing::demo
