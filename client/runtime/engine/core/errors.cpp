/*
 * Builds one shared Error per code, each owning a copy of the text. They are initialised at run
 * time, so static initialisers in other source files must not use them.
 */
#include "client/runtime/engine/core/errors.h"

#include <string>

namespace vantora::engine {

const Error ErrUnavailable{std::string(kEngineUnavailable)};
const Error ErrBinary{std::string(kEngineBinaryVerificationFailed)};
const Error ErrInvalidConfig{std::string(kInvalidEngineConfig)};
const Error ErrLaunch{std::string(kEngineLaunchFailed)};
const Error ErrAlreadyRunning{std::string(kEngineAlreadyRunning)};
const Error ErrSecretRecovery{std::string(kEngineSecretRecoveryFailed)};
const Error ErrChainStart{std::string(kEngineChainStartFailed)};
const Error ErrChainReadiness{std::string(kEngineChainReadinessFailed)};
const Error ErrChainCleanup{std::string(kEngineChainCleanupUnconfirmed)};

}  // namespace vantora::engine
