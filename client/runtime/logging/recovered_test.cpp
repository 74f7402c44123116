/*
 * Checks the numbered report of caught faults at three levels: the text of one block, which caught
 * values get a block and a number, and what reaches standard error. The counter behind the numbers
 * is shared by the whole process, so numbers taken in the test process itself are compared only
 * with each other. The absolute values 1 and 2 are checked in a child process, started from this
 * same executable with an environment variable set.
 */
#include "client/runtime/logging/recovered.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <any>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/logging/fault.h"

// Exported (not in an anonymous namespace) so the stack trace can name it.
[[gnu::noinline]] void VantoraTestThrowFaultFromDeepInside() {
  // When the catch block runs, this frame is already gone from the stack, so its name can only
  // come from the frames that the fault itself recorded; noinline keeps it a frame of its own.
  throw vantora::logging::RuntimeFault("index out of range [5] with length 3");
}

namespace vantora::logging {
namespace {

constexpr char kChildEnv[] = "VANTORA_RECOVERED_CHILD";

// E is taken by value, so a string literal arrives, and is later caught, as a const char*.
template <class E>
std::exception_ptr Caught(E e) {
  return std::make_exception_ptr(std::move(e));
}

// The report number in a block, or -1 when the text is not one whole report block.
int64_t ReportNumber(const std::string& block, std::string_view area, std::string_view text) {
  // The text must be a single line, the area must hold no colon and the trace must begin with #0.
  // regex_match covers the whole string, so two blocks in a row do not pass as one.
  static const std::regex kBlock(
      R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?Z\] )"
      R"(CRITICAL: recovered runtime\.Error #(\d+) in ([^:]+): ([^\n]*)\n)"
      R"(Stack trace:\n#0 [^\n]*(\n#\d+ [^\n]*)*\n$)");
  std::smatch m;
  if (!std::regex_match(block, m, kBlock)) return -1;
  if (m[3].str() != area || m[4].str() != text) return -1;
  return std::stoll(m[2].str());
}

TEST(Recovered, BlockLayout) {
  // The 120000000 nanoseconds print as ".12": trailing zeros of the fraction are dropped.
  const WallTime t(std::chrono::seconds(1740830400) + std::chrono::nanoseconds(120000000));
  EXPECT_EQ(FormatRecoveredReport(t, 7, "callProxyInitialize", "boom", "#0 a\n#1 b"),
            "[2025-03-01T12:00:00.12Z] CRITICAL: recovered runtime.Error #7 in "
            "callProxyInitialize: boom\nStack trace:\n#0 a\n#1 b\n");
}

TEST(Recovered, RunTimeFaultsAreNumberedAndExplicitFailuresAreSilent) {
  struct Case {
    const char* name;
    std::exception_ptr caught;
    bool fault;
  };
  std::exception_ptr variant_access, optional_access, any_cast, json_type;
  try {
    std::variant<int, double> v = 1.0;
    (void)std::get<int>(v);
  } catch (...) {
    variant_access = std::current_exception();
  }
  try {
    std::optional<int> o;
    (void)o.value();
  } catch (...) {
    optional_access = std::current_exception();
  }
  try {
    (void)std::any_cast<int>(std::any(1.0));
  } catch (...) {
    any_cast = std::current_exception();
  }
  try {
    (void)nlohmann::json("text").get<int>();
  } catch (...) {
    json_type = std::current_exception();
  }
  // The base class of a standard exception matters here: out_of_range and invalid_argument, both
  // logic errors, count as faults, while runtime_error and system_error print nothing.
  const Case cases[] = {
      {"RuntimeFault", Caught(RuntimeFault("nil map")), true},
      {"out_of_range", Caught(std::out_of_range("vector::at")), true},
      {"invalid_argument", Caught(std::invalid_argument("stoi")), true},
      {"bad_alloc", Caught(std::bad_alloc()), true},
      {"bad_variant_access", variant_access, true},
      {"bad_optional_access", optional_access, true},
      {"bad_any_cast", any_cast, true},
      {"bad_function_call", Caught(std::bad_function_call()), true},
      {"json type_error", json_type, true},
      {"ExplicitFailure", Caught(ExplicitFailure("stop")), false},
      {"runtime_error", Caught(std::runtime_error("stop")), false},
      {"system_error", Caught(std::system_error(std::make_error_code(std::errc::io_error))), false},
      {"int", Caught(42), false},
      {"text", Caught("literal"), false},
      {"nothing", nullptr, false},
  };
  // The first number depends on which tests ran before, so only the step of one between faults is
  // checked.
  int64_t last = -1;
  for (const Case& c : cases) {
    std::ostringstream out;
    CheckRecovered(c.caught, "area", out);
    if (!c.fault) {
      EXPECT_EQ(out.str(), "") << c.name;
      continue;
    }
    const std::string text = ClassifyCaught(c.caught)->text;
    const int64_t n = ReportNumber(out.str(), "area", text);
    ASSERT_GT(n, 0) << c.name << ":\n" << out.str();
    // Consecutive: explicit failures in between never took a number.
    if (last > 0) {
      EXPECT_EQ(n, last + 1) << c.name;
    }
    last = n;
  }
}

TEST(Recovered, TraceShowsWhereTheFaultWasRaised) {
  std::ostringstream out;
  try {
    VantoraTestThrowFaultFromDeepInside();
  } catch (...) {
    CheckRecovered(std::current_exception(), "task", out);
  }
  EXPECT_GT(ReportNumber(out.str(), "task", "index out of range [5] with length 3"), 0)
      << out.str();
  EXPECT_NE(out.str().find("VantoraTestThrowFaultFromDeepInside"), std::string::npos) << out.str();
}

// The reporter that programs install: guarded calls print a fault's block, and nothing for an
// explicit failure.
TEST(Recovered, InstalledReporterPrintsTheFaultsGuardedCallsCatch) {
  // The reporter is process-wide state, so the last line of the test takes it out again.
  InstallFaultReporter();
  constexpr char kCode[] = "proxy_recovery_initialization_unconfirmed";
  testing::internal::CaptureStderr();
  Status fault = GuardedCall("callProxyInitialize", kCode, []() -> Status {
    std::vector<int> v;
    return Status(Error(std::to_string(v.at(3))));
  });
  const std::string report = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(fault.has_value());
  // The caller gets the fixed code; the text of the out_of_range exception does not reach it.
  EXPECT_EQ(fault.error().Text(), kCode);
  EXPECT_NE(report.find("] CRITICAL: recovered runtime.Error #"), std::string::npos) << report;
  EXPECT_NE(report.find(" in callProxyInitialize: "), std::string::npos) << report;
  EXPECT_NE(report.find("\nStack trace:\n"), std::string::npos) << report;

  testing::internal::CaptureStderr();
  Result<int> abandoned =
      GuardedCall("callProxyInitialize", kCode, []() -> int { throw ExplicitFailure("abandon"); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(abandoned.has_value());
  EXPECT_EQ(abandoned.error().Text(), kCode);
  SetFaultReporter(nullptr);
}

// Runs in a fresh copy of this test program (before any test), so the process-wide counter
// starts at zero there: two faults on standard error, with an explicit failure between them.
[[maybe_unused]] const bool kChildRan = [] {
  // An ordinary run leaves here at once. In the child the rest runs during static initialization,
  // before main and so before any test.
  if (getenv(kChildEnv) == nullptr) return false;
  CheckRecovered(Caught(std::out_of_range("first")), "one");
  CheckRecovered(Caught(ExplicitFailure("ignored")), "between");
  CheckRecovered(Caught(RuntimeFault("second")), "two");
  // Ends the child without entering main, with the status 0 that the parent's pclose check
  // expects.
  _exit(0);
}();

TEST(Recovered, FirstTwoFaultsOfAProcessAreOneAndTwoOnStandardError) {
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
  // readlink adds no terminator, hence the byte held back in the size above.
  ASSERT_GT(len, 0);
  self[len] = '\0';
  // The order of the redirections matters: standard error is first pointed at the pipe, then
  // standard output alone is discarded. The other way round, both would go to /dev/null.
  const std::string command = std::string(kChildEnv) + "=1 '" + self + "' 2>&1 >/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) output.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << output;

  // Trace lines start with '#', so the first line feed followed by '[' is where the second block
  // begins. The first part keeps that line feed, which ReportNumber requires; a block printed for
  // the explicit failure would break the second match.
  const size_t second = output.find("\n[");
  ASSERT_NE(second, std::string::npos) << output;
  EXPECT_EQ(ReportNumber(output.substr(0, second + 1), "one", "first"), 1) << output;
  EXPECT_EQ(ReportNumber(output.substr(second + 1), "two", "second"), 2) << output;
}

}  // namespace
}  // namespace vantora::logging
