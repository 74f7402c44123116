// The update's failures are bare codes (lower-case words joined by "_", at most 64 characters)
// that the job publishes unchanged: an error whose code and text are both that code.
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::update {

inline Error CodeError(std::string_view code) { return Error(std::string(code)); }

}  // namespace vantora::update
