// The network adapter device list on the emulated machine: <machine root>/devices.json.
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/devices/devices_seed.h"
#include "client/runtime/platform/devices/net_devices.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform {
namespace {

using nlohmann::json;

constexpr char kDevicesTable[] = "devices.json";

struct DeviceEntry {
  NetDevice device;
  bool driver_key = true;
  std::optional<std::string> net_cfg_instance_id;
};

Error Unreadable(const std::string& what) {
  return Error::Win(win::kErrorInvalidData, "device table unreadable: " + what);
}

Result<std::vector<DeviceEntry>> ParseDevices(const json& doc) {
  std::vector<DeviceEntry> out;
  if (doc.is_object() && doc.empty()) return out;
  auto it = doc.is_object() ? doc.find("devices") : doc.end();
  if (it == doc.end() || !it->is_array()) return Unreadable("no \"devices\" list");
  for (const json& row : *it) {
    if (!row.is_object()) return Unreadable("a device is not an object");
    DeviceEntry entry;
    auto id = row.find("instanceId");
    auto present = row.find("present");
    auto key = row.find("driverKey");
    auto value = row.find("netCfgInstanceId");
    if (id == row.end() || !id->is_string() || id->get<std::string>().empty() ||
        (present != row.end() && !present->is_boolean()) ||
        (key != row.end() && !key->is_boolean()) ||
        (value != row.end() && !value->is_string() && !value->is_null())) {
      return Unreadable("malformed device " + row.dump());
    }
    entry.device.instance_id = id->get<std::string>();
    entry.device.present = present == row.end() || present->get<bool>();
    entry.driver_key = key == row.end() || key->get<bool>();
    if (value != row.end() && value->is_string())
      entry.net_cfg_instance_id = value->get<std::string>();
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<DeviceEntry>> ReadDevices() {
  Result<json> doc = ReadTable(MachinePath(kDevicesTable));
  if (!doc) {
    if (doc.error().Is(kMachineTableInvalid)) return Unreadable(kDevicesTable);
    return doc.error();
  }
  return ParseDevices(*doc);
}

// Fault mutations: {"devices": <device seed>} replaces the device table; any other patch is a
// network table patch (net_seed.h).
Status ApplyDevicePatch(const std::string& patch_json) {
  json patch = json::parse(patch_json, nullptr, false);
  if (patch.is_object() && patch.size() == 1 && patch.contains("devices")) {
    ScopedContext ctx = DefaultLockContext();
    return SeedDevices(ctx.ctx, patch["devices"]);
  }
  return ApplyNetPatch(patch_json);
}

}  // namespace

Result<std::vector<NetDevice>> NetDevices(const Context& ctx, bool present_only) {
  if (Status s =
          FaultPoint(ctx, kOpDevicesEnumerate, present_only ? "present" : "all", ApplyDevicePatch);
      !s) {
    return s.error();
  }
  Result<std::vector<DeviceEntry>> entries = ReadDevices();
  if (!entries) return entries.error();
  std::vector<NetDevice> out;
  for (const DeviceEntry& entry : *entries) {
    if (!present_only || entry.device.present) out.push_back(entry.device);
  }
  return out;
}

Result<NetDriverKey> NetDriverKey::Open(const Context& ctx, const NetDevice& device) {
  if (Status s = FaultPoint(ctx, kOpDevicesDriverKey, device.instance_id, ApplyDevicePatch); !s)
    return s.error();
  Result<std::vector<DeviceEntry>> entries = ReadDevices();
  if (!entries) return entries.error();
  for (const DeviceEntry& entry : *entries) {
    if (entry.device.instance_id != device.instance_id) continue;
    if (!entry.driver_key) break;
    NetDriverKey key;
    key.instance_id_ = entry.device.instance_id;
    key.has_value_ = entry.net_cfg_instance_id.has_value();
    key.value_ = entry.net_cfg_instance_id.value_or("");
    return key;
  }
  return Error::Win(win::kErrorFileNotFound,
                    "driver key of " + device.instance_id + ": the system cannot find it");
}

Result<std::string> NetDriverKey::NetCfgInstanceId(const Context& ctx) const {
  if (Status s = FaultPoint(ctx, kOpDevicesInstanceId, instance_id_); !s) return s.error();
  if (!has_value_) {
    return Error::Win(win::kErrorFileNotFound, "NetCfgInstanceId of " + instance_id_ + ": absent");
  }
  return value_;
}

Status SeedDevices(const Context& ctx, const json& seed) {
  Result<std::vector<DeviceEntry>> parsed = ParseDevices(seed);
  if (!parsed) {
    return Error::Win(win::kErrorInvalidParameter, "device seed: " + parsed.error().Text());
  }
  return UpdateTable(ctx, MachinePath(kDevicesTable), [&](json& table) -> Status {
    table = seed.empty() ? json{{"devices", json::array()}} : seed;
    return OkStatus();
  });
}

Result<json> DumpDevices() {
  Result<json> doc = ReadTable(MachinePath(kDevicesTable));
  if (!doc) return doc.error();
  if (doc->empty()) return json{{"devices", json::array()}};
  return doc;
}

}  // namespace vantora::platform
