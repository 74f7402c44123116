// The plug-and-play device port for the network adapter class
// {4d36e972-e325-11ce-bfc1-08002be10318}: which devices the class knows (or only those present),
// the interface GUID each device's driver key names (NetCfgInstanceId), which links a device to
// its interface row, and the two ways a device is uninstalled (DiUninstallDevice, and the class
// installer's DIF_REMOVE).
//
// Emulated: <machine root>/devices.json (devices_seed.h; a fault patch {"devices": <seed>}
// replaces it, other patches are those of net_seed.h). Fault ids: "devices.enumerate" (subject
// "all" or "present"), "devices.driver_key", "devices.instance_id", "devices.uninstall" and
// "devices.class_remove" (subject the instance id). An uninstalled device leaves the table at
// once; its interface leaves the IP helper's tables as the device's row says (devices_seed.h):
// after a delay on the caller's clock, or only at the next restart (then it stays listed).
//
// Outcomes callers branch on (Windows codes): 2 a device without a driver key or a driver key
// without NetCfgInstanceId; 13 an unreadable device table; 0xE000020B a device that is no longer
// in the table; 303 an uninstall of a device whose removal already waits for the restart. The
// list comes whole, so the end of the enumeration (259) never reaches a caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

inline constexpr std::string_view kNetAdapterClassGuid = "{4d36e972-e325-11ce-bfc1-08002be10318}";

inline constexpr std::string_view kOpDevicesEnumerate = "devices.enumerate";
inline constexpr std::string_view kOpDevicesDriverKey = "devices.driver_key";
inline constexpr std::string_view kOpDevicesInstanceId = "devices.instance_id";
inline constexpr std::string_view kOpDevicesUninstall = "devices.uninstall";
inline constexpr std::string_view kOpDevicesClassRemove = "devices.class_remove";

struct NetDevice {
  std::string instance_id;  // e.g. "ROOT\NET\0000"
  bool present = false;

  friend bool operator==(const NetDevice&, const NetDevice&) = default;
};

// The devices of the network adapter class, in table order; with `present_only` those whose
// hardware is there now.
Result<std::vector<NetDevice>> NetDevices(const Context& ctx, bool present_only);

// A device's driver key, opened for reading values.
class NetDriverKey {
 public:
  // 2 when the device has no driver key (or is no longer in the table).
  static Result<NetDriverKey> Open(const Context& ctx, const NetDevice& device);
  // The NetCfgInstanceId value as stored (usually "{GUID}" in upper case); 2 when missing.
  Result<std::string> NetCfgInstanceId(const Context& ctx) const;

 private:
  NetDriverKey() = default;
  std::string instance_id_;
  std::string value_;
  bool has_value_ = false;
};

// What an uninstall reports: Windows removes the device only when the machine restarts.
struct DeviceUninstall {
  bool restart_required = false;
};

// DiUninstallDevice (no parent window, flags 0): the device and its interface go, at once or once
// Windows gets to it; `restart_required` when that waits for the next restart.
Result<DeviceUninstall> UninstallNetDevice(const Context& ctx, const NetDevice& device);

// The class installer's removal: SetupDiSetClassInstallParams with DIF_REMOVE and
// DI_REMOVEDEVICE_GLOBAL for the current hardware profile, then SetupDiCallClassInstaller.
Status RemoveNetDeviceWithClassInstaller(const Context& ctx, const NetDevice& device);

}  // namespace vantora::platform
