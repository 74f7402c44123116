// The last good address of each connectivity-check host, shared by every engine of the host so
// that a probe can try a known address while the name is resolved again.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/clock.h"

namespace vantora::vuru {

class VuruHealthAddresses {
 public:
  // An entry is used this long after it was stored.
  static constexpr Duration kFreshness = std::chrono::seconds(60);

  explicit VuruHealthAddresses(Clock& clock = Clock::System()) : clock_(clock) {}

  // The fresh address of `host`; else the secondary host's built-in address; else nothing.
  std::optional<std::string> get(std::string_view host) const;
  // Stores `address` for one of the two probe hosts; any other host is ignored.
  void put(std::string_view host, std::string_view address);

 private:
  struct Entry {
    std::string address;
    SteadyTime until;
  };

  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace vantora::vuru
