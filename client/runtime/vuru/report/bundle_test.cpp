// The support report bundle end to end on real files: the archive placed, sized and checked with
// Debian's own unzip (not only the library that wrote it), the entry order and manifest, log
// tails, masking of what the files hold, and a Downloads folder that is a link.
#include "client/runtime/vuru/report/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/vuru/report/test_support.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::vuru {
namespace {

namespace stdfs = std::filesystem;

using testing::Slurp;
using testing::Unzip;

std::vector<std::string> Entries(const stdfs::path& zip) { return testing::ZipEntries(zip); }

CollectorEnvironment QuietTools() {
  CollectorEnvironment env;
  env.run_tool = [](const Context&, std::string_view tool, const std::vector<std::string>&,
                    Duration) -> Result<std::string> {
    if (tool == "route.exe") return std::string("route table: gateway 8.8.8.8\n");
    if (tool == "ipconfig.exe") return std::string("  \n\n");
    return Error("command_failed");
  };
  env.self_test = [](const Context&, const stdfs::path&, bool& ok, std::string& stage,
                     std::string& error) {
    ok = false;
    stage = "engine_missing";
    error = "self_test_failed";
  };
  return env;
}

class BundleTest : public ::testing::Test {
 protected:
  BundleTest() {
    stdfs::create_directories(work_);
    stdfs::create_directories(exe_);
    stdfs::create_directories(logs_);
    ::chmod(temp_.path().c_str(), 0711);
    ::chmod(data_.c_str(), 0711);
  }

  ReportRequest Request() {
    ReportRequest r;
    r.exe_dir = exe_;
    r.work_root = work_;
    r.status = IdleRecord();
    r.caller.downloads_override = downloads_;
    r.env = QuietTools();
    r.log_folders = {logs_, work_};
    return r;
  }

  platform::testing::ScopedTempDir temp_;
  stdfs::path data_ = temp_.path() / "data";
  stdfs::path work_ = data_ / "engine-work";
  stdfs::path exe_ = temp_.path() / "install";
  stdfs::path logs_ = temp_.path() / "logs";
  stdfs::path downloads_ = temp_.path() / "home" / "Downloads";
};

TEST_F(BundleTest, ArchiveAsUnzipSeesIt) {
  // A 600 KiB log, a subscription file and an update record.
  std::string big(600 * 1024, 'a');
  for (size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
  std::ofstream(logs_ / "big.log") << big;
  std::ofstream(work_ / "vuru_subscription.json")
      << R"({"url":"https://sub.example/sub/abcdef1234","rawConfig":{"a":1},"plan":"pro"})";
  std::ofstream(work_ / "update-resume.json")
      << R"({"schema":1,"params":{"subscriptionUrl":"vantora://import?token=zz","lanBypass":true}})";

  Result<ReportResult> r = collectSupportReport(Context::Background(), Request());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(std::regex_match(r->file_name, std::regex(R"(Vantora-report-\d{8}-\d{6}\.zip)")));
  EXPECT_EQ(r->zip_path, downloads_ / r->file_name);
  EXPECT_EQ(r->size_bytes, static_cast<int64_t>(stdfs::file_size(r->zip_path)));
  EXPECT_LE(r->size_bytes, kReportMaxBytes);
  const nlohmann::json reply = nlohmann::json::parse(ReportResultJson(*r));
  EXPECT_EQ(reply["fileName"], r->file_name);
  EXPECT_EQ(reply["sizeBytes"], r->size_bytes);

  const std::vector<std::string> want = {
      "manifest-info.json",      "service-status.txt",       "application-routing.json",
      "application-routing.txt", "route-print.txt",          "dns-servers.txt",
      "wintun-adapter.txt",      "service-events.txt",       "self-test.txt",
      "logs/big.log",            "logs/engine_update-resume.json",
      "logs/engine_vuru_subscription.json", "diagnosis.json", "diagnosis.txt",
      "collection-summary.txt",  "diagnostic-manifest.json"};
  EXPECT_EQ(Entries(r->zip_path), want);

  const stdfs::path out = temp_.path() / "out";
  Unzip({"-q", r->zip_path.string(), "-d", out.string()});
  const nlohmann::json manifest = nlohmann::json::parse(Slurp(out / "diagnostic-manifest.json"));
  ASSERT_EQ(manifest["artifacts"].size(), want.size() - 1);
  for (const nlohmann::json& a : manifest["artifacts"]) {
    const std::string name = a["name"];
    EXPECT_EQ(a["sha256"], crypto::HexEncode(crypto::Sha256(Slurp(out / name)))) << name;
    EXPECT_EQ(a["bytes"], stdfs::file_size(out / name)) << name;
  }
  EXPECT_EQ(manifest["captureId"].get<std::string>().size(), 32u);
  EXPECT_EQ(manifest["collection"].size(), 4u);
  EXPECT_EQ(manifest["collection"][0]["status"], "unavailable");
  EXPECT_EQ(manifest["collection"][1]["status"], "collected");
  EXPECT_EQ(manifest["collection"][2]["code"], "command_failed");

  const std::string log = Slurp(out / "logs/big.log");
  EXPECT_TRUE(log.starts_with("[... truncated 90112 earlier bytes ...]\n")) << log.substr(0, 60);
  EXPECT_EQ(log.size(), std::string("[... truncated 90112 earlier bytes ...]\n").size() + 524288);
  const std::string route = Slurp(out / "route-print.txt");
  EXPECT_EQ(route, "route table: gateway [MASKED-IP]");
  const nlohmann::json sub = nlohmann::json::parse(Slurp(out / "logs/engine_vuru_subscription.json"));
  EXPECT_EQ(sub["url"], "[MASKED-SUBSCRIPTION-URL]");
  EXPECT_EQ(sub["rawConfig"], "[MASKED-CONFIG]");
  EXPECT_EQ(sub["plan"], "pro");
  const std::string resume = Slurp(out / "logs/engine_update-resume.json");
  EXPECT_EQ(resume.find("token=zz"), std::string::npos) << resume;
  EXPECT_NE(resume.find("[MASKED-SUBSCRIPTION-URL]"), std::string::npos);
  const std::string summary = Slurp(out / "collection-summary.txt");
  EXPECT_NE(summary.find("- logs/big.log                        (  524328 bytes)\n"),
            std::string::npos)
      << summary;
  const std::string diagnosis = Slurp(out / "diagnosis.txt");
  EXPECT_NE(diagnosis.find("[warning] client_not_healthy"), std::string::npos);
  EXPECT_NE(diagnosis.find("[gap] collection_incomplete"), std::string::npos);
  EXPECT_NE(Slurp(out / "self-test.txt").find("Masking Engine Self-Check: ok=true"),
            std::string::npos);
}

TEST_F(BundleTest, ClientDiagnosticsStoredAsReceivedAndOnlyWhenGiven) {
  for (const char* params : {"", "{}", R"({"clientDiagnostics":null})"}) {
    ReportRequest req = Request();
    req.raw_params = params;
    Result<ReportResult> r = collectSupportReport(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    for (const std::string& e : Entries(r->zip_path)) EXPECT_NE(e, "client-diagnostics.json");
  }
  ReportRequest req = Request();
  req.raw_params = R"({"clientDiagnostics": {"b": 1,   "a": "dial 8.8.8.8"}})";
  Result<ReportResult> r = collectSupportReport(Context::Background(), req);
  ASSERT_TRUE(r);
  const stdfs::path out = temp_.path() / "out2";
  Unzip({"-q", "-o", r->zip_path.string(), "-d", out.string()});
  EXPECT_EQ(Slurp(out / "client-diagnostics.json"), R"({"b": 1,   "a": "dial [MASKED-IP]"})");
}

TEST_F(BundleTest, DownloadsThatIsALinkSendsTheZipToTheDataRootsReports) {
  const stdfs::path elsewhere = temp_.path() / "elsewhere";
  stdfs::create_directories(elsewhere);
  stdfs::create_directories(downloads_.parent_path());
  stdfs::create_symlink(elsewhere, downloads_);
  Result<ReportResult> r = collectSupportReport(Context::Background(), Request());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->zip_path.parent_path().parent_path(), data_ / "reports");
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
}

TEST_F(BundleTest, OversizedEntriesAreSkippedAndListed) {
  // Four 1.5 MiB logs of random-looking text: three cannot fit the ordinary budget together.
  std::string noise;
  uint32_t x = 12345;
  while (noise.size() < 500 * 1024) {
    x = x * 1103515245 + 12345;
    noise += static_cast<char>('a' + (x >> 16) % 26);
    if (noise.size() % 80 == 0) noise += '\n';
  }
  for (const char* name : {"a.log", "b.log", "c.log", "d.log", "e.log", "f.log", "g.log",
                           "h.log", "i.log"}) {
    std::ofstream(logs_ / name) << noise;
  }
  Result<ReportResult> r = collectSupportReport(Context::Background(), Request());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_LE(r->size_bytes, kReportMaxBytes);
  const stdfs::path out = temp_.path() / "out3";
  Unzip({"-q", r->zip_path.string(), "-d", out.string()});
  const nlohmann::json manifest = nlohmann::json::parse(Slurp(out / "diagnostic-manifest.json"));
  int skipped = 0;
  for (const nlohmann::json& a : manifest["artifacts"]) {
    if (a["status"] == "skipped") {
      ++skipped;
      EXPECT_EQ(a["code"], "archive_size_limit");
    }
  }
  EXPECT_GT(skipped, 0);
  EXPECT_NE(Slurp(out / "collection-summary.txt").find("Warning: Skipped entry logs/"),
            std::string::npos);
  EXPECT_NE(Slurp(out / "diagnosis.txt").find("artifact_size_limit"), std::string::npos);
}

}  // namespace
}  // namespace vantora::vuru
