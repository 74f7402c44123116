// Test helpers of the leak lab: filters of two test sublayers installed and mirrored, and connect
// attempts for the classifier built from the same facts as a probe run, so a test compares the
// two on one packet.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/wfp/test_support.h"
#include "client/runtime/platform/wfp/wfp.h"
#include "testing/leaklab/lab.h"
#include "testing/leaklab/nft_mirror.h"

namespace vantora::testing::leaklab {

inline constexpr uint8_t kTcp = 6;
inline constexpr uint8_t kUdp = 17;

inline constexpr uint32_t kBlock = platform::kWfpActionBlock;
inline constexpr uint32_t kPermit = platform::kWfpActionPermit;
inline constexpr uint32_t kHard = platform::kWfpFlagClearActionRight;

inline platform::WfpGuid Key(uint8_t first) {
  platform::WfpGuid key{};
  key[0] = 0x5a;
  key[15] = first;
  return key;
}

inline platform::WfpCondition Cond(platform::WfpField field, platform::WfpMatch match,
                                   uint64_t value, uint64_t high = 0) {
  platform::WfpCondition c;
  c.field = field;
  c.match = match;
  c.value = value;
  c.range_high = high;
  return c;
}

inline platform::WfpCondition Remote(platform::WfpMatch match, std::string_view prefix) {
  platform::WfpCondition c = Cond(platform::WfpField::kRemoteAddress, match, 0);
  c.address = netaddr::Prefix::Parse(prefix).value();
  return c;
}

inline platform::WfpCondition App(platform::WfpMatch match, const std::string& path) {
  platform::WfpCondition c = Cond(platform::WfpField::kAppId, match, 0);
  c.blob = platform::WfpAppIdFromFileName(path).value();
  return c;
}

inline platform::WfpCondition User(platform::WfpMatch match, const std::string& sddl) {
  platform::WfpCondition c = Cond(platform::WfpField::kUserId, match, 0);
  c.sddl = sddl;
  return c;
}

// A filter of the IPv4 connect layer unless `layer` says another; `sublayer` 1 weighs 0x100,
// 2 weighs 0x10 (as InstallFiltersAndMirror makes them), 0 is the default sublayer.
inline platform::WfpFilter Filter(
    uint8_t sublayer, uint32_t action, uint64_t weight,
    std::vector<platform::WfpCondition> conditions, uint32_t flags = 0,
    const platform::WfpGuid& layer = platform::kWfpLayerAleAuthConnectV4) {
  platform::WfpFilter f;
  f.name = "lab filter";
  f.layer = layer;
  if (sublayer != 0) f.sublayer = Key(sublayer);
  f.weight = platform::WfpWeight::Uint64(weight);
  f.action = action;
  f.flags = flags;
  f.conditions = std::move(conditions);
  return f;
}

// A row of a table of filter sets.
struct FilterSetCase {
  const char* name;
  std::vector<platform::WfpFilter> filters;
};

// Expects the mirror to refuse `refused` (named "refused one" for the check) by name with a
// reason that says `says`, when it stands after `writable`, a filter the mirror can write.
inline void ExpectMirrorRefuses(const platform::WfpFilter& writable, platform::WfpFilter refused,
                                const MirrorResolvers& resolvers, std::string_view says) {
  platform::wfp_test::WfpDump dump;
  refused.name = "refused one";
  refused.id = 77;
  dump.filters = {writable, refused};
  Result<std::string> script = CompileMirror(dump, resolvers);
  ASSERT_FALSE(script) << *script;
  EXPECT_TRUE(script.error().Is(kLabMirrorRefused)) << script.error().Text();
  EXPECT_NE(script.error().Text().find("\"refused one\""), std::string::npos)
      << script.error().Text();
  EXPECT_NE(script.error().Text().find(says), std::string::npos) << script.error().Text();
}

// Installs the two test sublayers and `filters` in a dynamic session (closing it takes them
// away) and mirrors the store into the lab.
inline Result<std::unique_ptr<platform::WfpSession>> InstallFiltersAndMirror(
    LeakLab& lab, const std::vector<platform::WfpFilter>& filters) {
  auto session = platform::WfpSession::Open({.name = "lab case", .dynamic = true});
  if (!session) return session.error();
  for (uint8_t n : {1, 2}) {
    platform::WfpSublayer sublayer;
    sublayer.key = Key(n);
    sublayer.name = "lab sublayer";
    sublayer.weight = n == 1 ? 0x100 : 0x10;
    if (Status s = (*session)->AddSublayer(sublayer); !s) return s.error();
  }
  for (const platform::WfpFilter& f : filters) {
    if (auto added = (*session)->AddFilter(f); !added) return added.error();
  }
  if (Status s = lab.Mirror(); !s) return s.error();
  return session;
}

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
// The connect layer is that of the remote address's family.
inline platform::wfp_test::WfpConnectAttempt AttemptOf(const Packet& p, uint64_t uplink_luid,
                                                       uint64_t loopback_luid) {
  platform::wfp_test::WfpConnectAttempt a;
  a.app_path = p.exe;
  a.remote = netaddr::Address::Parse(p.remote).value();
  if (a.remote.Is6()) a.layer = platform::kWfpLayerAleAuthConnectV6;
  a.remote_port = p.port;
  a.protocol = p.protocol;
  a.loopback = a.remote.IsLoopback();
  a.user_sddl = p.user_sddl;
  a.local_luid = a.loopback ? loopback_luid : uplink_luid;
  a.next_hop_luid = a.local_luid;
  return a;
}

}  // namespace vantora::testing::leaklab
