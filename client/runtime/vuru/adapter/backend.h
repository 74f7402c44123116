// What the engine cleanup reads and changes of the machine's adapters: the network state left on
// one adapter and the three views of the adapter backend that the retirement, the adapter
// removal and the offline uninstall work against (the native one is native_adapters.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::vuru {

// Routes, unicast addresses and DNS servers left on one adapter.
struct vuruAdapterNetwork {
  int64_t routes = 0;
  int64_t addresses = 0;
  int64_t dns = 0;

  bool Clean() const { return routes == 0 && addresses == 0 && dns == 0; }
  friend bool operator==(const vuruAdapterNetwork&, const vuruAdapterNetwork&) = default;
};

// "Down" throughout the cleanup: operational status 2 (down), 6 (not present) or 7 (lower layer
// down).
bool vuruOperStatusDown(uint32_t oper_status);
bool vuruAdapterDown(const platform::InterfaceRow& row);

// The adapter removal's view.
class vuruAdapterBackend {
 public:
  virtual ~vuruAdapterBackend() = default;
  virtual Result<platform::InterfaceRow> Current(const Context& ctx, platform::NetLuid luid) = 0;
  virtual Status DeleteRoutes(const Context& ctx, platform::NetLuid luid) = 0;
  virtual Status Remove(const Context& ctx, std::string_view interface_guid) = 0;
  virtual Result<std::vector<platform::InterfaceRow>> Snapshot(const Context& ctx) = 0;
};

// The retirement's view.
class vuruRetirementBackend {
 public:
  virtual ~vuruRetirementBackend() = default;
  virtual Status ClearNetwork(const Context& ctx, const platform::InterfaceRow& row) = 0;
  virtual Result<platform::InterfaceRow> Current(const Context& ctx, platform::NetLuid luid) = 0;
  virtual Result<vuruAdapterNetwork> Network(const Context& ctx,
                                             const platform::InterfaceRow& row) = 0;
  virtual Status ProcessesAbsent(const Context& ctx) = 0;
  virtual Result<std::vector<platform::InterfaceRow>> Snapshot(const Context& ctx) = 0;
};

// The offline uninstall's view: all seven operations.
class vuruUninstallAdapterBackend : public vuruAdapterBackend, public vuruRetirementBackend {};

}  // namespace vantora::vuru
