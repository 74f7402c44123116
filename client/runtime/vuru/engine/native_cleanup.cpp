/*
 * Connects the engine's cleanup interface to the adapter code that works on the machine itself.
 * Cleaning and checking are separate calls that share no state here: owner name and binary come in
 * with the call.
 */
#include "client/runtime/vuru/engine/native_cleanup.h"

#include <string>

#include "client/runtime/vuru/adapter/native_adapters.h"
#include "client/runtime/vuru/adapter/retirement.h"

namespace vantora::vuru {
namespace {

class NativeCleanup final : public VuruEngineCleanup {
 public:
  Status cleanResources(const Context& ctx, std::string_view owner_name,
                        const std::filesystem::path& binary, bool owns_marker) override {
    return vuruCleanEngineResources(ctx, VuruEngineResources{.owner_name = std::string(owner_name),
                                                             .binary = binary,
                                                             .owns_marker = owns_marker});
  }

  Status retirementCheck(const Context& ctx, std::string_view owner_name,
                         const std::filesystem::path& binary) override {
    // Built anew for the call, since the adapters are tied to the binary passed in.
    vuruNativeAdapters native(binary);
    // With clear off, network state that is still there is reported as an error and left in place.
    return vuruRetireAdaptersWith(ctx, owner_name, /*clear=*/false, native);
  }

  // Other errors give false, including those that a later attempt may get past.
  bool waitsForRestart(const Error& err) const override {
    return err.Is(kVuruAdapterRemovalPending);
  }
};

}  // namespace

std::shared_ptr<VuruEngineCleanup> NativeVuruEngineCleanup() {
  return std::make_shared<NativeCleanup>();
}

}  // namespace vantora::vuru
