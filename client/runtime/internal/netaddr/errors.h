// Failure codes of address and prefix parsing.
#pragma once

#include <string_view>

namespace vantora::netaddr {

inline constexpr std::string_view kInvalidAddress = "invalid_ip_address";
inline constexpr std::string_view kInvalidPrefix = "invalid_ip_prefix";

}  // namespace vantora::netaddr
