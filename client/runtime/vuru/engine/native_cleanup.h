// The engine's cleanup over the machine's own tables: the network cleanup's steps for the
// engine's adapters and filtering objects, with the core image taken from the engine's binary.
#pragma once

#include <memory>

#include "client/runtime/vuru/engine/cleanup.h"

namespace vantora::vuru {

std::shared_ptr<VuruEngineCleanup> NativeVuruEngineCleanup();

}  // namespace vantora::vuru
