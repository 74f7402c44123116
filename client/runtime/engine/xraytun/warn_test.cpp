/*
 * Checks the text of the warning helpers: the bracketed tag list, and the log line as it is read
 * back from standard error.
 */
#include "client/runtime/engine/xraytun/warn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace vantora::engine {
namespace {

TEST(XrayTunWarn, TagListsPrintInBrackets) {
  EXPECT_EQ(FormatTagList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatTagList({}), "[]");
}

TEST(XrayTunWarn, WarningLineGoesToStandardErrorWithATimeStamp) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  LogXrayTunWarning("dropped empty routing rule: {}");
  dup2(saved, STDERR_FILENO);
  close(saved);
  // The last write end goes here, so the read below meets end of file instead of blocking when
  // nothing was written.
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
