/*
 * Checks quoting, trimming, lower-casing and the layout of a warning line. The text helpers are
 * compared by their returned strings. The last test redirects the process's standard error into a
 * pipe, logs one line and reads it back.
 */
#include "client/runtime/engine/xraytun/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "client/runtime/engine/xraytun/warn.h"

namespace vantora::engine {
namespace {

TEST(XrayTunText, QuoteEscapesWhatCouldBreakALogLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"geosite:cn", R"("geosite:cn")"},           {"a\"b\\c", R"("a\"b\\c")"},
      {"x\ny\tz\x01\x7f", R"("x\ny\tz\x01\x7f")"}, {"bad\xff", R"("bad\xff")"},
      {"пример\xe2\x80\xa8", "\"пример\\u2028\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteText(in), want);
  EXPECT_EQ(FormatTagList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatTagList({}), "[]");
}

TEST(XrayTunText, TrimAndLowerAreUnicodeAware) {
  EXPECT_EQ(TrimSpace("\xc2\xa0 a b\t\xe3\x80\x80"), "a b");
  // The invalid byte is not a space, so trimming stops at it and keeps it.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(LowerText("ПРИМЕР.Example"), "пример.example");
  EXPECT_EQ(LowerText("A\xffZ"), "a\xffz");
}

TEST(XrayTunText, WarningLineGoesToStandardErrorWithATimeStamp) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Keeps the real standard error so that it can be put back before the assertions on the output
  // run.
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  LogXrayTunWarning("dropped empty routing rule: {}");
  dup2(saved, STDERR_FILENO);
  close(saved);
  // With standard error restored, this closes the last write end, so `read` returns 0 instead of
  // blocking if nothing was logged.
  close(fds[1]);
  char buffer[256];
  const ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::regex_match(
      std::string(buffer, static_cast<size_t>(n)),
      std::regex(
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[xray_tun\] dropped empty routing rule: \{\}\n)")));
}

}  // namespace
}  // namespace vantora::engine
