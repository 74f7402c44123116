// Classification of the previous run from real marker files and logs in a data folder.
#include "client/runtime/service/crash_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <nlohmann/json.hpp>

#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/service/run_records.h"
#include "client/runtime/service/service_log.h"
#include "testing/identity/identity_test_support.h"
#include "testing/service/service_test_support.h"

namespace vantora::service {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WriteFile;

// The sample secret planted in the logs; the tests then search the crash record for it to prove
// that it was masked.
const std::string kUuid = "123e4567-e89b-12d3-a456-426614174000";

// Searches again from the start after each replacement. That ends because the replacement text
// does not contain kUuid, so each pass leaves one occurrence less.
std::string MaskUuid(std::string_view text) {
  std::string s(text);
  for (size_t at; (at = s.find(kUuid)) != std::string::npos;)
    s.replace(at, kUuid.size(), "[MASKED-UUID]");
  return s;
}

// Gives each test its own temporary data folder and stands in for the parts of the check that
// would ask the real system. The shutdown hook captures this fixture, so it answers from
// shutdown_answer_ and leaves what it was asked in shutdown_checks_ and last_since_ for the test
// to read.
class CrashCheckTest : public ::testing::Test {
 protected:
  std::filesystem::path Dir() { return dir_.path(); }
  // A failed open is recorded as a test failure but does not stop the test. The default DataDir
  // returned then makes the check do nothing and answer kClean.
  DataDir Data() {
    Result<DataDir> data = DataDir::Open(Dir());
    EXPECT_TRUE(data) << data.error().Text();
    return data ? *data : DataDir();
  }
  void Put(std::string_view name, std::string_view text) { WriteFile(Dir() / name, text); }
  bool Exists(std::string_view name) { return std::filesystem::exists(Dir() / name); }
  // Sets a file's modification time `age` before now.
  void Age(std::string_view name, std::chrono::seconds age) {
    const auto t = std::chrono::system_clock::now() - age;
    const time_t secs = std::chrono::system_clock::to_time_t(t);
    // utimbuf holds whole seconds, so the file's time loses its fraction; tests that compare ages
    // leave room for that. The access time is set to the same value.
    utimbuf times{secs, secs};
    // ASSERT_EQ leaves only this helper on failure, and the calling test goes on.
    ASSERT_EQ(::utime((Dir() / name).c_str(), &times), 0);
  }

  CrashCheckHooks Hooks() {
    CrashCheckHooks hooks;
    hooks.mask = MaskUuid;
    // Reads shutdown_answer_ when the check calls it, not when the hooks are built, so a test may
    // change the answer at any point before the check runs.
    hooks.shutdown_events = [this](std::optional<WallTime> since) -> Result<ShutdownEvents> {
      ++shutdown_checks_;
      last_since_ = since;
      return shutdown_answer_;
    };
    // Fixed values, so that the system fields of the record can be compared exactly on any
    // machine.
    hooks.diagnostics = [] { return SystemDiagnostics{"Test CPU", "AVX,AVX2", "6.1.0 (24H2)"}; };
    hooks.git_commit = [] { return std::string("abc123"); };
    return hooks;
  }

  PreviousRunReport Check() { return checkAndRecordPreviousServiceCrash(Data(), Hooks()); }

  // Text that is not JSON makes parse throw, which gtest reports as a failure of the test.
  nlohmann::json CrashRecord() {
    return nlohmann::json::parse(ReadFile(Dir() / "service-crash-pending.json"));
  }

  platform::testing::ScopedTempDir dir_;
  int shutdown_checks_ = 0;
  std::optional<WallTime> last_since_;
  // With this default answer a run without any marker of its end counts as a crash; a test that
  // needs a shutdown event or a failing tool assigns another one.
  Result<ShutdownEvents> shutdown_answer_ = ShutdownEvents{};
};

// With service.clean_exit and no service.active the markers alone settle the class, so the system
// log is not asked and the count of shutdown checks stays 0. The record left from an earlier crash
// is removed.
TEST_F(CrashCheckTest, CleanStopRemovesALeftoverCrashRecordAndStartsTheNewRun) {
  Put("service.clean_exit", "x clean exit\n");
  Put("service-crash-pending.json", "{}");
  EXPECT_EQ(Check().kind, PreviousRun::kClean);
  EXPECT_FALSE(Exists("service-crash-pending.json"));
  EXPECT_TRUE(Exists("service.active"));
  EXPECT_EQ(ReadFile(Dir() / "service.heartbeat").find("uptime"), std::string::npos);
  EXPECT_EQ(shutdown_checks_, 0);
}

TEST_F(CrashCheckTest, ActiveOlderThanCleanExitIsClean) {
  Put("service.active", "x pid=1\n");
  // Both markers exist here, so their times decide. Ageing the first by a minute makes the order
  // plain; written one after the other, they could carry almost the same time.
  Age("service.active", 60s);
  Put("service.clean_exit", "x clean exit\n");
  EXPECT_EQ(Check().kind, PreviousRun::kClean);
}

TEST_F(CrashCheckTest, KilledRunWithAFatalBlockWritesTheMaskedCrashRecord) {
  Put("service.active", "x pid=1\n");
  // These three values must reappear in the record: exit code -1 and uptime 42 are checked below,
  // and there is no clean exit marker to outweigh them.
  Put("service.exit",
      "{\"exit_code\":-1,\"error_message\":\"signal: killed\",\"uptime_seconds\":42}");
  // The old panic stands before the host start line and must not reach the record. After that line
  // the identifier occurs twice, in the panic line and in the runHost line, because those texts
  // reach the record by different ways and both have to be masked.
  Put("service-host.log",
      "old run\npanic: an old crash\n" + HostStartLine(std::chrono::system_clock::now(), 7) +
          "host starting\npanic: session " + kUuid +
          " lost\n\ngoroutine 1 [running]:\n"
          "main.runHost()\n\t/src/main.go:1\n2025-03-01T10:00:00Z runHost fatal: peer " +
          kUuid + " gone\n");
  PreviousRunReport report = Check();
  EXPECT_EQ(report.kind, PreviousRun::kCrash);
  nlohmann::json record = CrashRecord();
  EXPECT_EQ(record["schema"], 1);
  EXPECT_EQ(record["crashed"], true);
  EXPECT_EQ(record["reported"], false);
  EXPECT_EQ(record["fatal_line"], "panic: session [MASKED-UUID] lost");
  // The blank line and the goroutine header after the panic are passed over, so the first line
  // that looks like a frame is the one taken.
  EXPECT_EQ(record["top_frame"], "main.runHost()");
  EXPECT_EQ(record["signature"], "panic: session [MASKED-UUID] lost / main.runHost()");
  EXPECT_EQ(record["trace_tail"].get<std::string>().find(kUuid), std::string::npos);
  EXPECT_EQ(record["trace_tail"].get<std::string>().find("old run"), std::string::npos);
  EXPECT_EQ(record["run_host_error"], "peer [MASKED-UUID] gone");
  EXPECT_EQ(record["exit_code"], -1);
  EXPECT_EQ(record["uptime_seconds"], 42);
  EXPECT_EQ(record["cpu_model"], "Test CPU");
  EXPECT_EQ(record["windows_build"], "6.1.0 (24H2)");
  EXPECT_EQ(record["git_commit"], "abc123");
  // Keys in record order, indented by two spaces, no trailing line feed.
  const std::string text = ReadFile(Dir() / "service-crash-pending.json");
  // Checked on the raw text, since a parsed object would no longer show the key order, the indent
  // or a trailing line feed.
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"timestamp\": \"")) << text;
  EXPECT_TRUE(text.ends_with("\"uptime_seconds\": 42\n}")) << text;
  // Markers stay for whoever reads them; this run's start is recorded.
  EXPECT_TRUE(Exists("service.exit"));
}

// An old fatal block that a clean stop followed is not reported again.
TEST_F(CrashCheckTest, AnOldFatalBlockBeforeTheLastHostStartDoesNotCount) {
  Put("service.active", "x pid=1\n");
  Age("service.active", 60s);
  Put("service.clean_exit", "x clean exit\n");
  Put("service-host.log", "panic: reported long ago\nmain.f()\n" +
                              HostStartLine(std::chrono::system_clock::now(), 7) +
                              "host ran and stopped\n");
  EXPECT_EQ(Check().kind, PreviousRun::kClean);
  EXPECT_FALSE(Exists("service-crash-pending.json"));
  // A log from before the start lines existed is read whole.
  Put("service-host.log", "panic: no start line\nmain.f()\n");
  // The check above recorded the start of a new run and nothing has stopped it cleanly since, so
  // this time the markers point to an unclean end and the panic is read.
  EXPECT_EQ(Check().kind, PreviousRun::kCrash);
}

// The rows share one set-up: an active run with a heartbeat, an exit code of 0 and a log without a
// fatal block. Only what prepare adds tells a stop, a shutdown and a crash apart.
TEST_F(CrashCheckTest, UngracefulEndsWithoutAFatalBlock) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    PreviousRun kind;
    std::string startup_line;  // what service-startup.log gains
  };
  // The lambdas work on the fixture by reference and run later, inside the loop, so a row has no
  // effect until its turn.
  const std::vector<Case> cases = {
      {"stop marker", [&] { recordServiceStopping(Data(), "stop"); }, PreviousRun::kStop,
       "startup_info: previous service run received stop command; clean teardown incomplete; "
       "crash report suppressed\n"},
      {"shutdown marker as plain text", [&] { Put("service.stopping", "os_shutdown"); },
       PreviousRun::kShutdown,
       "startup_info: previous service run ended due to OS shutdown/reboot [marker os_shutdown]; "
       "crash report suppressed\n"},
      {"system log event",
       [&] {
         // No marker is left in the folder for this row; the shutdown is known only from the
         // hook's answer, whose detail text must appear in the startup line.
         shutdown_answer_ = ShutdownEvents{true, "EventID=6006 at 2025-03-01T10:00:00Z"};
       },
       PreviousRun::kShutdown,
       "startup_info: previous service run ended due to OS shutdown/reboot [system log event "
       "(EventID=6006 at 2025-03-01T10:00:00Z)]; crash report suppressed\n"},
      {"event log tool failed", [&] { shutdown_answer_ = Error("wevtutil failed"); },
       PreviousRun::kCrash, ""},
  };
  for (const Case& c : cases) {
    // The host log has the same text in each row. Were the folder kept, the key of the part
    // already classified would stay as well, and the next row could end as kNoHostRun.
    std::filesystem::remove_all(Dir());
    std::filesystem::create_directory(Dir());
    // Undoes the answer an earlier row may have set; otherwise the system log event would carry
    // over to the row after it.
    shutdown_answer_ = ShutdownEvents{};
    Put("service.active", "x pid=1\n");
    Put("service-host.log", "host running\n");
    recordServiceHeartbeat(Data(), std::nullopt);
    recordServiceExit(Data(), 0, "", 5s);
    // Runs after the common files are written, so a row can add to them or replace them.
    c.prepare();
    EXPECT_EQ(Check().kind, c.kind) << c.name;
    const std::string startup = ReadFile(Dir() / "service-startup.log");
    // An empty startup_line marks the row that must end as a crash: nothing is suppressed, so a
    // record is written and the startup log stays empty.
    if (c.startup_line.empty()) {
      EXPECT_EQ(startup, "") << c.name;
      EXPECT_TRUE(Exists("service-crash-pending.json")) << c.name;
      EXPECT_EQ(CrashRecord()["fatal_line"], "service terminated unexpectedly without clean exit");
      EXPECT_EQ(CrashRecord()["top_frame"], "SCM 7031 ungraceful termination");
      EXPECT_EQ(CrashRecord()["exit_code"], 0);  // a child that exited 0 without a clean stop
    } else {
      EXPECT_TRUE(startup.ends_with(c.startup_line)) << c.name << ": " << startup;
      // One line feed in the whole file means that the suppression was logged once and nothing
      // else was written there.
      EXPECT_EQ(std::count(startup.begin(), startup.end(), '\n'), 1) << c.name;
      for (const char* name : {"service.stopping", "service.exit", "service-crash-pending.json"}) {
        EXPECT_FALSE(Exists(name)) << c.name << " " << name;
      }
      // This run's heartbeat is fresh.
      EXPECT_TRUE(Exists("service.heartbeat")) << c.name;
    }
  }
}

// No host log exists here. The run still counts as a crash because of service.active, but blank
// text gives the parser nothing to name, so not even the fixed texts for an ungraceful end appear.
TEST_F(CrashCheckTest, BlankLogGivesACrashWithEmptyTexts) {
  Put("service.active", "x pid=1\n");
  Age("service.active", 30s);
  PreviousRunReport report = Check();
  EXPECT_EQ(report.kind, PreviousRun::kCrash);
  nlohmann::json record = CrashRecord();
  EXPECT_EQ(record["fatal_line"], "");
  EXPECT_EQ(record["signature"], "");
  EXPECT_EQ(record["trace_tail"], "");
  // Without service.exit the key is left out, which keeps an unknown exit code apart from a real
  // 0.
  EXPECT_FALSE(record.contains("exit_code"));
  EXPECT_GE(record["uptime_seconds"].get<int>(), 30);  // from service.active's age
  // Without a heartbeat, the shutdown check looks from service.active's time.
  ASSERT_TRUE(last_since_);
  // The marker is 30 seconds old, so a limit of 29 leaves one second of room for the time cut to
  // whole seconds.
  EXPECT_LT(*last_since_, std::chrono::system_clock::now() - 29s);
}

TEST_F(CrashCheckTest, WithoutAMaskerTheRecordCarriesTheSystemsMaskedTexts) {
  Put("service.active", "x pid=1\n");
  Put("service-host.log", "dial 8.8.8.8\npanic: session " + kUuid + " lost\nmain.f()\n" +
                              "runHost fatal: password=hunter2\n");
  CrashCheckHooks hooks = Hooks();
  // An empty hook selects the default masker, which replaces the address and the password value as
  // well as the identifier that MaskUuid knows.
  hooks.mask = nullptr;
  EXPECT_EQ(checkAndRecordPreviousServiceCrash(Data(), hooks).kind, PreviousRun::kCrash);
  nlohmann::json record = CrashRecord();
  EXPECT_EQ(record["fatal_line"], "panic: session [MASKED-UUID] lost");
  EXPECT_EQ(record["top_frame"], "main.f()");
  EXPECT_EQ(record["signature"], "panic: session [MASKED-UUID] lost / main.f()");
  EXPECT_TRUE(record["trace_tail"].get<std::string>().starts_with(
      "=== PRECEDING LOG CONTEXT ===\ndial [MASKED-IP]\n"))
      << record["trace_tail"];
  EXPECT_EQ(record["run_host_error"], "password=[MASKED]");
  const std::string text = ReadFile(Dir() / "service-crash-pending.json");
  // Searches the whole file, so a secret that slipped into a field not compared above would be
  // found too.
  for (const std::string& secret : {kUuid, std::string("8.8.8.8"), std::string("hunter2")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// Starts that fail before their child leave the log as it was: its crash is recorded once,
// not again at every start (which would also bring a record the user dismissed back).
TEST_F(CrashCheckTest, EachPartOfTheLogIsClassifiedOnce) {
  Put("service.active", "x pid=1\n");
  Put("service-host.log",
      HostStartLine(std::chrono::system_clock::now(), 7) + "panic: session lost\nmain.f()\n");
  EXPECT_EQ(Check().kind, PreviousRun::kCrash);
  ASSERT_TRUE(Exists("service-crash-pending.json"));
  std::filesystem::remove(Dir() / "service-crash-pending.json");  // the interface showed it
  // No host start line is added between these checks, as when a start fails before its child, so
  // the part after the last start line is still the one already classified.
  for (int start = 2; start <= 3; ++start) {
    EXPECT_EQ(Check().kind, PreviousRun::kNoHostRun) << start;
    EXPECT_FALSE(Exists("service-crash-pending.json")) << start;
    EXPECT_EQ(ReadFile(Dir() / "service-startup.log"), "") << start;
  }
  // A host started again makes a new part: its end is classified.
  Put("service-host.log", ReadFile(Dir() / "service-host.log") +
                              HostStartLine(std::chrono::system_clock::now(), 8) + "ran\n");
  EXPECT_EQ(Check().kind, PreviousRun::kCrash);
  // The earlier panic is still in the file, but before the new start line. The new part holds only
  // "ran", hence the fixed text for an ungraceful end.
  EXPECT_EQ(CrashRecord()["fatal_line"], "service terminated unexpectedly without clean exit");
  // Without any log, failing starts are classified once as well.
  std::filesystem::remove(Dir() / "service-host.log");
  Put("service.clean_exit", "x clean exit\n");
  // Makes the clean exit older than the service.active written by the check before, so it cannot
  // vouch for the run that followed it.
  Age("service.clean_exit", 60s);
  EXPECT_EQ(Check().kind, PreviousRun::kCrash);
  EXPECT_EQ(Check().kind, PreviousRun::kNoHostRun);
}

TEST_F(CrashCheckTest, NoDataFolderDoesNothing) {
  EXPECT_EQ(checkAndRecordPreviousServiceCrash(DataDir(), Hooks()).kind, PreviousRun::kClean);
}

}  // namespace
}  // namespace vantora::service
