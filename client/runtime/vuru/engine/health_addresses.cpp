/*
 * Keeps one address per probe host under a mutex and judges its age when it is read, so an expired
 * entry stays in the map until the next store overwrites it.
 */
#include "client/runtime/vuru/engine/health_addresses.h"

#include "client/runtime/vuru/prepare/gate.h"

namespace vantora::vuru {

std::optional<std::string> VuruHealthAddresses::get(std::string_view host) const {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(host);
    // Strictly less: an entry is served at 59 s and refused at exactly 60 s.
    if (it != entries_.end() && clock_.Steady() < it->second.until) return it->second.address;
  }
  if (host == kVuruSecondaryProbeHost) return std::string(kVuruSecondaryProbeAddress);
  return std::nullopt;
}

void VuruHealthAddresses::put(std::string_view host, std::string_view address) {
  if (host != kVuruPrimaryProbeHost && host != kVuruSecondaryProbeHost) return;
  std::lock_guard lock(mu_);
  entries_[std::string(host)] = Entry{std::string(address), clock_.Steady() + kFreshness};
}

}  // namespace vantora::vuru
