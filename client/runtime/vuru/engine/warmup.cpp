#include "client/runtime/vuru/engine/warmup.h"

#include <atomic>
#include <memory>
#include <utility>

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

namespace {

// Holds the cache's expectation of a warm-up; ends it once, on End or at the latest when the
// last copy of the job goes.
class AnnouncedWarmup {
 public:
  explicit AnnouncedWarmup(std::shared_ptr<VuruValidationCache> cache) : cache_(std::move(cache)) {
    cache_->ExpectWarmup();
  }
  ~AnnouncedWarmup() { End(); }
  AnnouncedWarmup(const AnnouncedWarmup&) = delete;
  AnnouncedWarmup& operator=(const AnnouncedWarmup&) = delete;

  VuruValidationCache& cache() { return *cache_; }
  void End() {
    if (!ended_.exchange(true)) cache_->EndExpectedWarmup();
  }

 private:
  std::shared_ptr<VuruValidationCache> cache_;
  std::atomic<bool> ended_{false};
};

}  // namespace

std::function<void()> VuruWarmupJob(const Context& ctx, std::shared_ptr<VuruValidationCache> cache,
                                    std::filesystem::path engines_dir) {
  auto announced = std::make_shared<AnnouncedWarmup>(std::move(cache));
  return [ctx, engines_dir = std::move(engines_dir), announced] {
    WarmVuruValidationCache(ctx, announced->cache(), engines_dir);
    announced->End();
  };
}

}  // namespace vantora::vuru
