/*
 * Checks the text of a timing record by matching the whole line against a pattern, so a stray
 * character before, between or after the fields fails the test.
 */
#include "client/runtime/vuru/import/connect_timing.h"

#include <gtest/gtest.h>

#include <regex>

namespace vantora::vuru {
namespace {

using namespace std::chrono_literals;

TEST(ConnectTimingTest, LineCarriesLocalTimeStageAndWholeMicroseconds) {
  // 1'500'999 ns is 1500.999 us and has to print as 1500, because the cast to microseconds cuts
  // the fraction off instead of rounding it.
  struct Case {
    Duration elapsed;
    std::string us;
  } cases[] = {
      {1500us, "1500"}, {std::chrono::nanoseconds(1'500'999), "1500"}, {0ns, "0"}, {2s, "2000000"}};
  for (const Case& c : cases) {
    const std::string line =
        vuruConnectTimingLine(Clock::System().Now(), "engine start", c.elapsed);
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] vuru_connect_timing )"
                         R"(stage=engine start us=)" +
                         c.us + "\n")))
        << line;
  }
}

}  // namespace
}  // namespace vantora::vuru
