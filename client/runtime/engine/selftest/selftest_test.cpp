// The self-test against real v2ray (as Xray) and the engine doubles.
#include "client/runtime/engine/selftest/selftest.h"

#include <gtest/gtest.h>

#include "client/runtime/engine/core/identity.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/engines/engines_fixture.h"
#include "testing/engines/private_loopback.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::engine {
namespace {

namespace stdfs = std::filesystem;
using fs::TestTempDir;

// Every test works in an engines folder of its own, filled by SetUp before the body runs, so a
// record removed or a behaviour file written in one test does not reach another.
class SelfTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UsePrivateLoopback();
    ASSERT_TRUE(testing::InstallTestEngines(engines_.path()));
  }

  // Makes every run of the installed double behave as given.
  void Misbehave(std::string_view id, std::string_view behaviour) {
    // The file name is the whole executable path with ".double.json" added, so it lies beside the
    // binary and applies to every later run until it is removed.
    TestTempDir::Write(EngineExecutablePath(engines_.path(), id).string() + ".double.json",
                       behaviour);
  }

  SelfTestResult Run(std::string_view id) {
    return RunSelfTest(Context::Background(), id, engines_.path());
  }

  platform::testing::ScopedMachineRoot machine_;
  TestTempDir engines_;
};

TEST_F(SelfTestTest, RealV2rayPassesAsXray) {
  if (!testing::V2rayAvailable()) GTEST_SKIP() << "v2ray is not installed";
  SelfTestResult r = Run("xray");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(SelfTestResultJson(r), R"({"engine":"xray","success":true,"stage":"closed"})");
}

TEST_F(SelfTestTest, StagesOfFailure) {
  struct Case {
    std::string name;
    std::string id;
    std::function<void()> arrange;
    bool success;
    std::string stage;
  } cases[] = {
      {"sing-box double", "sing-box", [] {}, true, "closed"},
      {"mihomo double", "mihomo", [] {}, true, "closed"},
      {"late listener", "sing-box", [&] { Misbehave("sing-box", R"({"listen_delay_ms":1000})"); },
       true, "closed"},
      {"nimbar has no probe", "nimbar", [] {}, false, "binary"},
      {"missing record", "mihomo",
       [&] { stdfs::remove(BuildRecordPath(engines_.path(), "mihomo")); }, false, "binary"},
      {"record of another engine", "sing-box",
       [&] {
         // The digest has its full 64 characters but the id names mihomo in sing-box's record, so
         // the test must already stop at "binary", before anything is started.
         TestTempDir::Write(BuildRecordPath(engines_.path(), "sing-box"),
                            R"({"id":"mihomo","sha256":")" + std::string(64, 'a') + "\"}");
       },
       false, "binary"},
      {"digest mismatch", "sing-box",
       [&] {
         // With the right id the same made-up digest gets past "binary" and is refused at "start",
         // which tells this case apart from the one above.
         TestTempDir::Write(BuildRecordPath(engines_.path(), "sing-box"),
                            R"({"id":"sing-box","sha256":")" + std::string(64, 'a') + "\"}");
       },
       false, "start"},
      {"no authentication", "mihomo", [&] { Misbehave("mihomo", R"({"run":"no_auth"})"); }, false,
       "auth"},
      {"exits before answering", "sing-box", [&] { Misbehave("sing-box", R"({"run":"exit1"})"); },
       false, "auth"},
  };
  for (const Case& c : cases) {
    // Earlier cases delete or overwrite build records. Without a fresh install, the record removed
    // for "missing record" would make "no authentication" stop at "binary" instead of "auth".
    ASSERT_TRUE(testing::InstallTestEngines(engines_.path()));
    for (std::string_view id : {"sing-box", "mihomo"}) {
      // Behaviour files outlive their case: the exit or delay set for one would otherwise change
      // the next run of that engine. Removing a file that does not exist is no error.
      stdfs::remove(EngineExecutablePath(engines_.path(), id).string() + ".double.json");
    }
    c.arrange();
    SelfTestResult r = Run(c.id);
    EXPECT_EQ(r.Success, c.success) << c.name;
    EXPECT_EQ(r.Stage, c.stage) << c.name;
    EXPECT_EQ(r.Error, c.success ? "" : "self_test_failed") << c.name;
  }
}

TEST(SelfTestDocumentTest, MembersInTheirOrder) {
  std::vector<SelfTestResult> results = {{"xray", true, "closed", ""},
                                         {"mihomo", false, "binary", "self_test_failed"}};
  // One failed engine makes the document's own "success" false, and the passing result has no
  // "error" member at all, not an empty one.
  EXPECT_EQ(SelfTestDocument(results),
            R"({"results":[{"engine":"xray","success":true,"stage":"closed"},)"
            R"({"engine":"mihomo","success":false,"stage":"binary","error":"self_test_failed"}],)"
            R"("schema":1,"scope":"loopback_only","success":false})");
}

}  // namespace
}  // namespace vantora::engine
