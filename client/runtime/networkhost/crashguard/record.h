// The crash guard record: the identifier and the six keys (provider, sublayer, four rules) that
// name one persistent kill-switch guard, how a fresh one is made and when one is acceptable.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::networkhost::crashguard {

inline constexpr std::string_view kTrafficFilterUnconfirmed = "traffic_filter_unconfirmed";
// The firewall is not in the state an operation needs (also: no randomness for new keys).
inline const Error ErrTrafficFilterUnconfirmed{std::string(kTrafficFilterUnconfirmed)};

inline constexpr int64_t kCrashGuardSchema = 1;
inline constexpr std::string_view kCrashGuardPolicyName = "persistent-baseline-v1";

struct CrashGuardRecord {
  int64_t schema = 0;
  std::string id;
  std::string policy;
  std::string provider;
  std::string sublayer;
  // Rule order: loopback permit v4, loopback permit v6, deny v4, deny v6.
  std::array<std::string, 4> rules;
  bool operator==(const CrashGuardRecord&) const = default;
};

// 36 characters, lower-case hex digits, hyphens at 8, 13, 18 and 23, no braces.
bool canonicalGuardKey(std::string_view key);

// ErrRecoveryInvalid unless schema 1, a recovery identifier, the one policy name and six
// canonical, non-zero, pairwise different keys.
Status validateCrashGuardRecord(const CrashGuardRecord& record);

// A fresh record: a new recovery identifier and six new version-4 keys. A failing random source
// gives ErrTrafficFilterUnconfirmed for the keys (the identifier's own error for the id).
Result<CrashGuardRecord> NewCrashGuardRecord();

}  // namespace vantora::networkhost::crashguard
