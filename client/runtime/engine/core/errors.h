// Failure values of the proxy core component. Each error's text is its failure code; callers
// compare with Error::Is and pass the text on.
#pragma once

#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::engine {

// These texts are the failure codes themselves, so changing one changes what callers pass on and
// what comparisons expect. Being compile-time constants, they can be used at any point, even
// before the Error objects below exist.
inline constexpr std::string_view kEngineUnavailable = "engine_unavailable";
inline constexpr std::string_view kEngineBinaryVerificationFailed =
    "engine_binary_verification_failed";
inline constexpr std::string_view kInvalidEngineConfig = "invalid_engine_config";
inline constexpr std::string_view kEngineLaunchFailed = "engine_launch_failed";
inline constexpr std::string_view kEngineAlreadyRunning = "engine_already_running";
inline constexpr std::string_view kEngineSecretRecoveryFailed = "engine_secret_recovery_failed";
// The two validation codes have no Error object below; code that reports them has to build its own
// from the text.
inline constexpr std::string_view kEngineValidationCanceled = "engine_validation_canceled";
inline constexpr std::string_view kEngineValidationDeadlineExceeded =
    "engine_validation_deadline_exceeded";
inline constexpr std::string_view kEngineChainStartFailed = "engine_chain_start_failed";
inline constexpr std::string_view kEngineChainReadinessFailed = "engine_chain_readiness_failed";
inline constexpr std::string_view kEngineChainCleanupUnconfirmed =
    "engine_chain_cleanup_unconfirmed";

// One object per code for the whole program, defined in errors.cpp. A failure may join several of
// them, as a chain start that also fails to clean up does, so test with Is for each code.
extern const Error ErrUnavailable;
extern const Error ErrBinary;
extern const Error ErrInvalidConfig;
extern const Error ErrLaunch;
extern const Error ErrAlreadyRunning;
extern const Error ErrSecretRecovery;
extern const Error ErrChainStart;
extern const Error ErrChainReadiness;
extern const Error ErrChainCleanup;

}  // namespace vantora::engine
