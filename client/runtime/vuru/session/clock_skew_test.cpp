/*
 * Covers the rounding of a skew into its code, the date texts that are read or refused, and the
 * threshold. Local times are given as offsets from one fixed server time, so the system clock
 * plays no part.
 */
#include "client/runtime/vuru/session/clock_skew.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace vantora::vuru {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// 1994-11-06 08:49:37 UTC.
const WallTime kServerTime = WallTime(seconds(784111777));

TEST(FormatClockSkewCodeTest, RoundsToWholeMinutesAndNeverBelowOne) {
  // 150 s is 2.5 minutes and gives 3, which rounding half to even would make 2. 30 s is exactly
  // half a minute and rounds up to 1, while 0 s and -600 s reach 1 through the lower bound.
  const std::vector<std::pair<Duration, const char*>> cases = {
      {seconds(29), "clock_skew:1m"},          {seconds(90), "clock_skew:2m"},
      {seconds(150), "clock_skew:3m"},         {hours(3), "clock_skew:180m"},
      {seconds(0), "clock_skew:1m"},           {seconds(1), "clock_skew:1m"},
      {seconds(-600), "clock_skew:1m"},        {seconds(89), "clock_skew:1m"},
      {milliseconds(30'000), "clock_skew:1m"},
  };
  for (const auto& [skew, want] : cases) {
    EXPECT_EQ(FormatClockSkewCode(skew), want) << skew.count();
  }
}

TEST(CompareDateHeaderTest, ReadsTheThreeHttpDateForms) {
  for (const char* header :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
        "Sun Nov  6 08:49:37 1994", "  \tSun, 06 Nov 1994 08:49:37 GMT \r\n"}) {
    // The small known offset makes a misread field or century show up as a different skew.
    Result<DateSkew> got = CompareDateHeader(kServerTime + seconds(5), header, minutes(2));
    ASSERT_TRUE(got.has_value()) << header << ": " << got.error().Text();
    EXPECT_EQ(got->skew, seconds(5)) << header;
    EXPECT_FALSE(got->skewed) << header;
  }
}

TEST(CompareDateHeaderTest, SkewIsAbsoluteAndStrictlyAboveTheThreshold) {
  const char* header = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    Duration local_offset;
    Duration want_skew;
    bool want_skewed;
  };
  // Exactly the threshold, one second above it, and a local clock behind the server.
  for (const Case& c : std::vector<Case>{{minutes(2), minutes(2), false},
                                         {minutes(2) + seconds(1), seconds(121), true},
                                         {-minutes(5), minutes(5), true}}) {
    Result<DateSkew> got = CompareDateHeader(kServerTime + c.local_offset, header, minutes(2));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->skew, c.want_skew);
    EXPECT_EQ(got->skewed, c.want_skewed);
  }
}

TEST(CompareDateHeaderTest, RefusesEmptyAndMalformedDates) {
  Result<DateSkew> empty = CompareDateHeader(kServerTime, " \t ", minutes(2));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "empty_date_header");

  // In order: no known form, a day November lacks, hour 24, a zone other than GMT, and text after
  // a complete date.
  for (const char* header :
       {"garbage", "Sun, 31 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 UTC", "Sun Nov  6 08:49:37 1994 extra"}) {
    Result<DateSkew> got = CompareDateHeader(kServerTime, header, minutes(2));
    ASSERT_FALSE(got.has_value()) << header;
    EXPECT_TRUE(got.error().Text().starts_with("invalid_date_header: ")) << got.error().Text();
    EXPECT_NE(got.error().Cause(), nullptr) << header;  // the parse error stays in the chain
  }
}

}  // namespace
}  // namespace vantora::vuru
