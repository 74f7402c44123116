// Test helpers for code that works on inventory rows: addresses and prefixes from text, and
// route and interface rows built in one line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"
#include "client/runtime/networkhost/inventory/rows.h"

namespace vantora::networkhost::inventory::testing {

inline netaddr::Address Addr(std::string_view text) {
  auto address = netaddr::Address::Parse(text, {.allow_zone = true});
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(netaddr::Address());
}

// "" is an absent address.
inline std::optional<netaddr::Address> OptAddr(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return Addr(text);
}

// Host bits are kept, as the system may report them.
inline netaddr::Prefix Pfx(std::string_view text) {
  auto prefix = netaddr::Prefix::Parse(text, {.allow_host_bits = true});
  EXPECT_TRUE(prefix.has_value()) << text;
  return prefix.value_or(netaddr::Prefix());
}

inline ExistingRoute Route(std::string_view destination, int64_t index, std::string_view gateway,
                           std::string id = "", uint32_t metric = 0,
                           uint32_t interface_metric = 0) {
  return {.Destination = Pfx(destination),
          .InterfaceIndex = index,
          .InterfaceID = std::move(id),
          .Gateway = OptAddr(gateway),
          .Metric = metric,
          .InterfaceMetric = interface_metric};
}

inline InterfaceSnapshot Iface(int64_t index, std::string id) {
  return {.Index = index, .ID = std::move(id)};
}

// Canonical identifiers for tests.
inline constexpr std::string_view kGuidA = "6b29fc40-ca47-1067-b31d-00dd010662da";
inline constexpr std::string_view kGuidB = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kGuidC = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

}  // namespace vantora::networkhost::inventory::testing
