// The network lab verbs of the verb module: the interface snapshot, the lab engine
// configuration, the adapter lab, the route self-test and the TUN route and packet labs. Each
// prints one document on standard output; the labs run under a deadline of their own and exit 1
// unless their report says success. Also the service host's lab runners behind its network
// methods.
#pragma once

#include <filesystem>
#include <ostream>

#include "client/runtime/host/network_control.h"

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
// `--tun-packet-self-test`: the TUN packet lab (40 s), journal "network-lab/packet-recovery.json".
int RunTunPacketSelfTestVerb(std::ostream& out);

// Fills the lab runners of the service host's network control: each lab with the engines folder
// and the host's own route journal, its report as the lab status document.
void AddNetworkLabs(host::NetworkControlFunctions& functions, const std::filesystem::path& engines,
                    const std::filesystem::path& journal);

}  // namespace vantora::core
