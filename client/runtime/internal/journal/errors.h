// The error values and limits shared by every recovery journal and the code around them. Each
// error is returned bare or wrapped; callers test for it through the wrapping with Is().
#pragma once

#include <cstddef>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::journal {

inline constexpr std::string_view kRecoveryInvalid = "recovery_record_invalid";
inline constexpr std::string_view kRecoveryIDMismatch = "recovery_record_id_mismatch";
inline constexpr std::string_view kRecoveryPending = "recovery_pending";
inline constexpr std::string_view kRecoveryStale = "recovery_checkpoint_stale";
inline constexpr std::string_view kRecoveryBlocked = "recovery_required";

// An argument, path, record or journal document is not acceptable.
inline const Error ErrRecoveryInvalid{std::string(kRecoveryInvalid)};
// The journal on disk, or the registered session, belongs to another identifier.
inline const Error ErrRecoveryIDMismatch{std::string(kRecoveryIDMismatch)};
// A journal that is created once already exists.
inline const Error ErrRecoveryPending{std::string(kRecoveryPending)};
// The journal on disk is not the record that the caller expected.
inline const Error ErrRecoveryStale{std::string(kRecoveryStale)};
// Work is refused because recovery is still owed.
inline const Error ErrRecoveryBlocked{std::string(kRecoveryBlocked)};

// The route journal's size limit and the read limit of readRecoveryFile.
inline constexpr size_t maxRecoveryBytes = 1048576;
inline constexpr int recoveryReplaceAttempts = 8;
inline constexpr size_t maxRecoveryIDLength = 128;
inline constexpr int journalJSONMaxDepth = 64;

}  // namespace vantora::journal
