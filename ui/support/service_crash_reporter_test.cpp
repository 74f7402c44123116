// The service crash reporter: pending crash records and the host's log, reported through the
// crash report service to a loopback HTTPS backend; and a crash the real service wrapper
// recorded after its host child was killed.
#include "ui/support/service_crash_reporter.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/platform/scm/scm_harness.h"
#include "client/runtime/platform/scm/service_table.h"
#include "client/runtime/platform/systools/systools.h"
#include "testing/service/service_test_support.h"
#include "ui/testing/backend_test_support.h"

namespace vantora::ui::support {
namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

constexpr char kSubId[] = "SubId_0123456789";

// The stream closes when the function returns, so the whole text is on disk before a check reads
// it. Binary mode keeps the line ends exactly as the test wrote them.
void Write(const fsys::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A test writes its files into `data_`, builds a reporter for that folder with `Reporter` and then
// calls `Check`. `Check` uses `reporter_` directly, so `Reporter` has to come first.
class ServiceCrashReporterTest : public testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    // The service and the reporter share `clock_`, so advancing it moves the time for both.
    service_ = std::make_unique<CrashReportService>(
        CrashReportService::Options{.clock = &clock_, .post = BackendPost()});
    service_->configure(settings_.get());
  }
  // Each call replaces the reporter, and with it the remembered time and signature of the last
  // acknowledged crash. Tests about the hour or about duplicates therefore call it once and keep
  // checking with the same one.
  ServiceCrashReporter& Reporter(const fsys::path& folder) {
    reporter_ = std::make_unique<ServiceCrashReporter>(
        ServiceCrashReporter::Options{.reports = service_.get(),
                                      .client_version = QStringLiteral("1.4.0"),
                                      .clock = &clock_,
                                      .data_folder = folder});
    return *reporter_;
  }
  // Waits for the `done` callback and returns its value: true for a crash that was sent and
  // acknowledged.
  bool Check(const std::optional<QString>& sub = QString::fromLatin1(kSubId)) {
    return testing::Await([&](std::function<void(bool)> done) {
      reporter_->checkAndReport(sub, std::move(done));
    });
  }
  // `at` throws when fewer reports arrived, so a missing report fails the test instead of reading
  // past the end.
  nlohmann::json Body(size_t i) const { return nlohmann::json::parse(Crashes().at(i).body); }
  fsys::path Pending() const { return data_.path() / "service-crash-pending.json"; }

  // Members are destroyed in reverse order, so the reporter goes before the service it points to,
  // and both go before the settings and the clock. Keep this order when adding members.
  ManualClock clock_;
  std::unique_ptr<settings::SettingsService> settings_ = testing::LoadedSettings();
  std::unique_ptr<CrashReportService> service_;
  std::unique_ptr<ServiceCrashReporter> reporter_;
  platform::testing::ScopedTempDir data_;
};

TEST_F(ServiceCrashReporterTest, APendingCrashWithoutSignatureIsReportedThenItsFileDeleted) {
  // The record is uneven on purpose: no signature, an exit code that is text, a fractional uptime
  // and a time with nanoseconds and an offset. One bad field must not cost the whole report.
  Write(Pending(), R"({"schema":1,"timestamp":"2026-12-15T10:11:12.123456789+03:00","crashed":true,)"
                   R"("exit_code":"x","uptime_seconds":12.7,"cpu_model":"","git_commit":"abc"})");
  Reporter(data_.path());
  EXPECT_TRUE(Check());
  ASSERT_EQ(Crashes().size(), 1u);
  const auto crashes = Crashes();
  const auto& request = crashes[0];
  EXPECT_EQ(request.Header("Authorization"), std::string("Bearer ") + kSubId);
  EXPECT_EQ(request.Header("X-Vantora-Client"), "windows/1.4.0");
  nlohmann::json body = Body(0);
  EXPECT_EQ(body["error_code"], "SERVICE_HOST_CRASH");
  // With no signature in the record, "SERVICE_CRASH" fills the message, the signature and the
  // fatal line.
  EXPECT_EQ(body["error_message"], "SERVICE_CRASH");
  EXPECT_EQ(body["client_version"], "1.4.0");
  const nlohmann::json& details = body["details"];
  EXPECT_EQ(details["crash_type"], "service_host");
  EXPECT_EQ(details["signature"], "SERVICE_CRASH");
  EXPECT_EQ(details["fatal_line"], "SERVICE_CRASH");
  // 10:11:12 at +03:00 is 07:11:12 UTC, and the nanoseconds are cut to .123.
  EXPECT_EQ(details["crash_time"], "2026-12-15T07:11:12.123Z");
  // The exit code "x" is not a number, so the field is left out rather than sent as text or zero.
  EXPECT_FALSE(details.contains("exit_code"));
  EXPECT_FALSE(details.contains("cpu_model"));
  // The fraction is dropped, not rounded: 12.7 becomes 12.
  EXPECT_EQ(details["uptime_seconds"], 12);
  EXPECT_EQ(details["git_commit"], "abc");
  EXPECT_FALSE(fsys::exists(Pending()));

  // Within the hour nothing is read: a new crash waits.
  Write(Pending(), R"({"crashed":true,"signature":"panic: other"})");
  // The hour counts from the acknowledged report. 59 minutes are still inside it; the 2 minutes
  // added below make 61, and the waiting crash goes out.
  clock_.Advance(59min);
  EXPECT_FALSE(Check());
  EXPECT_TRUE(fsys::exists(Pending()));
  clock_.Advance(2min);
  EXPECT_TRUE(Check());
  EXPECT_EQ(Body(1)["error_message"], "panic: other");
}

TEST_F(ServiceCrashReporterTest, AFailedReportKeepsTheFileAndTheNextCheckTriesAgain) {
  // The one handler answers for both domains, so a single check that fails leaves two requests.
  server_->Handle("POST", kCrashEndpointPath, vantora::testing::Reply::Text(500, "down"));
  Write(Pending(), R"({"crashed":true,"signature":"panic: boom"})");
  Reporter(data_.path());
  EXPECT_FALSE(Check());
  EXPECT_EQ(Crashes().size(), 2u);  // the primary domain, then the secondary
  EXPECT_TRUE(fsys::exists(Pending()));
  server_->Handle("POST", kCrashEndpointPath, vantora::testing::Reply::Text(201, "{}"));
  // The clock has not moved since the failure: only an acknowledged report starts the hour, so the
  // second check may send at once.
  EXPECT_TRUE(Check());
  EXPECT_FALSE(fsys::exists(Pending()));
}

TEST_F(ServiceCrashReporterTest, WithoutConsentOrSubIdNothingIsSentAndTheFileStays) {
  Write(Pending(), R"({"crashed":true})");
  Reporter(data_.path());
  EXPECT_FALSE(Check(std::nullopt));
  // An id made of spaces counts as no id.
  EXPECT_FALSE(Check(QStringLiteral("   ")));
  // The assignment destroys the settings object the service was configured with, so `configure`
  // has to follow before the next check.
  settings_ = testing::LoadedSettings(R"({"send_crash_reports":false})");
  service_->configure(settings_.get());
  EXPECT_FALSE(Check());
  EXPECT_TRUE(Crashes().empty());
  EXPECT_TRUE(fsys::exists(Pending()));
}

// The host's log keeps a crash after its record is gone: found again an hour later, it is the
// same crash and is not sent again, although the report carried its masked form.
TEST_F(ServiceCrashReporterTest, ACrashLeftInTheLogIsSentOnceAlthoughItsSignatureIsMasked) {
  // A record that says there was no crash does not end the search; the crash is then taken from
  // the log.
  Write(Pending(), R"({"crashed":false})");
  Write(data_.path() / "service-host.log",
        "start\nvuru_connect_timing stage=x us=1\nconnecting to 203.0.113.9\n"
        "panic: dial 203.0.113.9 failed\n\ngoroutine 1 [running]:\nmain.dial()\n"
        "\t/src/main.go:1 +0x1\n");
  Reporter(data_.path());
  EXPECT_TRUE(Check());
  nlohmann::json body = Body(0);
  // The signature joins the fatal line and the top frame with " / ", and the address in it is
  // masked before sending.
  EXPECT_EQ(body["error_message"], "panic: dial [MASKED-IP] failed / main.dial()");
  // The lines before the panic become the context and the rest the trace. The
  // `vuru_connect_timing` line is dropped from the context, and the address is masked in both
  // parts.
  EXPECT_EQ(body["details"]["trace_tail"],
            "=== PRECEDING LOG CONTEXT ===\nstart\nconnecting to [MASKED-IP]\n\n"
            "=== FATAL GOROUTINE TRACE ===\npanic: dial [MASKED-IP] failed\n\n"
            "goroutine 1 [running]:\nmain.dial()\n\t/src/main.go:1 +0x1\n");
  // Two hours are well past the hourly limit, so the false answer below comes from the remembered
  // signature, not from the time.
  clock_.Advance(2h);
  EXPECT_FALSE(Check());
  EXPECT_EQ(Crashes().size(), 1u);
  ExpectNoneOf({"203.0.113.9", kSubId});
}

// The host appends to its log for as long as it runs: a crash at the end of a log larger than
// what is read of it is still found, from the log's newest lines.
TEST_F(ServiceCrashReporterTest, ACrashAtTheEndOfA17MiBLogIsFound) {
  std::string log;
  log.reserve(17u << 20);
  // Adds harmless lines until the log holds 17 * 1048576 = 17825792 bytes. None announces a crash,
  // so a read of the log's beginning would find nothing.
  for (int i = 0; log.size() < (17u << 20); ++i) {
    log += "health round " + std::to_string(i) + " passed in 12 ms\n";
  }
  log += "panic: runtime error: index out of range\n\ngoroutine 7 [running]:\nmain.route()\n"
         "\t/src/route.go:9 +0x2\n";
  // No pending record is written here, so the log alone has to yield the crash.
  Write(data_.path() / "service-host.log", log);
  Reporter(data_.path());
  EXPECT_TRUE(Check());
  ASSERT_EQ(Crashes().size(), 1u);
  EXPECT_EQ(Body(0)["error_message"], "panic: runtime error: index out of range / main.route()");
}

TEST(ServiceCrashLogTest, TopFrameContextAndOtherTasks) {
  // This early runHost error is a decoy: the later "cannot bind" must win.
  QString log = QStringLiteral("runHost error: first\n");
  // 120 numbered lines, 0 to 119, show how far back the context reaches.
  for (int i = 0; i < 120; ++i) log += QStringLiteral("line %1\n").arg(i);
  log += QStringLiteral(
      "runHost fatal: cannot bind\r\n"
      "fatal error: unexpected signal\n"
      "[signal SIGSEGV: segmentation violation]\n"
      "goroutine 5 [running]:\n"
      "runtime.throw({0x1})\n"
      "runtime.sigpanic()\n"
      "\t/usr/lib/go/src/runtime/signal.go:1 +0x1\n"
      "created by main.start\n"
      "goroutine 6 [select]:\n"
      "main.watch()\n"
      "goroutine 7 [chan receive]:\n");
  std::optional<ServiceCrashData> crash = ServiceCrashReporter::parseLogForServiceCrash(log);
  ASSERT_TRUE(crash);
  // The fatal line is the last one announcing a crash: the one naming the signal.
  EXPECT_EQ(crash->fatalLine, QStringLiteral("[signal SIGSEGV: segmentation violation]"));
  // The search runs past the fatal task: the first frame outside the runtime wins.
  EXPECT_EQ(crash->topFrame, QStringLiteral("main.watch()"));
  // The value ends before the "\r" of its line.
  EXPECT_EQ(crash->runHostError, QStringLiteral("cannot bind"));
  EXPECT_TRUE(crash->traceTail.contains(QStringLiteral("line 119\n")));
  EXPECT_FALSE(crash->traceTail.contains(QStringLiteral("line 20\n")));
  // Goroutine 5 is the fatal one and is not counted. The other two are listed by their header
  // lines alone, without their frames.
  EXPECT_TRUE(crash->traceTail.endsWith(QStringLiteral(
      "\n\n=== OTHER GOROUTINES (2 total) ===\ngoroutine 6 [select]:\ngoroutine 7 [chan receive]:")));

  // A host frame within 29 lines after the fatal line wins over runtime frames.
  std::optional<ServiceCrashData> first = ServiceCrashReporter::parseLogForServiceCrash(
      QStringLiteral("panic: x\nruntime.gopanic()\nmain.serve()\n"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->signature, QStringLiteral("panic: x / main.serve()"));
  // Nothing stands before the panic, so the context heading is left out as well.
  EXPECT_TRUE(first->traceTail.startsWith(QStringLiteral("=== FATAL GOROUTINE TRACE ===\npanic: x")));
  EXPECT_FALSE(ServiceCrashReporter::parseLogForServiceCrash(QStringLiteral("all fine\n")));
}

// The real service wrapper records the crash of its killed host child at its next start; that
// record is the one the reporter sends.
class ServiceWrapperCrashTest : public testing::BackendFixture {};

TEST_F(ServiceWrapperCrashTest, TheWrappersRecordOfAKilledHostIsReported) {
  constexpr char kName[] = "VantoraNetworkHost";
  service::testing::ServiceInstall install;
  platform::EmulatedScm scm;
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  // The program path is quoted so that a space in it does not split the command line before
  // `--service`.
  ASSERT_TRUE(platform::InstallService(
      kName, {"Vantora Network Host", "\"" + install.program().string() + "\" --service"}));
  install.WriteOwnerSid(service::testing::TestUserSid());
  // Starts the service and returns once it runs and `host.token` exists. "ProgramData" is set
  // after the caller's values, so they cannot replace it. The lambda must return void, because the
  // ASSERT macros use a plain return.
  auto start = [&](std::map<std::string, std::string> env) {
    platform::ScmStartOptions options;
    for (auto& [name, value] : env) options.environment_overrides[name] = value;
    options.environment_overrides["ProgramData"] = install.program_data().string();
    ASSERT_TRUE(scm.Start(kName, options));
    ASSERT_TRUE(scm.WaitForState(kName, platform::kServiceRunning, 60s));
    ASSERT_TRUE(service::testing::Eventually([&] { return fsys::exists(install.data() / "host.token"); }, 60s));
  };
  start({{"VANTORA_TESTCHILD_MODE", "panic"}});
  // The crash output has to be in the log before the kill below, since a process ended by SIGKILL
  // can write nothing more.
  ASSERT_TRUE(service::testing::Eventually(
      [&] {
        return service::testing::ReadFile(install.data() / "service-host.log").find("goroutine 7") !=
               std::string::npos;
      },
      60s));
  ASSERT_EQ(::kill(std::stoi(service::testing::ReadFile(install.data() / "child.pid")), SIGKILL), 0);
  // Killing the child brings the service itself to a stop. Waiting for the exit too keeps the old
  // wrapper process from overlapping with the next start.
  ASSERT_TRUE(scm.WaitForState(kName, platform::kServiceStopped, 60s));
  ASSERT_TRUE(scm.WaitForExit(kName, 60s));
  // This start runs without the panic mode; the record of the earlier crash is expected once it is
  // up.
  start({});
  const fsys::path pending = install.data() / "service-crash-pending.json";
  ASSERT_TRUE(fsys::exists(pending));
  // Read before the check, because an acknowledged report deletes the file.
  const nlohmann::json record = nlohmann::json::parse(service::testing::ReadFile(pending));

  ManualClock clock;
  auto settings = testing::LoadedSettings();
  CrashReportService reports({.clock = &clock, .post = BackendPost()});
  reports.configure(settings.get());
  ServiceCrashReporter reporter({.reports = &reports, .clock = &clock, .data_folder = install.data()});
  EXPECT_TRUE(testing::Await([&](std::function<void(bool)> done) {
    reporter.checkAndReport(QString::fromLatin1(kSubId), std::move(done));
  }));
  ASSERT_EQ(Crashes().size(), 1u);
  const nlohmann::json body = nlohmann::json::parse(Crashes()[0].body);
  EXPECT_EQ(body["error_message"], record["signature"]);
  // The message equals the record's signature, so the UUID was already masked when the wrapper
  // wrote the record.
  EXPECT_EQ(body["error_message"], "panic: session [MASKED-UUID] lost / main.runHost()");
  EXPECT_EQ(body["details"]["exit_code"], record["exit_code"]);
  EXPECT_EQ(body["details"]["top_frame"], record["top_frame"]);
  EXPECT_FALSE(fsys::exists(pending));
  ExpectNoneOf({"123e4567-e89b-12d3-a456-426614174000", kSubId});
  // The second start left the service running, so it is stopped and its process awaited before
  // `scm` and `install` are destroyed.
  ASSERT_TRUE(scm.Stop(kName));
  ASSERT_TRUE(scm.WaitForExit(kName, 60s));
}

}  // namespace
}  // namespace vantora::ui::support
