// Test values shared by the protection's tests: the tunnel adapter and the engine executable.
#pragma once

#include <cstdint>

namespace vantora::networkhost::protection::testing {

inline constexpr uint64_t kTunLuid = 0x0006'0000'0000'0042;
inline constexpr const char* kEngine = "/opt/vantora/xray";

}  // namespace vantora::networkhost::protection::testing
