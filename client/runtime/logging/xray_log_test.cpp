/*
 * Pins the exact JSON text of the log section, key order included, since nlohmann::json objects
 * sort their keys by default.
 */
#include "client/runtime/logging/xray_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantora::logging {
namespace {

TEST(XrayLog, SectionWithSortedKeys) {
  EXPECT_EQ(DefaultXrayLogConfig("/var/lib/Vantora/engine-work").dump(),
            R"({"access":"none","error":"/var/lib/Vantora/engine-work/vuru-error.log",)"
            R"("loglevel":"warning","maskAddress":"half"})");
  // A trailing slash on the root adds no second separator.
  EXPECT_EQ(DefaultXrayLogConfig("/work/root/")["error"], "/work/root/vuru-error.log");
}

}  // namespace
}  // namespace vantora::logging
