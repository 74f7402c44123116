// Test helpers of the leak lab: connect attempts for the classifier built from the same facts as
// a probe run, so a test compares the two on one packet.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/wfp/test_support.h"
#include "testing/leaklab/lab.h"

namespace vantora::testing::leaklab {

inline constexpr uint8_t kTcp = 6;
inline constexpr uint8_t kUdp = 17;

// The user condition's descriptor for one SID, as the product writes it.
inline std::string SddlFor(const platform::Sid& sid) {
  return platform::FormatSddl(
      platform::ParseSddl("D:P(A;;CC;;;" + platform::FormatSddlSid(sid) + ")").value());
}
inline std::string SddlForUid(uint32_t uid) { return SddlFor(platform::SidForUid(uid)); }

// One packet a probe sends: which program, as whom, where.
struct Packet {
  std::string exe;
  uint32_t uid = 0;
  std::string user_sddl;  // what the classifier compares user conditions with
  uint8_t protocol = kTcp;
  std::string remote = kInternetAddress;
  uint16_t port = kHttpsPort;
};

// TCP to the HTTPS host or UDP to the echo, from `exe` run as `uid`.
inline Packet ToInternet(std::string exe, uint32_t uid, std::string user_sddl, uint8_t protocol) {
  Packet p;
  p.exe = std::move(exe);
  p.uid = uid;
  p.user_sddl = std::move(user_sddl);
  p.protocol = protocol;
  p.port = protocol == kTcp ? kHttpsPort : kEchoPort;
  return p;
}

inline std::vector<std::string> ProbeArgs(const Packet& p) {
  return {p.protocol == kTcp ? "tcp" : "udp", p.remote, std::to_string(p.port)};
}

// The LUIDs are those of "machine"'s uplink and loopback links: the packet leaves by one of them.
inline platform::wfp_test::WfpConnectAttempt AttemptOf(const Packet& p, uint64_t uplink_luid,
                                                       uint64_t loopback_luid) {
  platform::wfp_test::WfpConnectAttempt a;
  a.app_path = p.exe;
  a.remote = netaddr::Address::Parse(p.remote).value();
  a.remote_port = p.port;
  a.protocol = p.protocol;
  a.loopback = a.remote.IsLoopback();
  a.user_sddl = p.user_sddl;
  a.local_luid = a.loopback ? loopback_luid : uplink_luid;
  a.next_hop_luid = a.local_luid;
  return a;
}

}  // namespace vantora::testing::leaklab
