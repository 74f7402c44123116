// Retirement of the engine's resources: the check over every engine adapter (down, no routes,
// addresses or DNS servers, unchanged on a second read, no engine process), optionally clearing
// what is left first; the engine's cleanup step after its process exited; and the order in which
// a stopped engine's protection overlay and resources are released.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/vuru/adapter/backend.h"

namespace vantora::vuru {

// An adapter's removal waits for a restart; the engine's retirement loop stops retrying on it.
inline constexpr std::string_view kVuruAdapterRemovalPending = "vuru_adapter_removal_pending";

// Every engine adapter (of alias `name`, or all when empty) must be down and carry nothing;
// with `clear` its network is cleared first, after proving the adapter unchanged. A second
// snapshot must show the same adapters, still down and clean, and no engine process may run.
// "vuru_adapter_not_down", "vuru_adapter_network_remains", "vuru_adapter_changed", or the
// failure of a read. With `clear` off nothing is changed: the read-only retirement proof.
Status vuruRetireAdaptersWith(const Context& ctx, std::string_view name, bool clear,
                              vuruRetirementBackend& backend);

// Runs `close_overlay`, then `retire`, with the same context. Success when `retire` succeeded,
// even if the overlay close failed; otherwise the overlay's failure (when there is one) joined
// before the retirement's.
Status vuruRetireAfterProcessExit(const Context& ctx,
                                  const std::function<Status(const Context&)>& close_overlay,
                                  const std::function<Status(const Context&)>& retire);

// What the engine's cleanup reads of the engine object.
struct VuruEngineResources {
  std::string owner_name;        // the adapter alias of the owner marker; may be empty
  std::filesystem::path binary;  // the engine executable's full path
  bool owns_marker = false;
  // The engine's read-only absence check, run last; when not given, the read-only retirement
  // proof for the owner's alias stands in for it.
  std::function<Status(const Context&)> verify_absent{};
};

// The engine's cleanup step: nothing unless it owns the marker; then no engine process, its
// filtering objects removed, its adapters retired with clearing, its filtering objects proven
// gone, and the absence check. Every failure after the first check is written to the debug log.
Status vuruCleanEngineResources(const Context& ctx, const VuruEngineResources& engine);

}  // namespace vantora::vuru
