// The guard's objects compiled from its record: one provider, one sublayer of the highest
// weight, two loopback permits and two hard denies at the connect authorization layers. The one
// definition of the guard's identities, shared by the backend, the overlays and the reports.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/crashguard/record.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::networkhost::crashguard {

inline constexpr std::string_view kCrashGuardObjectName = "Vantora crash guard";
inline constexpr std::string_view kCrashGuardTagPrefix = "Vantora:crash-guard:v1:";
inline constexpr std::string_view kLoopbackRuleName = "Vantora persistent loopback";
inline constexpr std::string_view kDenyRuleName = "Vantora persistent baseline deny";
inline constexpr uint16_t kCrashGuardSublayerWeight = 0xFFFF;
inline constexpr uint64_t kLoopbackRuleWeight = 200;
inline constexpr uint64_t kDenyRuleWeight = 1;

struct CrashGuardPolicy {
  platform::WfpProvider provider;
  platform::WfpSublayer sublayer;
  // Loopback permit v4, loopback permit v6, deny v4, deny v6.
  std::array<platform::WfpFilter, 4> rules;
};

// The provider data every guard object carries: the tag prefix and the record's identifier.
std::vector<uint8_t> CrashGuardTag(std::string_view id);

// ErrRecoveryInvalid for an invalid record or a key that does not parse.
Result<CrashGuardPolicy> compileCrashGuardPolicyWithPersistence(const CrashGuardRecord& record,
                                                                bool persistent);
Result<CrashGuardPolicy> compileCrashGuardPolicy(const CrashGuardRecord& record);

// Every field equal except the engine's effective weight (a reader reports the weight it stands
// for in `weight`); security descriptors in conditions compare by SDDL text, as the port keeps
// them.
bool equalCrashGuardRule(const platform::WfpFilter& a, const platform::WfpFilter& b);

}  // namespace vantora::networkhost::crashguard
