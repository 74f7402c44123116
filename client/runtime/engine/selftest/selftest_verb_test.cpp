// The `--self-test` verb. A program of its own: the verb puts the test process into the
// kill-on-close job.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "client/runtime/engine/core/identity.h"
#include "client/runtime/engine/selftest/selftest.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/engines/engines_fixture.h"
#include "testing/engines/private_loopback.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::engine {
namespace {

TEST(SelfTestVerbTest, AllThreeCoresPassThenOneMissingRecordFailsTheVerb) {
  testing::UsePrivateLoopback();
  if (!testing::V2rayAvailable()) GTEST_SKIP() << "v2ray is not installed";
  platform::testing::ScopedMachineRoot machine;
  fs::TestTempDir engines;
  ASSERT_TRUE(testing::InstallTestEngines(engines.path()));

  // How long the three runs take is measured by the self-test benchmark, not bounded here.
  std::ostringstream out;
  EXPECT_EQ(RunSelfTestVerb(out, engines.path()), 0);
  EXPECT_EQ(out.str(), R"({"results":[{"engine":"xray","success":true,"stage":"closed"},)"
                       R"({"engine":"mihomo","success":true,"stage":"closed"},)"
                       R"({"engine":"sing-box","success":true,"stage":"closed"}],)"
                       R"("schema":1,"scope":"loopback_only","success":true})"
                       "\n");

  std::filesystem::remove(BuildRecordPath(engines.path(), "sing-box"));
  std::ostringstream failed;
  EXPECT_EQ(RunSelfTestVerb(failed, engines.path()), 1);
  auto doc = nlohmann::json::parse(failed.str());
  EXPECT_EQ(doc["success"], false);
  ASSERT_EQ(doc["results"].size(), 3u);
  EXPECT_EQ(doc["results"][0]["success"], true);
  EXPECT_EQ(doc["results"][1]["success"], true);
  EXPECT_EQ(doc["results"][2]["engine"], "sing-box");
  EXPECT_EQ(doc["results"][2]["stage"], "binary");
  EXPECT_EQ(doc["results"][2]["error"], "self_test_failed");
}

}  // namespace
}  // namespace vantora::engine
