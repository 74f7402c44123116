// Test support: DNS configurations and records written the way tests read best.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/networkhost/dns/configuration.h"
#include "client/runtime/networkhost/dns/journal_record.h"

namespace vantora::networkhost::dns::testing {

inline constexpr std::string_view kTunnelID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
inline constexpr int64_t kTunnelIndex = 17;

// Addresses from text, zones accepted; a typo in a test throws.
inline std::vector<netaddr::Address> Servers(std::initializer_list<std::string_view> texts) {
  std::vector<netaddr::Address> out;
  for (std::string_view text : texts) {
    auto a = netaddr::Address::Parse(text, {.allow_zone = true});
    if (!a) throw std::invalid_argument(std::string(text));
    out.push_back(*a);
  }
  return out;
}

// The tunnel interface's setting of `family` with `origin` and `servers`.
inline DNSConfiguration Config(std::string_view family, std::string_view origin,
                               std::initializer_list<std::string_view> servers = {}) {
  return {std::string(kTunnelID), kTunnelIndex, std::string(family), std::string(origin),
          Servers(servers)};
}

// A takeover of the tunnel's IPv4 setting from DHCP-given servers to 198.18.0.53.
inline DNSRecoveryRecord IPv4Record(int64_t schema = 2, std::string_view stage = kStageIntent) {
  return {schema,
          "tx-0123456789abcdef0123456789abcdef",
          {Config(kFamilyIPv4, kOriginAutomatic, {"192.168.1.1"}),
           Config(kFamilyIPv4, kOriginStatic, {"198.18.0.53"})},
          std::string(stage)};
}

// The document IPv4Record() is stored as.
inline constexpr std::string_view kIPv4RecordDocument =
    R"({"schema":2,"id":"tx-0123456789abcdef0123456789abcdef","plan":{)"
    R"("before":{"interfaceId":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","interfaceIndex":17,)"
    R"("family":"ipv4","origin":"automatic","servers":["192.168.1.1"]},)"
    R"("desired":{"interfaceId":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","interfaceIndex":17,)"
    R"("family":"ipv4","origin":"static","servers":["198.18.0.53"]}},"stage":"intent"})";

}  // namespace vantora::networkhost::dns::testing
