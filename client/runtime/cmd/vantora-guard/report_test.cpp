/*
 * Compares the report writer's output byte for byte with lines written out by hand. Each case
 * pairs a filled report with its expected JSON, and a single parameterised test runs them all. Key
 * order, left-out members and escapes are therefore all part of what is checked.
 */
#include "client/runtime/cmd/vantora-guard/report.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vantora::guardtool {
namespace {

struct ReportCase {
  std::string name;
  GuardReport report;
  std::string line;
};

// Schema and scope keep their defaults, so the expected lines pin those defaults too.
GuardReport With(std::string mode, bool journal, std::string inventory, int64_t candidates,
                 bool released, std::string blocker) {
  GuardReport report;
  report.mode = std::move(mode);
  report.journal_present = journal;
  report.inventory = std::move(inventory);
  report.candidates = candidates;
  report.released = released;
  report.blocker = std::move(blocker);
  return report;
}

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the struct's raw bytes.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ReportTest : public ::testing::TestWithParam<ReportCase> {};

// The line feed is added here, so the cases hold the JSON object alone.
TEST_P(ReportTest, WritesOneLine) {
  EXPECT_EQ(WriteGuardReport(GetParam().report), GetParam().line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportTest,
    ::testing::Values(
        ReportCase{"status_clear", With("status", false, "", 0, false, ""),
                   R"({"schema":1,"scope":"offline_crash_guard","mode":"status",)"
                   R"("journalPresent":false,"candidates":0,"released":false})"},
        ReportCase{"released", With("release", false, "absent", 1, true, ""),
                   R"({"schema":1,"scope":"offline_crash_guard","mode":"release",)"
                   R"("journalPresent":false,"inventory":"absent","candidates":1,)"
                   R"("released":true})"},
        ReportCase{"blocked",
                   With("status", true, "owned_partial", 2, false, "guard_policy_unconfirmed"),
                   R"({"schema":1,"scope":"offline_crash_guard","mode":"status",)"
                   R"("journalPresent":true,"inventory":"owned_partial","candidates":2,)"
                   R"("released":false,"blocker":"guard_policy_unconfirmed"})"},
        ReportCase{"html_characters_escaped", With("<a&b>", false, "", 0, false, "invalid_mode"),
                   R"({"schema":1,"scope":"offline_crash_guard","mode":"\u003ca\u0026b\u003e",)"
                   R"("journalPresent":false,"candidates":0,"released":false,)"
                   R"("blocker":"invalid_mode"})"},
        ReportCase{"quotes_and_controls", With("a\"b\\\n", false, "", 0, false, "invalid_mode"),
                   R"({"schema":1,"scope":"offline_crash_guard","mode":"a\"b\\\n",)"
                   R"("journalPresent":false,"candidates":0,"released":false,)"
                   R"("blocker":"invalid_mode"})"},
        ReportCase{"bytes_not_utf8",
                   With("a\xff"
                        "b",
                        false, "", 0, false, "invalid_mode"),
                   "{\"schema\":1,\"scope\":\"offline_crash_guard\",\"mode\":\"a\xef\xbf\xbd"
                   "b\",\"journalPresent\":false,\"candidates\":0,\"released\":false,"
                   "\"blocker\":\"invalid_mode\"}"}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantora::guardtool
