// The pieces the managed egress filter's rules are made of, shared by the rule set it installs
// and by the DNS barrier that re-derives it: numeric and remote-address conditions, and the test
// for an endpoint the filter may pin.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::networkhost::egress {

inline platform::WfpCondition ConditionValue(
    platform::WfpField field, uint64_t value,
    platform::WfpMatch match = platform::WfpMatch::kEqual) {
  platform::WfpCondition condition;
  condition.field = field;
  condition.match = match;
  condition.value = value;
  return condition;
}

inline platform::WfpCondition RemoteAddressCondition(
    const netaddr::Address& address, platform::WfpMatch match = platform::WfpMatch::kEqual) {
  platform::WfpCondition condition;
  condition.field = platform::WfpField::kRemoteAddress;
  condition.match = match;
  condition.address = *netaddr::Prefix::Make(address, 32);
  return condition;
}

// The endpoint conditions shared by the pinned endpoint rule and the start-up permit.
inline std::vector<platform::WfpCondition> EndpointConditions(const std::vector<uint8_t>& app_id,
                                                              const netaddr::Address& endpoint,
                                                              uint16_t port, uint8_t protocol) {
  platform::WfpCondition app;
  app.field = platform::WfpField::kAppId;
  app.blob = app_id;
  return {app, RemoteAddressCondition(endpoint),
          ConditionValue(platform::WfpField::kRemotePort, port),
          ConditionValue(platform::WfpField::kProtocol, protocol)};
}

// An IPv4 address that is not unspecified, broadcast, loopback, multicast or link-local.
inline bool GlobalUnicastV4(const netaddr::Address& address) {
  if (!address.Is4()) return false;
  const std::array<uint8_t, 4> bytes = address.As4();
  const bool broadcast = bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 255;
  return !broadcast && !address.IsUnspecified() && !address.IsLoopback() &&
         !address.IsMulticast() && !address.IsLinkLocal();
}

}  // namespace vantora::networkhost::egress
