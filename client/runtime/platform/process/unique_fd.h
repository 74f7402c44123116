// Owning file descriptor used inside the process port: the platform's one owned-handle type.
#pragma once

#include "client/runtime/platform/filesec/file_handle.h"

namespace vantora::platform::process_internal {

using UniqueFd = platform::FileHandle;

}  // namespace vantora::platform::process_internal
