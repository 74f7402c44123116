// The one Xray core build the engine accepts: its version and source revision. The build record
// beside the core and the core's own `version` output must both name it.
#pragma once

#include <string_view>

namespace vantora::vuru {

inline constexpr int kVuruXrayMajor = 25;
inline constexpr int kVuruXrayMinor = 10;
inline constexpr int kVuruXrayPatch = 15;
// "<major>.<minor>.<patch>", as the build record's `version` holds it.
inline constexpr std::string_view kVuruXrayVersion = "25.10.15";
// The 40-character hexadecimal source revision the build record's `revision` must hold.
inline constexpr std::string_view kVuruXrayRevision = "5f1e7d0c39a2b84e6d2c0a9f3b7e1d4c8a6f2e90";

}  // namespace vantora::vuru
