// The adapter a TUN engine double brings up for the name its configuration gives: rows in the
// emulated machine's interface and address tables (the GUID that follows from the name, a fresh
// index, a virtual adapter's type, status up), or, when the machine's IP helper runs on the
// kernel's tables, a real tun device carried to the engine's server (double_real_tun.h). Stop
// takes the adapter away again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "testing/engines/double_real_tun.h"

namespace vantora::testing {

class DoubleAdapter {
 public:
  // Selects the backend from the machine root in VANTORA_MACHINE_ROOT (which the caller sets).
  // On the emulated tables `before_up` (when given) runs with the adapter's index once it is
  // chosen and before the adapter appears in them; a real tun device does not call it.
  static Result<std::unique_ptr<DoubleAdapter>> Start(
      const RealTunSettings& settings, const std::string& description,
      const std::function<void(uint32_t index)>& before_up = {});
  ~DoubleAdapter();
  DoubleAdapter(const DoubleAdapter&) = delete;
  DoubleAdapter& operator=(const DoubleAdapter&) = delete;

  uint32_t index() const { return index_; }
  // The kernel link when the adapter is a real tun device; empty on the emulated tables.
  const std::string& link() const { return link_; }
  void Stop();

 private:
  DoubleAdapter() = default;
  uint32_t index_ = 0;
  std::string link_;
  std::unique_ptr<RealTun> real_;
};

// Takes the rows of the emulated adapter with `index` out of the tables.
void RemoveEmulatedAdapter(uint32_t index);

}  // namespace vantora::testing
