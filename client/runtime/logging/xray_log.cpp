/*
 * Builds the log section of the Xray configuration, in which only the error log path varies, with
 * the work root.
 */
#include "client/runtime/logging/xray_log.h"

#include <nlohmann/json.hpp>

namespace vantora::logging {

nlohmann::json DefaultXrayLogConfig(const std::filesystem::path& work_root) {
  nlohmann::json log = nlohmann::json::object();
  log["loglevel"] = "warning";
  log["access"] = "none";
  log["error"] = (work_root / kXrayErrorLogName).lexically_normal().string();
  log["maskAddress"] = "half";
  return log;
}

}  // namespace vantora::logging
