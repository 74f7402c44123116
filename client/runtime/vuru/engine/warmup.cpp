#include "client/runtime/vuru/engine/warmup.h"

#include <memory>

#include "client/runtime/engine/core/identity.h"
#include "client/runtime/vuru/engine/xray.h"

namespace vantora::vuru {

void WarmVuruValidationCache(const Context& ctx, VuruValidationCache& cache,
                             const std::filesystem::path& engines_dir) {
  Result<std::string> text = engine::ReadBuildRecord(engines_dir, engine::kXray);
  if (!text) return;
  Result<engine::BuildRecord> record = engine::DecodeBuildRecord(*text);
  if (!record || record->id != engine::kXray || record->sha256.empty()) return;
  // An engine object with only its binary runs the version check exactly as a launch would.
  std::shared_ptr<VuruXray> core =
      recoveredVuruXrayEngine(engines_dir, {}, vuruOwner{}, /*owns_marker=*/false, nullptr);
  cache.Warmup(ctx, core->binary(), record->sha256,
               [core](const Context& c) -> Status { return core->RunVersionCheck(c); });
}

}  // namespace vantora::vuru
