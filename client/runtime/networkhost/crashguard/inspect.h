// Classifying what the filtering platform holds against a guard's record: absent, complete,
// owned_partial or conflict. Only reads; callers run it inside a transaction on their session
// so that the three listings see one state.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/crashguard/policy.h"
#include "client/runtime/networkhost/crashguard/record.h"
#include "client/runtime/networkhost/filter/coexistence.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::networkhost::crashguard {

inline constexpr std::string_view kInventoryAbsent = "absent";
inline constexpr std::string_view kInventoryComplete = "complete";
inline constexpr std::string_view kInventoryOwnedPartial = "owned_partial";
inline constexpr std::string_view kInventoryConflict = "conflict";

using CrashGuardInventory = std::string;

bool validCrashGuardInventory(std::string_view inventory);

// The installed rules as one reader sees them: `weight` holds the weight the reader stands for.
using RuleReader = std::function<Result<std::vector<platform::WfpFilter>>()>;

// ErrRecoveryInvalid for a missing session or an overlay rule that is persistent, boot-time or
// outside the expected provider and sublayer; listing errors and context errors as they are.
// With `priority_check`, a guard that would otherwise be complete is not complete while another
// filter outranks it: the result is then the competing-priority error naming the layer and the
// rule (the inventory it stands for is "conflict"), and `coexistence`, when given, receives that
// error with the coexistence report of the sublayers at or above the guard's as its details.
Result<CrashGuardInventory> inspectCrashGuardExpectedPolicy(
    const Context& ctx, platform::WfpSession* session, const CrashGuardPolicy& expected,
    const std::vector<platform::WfpFilter>& overlay, const RuleReader& read_rules,
    bool priority_check = false, filter::CoexistenceError* coexistence = nullptr);

// Compiles the record with `persistent`, or, when not given, with the persistence of the
// installed provider of the record's key (persistent when there is none), then classifies.
Result<CrashGuardInventory> inspectCrashGuardPolicyRuleView(
    const Context& ctx, platform::WfpSession* session, const CrashGuardRecord& record,
    const std::vector<platform::WfpFilter>& overlay, const RuleReader& read_rules,
    std::optional<bool> persistent = std::nullopt);

// The rule view over the plain listing (effective weights), with the overlay rules that other
// parts place in the guard's sublayer.
Result<CrashGuardInventory> inspectCrashGuardPolicyWithOverlay(
    const Context& ctx, platform::WfpSession* session, const CrashGuardRecord& record,
    const std::vector<platform::WfpFilter>& overlay, std::optional<bool> persistent = std::nullopt);

// The same over the configured listing (requested weights): for a check inside the transaction
// that has just added the rules.
Result<CrashGuardInventory> inspectCrashGuardConfiguredPolicyWithOverlay(
    const Context& ctx, platform::WfpSession* session, const CrashGuardRecord& record,
    const std::vector<platform::WfpFilter>& overlay, std::optional<bool> persistent = std::nullopt);

// The plain view without overlay and without a persistence flag.
Result<CrashGuardInventory> inspectCrashGuardPolicy(const Context& ctx,
                                                    platform::WfpSession* session,
                                                    const CrashGuardRecord& record);

}  // namespace vantora::networkhost::crashguard
