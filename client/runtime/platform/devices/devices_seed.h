// The emulated device table <machine root>/devices.json as JSON, for seeding and showing it:
//   {"devices": [{"instanceId": "ROOT\\NET\\0000",
//                 "netCfgInstanceId": "{6A0F…}",   (left out: the driver key has no such value)
//                 "present": true,
//                 "driverKey": true,                (false: the device has no driver key)
//                 "leaveAfterMs": 300,              (uninstalled: its interface leaves the
//                                                    tables this long after the call, on the
//                                                    caller's clock; 0 when left out)
//                 "leavesAtRestart": true}]}        (uninstalled: Windows keeps device and
//                                                    interface until the next restart)
// A device is linked to its interface by NetCfgInstanceId, the interface GUID. A device whose
// removal waits for the restart reads "removalPending": true.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

// Replaces the device table (87 for a malformed document).
Status SeedDevices(const Context& ctx, const nlohmann::json& seed);
Result<nlohmann::json> DumpDevices();

}  // namespace vantora::platform
