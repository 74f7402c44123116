// The filter store written as one nftables ruleset, so the filters decide real packets in a
// network namespace the way the emulated platform's classifier decides connect attempts.
//
// Arbitration as the classifier has it: sublayers by weight (heaviest first, equal weights in
// key order, the default and unknown sublayers weigh 0), inside a sublayer the heaviest matching
// filter (equal weights: the lower id) decides. Each sublayer is a chain the base chain jumps to
// in that order; a matching block drops (a TCP connect is refused with an administratively
// prohibited error, so it fails at once as on the platform), a hard permit accepts, a soft permit
// returns to the next sublayer; nothing matching accepts.
//
// Layers: the connect layers classify every packet a flow of this host sends (the output hook,
// original direction); the receive/accept layers classify the first packet of a flow another host
// opens (the input hook, new connections). Conditions on one field are alternatives, different
// fields must all hold; a filter whose alternatives cannot be written in one rule becomes several
// adjacent rules with its verdict.
//
// Process identities: an application is the cgroup v2 its processes run in (the resolver says
// which), a user is the socket's owner uid, an interface LUID the link's name. A packet without a
// socket (sent by the kernel) matches neither an application nor a user condition, not even a
// "not equal" one. On the accept layers the application is the socket the arriving packet is
// for (a listener or a bound datagram socket); a user there cannot be written.
//
// Both families are written alike: the v6 layers decide IPv6 packets, the v4 layers IPv4 ones.
// IPv6 neighbour discovery and multicast listener reports are ICMPv6 packets of the kernel and
// decided as such (protocol 58, no ports).
//
// Whatever cannot be written this way (another layer, a callout, a match type the field does not
// have, an app id or SID or LUID the resolvers cannot place) is refused with
// kLabMirrorRefused naming the filter and the condition; no filter is ever left out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/identity/sid.h"
#include "client/runtime/platform/wfp/test_support.h"

namespace vantora::testing::leaklab {

inline constexpr std::string_view kLabMirrorRefused = "lab_mirror_refused";
// The table the mirror owns in the namespace (family inet).
inline constexpr std::string_view kMirrorTable = "vantora_lab";

struct MirrorResolvers {
  // The cgroup v2 path (relative to the hierarchy's root, no leading '/') whose processes run the
  // executable `path` (lower case, as app ids keep it). The cgroup must exist.
  std::function<Result<std::string>(std::string_view path)> app_cgroup;
  // The uid a SID of a user condition stands for.
  std::function<Result<uint32_t>(const platform::Sid& sid)> uid;
  // The link name of an interface LUID.
  std::function<Result<std::string>(uint64_t luid)> interface_name;
};

// The script for `nft -f`: the mirror's table created, deleted and made anew, so one run is one
// atomic swap of the whole policy.
Result<std::string> CompileMirror(const platform::wfp_test::WfpDump& dump,
                                  const MirrorResolvers& resolvers);

}  // namespace vantora::testing::leaklab
