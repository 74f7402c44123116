// The log section of the Xray configuration used by the VPN session.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>

namespace vantora::logging {

inline constexpr char kXrayErrorLogName[] = "vuru-error.log";

// {"access":"none","error":"<workRoot>/vuru-error.log","loglevel":"warning","maskAddress":"half"}
// (a map, so its keys come out in ascending order).
nlohmann::json DefaultXrayLogConfig(const std::filesystem::path& work_root);

}  // namespace vantora::logging
