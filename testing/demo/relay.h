// The way from the window to the demo service. The demo service listens alone in a network
// namespace of its own (and the service host joins it); the window runs in the machine's own
// network. The relay, started as root, listens on port 443 of a loopback address of the machine's
// network that nothing else holds, then enters the demo service's namespace, gives up root for
// the run's account, and carries each connection to port 443 there. The run makes the emulated
// machine's resolver answer the service's domains with that address, which reaches the demo
// service from both sides: in the demo's namespace every loopback address is its own. Never part
// of the product.
#pragma once

#include <sys/types.h>

namespace vantora::testing::demo {

// Runs the relay for the demo service of process `demo` as account `account`: prints
// "relay <address>" on standard output once it listens, and ends when its standard input ends.
// The exit code: 0 after a clean end, 1 when it cannot start.
int RunRelay(pid_t demo, uid_t account);

}  // namespace vantora::testing::demo
