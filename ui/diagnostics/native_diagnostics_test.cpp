// The self-test runner against stand-in cores (shell scripts printing a chosen report) and
// against the real `vantora-core --self-test` with its engines.
#include "ui/diagnostics/native_diagnostics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/runtime/internal/context/clock.h"
#include "testing/engines/engines_fixture.h"
#include "testing/engines/private_loopback.h"
#include "testing/identity/identity_test_support.h"
#include "ui/testing/qt_wait.h"

namespace vantora::ui::diagnostics {
namespace {

namespace fsys = std::filesystem;

// The consistent baseline: every engine closed, the total true, so exit code 0 is the only one
// that fits it.
constexpr char kAllPassed[] =
    R"({"results":[{"engine":"xray","success":true,"stage":"closed"},)"
    R"({"engine":"mihomo","success":true,"stage":"closed"},)"
    R"({"engine":"sing-box","success":true,"stage":"closed"}],)"
    R"("schema":1,"scope":"loopback_only","success":true})";

class NativeDiagnosticsTest : public ::testing::Test {
 protected:
  // A stand-in core: prints `report` (and `padding` spaces after it), then exits with `code`.
  QString StandIn(const std::string& report, int code, size_t padding = 0) {
    // The report goes through a file and cat, so its JSON quotes need no shell escaping.
    const fsys::path report_file = dir_.path() / "report.json";
    std::ofstream(report_file, std::ios::binary) << report << std::string(padding, ' ');
    return Script("cat '" + report_file.string() + "'\nexit " + std::to_string(code) + "\n");
  }
  QString Script(const std::string& body) {
    const fsys::path program = dir_.path() / "vantora-core";
    std::ofstream(program, std::ios::binary) << "#!/bin/sh\n" << body;
    // Without the execute bit the program could not be started, and the test would see a start
    // error instead of a report.
    fsys::permissions(program, fsys::perms(0755));
    return QString::fromStdString(program.string());
  }
  // Drives one check to its answer by running the event loop for up to 300,000 ms, five minutes.
  // If none comes, the expectation fails and a default error with an empty text is returned, so
  // callers still have a result to inspect.
  LocalCheckResult Run(const QString& program, Clock* clock = nullptr,
                       std::function<void()> while_running = nullptr) {
    NativeDiagnostics runner({.program = program, .clock = clock});
    std::optional<LocalCheckResult> result;
    runner.check([&](LocalCheckResult r) { result = std::move(r); });
    // The answer is always queued, so this hook runs before it can be delivered, while the child
    // may still be alive.
    if (while_running) while_running();
    EXPECT_TRUE(ui::testing::WaitUntil([&] { return result.has_value(); }, 300'000));
    return result.value_or(std::unexpected(DiagnosticError{}));
  }
  // Reading error() on a result that holds a value is undefined, so a pass gets a text of its own
  // that matches no expected error.
  static QString ErrorOf(const LocalCheckResult& result) {
    return result ? QStringLiteral("(passed)") : result.error().text;
  }

  platform::testing::ScopedTempDir dir_;
};

TEST_F(NativeDiagnosticsTest, ReportsAndExitCodesAsTheRunnerJudgesThem) {
  // The engines are deliberately not in the baseline's order, which shows that entries are matched
  // by name and not by position.
  const std::string failed_mihomo =
      R"({"results":[{"engine":"sing-box","success":true,"stage":"closed"},)"
      R"({"engine":"mihomo","success":false,"stage":"binary","error":"self_test_failed"},)"
      R"({"engine":"xray","success":true,"stage":"closed"}],)"
      R"("schema":1,"scope":"loopback_only","success":false})";
  struct Case {
    std::string report;
    int code;
    const char* error;  // nullptr: a result
  };
  // The first two reports are valid alone and clash only with the exit code. Code 2 is refused
  // before its valid report is parsed. The repeated xray still makes three entries, so it gets
  // past the size check and is caught as a duplicate. The last case is a failed engine with exit
  // code 1, which is a proper result and not an error.
  const Case cases[] = {
      {kAllPassed, 1, "inconsistent_exit_status"},
      {failed_mihomo, 0, "inconsistent_exit_status"},
      {kAllPassed, 2, "invalid_diagnostic_report"},
      {R"({"results":[{"engine":"xray","success":true,"stage":"stop"},)"
       R"({"engine":"mihomo","success":true,"stage":"closed"},)"
       R"({"engine":"sing-box","success":true,"stage":"closed"}],)"
       R"("schema":1,"scope":"loopback_only","success":true})",
       0, "incomplete_diagnostic_report"},
      {R"({"results":[{"engine":"xray","success":true,"stage":"closed"},)"
       R"({"engine":"xray","success":true,"stage":"closed"},)"
       R"({"engine":"sing-box","success":true,"stage":"closed"}],)"
       R"("schema":1,"scope":"loopback_only","success":true})",
       0, "invalid_diagnostic_report"},
      {R"({"results":[{"engine":"xray","success":true,"stage":"closed"},)"
       R"({"engine":"mihomo","success":true,"stage":"closed"},)"
       R"({"engine":"sing-box","success":true,"stage":"closed"}],)"
       R"("schema":1,"scope":"loopback_only"})",
       0, "inconsistent_diagnostic_report"},
      {failed_mihomo, 1, nullptr},
  };
  for (const Case& c : cases) {
    const LocalCheckResult result = Run(StandIn(c.report, c.code));
    if (c.error == nullptr) {
      ASSERT_TRUE(result) << ErrorOf(result).toStdString();
      EXPECT_TRUE(result->xray);
      EXPECT_FALSE(result->mihomo);
      EXPECT_TRUE(result->singBox);
    } else {
      EXPECT_EQ(ErrorOf(result), QString::fromLatin1(c.error)) << c.report << " exit " << c.code;
    }
  }
}

TEST_F(NativeDiagnosticsTest, AReportOfMoreThan16KiBIsRefused) {
  // The padding is measured from the report's own length, so the totals are exactly 16384 and
  // 16385 bytes. Trailing spaces are legal JSON white space, so the first still parses and only
  // the size separates the two.
  const size_t report = std::string(kAllPassed).size();
  const LocalCheckResult exact = Run(StandIn(kAllPassed, 0, 16384 - report));
  EXPECT_TRUE(exact) << ErrorOf(exact).toStdString();
  const LocalCheckResult over = Run(StandIn(kAllPassed, 0, 16385 - report));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "diagnostic_report_too_large");
  EXPECT_EQ(over.error().kind, DiagnosticError::Kind::kFormat);
}

TEST_F(NativeDiagnosticsTest, AMissingCoreStartsNothing) {
  const fsys::path marker = dir_.path() / "started";
  const LocalCheckResult result = Run(QString::fromStdString((dir_.path() / "vantora-core").string()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "runtime_not_packaged");
  EXPECT_EQ(result.error().kind, DiagnosticError::Kind::kFileSystem);
  EXPECT_FALSE(fsys::exists(marker));
}

// A manual clock makes the whole budget pass in one step, so the test takes no real waiting time.
TEST_F(NativeDiagnosticsTest, AHangingCoreIsKilledAtTheBudget) {
  const fsys::path pid_file = dir_.path() / "pid";
  // `exec` keeps the shell's process id for sleep, so the id in the file is that of the very
  // process the runner kills.
  const QString program = Script("echo $$ > '" + pid_file.string() + "'\nexec sleep 100000\n");
  ManualClock clock;
  const LocalCheckResult result = Run(program, &clock, [&] {
    // The shell creates the file before echo fills it, so existence alone is not enough. The clock
    // may move only once the child is known to run, or the test would not show that a running
    // child is killed.
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return fsys::exists(pid_file) && fsys::file_size(pid_file) > 0; }));
    clock.Advance(kSelfTestRunBudget);
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, DiagnosticError::Kind::kTimeout);
  std::ifstream in(pid_file);
  int pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // A killed child that has not been waited for keeps its /proc entry, so this checks that it was
  // reaped as well as killed.
  EXPECT_FALSE(fsys::exists("/proc/" + std::to_string(pid)));
  // The budget covers the core's own: three engines of 20 s each and their stops.
  EXPECT_GE(kSelfTestRunBudget, std::chrono::seconds(3 * (20 + 3)));
}

TEST_F(NativeDiagnosticsTest, TheRealCoreSelfTestPasses) {
  vantora::testing::UsePrivateLoopback();
  // Skipped, not failed, on a machine without v2ray.
  if (!vantora::testing::V2rayAvailable()) GTEST_SKIP() << "v2ray is not installed";
  // The core is copied so that its module and the "engines" folder can be placed beside it without
  // touching the build's own folder.
  fsys::copy_file(VANTORA_CORE_BINARY, dir_.path() / "vantora-core");
  fsys::copy_file(VANTORA_CORE_MODULE, dir_.path() / fsys::path(VANTORA_CORE_MODULE).filename());
  ASSERT_TRUE(vantora::testing::InstallTestEngines(dir_.path() / "engines"));
  // No clock is passed, so the default budget runs on real time here.
  const LocalCheckResult result =
      Run(QString::fromStdString((dir_.path() / "vantora-core").string()));
  ASSERT_TRUE(result) << ErrorOf(result).toStdString();
  EXPECT_TRUE(result->xray);
  EXPECT_TRUE(result->mihomo);
  EXPECT_TRUE(result->singBox);
}

}  // namespace
}  // namespace vantora::ui::diagnostics
