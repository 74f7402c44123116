#include "client/runtime/internal/strings/command_line.h"

#include <gtest/gtest.h>

namespace vantora::strings {
namespace {

struct Case {
  const char* line;
  std::vector<std::string> args;
};

TEST(SplitWindowsCommandLineTest, FollowsTheRulesOfTheSystemSplitter) {
  const Case cases[] = {
      {"", {}},
      {R"(C:\Program Files\app.exe)", {R"(C:\Program)", "Files\\app.exe"}},
      {R"("C:\Program Files\app.exe" --flag "two words")",
       {R"(C:\Program Files\app.exe)", "--flag", "two words"}},
      // The program path knows no escapes; what follows its closing quote starts an argument.
      {R"("C:\dir\\"x y)", {R"(C:\dir\\)", "x", "y"}},
      {"prog  a\t\tb   ", {"prog", "a", "b"}},
      {R"(prog a\\\"b c\\\\"d e" f\g)", {"prog", R"(a\"b)", R"(c\\d e)", R"(f\g)"}},
      // Two quotes inside quotes give one and end the quoted part.
      {R"(prog "a""b c")", {"prog", R"(a"b)", "c"}},
      {R"(prog "" x)", {"prog", "", "x"}},
      {" prog", {"", "prog"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitWindowsCommandLine(c.line), c.args);
  }
}

// Each argument comes back whole from the line the system would split, and the line takes only
// the quotes and backslashes it needs.
TEST(JoinWindowsCommandLineTest, ComposesWhatTheSplitterTakesBackApart) {
  const Case cases[] = {
      {R"(C:\app.exe plain --flag=1)", {R"(C:\app.exe)", "plain", "--flag=1"}},
      {R"("C:\Program Files\app.exe" "two words" "")",
       {R"(C:\Program Files\app.exe)", "two words", ""}},
      {"p a\\b\\\\c \"a\\\"b\" \"tab\tx\" \"end \\\\\"",
       {"p", "a\\b\\\\c", "a\"b", "tab\tx", "end \\"}},
      {R"(p "x\\\"y" "\\\\\"")", {"p", R"(x\"y)", R"(\\")"}},
      {"p \"line\nbreak\" \"v\vt\"", {"p", "line\nbreak", "v\vt"}},
      {"p кириллица", {"p", "кириллица"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(JoinWindowsCommandLine(c.args), c.line);
    EXPECT_EQ(SplitWindowsCommandLine(JoinWindowsCommandLine(c.args)), c.args);
    // What follows the program's name on that line is the arguments' own text.
    const std::string line = c.line;
    const std::string after = line.substr(line.find(' ') + 1);
    if (c.args.size() > 1 && c.args[0].find(' ') == std::string::npos) {
      EXPECT_EQ(JoinWindowsArguments(std::span(c.args).subspan(1)), after);
    }
  }
  EXPECT_EQ(JoinWindowsArguments({}), "");
  EXPECT_EQ(JoinWindowsCommandLine({}), "");
}

}  // namespace
}  // namespace vantora::strings
