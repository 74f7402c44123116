// The network lab verbs of the verb module: the interface snapshot, the lab engine
// configuration, the adapter lab, the route self-test and the TUN route and packet labs. Each
// prints one document on standard output; the labs run under a deadline of their own and exit 1
// unless their report says success.
#pragma once

#include <ostream>

namespace vantora::core {

// `--network-interfaces`: the interfaces with their plug-and-play presence under a 5 s deadline;
// 1 with {"error":"interface_snapshot_failed","schema":1} when the snapshot fails.
int RunNetworkInterfacesVerb(std::ostream& out);
// `--tun-lab-config`: the lab engine configuration's payload for "VNLconfigcheck", exactly as
// made, without a line feed. Always 0.
int RunTunLabConfigVerb(std::ostream& out);
// `--tun-self-test`: the adapter lab (20 s) with the engines beside this program.
int RunTunSelfTestVerb(std::ostream& out);
// `--route-self-test`: the route self-test (20 s); it starts no engine and joins no job.
int RunRouteSelfTestVerb(std::ostream& out);
// `--tun-route-self-test`: the TUN route lab (40 s), journal "network-lab/recovery.json".
int RunTunRouteSelfTestVerb(std::ostream& out);

}  // namespace vantora::core
