// What the engine needs of the network cleanup to retire its leftovers: the cleanup itself and
// the read-only adapter retirement check. The host wires the real backend; until it does, every
// call fails, so a stop can never report an engine gone that nobody checked.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::vuru {

inline constexpr std::string_view kVuruCleanupUnavailable = "vuru_engine_cleanup_unavailable";

class VuruEngineCleanup {
 public:
  virtual ~VuruEngineCleanup() = default;

  // Removes what the engine left (firewall objects, adapter state) for the adapter `owner_name`
  // (every engine adapter when empty); acts only when `owns_marker` is set.
  virtual Status cleanResources(const Context& ctx, std::string_view owner_name,
                                const std::filesystem::path& binary, bool owns_marker) = 0;
  // With clearing off: no core from the engines folder of `binary` runs, and every engine
  // adapter is down with no routes, addresses or DNS servers, the same on a second read.
  virtual Status retirementCheck(const Context& ctx, std::string_view owner_name,
                                 const std::filesystem::path& binary) = 0;
  // The cleanup failed because an adapter removal waits for a restart: retrying cannot help.
  virtual bool waitsForRestart(const Error& /*err*/) const { return false; }
};

// The cleanup of an engine whose host has wired none: every call fails with
// kVuruCleanupUnavailable.
std::shared_ptr<VuruEngineCleanup> UnwiredVuruEngineCleanup();

}  // namespace vantora::vuru
