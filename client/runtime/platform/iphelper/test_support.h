// Test support for the IP helper and device ports: a builder that reads like the machine it
// makes ("an Ethernet adapter at index 7 with 192.168.1.10/24 and a default route through
// 192.168.1.1"), seeding the emulated tables of the current machine root.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/devices/devices_seed.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/net_seed.h"

namespace vantora::platform::net_test {

struct InterfaceSpec {
  uint32_t index = 0;
  std::string name{};  // link name; "if<index>" when empty
  std::string guid{};  // derived when empty
  std::string alias{};
  std::string description{};
  uint32_t type = 6;
  uint32_t oper_status = 1;
  std::string presence = "present";  // "present", "absent", "unknown"
  std::optional<uint32_t> metric4 = 25;
  std::optional<uint32_t> metric6{};
  std::optional<uint64_t> luid{};
  // Adds a device of the adapter class carrying this GUID (present with the interface).
  bool device = true;
  // When the device is uninstalled: its interface leaves this long after the call (on the
  // caller's clock), or only at the next restart.
  std::optional<int64_t> leave_after_ms{};
  bool leaves_at_restart = false;
};

struct RouteSpec {
  std::string destination{};
  uint32_t index = 0;
  std::string next_hop{};  // on-link when empty
  uint32_t metric = 0;
  uint32_t protocol = 3;
  std::optional<uint32_t> lifetime{};  // both lifetimes; infinite when unset
  bool immortal = false;
};

class NetSeed {
 public:
  NetSeed& Interface(const InterfaceSpec& spec) {
    nlohmann::json row = {{"index", spec.index},
                          {"type", spec.type},
                          {"operStatus", spec.oper_status},
                          {"presence", spec.presence}};
    if (!spec.name.empty()) row["name"] = spec.name;
    if (!spec.guid.empty()) row["guid"] = spec.guid;
    if (!spec.alias.empty()) row["alias"] = spec.alias;
    if (!spec.description.empty()) row["description"] = spec.description;
    if (spec.luid) row["luid"] = *spec.luid;
    if (spec.metric4) row["ipv4"] = {{"metric", *spec.metric4}};
    if (spec.metric6) row["ipv6"] = {{"metric", *spec.metric6}};
    net_["interfaces"].push_back(std::move(row));
    if (spec.device) {
      nlohmann::json device = {{"instanceId", "ROOT\\NET\\" + Pad(spec.index)},
                               {"present", spec.presence != "absent"}};
      // As Windows stores it: braced, upper case.
      device["netCfgInstanceId"] =
          spec.guid.empty() ? nlohmann::json(nullptr) : nlohmann::json(BracedUpper(spec.guid));
      if (spec.leave_after_ms) device["leaveAfterMs"] = *spec.leave_after_ms;
      if (spec.leaves_at_restart) device["leavesAtRestart"] = true;
      pending_devices_.push_back({spec.index, std::move(device)});
    }
    return *this;
  }
  NetSeed& Address(uint32_t index, const std::string& prefix) {
    net_["addresses"].push_back({{"index", index}, {"address", prefix}});
    return *this;
  }
  NetSeed& Route(const RouteSpec& spec) {
    nlohmann::json row = {{"destination", spec.destination},
                          {"index", spec.index},
                          {"metric", spec.metric},
                          {"protocol", spec.protocol},
                          {"immortal", spec.immortal}};
    if (!spec.next_hop.empty()) row["nextHop"] = spec.next_hop;
    if (spec.lifetime) {
      row["validLifetime"] = *spec.lifetime;
      row["preferredLifetime"] = *spec.lifetime;
    }
    net_["routes"].push_back(std::move(row));
    return *this;
  }
  // A device of the class with no interface (or one whose GUID is given as stored).
  NetSeed& Device(const std::string& instance_id, const std::string& net_cfg_instance_id,
                  bool present) {
    devices_.push_back({{"instanceId", instance_id},
                        {"netCfgInstanceId", net_cfg_instance_id},
                        {"present", present}});
    return *this;
  }

  const nlohmann::json& NetJson() const { return net_; }

  // Seeds the tables (interfaces, addresses and routes named here replace what was there) and
  // the device table. Devices added with an interface whose GUID is derived carry the GUID the
  // overlay gives it.
  Status Apply(const Context& ctx) const {
    nlohmann::json net = net_;
    for (const char* table : {"interfaces", "addresses", "routes"}) {
      if (!net.contains(table)) net[table] = nlohmann::json::array();
    }
    if (Status s = SeedNet(ctx, net); !s) return s;
    nlohmann::json devices = devices_;
    if (!pending_devices_.empty()) {
      Result<nlohmann::json> dump = DumpNet(ctx);
      if (!dump) return dump.error();
      for (const auto& [index, pending] : pending_devices_) {
        nlohmann::json device = pending;
        if (device["netCfgInstanceId"].is_null()) {
          for (const nlohmann::json& row : (*dump)["interfaces"]) {
            if (row["index"] == index) device["netCfgInstanceId"] = BracedUpper(row["guid"]);
          }
        }
        devices.push_back(std::move(device));
      }
    }
    return SeedDevices(ctx, {{"devices", devices}});
  }

 private:
  static std::string Pad(uint32_t n) {
    std::string text = std::to_string(n);
    return std::string(text.size() < 4 ? 4 - text.size() : 0, '0') + text;
  }
  static std::string BracedUpper(const std::string& guid) {
    std::string out = "{";
    for (char c : guid) {
      if (c == '{' || c == '}') continue;
      out += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out + "}";
  }

  nlohmann::json net_ = nlohmann::json::object();
  nlohmann::json devices_ = nlohmann::json::array();
  std::vector<std::pair<uint32_t, nlohmann::json>> pending_devices_;
};

// The per-family entries IpInterface gives, one lookup per interface row and family, IPv4 first
// (kUnspecified: both families): what IpInterfaceTable must list.
inline Result<std::vector<IpInterfaceRow>> EntriesOneByOne(const Context& ctx, IpFamily family) {
  Result<std::vector<InterfaceRow>> rows = Interfaces(ctx);
  if (!rows) return rows.error();
  std::vector<IpInterfaceRow> out;
  for (IpFamily each : {IpFamily::kIpv4, IpFamily::kIpv6}) {
    if (family != IpFamily::kUnspecified && family != each) continue;
    for (const InterfaceRow& row : *rows) {
      if (Result<IpInterfaceRow> entry = IpInterface(ctx, row.luid, each)) out.push_back(*entry);
    }
  }
  return out;
}

}  // namespace vantora::platform::net_test
