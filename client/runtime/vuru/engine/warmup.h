// The validation warm-up at host start: the installed core is hashed and its version checked in
// the background, so the first connect finds both in the validation cache.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/vuru/engine/validation_cache.h"

namespace vantora::vuru {

// Reads the engines folder's build record leniently; when it names `xray` with a digest, fills
// `cache` for the core with that digest and the version check. Any other outcome does nothing.
void WarmVuruValidationCache(const Context& ctx, VuruValidationCache& cache,
                             const std::filesystem::path& engines_dir);

// The warm-up as a job for a task of its own, announced to `cache` at once: a launch that comes
// before the job has run waits for it (AwaitWarmup) as for a warm-up under way. The announcement
// ends when the job has run, or when it is dropped without running.
std::function<void()> VuruWarmupJob(const Context& ctx, std::shared_ptr<VuruValidationCache> cache,
                                    std::filesystem::path engines_dir);

}  // namespace vantora::vuru
