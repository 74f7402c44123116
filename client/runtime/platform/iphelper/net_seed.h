// The emulated network tables as JSON: seeding a test machine, showing its state, and the fault
// mutations that change it between two reads. These go straight to the tables (under their
// locks); no fault rule counts them.
//
// A seed (every member optional; a table that is named is replaced whole, the others are kept):
//   {"interfaces": [{"index": 12, "name": "eth0", "guid": "…", "luid": 1688849860263936,
//                    "alias": "Ethernet", "description": "Intel(R) …", "type": 6,
//                    "operStatus": 1, "presence": "present",
//                    "ipv4": {"metric": 25, "automaticMetric": false, "connected": true},
//                    "ipv6": {"metric": 25}}],
//    "addresses": [{"index": 12, "address": "192.168.1.10/24"}],
//    "routes": [{"destination": "0.0.0.0/0", "index": 12, "nextHop": "192.168.1.1",
//                "metric": 0, "protocol": 3, "validLifetime": 30, "preferredLifetime": 30,
//                "immortal": false}]}
// An interface needs "index"; "name" (the link name, at most 15 bytes) defaults to "if<index>",
// "type" to 6, "operStatus" to 1 (2 when "up" is false), "presence" to "present"; "guid", "luid",
// "alias" and "description" default as the identity overlay derives them. "presence": "absent"
// keeps a row for an adapter that is gone (no link). "owner" ({"pid": n, "start": ticks}) names
// the process that holds the adapter open, as a tunnel's engine does: once that process is gone
// the adapter reads as down ("operStatus" 2), as the driver sets a closed session's adapter
// down. A family member that is left out is not enabled on the interface. A route names its interface by "index" (or "luid"); "nextHop"
// defaults to on-link; "validLifetime" counts from the seeding; "family" and "prefixLength" may
// override what the destination text says, to make rows no real table would hold.
//
// A dump has the same form, with lifetimes as seconds left, so a dump seeds the same machine.
//
// A mutation patch has exactly one member:
//   {"seed": <seed>}
//   {"add_route": <route>}   {"delete_route": <route key>}   {"set_route": <route>}
//   {"remove_interface": {"index": 12, "retain": true}}  (retain: keep an absent row)
//   {"reindex_interface": {"index": 12, "to": 40}}       (the adapter comes back under a new index)
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

Status SeedNet(const Context& ctx, const nlohmann::json& seed);
Result<nlohmann::json> DumpNet(const Context& ctx);
Status ApplyNetPatch(const std::string& patch_json);

}  // namespace vantora::platform
