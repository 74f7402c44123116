#include "client/runtime/engine/core/errors.h"

#include <string>

namespace vantora::engine {

const Error ErrUnavailable{std::string(kEngineUnavailable)};
const Error ErrBinary{std::string(kEngineBinaryVerificationFailed)};
const Error ErrInvalidConfig{std::string(kInvalidEngineConfig)};
const Error ErrLaunch{std::string(kEngineLaunchFailed)};
const Error ErrAlreadyRunning{std::string(kEngineAlreadyRunning)};
const Error ErrSecretRecovery{std::string(kEngineSecretRecoveryFailed)};

}  // namespace vantora::engine
