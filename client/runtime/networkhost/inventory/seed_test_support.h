// Test helpers that seed the emulated machine's network tables and device list in the seed
// format of platform/iphelper/net_seed.h and platform/devices/devices_seed.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/platform/devices/devices_seed.h"
#include "client/runtime/platform/iphelper/net_seed.h"

namespace vantora::networkhost::inventory::testing {

// An enabled IPv4 interface with interface metric 25; `more` adds or overrides members.
inline nlohmann::json Nic(uint32_t index, std::string_view guid,
                          const nlohmann::json& more = nlohmann::json::object()) {
  nlohmann::json row = {{"index", index}, {"guid", guid}, {"ipv4", {{"metric", 25}}}};
  row.update(more);
  return row;
}

// A device of the network adapter class whose driver key names `net_cfg_instance_id`.
inline nlohmann::json Device(std::string_view instance_id, std::string_view net_cfg_instance_id,
                             bool present = true) {
  return {
      {"instanceId", instance_id}, {"netCfgInstanceId", net_cfg_instance_id}, {"present", present}};
}

inline nlohmann::json Address(uint32_t index, std::string_view prefix) {
  return {{"index", index}, {"address", prefix}};
}

// An on-link route when `next_hop` is empty.
inline nlohmann::json RouteRow(std::string_view destination, uint32_t index,
                               std::string_view next_hop = "",
                               const nlohmann::json& more = nlohmann::json::object()) {
  nlohmann::json row = {{"destination", destination}, {"index", index}};
  if (!next_hop.empty()) row["nextHop"] = next_hop;
  row.update(more);
  return row;
}

// The text of a GUID as a driver key usually stores it: braced, upper case.
inline std::string Braced(std::string_view guid) {
  std::string out = "{";
  for (char c : guid) out += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  return out + "}";
}

// Replaces the interface, address and route tables and the device list.
inline void SeedMachine(const nlohmann::json& interfaces, const nlohmann::json& addresses,
                        const nlohmann::json& routes, const nlohmann::json& devices) {
  const Context ctx = Context::Background();
  Status net = platform::SeedNet(
      ctx, {{"interfaces", interfaces}, {"addresses", addresses}, {"routes", routes}});
  ASSERT_TRUE(net.has_value()) << net.error().Text();
  Status dev = platform::SeedDevices(ctx, {{"devices", devices}});
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
}

}  // namespace vantora::networkhost::inventory::testing
