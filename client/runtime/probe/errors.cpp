/*
 * Holds the shared error object that stands for a failed remote health check.
 */
#include "client/runtime/probe/errors.h"

#include <string>

namespace vantora::probe {

const Error ErrRemoteHealthFailed{std::string(kRemoteHealthFailed)};

}  // namespace vantora::probe
