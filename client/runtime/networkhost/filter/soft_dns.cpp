/*
 * Refuses a connection when a top-weight sublayer with the suspect name holds a plain block of
 * remote port 53. SoftDnsConflict decides on two listings alone; CheckSoftDnsConflict takes both
 * listings in one session and hands them over. A listing that fails, or a context that has ended
 * by then, is returned in place of a verdict.
 */
#include "client/runtime/networkhost/filter/soft_dns.h"

#include <algorithm>
#include <memory>

#include "client/runtime/networkhost/filter/configured_rules.h"
#include "client/runtime/networkhost/filter/priority.h"

namespace vantora::networkhost::filter {
namespace {

using platform::WfpCondition;
using platform::WfpFilter;
using platform::WfpGuid;
using platform::WfpSublayer;

constexpr uint16_t kTopWeight = 0xFFFF;
constexpr uint64_t kDnsPort = 53;

bool BlocksDnsOnly(const WfpFilter& filter) {
  if ((filter.flags & platform::kWfpFlagDisabled) != 0 ||
      filter.action != platform::kWfpActionBlock) {
    return false;
  }
  if (filter.layer != platform::kWfpLayerAleAuthConnectV4 &&
      filter.layer != platform::kWfpLayerAleAuthConnectV6) {
    return false;
  }
  // Exactly one condition: a second one would narrow the block to part of the DNS traffic, and a
  // block without conditions is not specific to DNS.
  if (filter.conditions.size() != 1) return false;
  const WfpCondition& only = filter.conditions.front();
  return only.field == platform::WfpField::kRemotePort &&
         only.match == platform::WfpMatch::kEqual && only.value == kDnsPort;
}

}  // namespace

Status SoftDnsConflict(const std::vector<WfpSublayer>& sublayers,
                       const std::vector<WfpFilter>& filters) {
  // A name does not identify a sublayer, the key does. Several may share the name, so all matching
  // keys are collected.
  std::vector<WfpGuid> suspects;
  for (const WfpSublayer& sublayer : sublayers) {
    if (sublayer.name == kSuspectSublayerName && sublayer.weight == kTopWeight) {
      suspects.push_back(sublayer.key);
    }
  }
  if (suspects.empty()) return OkStatus();
  for (const WfpFilter& filter : filters) {
    if (std::find(suspects.begin(), suspects.end(), filter.sublayer) != suspects.end() &&
        BlocksDnsOnly(filter)) {
      // The bare error, without the layer and rule text that CheckPrioritySafety adds.
      return ErrVuruPriorityConflict;
    }
  }
  return OkStatus();
}

Status CheckSoftDnsConflict(const Context& ctx) {
  if (Status s = ctx.Check(); !s) return s;
  platform::WfpSessionOptions options;
  options.name = std::string(kSoftDnsSessionName);
  options.dynamic = false;
  // A borrowed pointer: the session is local to this call, so it is gone before the caller's
  // context is.
  options.clock = &ctx.clock();
  Result<std::unique_ptr<platform::WfpSession>> session = platform::WfpSession::Open(options);
  if (!session) return session.error();
  // Only listings: whatever closing says does not change what they showed.
  auto listed = [&]() -> Status {
    // These steps sit in a lambda called on the spot, so an early return leaves only the lambda
    // and the close below still runs.
    Result<std::vector<WfpSublayer>> sublayers = (*session)->ListSublayers();
    if (!sublayers) return sublayers.error();
    Result<std::vector<WfpFilter>> filters = ConfiguredRules(session->get());
    if (!filters) return filters.error();
    // A context that ended during the listings wins over the verdict.
    if (Status s = ctx.Check(); !s) return s;
    return SoftDnsConflict(*sublayers, *filters);
  }();
  IgnoreError((*session)->Close());
  return listed;
}

}  // namespace vantora::networkhost::filter
