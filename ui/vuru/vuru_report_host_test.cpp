// The support report of a real service host after a real connect: the serving host with the
// engine double and the loopback subscription backend, asked over its pipe by the core program
// run as a second local account, as the desktop asks, on a machine with the stand-in system
// tools the report's collectors run. The bundle is opened with Debian's unzip: every collector
// answered, the engine's self-test passed, and nothing in it identifies the user or the
// subscription.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/systools/systools.h"
#include "client/runtime/profile/subscription/hwid.h"
#include "client/runtime/vuru/report/test_support.h"
#include "testing/host/core_request.h"
#include "ui/testing/test_service_host.h"

namespace vantora::ui {
namespace {

namespace stdfs = std::filesystem;

using vuru::testing::Slurp;
using vuru::testing::Unzip;

class VuruReportHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine's system tools, which the report's collectors run as the service.
    ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
    downloads_ = temp_.path() / "Downloads";
    Result<std::unique_ptr<testing::TestServiceHost>> host =
        testing::TestServiceHost::Start({.report_downloads = downloads_});
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    // The client's folder: its own, as a user's Downloads is.
    stdfs::create_directories(downloads_);
    ASSERT_EQ(::chown(downloads_.c_str(), host_->account().uid, host_->account().gid), 0);
    ::chmod(temp_.path().c_str(), 0755);
  }

  // One request through the core program run as the test account: its reply.
  nlohmann::json Request(std::string_view method, std::string_view params) {
    return host::testing::CoreRequest(*host_, method, params, epoch_);
  }

  platform::testing::ScopedMachineRoot machine_;
  platform::testing::ScopedTempDir temp_;
  stdfs::path downloads_;
  std::unique_ptr<testing::TestServiceHost> host_;
  std::string epoch_;  // the host's, once asked: the session methods require it
};

TEST_F(VuruReportHostTest, BundleAfterARealConnectHoldsNothingThatIdentifiesTheUser) {
  const nlohmann::json identity = Request("host_identity", "");
  ASSERT_TRUE(identity.contains("hostEpoch")) << identity.dump();
  epoch_ = identity["hostEpoch"];
  const nlohmann::json connected = Request(
      "connect_vuru_vpn",
      nlohmann::json{{"subscriptionUrl", testing::TestServiceHost::subscription_link()}}.dump());
  ASSERT_EQ(connected["ok"], true) << connected.dump() << host_->Log();
  ASSERT_EQ(connected["state"], "connected");

  const nlohmann::json saved = Request("save_vuru_report", "{}");
  ASSERT_EQ(saved["ok"], true) << saved.dump() << host_->Log();
  const nlohmann::json result = saved["diagnostic"];
  const std::string name = result["fileName"];
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(Vantora-report-\d{8}-\d{6}\.zip)")));
  const stdfs::path zip = result["zipPath"].get<std::string>();
  EXPECT_EQ(zip, downloads_ / name);
  EXPECT_EQ(result["sizeBytes"], stdfs::file_size(zip));
  EXPECT_LE(result["sizeBytes"].get<int64_t>(), 4194304);
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, host_->account().uid) << "made as the client, not as the service";
  EXPECT_EQ(st.st_mode & 0007, 0u) << "the user, the system account and the administrators only";

  const std::vector<std::string> entries = vuru::testing::ZipEntries(zip);
  ASSERT_GE(entries.size(), 9u);
  EXPECT_EQ(entries[0], "manifest-info.json");
  EXPECT_EQ(entries[1], "service-status.txt");
  EXPECT_EQ(entries[2], "connection-diagnostics.json");
  EXPECT_EQ(entries[3], "application-routing.json");
  EXPECT_EQ(entries.back(), "diagnostic-manifest.json");
  EXPECT_EQ(std::ranges::find(entries, "client-diagnostics.json"), entries.end());

  const stdfs::path out = temp_.path() / "out";
  Unzip({"-q", zip.string(), "-d", out.string()});
  const nlohmann::json manifest = nlohmann::json::parse(Slurp(out / "diagnostic-manifest.json"));
  // Every collector answered, and each artifact is the one the manifest names.
  for (const nlohmann::json& a : manifest["artifacts"]) {
    ASSERT_EQ(a["status"], "collected") << a.dump();
    EXPECT_EQ(a["sha256"], crypto::HexEncode(crypto::Sha256(Slurp(out / a["name"].get<std::string>()))))
        << a["name"];
  }
  ASSERT_FALSE(manifest["collection"].empty());
  for (const nlohmann::json& check : manifest["collection"]) {
    EXPECT_EQ(check["status"], "collected") << check.dump();
  }
  // The engine's self-test ran the installed engine as a local proxy and it answered.
  const std::string self_test = Slurp(out / "self-test.txt");
  EXPECT_NE(self_test.find("Xray Probe Success: true"), std::string::npos) << self_test;
  EXPECT_NE(self_test.find("Xray Probe Stage:   closed"), std::string::npos) << self_test;
  const nlohmann::json routing = nlohmann::json::parse(Slurp(out / "application-routing.json"));
  EXPECT_EQ(routing["available"], true) << "the engine's access log reached the trace";

  // Nothing in the bundle names the subscription, its token, the device or the user.
  const std::string link = testing::TestServiceHost::subscription_link();
  Result<std::string> hwid = profile::subscription::defaultDeviceHWID();
  ASSERT_TRUE(hwid);
  passwd* pw = ::getpwuid(host_->account().uid);
  ASSERT_NE(pw, nullptr);
  const std::string forbidden[] = {link, "/s/tok", "sub.vantora.app", *hwid, pw->pw_name,
                                   "5f1a7c3e-2b9d-4e8f-a6c1-0d3e4f5a6b7c"};
  for (const auto& file : stdfs::recursive_directory_iterator(out)) {
    if (!file.is_regular_file()) continue;
    const std::string content = Slurp(file.path());
    for (const std::string& needle : forbidden) {
      EXPECT_EQ(content.find(needle), std::string::npos)
          << file.path().filename() << " holds " << needle;
    }
  }
  const nlohmann::json stopped =
      Request("stop_vuru_vpn", nlohmann::json{{"sessionId", connected["sessionId"]}}.dump());
  EXPECT_EQ(stopped["ok"], true) << stopped.dump();
}

}  // namespace
}  // namespace vantora::ui
