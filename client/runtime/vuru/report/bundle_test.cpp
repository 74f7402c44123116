// The support report bundle end to end on real files: the archive placed, sized and checked with
// Debian's own unzip (not only the library that wrote it), the entry order and manifest, log
// tails, masking of what the files hold, and a Downloads folder that is a link.
#include "client/runtime/vuru/report/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/scm/service_table.h"
#include "client/runtime/platform/systools/systools.h"
#include "client/runtime/vuru/report/test_support.h"
#include "testing/engines/engines_fixture.h"
#include "testing/engines/private_loopback.h"
#include "testing/identity/identity_test_support.h"

#ifndef VANTORA_SYSTOOLS_PROGRAM
#error "the stand-in system tools' path must be defined by the build"
#endif

namespace vantora::vuru {
namespace {

namespace stdfs = std::filesystem;
namespace engine_testing = vantora::testing;

using testing::Slurp;
using testing::Unzip;

std::vector<std::string> Entries(const stdfs::path& zip) { return testing::ZipEntries(zip); }

// Gives one run each kind of collection outcome: route.exe answers, ipconfig.exe prints nothing
// but blanks, and other tools fail. ArchiveAsUnzipSeesIt reads these back from the manifest as
// collected, unavailable and failed checks.
CollectorEnvironment QuietTools() {
  CollectorEnvironment env;
  env.run_tool = [](const Context&, std::string_view tool, const std::vector<std::string>&,
                    Duration) -> Result<std::string> {
    // The address is there to be masked. The test expects [MASKED-IP] in its place, and no final
    // newline, because cleanOutput trims the text.
    if (tool == "route.exe") return std::string("route table: gateway 8.8.8.8\n");
    // A successful run with blank output trims down to nothing, so the check says unavailable and
    // no ipconfig.txt is expected in the archive.
    if (tool == "ipconfig.exe") return std::string("  \n\n");
    // Reached by sc.exe and powershell.exe. The service, DNS, adapter and event entries are then
    // made from failures and must still be in the archive.
    return Error("command_failed");
  };
  env.self_test = [](const Context&, const stdfs::path&, bool& ok, std::string& stage,
                     std::string& error) {
    // The probe's outcome goes back through the three references. The masking self-check in the
    // same entry is worked out by collectSelfTestData and does not depend on these values.
    ok = false;
    stage = "engine_missing";
    error = "self_test_failed";
  };
  return env;
}

// Lays out a small installation in a temporary folder: a data root with the engine work root
// inside it, a program folder, a log folder and a Downloads path. Each test fills in the files it
// needs and changes the request that Request() returns.
class BundleTest : public ::testing::Test {
 protected:
  // Creates the work, program and log folders but not Downloads, so a test can put a link there,
  // or leave it for the report to create.
  BundleTest() {
    stdfs::create_directories(work_);
    stdfs::create_directories(exe_);
    stdfs::create_directories(logs_);
    ::chmod(temp_.path().c_str(), 0711);
    ::chmod(data_.c_str(), 0711);
  }

  // Builds a request that depends on nothing outside the temporary folder except the clock.
  // RealReportTest swaps only the tools for the default ones.
  ReportRequest Request() {
    ReportRequest r;
    r.exe_dir = exe_;
    r.work_root = work_;
    r.status = IdleRecord();
    r.caller.downloads_override = downloads_;
    r.env = QuietTools();
    // With folders named here, collectLogFiles does not turn to LOCALAPPDATA, APPDATA and TEMP.
    // Their order also fixes the order of the log entries: logs_ first, then work_.
    r.log_folders = {logs_, work_};
    return r;
  }

  // Must stay the first member: the paths below are initialised from it in declaration order, and
  // it is destroyed after them.
  platform::testing::ScopedTempDir temp_;
  stdfs::path data_ = temp_.path() / "data";
  // The folder name matters. collectLogFiles puts "engine_" before the names of files from a
  // folder called engine-work, and the parent of this folder is taken as the data root.
  stdfs::path work_ = data_ / "engine-work";
  stdfs::path exe_ = temp_.path() / "install";
  stdfs::path logs_ = temp_.path() / "logs";
  stdfs::path downloads_ = temp_.path() / "home" / "Downloads";
};

// Runs one whole report and checks it from outside: the name and size in the reply, the entry
// order, the manifest's hashes, the log tail and the masking.
TEST_F(BundleTest, ArchiveAsUnzipSeesIt) {
  // A 600 KiB log, a subscription file and an update record.
  std::string big(600 * 1024, 'a');
  // Overwrites characters in place, so the size stays 614400 bytes, which is what the truncation
  // figures below are worked out from.
  for (size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
  std::ofstream(logs_ / "big.log") << big;
  // rawConfig is an object on purpose: the masking has to replace the whole value, not just a
  // string.
  std::ofstream(work_ / "vuru_subscription.json")
      << R"({"url":"https://sub.example/sub/abcdef1234","rawConfig":{"a":1},"plan":"pro"})";
  // The address sits one level down, under params, and so tests the nested replacement in
  // MaskStateFile.
  std::ofstream(work_ / "update-resume.json")
      << R"({"schema":1,"params":{"subscriptionUrl":"vantora://import?token=zz","lanBypass":true}})";

  Result<ReportResult> r = collectSupportReport(Context::Background(), Request());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(std::regex_match(r->file_name, std::regex(R"(Vantora-report-\d{8}-\d{6}\.zip)")));
  // The fixture did not create Downloads, so this also shows that the report made the folder
  // itself.
  EXPECT_EQ(r->zip_path, downloads_ / r->file_name);
  EXPECT_EQ(r->size_bytes, static_cast<int64_t>(stdfs::file_size(r->zip_path)));
  EXPECT_LE(r->size_bytes, kReportMaxBytes);
  const nlohmann::json reply = nlohmann::json::parse(ReportResultJson(*r));
  EXPECT_EQ(reply["fileName"], r->file_name);
  EXPECT_EQ(reply["sizeBytes"], r->size_bytes);

  // The order is part of the check. Logs follow the search folders and are sorted by name inside
  // each, so update-resume.json comes before vuru_subscription.json. ipconfig.txt is missing
  // because its tool printed only blanks.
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
  // The manifest cannot hold its own hash, so it lists the other 15 of the 16 entries.
  ASSERT_EQ(manifest["artifacts"].size(), want.size() - 1);
  for (const nlohmann::json& a : manifest["artifacts"]) {
    const std::string name = a["name"];
    // Hashes the extracted bytes, so the manifest must describe the text as stored, after masking
    // and trimming, and not the source file.
    EXPECT_EQ(a["sha256"], crypto::HexEncode(crypto::Sha256(Slurp(out / name)))) << name;
    EXPECT_EQ(a["bytes"], stdfs::file_size(out / name)) << name;
  }
  EXPECT_EQ(manifest["captureId"].get<std::string>().size(), 32u);
  // One check for each command of collectNetworkDiagnostics, in its order: ipconfig, route, DNS,
  // adapter. Index 2 is therefore the failed DNS query. The event log query adds no check.
  EXPECT_EQ(manifest["collection"].size(), 4u);
  EXPECT_EQ(manifest["collection"][0]["status"], "unavailable");
  EXPECT_EQ(manifest["collection"][1]["status"], "collected");
  EXPECT_EQ(manifest["collection"][2]["code"], "command_failed");

  const std::string log = Slurp(out / "logs/big.log");
  // 614400 bytes less the 524288 kept gives 90112. The text is plain ASCII, so no further bytes
  // are dropped at the cut.
  EXPECT_TRUE(log.starts_with("[... truncated 90112 earlier bytes ...]\n")) << log.substr(0, 60);
  EXPECT_EQ(log.size(), std::string("[... truncated 90112 earlier bytes ...]\n").size() + 524288);
  const std::string route = Slurp(out / "route-print.txt");
  EXPECT_EQ(route, "route table: gateway [MASKED-IP]");
  const nlohmann::json sub = nlohmann::json::parse(Slurp(out / "logs/engine_vuru_subscription.json"));
  // The two members are replaced by name while plan, which is not on the list, comes through
  // unchanged.
  EXPECT_EQ(sub["url"], "[MASKED-SUBSCRIPTION-URL]");
  EXPECT_EQ(sub["rawConfig"], "[MASKED-CONFIG]");
  EXPECT_EQ(sub["plan"], "pro");
  const std::string resume = Slurp(out / "logs/engine_update-resume.json");
  // Looks for the token itself as well as the marker, since a marker alone would not show that the
  // old value is gone.
  EXPECT_EQ(resume.find("token=zz"), std::string::npos) << resume;
  EXPECT_NE(resume.find("[MASKED-SUBSCRIPTION-URL]"), std::string::npos);
  const std::string summary = Slurp(out / "collection-summary.txt");
  // 524328 is the 40 bytes of the truncation line plus the 524288 bytes of the tail, so the
  // summary counts the entry as stored.
  EXPECT_NE(summary.find("- logs/big.log                        (  524328 bytes)\n"),
            std::string::npos)
      << summary;
  const std::string diagnosis = Slurp(out / "diagnosis.txt");
  EXPECT_NE(diagnosis.find("[warning] client_not_healthy"), std::string::npos);
  EXPECT_NE(diagnosis.find("[gap] collection_incomplete"), std::string::npos);
  EXPECT_NE(Slurp(out / "self-test.txt").find("Masking Engine Self-Check: ok=true"),
            std::string::npos);
}

// Checks that the client's own diagnostics are copied as text and not parsed and written again,
// and that the entry is left out when there is nothing to store.
TEST_F(BundleTest, ClientDiagnosticsStoredAsReceivedAndOnlyWhenGiven) {
  // No parameters at all, an object without the member, and a member that is null all count as
  // nothing given.
  for (const char* params : {"", "{}", R"({"clientDiagnostics":null})"}) {
    ReportRequest req = Request();
    req.raw_params = params;
    Result<ReportResult> r = collectSupportReport(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    for (const std::string& e : Entries(r->zip_path)) EXPECT_NE(e, "client-diagnostics.json");
  }
  ReportRequest req = Request();
  // The uneven spacing and the order of b before a would be lost if the value were parsed and
  // dumped again. Only the address may change.
  req.raw_params = R"({"clientDiagnostics": {"b": 1,   "a": "dial 8.8.8.8"}})";
  Result<ReportResult> r = collectSupportReport(Context::Background(), req);
  ASSERT_TRUE(r);
  const stdfs::path out = temp_.path() / "out2";
  Unzip({"-q", "-o", r->zip_path.string(), "-d", out.string()});
  EXPECT_EQ(Slurp(out / "client-diagnostics.json"), R"({"b": 1,   "a": "dial [MASKED-IP]"})");

  // Other members of the parameters do not take the client's diagnostics away.
  req.raw_params = R"({"uiVersion":"2.4.0","clientDiagnostics":[1, "two"],"extra":{}})";
  // An array is accepted just like an object, and the unknown members around it are ignored.
  r = collectSupportReport(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  const stdfs::path out2 = temp_.path() / "out2b";
  Unzip({"-q", "-o", r->zip_path.string(), "-d", out2.string()});
  EXPECT_EQ(Slurp(out2 / "client-diagnostics.json"), R"([1, "two"])");
}

// Checks that the report does not write through a Downloads folder that is a link, but falls back
// to the data root.
TEST_F(BundleTest, DownloadsThatIsALinkSendsTheZipToTheDataRootsReports) {
  const stdfs::path elsewhere = temp_.path() / "elsewhere";
  stdfs::create_directories(elsewhere);
  stdfs::create_directories(downloads_.parent_path());
  stdfs::create_symlink(elsewhere, downloads_);
  Result<ReportResult> r = collectSupportReport(Context::Background(), Request());
  ASSERT_TRUE(r) << r.error().Text();
  // Two levels up, because a folder for the user stands between `reports` and the zip.
  EXPECT_EQ(r->zip_path.parent_path().parent_path(), data_ / "reports");
  // The link's target must stay empty, so that no partial or temporary file is left there either.
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
}

// Checks that a report with more log text than the budget still succeeds, stays under the limit
// and says what it left out.
TEST_F(BundleTest, OversizedEntriesAreSkippedAndListed) {
  // Four 1.5 MiB logs of random-looking text: three cannot fit the ordinary budget together.
  std::string noise;
  uint32_t x = 12345;
  while (noise.size() < 500 * 1024) {
    // A fixed seed and wrapping 32-bit arithmetic give the same text on each run. The letter comes
    // from the upper bits, as the low bits of such a generator repeat after short cycles.
    x = x * 1103515245 + 12345;
    noise += static_cast<char>('a' + (x >> 16) % 26);
    if (noise.size() % 80 == 0) noise += '\n';
  }
  // Each file is 512001 bytes, just under the 524288-byte log tail, so none is truncated. Together
  // the nine hold 4608009 bytes, more than kReportOrdinaryBudget (3932160).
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
    // A skipped entry stays in the manifest with its reason, so a reader can tell a log that was
    // left out from one that did not exist.
    if (a["status"] == "skipped") {
      ++skipped;
      EXPECT_EQ(a["code"], "archive_size_limit");
    }
  }
  EXPECT_GT(skipped, 0);
  // The skip must also show in the two texts meant for people, not just in the manifest.
  EXPECT_NE(Slurp(out / "collection-summary.txt").find("Warning: Skipped entry logs/"),
            std::string::npos);
  EXPECT_NE(Slurp(out / "diagnosis.txt").find("artifact_size_limit"), std::string::npos);
}

// A real report on the emulated machine: every collector runs the machine's own tools (sc,
// ipconfig, route and PowerShell's report scripts, installed as the system's) and the engine's
// self-test, and every collection check passes.
class RealReportTest : public BundleTest {
 protected:
  // Seeds the machine so that each collector has something to find. The strings expected in
  // EveryCollectorAnswers come from the values set here.
  void SetUp() override {
    engine_testing::UsePrivateLoopback();
    ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
    // Interface 12 is found by the adapter script through both its Wintun description and its
    // Vantora name. Interface 7 gives ipconfig and route an ordinary adapter and gateway to print.
    ASSERT_TRUE(platform::net_test::NetSeed()
                    .Interface({.index = 1, .alias = "Loopback Pseudo-Interface 1", .type = 24})
                    .Interface({.index = 7, .alias = "Ethernet", .description = "Intel(R) PRO"})
                    .Interface({.index = 12,
                                .alias = "VantoraVuru-ab12",
                                .description = "Wintun Userspace Tunnel",
                                .type = 53})
                    .Address(7, "192.168.1.10/24")
                    .Address(12, "10.66.0.2/30")
                    .Route({.destination = "0.0.0.0/0", .index = 7, .next_hop = "192.168.1.1"})
                    .Route({.destination = "0.0.0.0/1", .index = 12, .metric = 5})
                    .Apply(Context::Background()));
    ASSERT_TRUE(platform::InstallService(
        platform::kVantoraServiceName,
        {"Vantora Network Host", "\"" + (exe_ / "vantora-core.exe").string() + "\" --service", 2}));
    // Get-Process shows names without the extension, so the test looks for "4999999
    // vantora_client".
    ASSERT_TRUE(platform::WriteMachineFile(platform::MachinePath("processes.json"),
                                           R"([{"pid": 4999999, "name": "vantora_client.exe"}])"));
    // Passes the System filter of the event script, which needs this provider and a message
    // containing Vantora.
    ASSERT_TRUE(platform::WriteMachineFile(
        platform::MachinePath("eventlog/System.xml"),
        "<Event><System><Provider Name='Service Control Manager'/><EventID>7036</EventID>"
        "<TimeCreated SystemTime='2026-03-01T10:00:00Z'/></System><EventData>"
        "<Data>Vantora Network Host</Data><Data>running</Data></EventData></Event>"));
    // The engine goes into the engines folder under exe_, where collectSelfTestData has the
    // self-test look. Without it the test still runs and leaves out the probe's success.
    if (engine_testing::V2rayAvailable()) {
      ASSERT_TRUE(engine_testing::InstallEngine(exe_ / "engines", "xray",
                                                engine_testing::V2rayWrapperPath()));
    }
  }

  // Constructed with the fixture, before SetUp runs, so the installs there find it in place.
  platform::testing::ScopedMachineRoot machine_;
};

// Runs the default collectors unreplaced and expects each check and artifact to be collected, with
// the tools' own words in the entries.
TEST_F(RealReportTest, EveryCollectorAnswers) {
  ReportRequest req = Request();
  req.env = DefaultCollectorEnvironment();
  Result<ReportResult> r = collectSupportReport(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  const stdfs::path out = temp_.path() / "real";
  Unzip({"-q", r->zip_path.string(), "-d", out.string()});

  const nlohmann::json manifest = nlohmann::json::parse(Slurp(out / "diagnostic-manifest.json"));
  ASSERT_EQ(manifest["collection"].size(), 4u) << manifest.dump(2);
  for (const nlohmann::json& check : manifest["collection"]) {
    EXPECT_EQ(check["status"], "collected") << check.dump();
  }
  // Nothing may be skipped or failed here, which also means that the whole report fits its budget.
  for (const nlohmann::json& a : manifest["artifacts"]) {
    EXPECT_EQ(a["status"], "collected") << a.dump();
  }
  const std::vector<std::string> entries = Entries(r->zip_path);
  for (const char* name : {"ipconfig.txt", "route-print.txt", "dns-servers.txt",
                           "wintun-adapter.txt", "service-events.txt"}) {
    EXPECT_NE(std::ranges::find(entries, name), entries.end()) << name;
  }

  // What each tool said arrives readable (the console code page turned into UTF-8).
  const struct {
    const char* entry;
    std::vector<std::string> holds;
  } expected[] = {
      {"ipconfig.txt",
       {"Настройка протокола IP для Windows", "Адаптер Ethernet Ethernet:",
        "192.168.1.10(Основной)", "Неизвестный адаптер VantoraVuru-ab12:"}},
      {"route-print.txt", {"Активные маршруты:", "192.168.1.1"}},
      {"dns-servers.txt", {"InterfaceAlias", "VantoraVuru-ab12", "SuffixSearchList : {}"}},
      {"wintun-adapter.txt",
       {"Name                 : VantoraVuru-ab12", "Status               : Up", "ConnectionState"}},
      {"service-status.txt",
       {"SERVICE_NAME: VantoraNetworkHost", "STATE", "BINARY_PATH_NAME",
        "RUNNING VANTORA / ENGINE PROCESSES", "4999999 vantora_client"}},
      {"service-events.txt", {"[Service Control Manager] (ID 7036): Vantora Network Host running"}},
      {"self-test.txt", {"Xray Probe Stage:", "Masking Engine Self-Check: ok=true"}},
  };
  for (const auto& e : expected) {
    const std::string text = Slurp(out / e.entry);
    // A NUL would mean that UTF-16 output had been passed on as if it were UTF-8.
    EXPECT_EQ(text.find('\0'), std::string::npos) << e.entry;
    for (const std::string& needle : e.holds) {
      EXPECT_NE(text.find(needle), std::string::npos) << e.entry << " lacks " << needle << ":\n"
                                                      << text;
    }
  }
  if (engine_testing::V2rayAvailable()) {
    EXPECT_NE(Slurp(out / "self-test.txt").find("Xray Probe Success: true"), std::string::npos)
        << Slurp(out / "self-test.txt");
  }

  // The tools ran as the system's own, each once for what it answers.
  Result<std::vector<platform::LaunchRecord>> launched = platform::ReadLaunchRecords();
  ASSERT_TRUE(launched) << launched.error().Text();
  std::map<std::string, int> runs;
  for (const platform::LaunchRecord& l : *launched) ++runs[l.tool];
  // PowerShell runs four times: for DNS, adapters, events and processes. sc runs twice, for query
  // and qc. A collector that ran a tool again would change these counts.
  EXPECT_EQ(runs, (std::map<std::string, int>{
                      {"ipconfig", 1}, {"powershell", 4}, {"route", 1}, {"sc", 2}}));
}

}  // namespace
}  // namespace vantora::vuru
