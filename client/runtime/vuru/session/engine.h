// What the session needs of the engine that carries the tunnel: start, health checks through
// the tunnel, liveness and a stop that proves the engine's leftovers gone; plus the optional
// extras the status shows when an engine has them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/vuru/session/connection_trace.h"

namespace vantora::vuru {

// All operations may be called from any thread. Running, Exited, ConnectionChecks and
// PingMs are cheap and never block: the controller calls them under its own lock.
class VuruVPNEngine {
 public:
  virtual ~VuruVPNEngine() = default;

  // One health check through the tunnel, bounded by `ctx`.
  virtual Status Health(const Context& ctx) = 0;
  // The engine process is alive.
  virtual bool Running() const = 0;
  virtual Status Start(const Context& ctx) = 0;
  // Stops the engine and proves its leftovers (process, adapter, routes) gone.
  virtual Status Stop(const Context& ctx) = 0;

  // A context that ends when the engine process ends; nothing when the engine cannot tell.
  virtual std::optional<Context> Exited() const { return std::nullopt; }
  // The engine's own probe checks of its last health check; nothing when it keeps none.
  virtual std::optional<std::vector<ConnectionCheck>> ConnectionChecks() const {
    return std::nullopt;
  }
  // The last measured probe time; nothing when none was measured (or the engine measures none).
  virtual std::optional<int64_t> PingMs() const { return std::nullopt; }
};

// Makes a new, not yet started engine for one engine configuration (a JSON object).
using VuruVPNEngineFactory =
    std::function<Result<std::shared_ptr<VuruVPNEngine>>(std::string_view config)>;

}  // namespace vantora::vuru
