// The network adapter device list on the emulated machine: <machine root>/devices.json.
#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/devices/devices_seed.h"
#include "client/runtime/platform/devices/net_devices.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform {
namespace {

using nlohmann::json;

constexpr char kDevicesTable[] = "devices.json";

// One table row with its defaults filled in. `NetDevices` hands out `device` alone; the other
// fields steer the driver key and the uninstall.
struct DeviceEntry {
  NetDevice device;
  bool driver_key = true;
  // Empty when the row leaves the value out or holds null; an uninstall then has no interface to
  // take away.
  std::optional<std::string> net_cfg_instance_id;
  int64_t leave_after_ms = 0;
  bool leaves_at_restart = false;
  bool removal_pending = false;
};

Error Unreadable(const std::string& what) {
  return Error::Win(win::kErrorInvalidData, "device table unreadable: " + what);
}

// One malformed row fails the whole table. The result has one entry per row in table order, and
// `Uninstall` relies on that to use the same index in the JSON.
Result<std::vector<DeviceEntry>> ParseDevices(const json& doc) {
  std::vector<DeviceEntry> out;
  // An empty object stands for a machine without devices, so `{}` gives an empty list, while an
  // object with other keys but no "devices" is an error.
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
    auto leave = row.find("leaveAfterMs");
    auto restart = row.find("leavesAtRestart");
    auto pending = row.find("removalPending");
    // Only the instance id is required. Types are checked here so that the `get` calls below
    // cannot throw; for "leaveAfterMs", 300 and 0 pass, while -1 and 1.5 are refused.
    if (id == row.end() || !id->is_string() || id->get<std::string>().empty() ||
        (present != row.end() && !present->is_boolean()) ||
        (key != row.end() && !key->is_boolean()) ||
        (value != row.end() && !value->is_string() && !value->is_null()) ||
        (leave != row.end() && (!leave->is_number_integer() || leave->get<int64_t>() < 0)) ||
        (restart != row.end() && !restart->is_boolean()) ||
        (pending != row.end() && !pending->is_boolean())) {
      return Unreadable("malformed device " + row.dump());
    }
    entry.device.instance_id = id->get<std::string>();
    // A row that holds just an instance id is a present device with a driver key, no
    // NetCfgInstanceId, and no delay or restart on removal.
    entry.device.present = present == row.end() || present->get<bool>();
    entry.driver_key = key == row.end() || key->get<bool>();
    if (value != row.end() && value->is_string())
      entry.net_cfg_instance_id = value->get<std::string>();
    if (leave != row.end()) entry.leave_after_ms = leave->get<int64_t>();
    entry.leaves_at_restart = restart != row.end() && restart->get<bool>();
    entry.removal_pending = pending != row.end() && pending->get<bool>();
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<DeviceEntry>> ReadDevices() {
  Result<json> doc = ReadTable(MachinePath(kDevicesTable));
  if (!doc) {
    // Text that is not a valid table gets the same code 13 as a table of the wrong shape; other
    // read errors pass through unchanged.
    if (doc.error().Is(kMachineTableInvalid)) return Unreadable(kDevicesTable);
    return doc.error();
  }
  return ParseDevices(*doc);
}

// Fault mutations: {"devices": <device seed>} replaces the device table; any other patch is a
// network table patch (net_seed.h).
Status ApplyDevicePatch(const std::string& patch_json) {
  // With exceptions off, text that is not JSON gives a discarded value, which is no object, so it
  // goes on to `ApplyNetPatch` as it came.
  json patch = json::parse(patch_json, nullptr, false);
  // A patch that names "devices" beside another key does not count as a device patch and goes
  // whole to the network tables.
  if (patch.is_object() && patch.size() == 1 && patch.contains("devices")) {
    ScopedContext ctx = DefaultLockContext();
    return SeedDevices(ctx.ctx, patch["devices"]);
  }
  return ApplyNetPatch(patch_json);
}

// A GUID as text without braces, in lower case: how a driver key's value and an interface row's
// GUID are compared.
std::string GuidKey(std::string_view text) {
  // Strips only a matching pair of braces: "{6A0F}" and "6a0f" both give "6a0f", while "{6A0F"
  // keeps its brace.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  std::string out(text);
  // The cast matters because `tolower` is undefined for negative values, which a plain char may
  // hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The uninstalled device's interface leaves the IP helper's tables. Nothing happens when this
// process has moved to another machine root since the uninstall (a test that ended).
void Depart(const std::filesystem::path& machine_root, const std::string& guid) {
  if (MachineRoot() != machine_root) return;
  // This can run from a timer after the uninstalling call has returned, so it makes its own
  // context instead of using the caller's.
  ScopedContext ctx = DefaultLockContext();
  Result<std::vector<InterfaceRow>> rows = Interfaces(ctx.ctx);
  if (!rows) return;
  for (const InterfaceRow& row : *rows) {
    // Expects `guid` already in `GuidKey` form. The loop goes on after a match, so each row with
    // that GUID is removed, by its index.
    if (GuidKey(row.guid) != guid) continue;
    // A row another party removed first is gone either way.
    IgnoreError(ApplyNetPatch(json{{"remove_interface", {{"index", row.index}}}}.dump()));
  }
}

// Both ways of uninstalling: the device leaves the table, and its interface follows after the
// row's delay on the caller's clock; a device that leaves only at the restart stays, marked.
Result<DeviceUninstall> Uninstall(const Context& ctx, std::string_view op,
                                  const NetDevice& device) {
  // Comes before the table is read, so the update below already sees a device patch applied by a
  // fault.
  if (Status s = FaultPoint(ctx, op, device.instance_id, ApplyDevicePatch); !s) return s.error();
  DeviceUninstall outcome;
  // Filled in during the update and acted on only after it succeeded, so a failed update leaves
  // the interface alone. It stays empty for a device that waits for the restart.
  std::optional<std::string> departing;
  int64_t delay_ms = 0;
  Status updated = UpdateTable(ctx, MachinePath(kDevicesTable), [&](json& table) -> Status {
    Result<std::vector<DeviceEntry>> entries = ParseDevices(table);
    if (!entries) return entries.error();
    for (size_t i = 0; i < entries->size(); ++i) {
      const DeviceEntry& entry = (*entries)[i];
      if (entry.device.instance_id != device.instance_id) continue;
      // Has to come before the restart check: a marked row still says "leavesAtRestart", so in the
      // other order a second uninstall would succeed again instead of reporting 303.
      if (entry.removal_pending) {
        return Error::Win(win::kErrorDeletePending,
                          device.instance_id + ": removal waits for the restart");
      }
      json& row = table["devices"][i];
      if (entry.leaves_at_restart) {
        row["removalPending"] = true;
        outcome.restart_required = true;
        return OkStatus();
      }
      if (entry.net_cfg_instance_id) departing = GuidKey(*entry.net_cfg_instance_id);
      delay_ms = entry.leave_after_ms;
      // Erasing shifts the later rows, so `i` no longer matches `entries`; returning at once keeps
      // that harmless. If an id occurs twice, only its first row goes.
      table["devices"].erase(i);
      return OkStatus();
    }
    return Error::Win(win::kErrorNoSuchDevinst, device.instance_id + ": no such device");
  });
  if (!updated) return updated.error();
  if (departing) {
    // Without a delay the interface is taken away before the call returns, so a caller that lists
    // interfaces next finds it gone.
    if (delay_ms == 0) {
      Depart(MachineRoot(), *departing);
    } else {
      Clock& clock = ctx.clock();
      // A delay of 300 fires 300 ms after the clock's present steady time. The callback holds its
      // own copies of the GUID and of the current root, which `Depart` compares with the root in
      // force when it runs.
      clock.StartTimer(clock.Steady() + std::chrono::milliseconds(delay_ms),
                       [root = MachineRoot(), guid = *departing] { Depart(root, guid); });
    }
  }
  return outcome;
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

// The key is a snapshot: it keeps the value read here even if the table changes or the device is
// uninstalled later.
Result<NetDriverKey> NetDriverKey::Open(const Context& ctx, const NetDevice& device) {
  if (Status s = FaultPoint(ctx, kOpDevicesDriverKey, device.instance_id, ApplyDevicePatch); !s)
    return s.error();
  Result<std::vector<DeviceEntry>> entries = ReadDevices();
  if (!entries) return entries.error();
  for (const DeviceEntry& entry : *entries) {
    if (entry.device.instance_id != device.instance_id) continue;
    // Leaves the loop for the error below, so a device without a driver key and one missing from
    // the table give the same code 2.
    if (!entry.driver_key) break;
    NetDriverKey key;
    key.instance_id_ = entry.device.instance_id;
    // Kept apart from the text so that a value stored as an empty string is returned as such,
    // while an absent one gives code 2.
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

Result<DeviceUninstall> UninstallNetDevice(const Context& ctx, const NetDevice& device) {
  return Uninstall(ctx, kOpDevicesUninstall, device);
}

// Takes the same path as `UninstallNetDevice` under its own fault id. A Status has no place for
// `restart_required`, so a device that stays until the restart gives plain success here.
Status RemoveNetDeviceWithClassInstaller(const Context& ctx, const NetDevice& device) {
  Result<DeviceUninstall> removed = Uninstall(ctx, kOpDevicesClassRemove, device);
  if (!removed) return removed.error();
  return OkStatus();
}

// The seed is checked in full before the update, so a malformed one leaves the old table in place.
// The parse error's code 13 becomes 87, as the fault lies in the argument.
Status SeedDevices(const Context& ctx, const json& seed) {
  Result<std::vector<DeviceEntry>> parsed = ParseDevices(seed);
  if (!parsed) {
    return Error::Win(win::kErrorInvalidParameter, "device seed: " + parsed.error().Text());
  }
  return UpdateTable(ctx, MachinePath(kDevicesTable), [&](json& table) -> Status {
    // An empty seed is stored as an empty "devices" list. Any other seed is kept as given, with
    // defaults applied only when it is read.
    table = seed.empty() ? json{{"devices", json::array()}} : seed;
    return OkStatus();
  });
}

// Does not go through `ParseDevices`, so a table of the wrong shape is shown as it stands. An
// empty one is shown as an empty list, the form an empty seed is stored in.
Result<json> DumpDevices() {
  Result<json> doc = ReadTable(MachinePath(kDevicesTable));
  if (!doc) return doc.error();
  if (doc->empty()) return json{{"devices", json::array()}};
  return doc;
}

}  // namespace vantora::platform
