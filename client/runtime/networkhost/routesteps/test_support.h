// Test support for the route mutator and steps: an emulated machine with an uplink (index 7) and
// a tunnel adapter (index 12) whose GUIDs are those of the recovery test records, and a counter
// of the route calls that reach the IP helper.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/networkhost/recovery/test_support.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::routes::testing {

using recovery::testing::kTunnelID;
using recovery::testing::kUplinkID;
using recovery::testing::Route;

inline constexpr platform::NetLuid kUplinkLuid = 0x0006000007000000;
inline constexpr platform::NetLuid kTunnelLuid = 0x0035000012000000;

// The uplink with 192.168.1.10/24 and a default route through 192.168.1.1, and the tunnel
// adapter with no route.
inline platform::net_test::NetSeed UplinkAndTunnel() {
  platform::net_test::NetSeed seed;
  seed.Interface({.index = 7, .guid = std::string(kUplinkID), .luid = kUplinkLuid})
      .Interface({.index = 12,
                  .guid = std::string(kTunnelID),
                  .type = platform::kIfTypePropVirtual,
                  .luid = kTunnelLuid})
      .Address(7, "192.168.1.10/24")
      .Address(12, "10.64.0.2/32")
      .Route({.destination = "0.0.0.0/0", .index = 7, .next_hop = "192.168.1.1"});
  return seed;
}

// Counts the calls of one IP helper operation through a rule that never fires.
class CallCounter {
 public:
  explicit CallCounter(std::string_view op) {
    auto id = platform::AddFaultRule(platform::FailRule(std::string(op), 5, kNever));
    EXPECT_TRUE(id.has_value());
    if (id) id_ = *id;
  }
  uint64_t Calls() const {
    auto rules = platform::ListFaultRules();
    if (!rules) return UINT64_MAX;
    for (const platform::FaultRule& rule : *rules) {
      if (rule.id == id_) return rule.seen;
    }
    return UINT64_MAX;
  }

 private:
  static constexpr uint64_t kNever = uint64_t{1} << 62;
  uint64_t id_ = 0;
};

// The forward table as "<prefix> <index or luid> <next hop>" lines, in table order.
inline std::vector<std::string> TableLines(const Context& ctx) {
  std::vector<std::string> lines;
  auto table = platform::ForwardTable(ctx, platform::IpFamily::kUnspecified);
  EXPECT_TRUE(table.has_value());
  if (!table) return lines;
  for (const platform::ForwardRow& row : *table) {
    auto hop = row.next_hop.ToAddress();
    lines.push_back(row.destination.ToString() + " " + std::to_string(row.interface_index) + " " +
                    (hop ? hop->ToString() : "?"));
  }
  return lines;
}

}  // namespace vantora::networkhost::routes::testing
