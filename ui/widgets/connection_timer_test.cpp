/*
 * Runs the duration formatter over a table of durations and language codes and compares the exact
 * text, with rows at the edges of zero, a second and a day.
 */
#include "ui/widgets/connection_timer.h"

#include <gtest/gtest.h>

namespace vantora::ui::widgets {
namespace {

using namespace std::chrono_literals;

TEST(FormatConnectionDurationTest, ClockBelowADayAndDayMarkByLanguage) {
  struct Case {
    std::chrono::milliseconds elapsed;
    const char* language;
    const char* text;
  };
  // 24h - 1s and 24h lie on either side of the day mark. The last row shows that 999 ms are cut,
  // not rounded up to 101 days.
  const Case cases[] = {
      {-5s, "en", "00:00:00"},
      {0ms, "en", "00:00:00"},
      {999ms, "en", "00:00:00"},
      {59s, "en", "00:00:59"},
      {1h, "en", "01:00:00"},
      {1h + 2min + 5s, "ru", "01:02:05"},
      {24h - 1s, "en", "23:59:59"},
      {24h, "en", "1 d 00:00:00"},
      {24h + 1h + 1min + 1s, "en", "1 d 01:01:01"},
      {24h + 1h + 1min + 1s, "ru", "1 д 01:01:01"},
      {24h + 1h + 1min + 1s, "RU-ru", "1 д 01:01:01"},
      {24h + 1h + 1min + 1s, "", "1 d 01:01:01"},
      {100 * 24h + 23h + 59min + 59s + 999ms, "en", "100 d 23:59:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatConnectionDuration(c.elapsed, QString::fromUtf8(c.language)).toStdString(),
              c.text);
  }
}

}  // namespace
}  // namespace vantora::ui::widgets
