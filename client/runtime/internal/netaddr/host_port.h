// Splitting "host:port" as network addresses are written, the port left unchecked.
#pragma once

#include <optional>
#include <string_view>

namespace vantora::netaddr {

struct HostPort {
  std::string_view host;  // without the brackets of "[v6]:port"; may be empty
  std::string_view port;  // may be empty or anything but brackets; callers check it
};

// "host:port" or "[host]:port". Nothing on a missing port, on more than one colon outside
// brackets, on a "]" not followed by the last colon, and on any other "[" or "]".
std::optional<HostPort> SplitHostPort(std::string_view text);

}  // namespace vantora::netaddr
