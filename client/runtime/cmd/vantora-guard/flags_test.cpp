/*
 * Feeds argument lists straight to ParseGuardFlags, with no process started, and compares the
 * outcome and the options with a table. Runs builds rows that must parse, with defaults equal to
 * the parser's own, so a row spells out just what its arguments change. Ends builds rows that must
 * stop with help or a usage error. A separate test checks the usage text for each flag and its
 * help.
 */
#include "client/runtime/cmd/vantora-guard/flags.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vantora::guardtool {
namespace {

struct FlagCase {
  std::string name;
  std::vector<std::string> args;
  FlagOutcome outcome;
  std::string mode;
  std::string confirmation;
  bool recover_network;
};

// A command line that runs with these options.
FlagCase Runs(std::string name, std::vector<std::string> args, std::string mode = "status",
              std::string confirmation = "", bool recover_network = false) {
  return {std::move(name), std::move(args),         FlagOutcome::kRun,
          std::move(mode), std::move(confirmation), recover_network};
}
// The option fields are placeholders: Parses returns before comparing them when the outcome is not
// kRun.
FlagCase Ends(std::string name, std::vector<std::string> args, FlagOutcome outcome) {
  return {std::move(name), std::move(args), outcome, "", "", false};
}

// GoogleTest finds this overload through the argument's namespace and prints the case name on
// failure instead of the struct's raw bytes.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class FlagsTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagsTest, Parses) {
  const FlagCase& c = GetParam();
  const ParsedFlags parsed = ParseGuardFlags(c.args);
  EXPECT_EQ(parsed.outcome, c.outcome);
  // Options after help or a usage error may be half filled, for example mode `release` in
  // unknown_after_known, so they are not part of the contract checked here.
  if (c.outcome != FlagOutcome::kRun) return;
  EXPECT_EQ(parsed.options.mode, c.mode);
  EXPECT_EQ(parsed.options.confirmation, c.confirmation);
  EXPECT_EQ(parsed.options.recover_network, c.recover_network);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores. In bool_does_not_take_next, `-recover-network` sets true, the word `true` ends
// parsing as a non-flag, and `-mode=release` is never read, so the mode stays `status`.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagsTest,
    ::testing::Values(
        Runs("none", {}), Runs("value_joined", {"-mode=release"}, "release"),
        Runs("value_next", {"--mode", "release"}, "release"),
        Runs("unknown_mode_kept", {"-mode=arm"}, "arm"), Runs("empty_value", {"-mode="}, ""),
        Runs("value_with_equals", {"-confirmation=a=b"}, "status", "a=b"),
        Runs("value_looks_like_flag", {"-confirmation", "-mode"}, "status", "-mode"),
        Runs("bool_alone", {"-recover-network"}, "status", "", true),
        Runs("bool_explicit_false", {"-recover-network", "-recover-network=false"}),
        Runs("bool_does_not_take_next", {"-recover-network", "true", "-mode=release"}, "status", "",
             true),
        Runs("last_wins", {"-mode=release", "-mode", "status"}),
        Runs("stops_at_first_non_flag", {"extra", "-bogus"}),
        Runs("single_dash_is_no_flag", {"-", "-bogus"}),
        Runs("double_dash_ends_flags", {"-mode=release", "--", "-bogus"}, "release"),
        Runs("all_three", {"--mode=release", "--confirmation", "X", "--recover-network=true"},
             "release", "X", true),
        Ends("unknown_flag", {"-bogus"}, FlagOutcome::kUsageError),
        Ends("unknown_after_known", {"-mode=release", "-arm"}, FlagOutcome::kUsageError),
        Ends("missing_value", {"-mode"}, FlagOutcome::kUsageError),
        Ends("bad_bool", {"-recover-network=yes"}, FlagOutcome::kUsageError),
        Ends("three_dashes", {"---mode=status"}, FlagOutcome::kUsageError),
        Ends("no_name", {"-=status"}, FlagOutcome::kUsageError),
        Ends("name_case_matters", {"-Mode=release"}, FlagOutcome::kUsageError),
        Ends("help", {"-help"}, FlagOutcome::kHelp),
        Ends("short_help", {"--h"}, FlagOutcome::kHelp)),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return info.param.name; });

TEST(GuardUsageTest, NamesEveryFlagWithItsHelp) {
  const std::string usage = GuardUsage();
  for (const char* text : {"-mode", "status or release (no arm mode)", "-confirmation",
                           "explicit release confirmation", "-recover-network",
                           "explicit owned network reconciliation before release"}) {
    // Searches for fragments, not the whole text, so layout and order can change without failing
    // this test.
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vantora::guardtool
