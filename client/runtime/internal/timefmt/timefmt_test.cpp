/*
 * Checks the time formatters and parsers against fixed instants, most of them built on 1740830400,
 * which is 2025-03-01T12:00:00Z. UTC cases compare exact text, while local cases first pin the
 * process's TZ variable so that the result does not depend on the machine. Formatted text is then
 * fed back through the parser, and a table of malformed strings must be refused with the shared
 * error code.
 */
#include "client/runtime/internal/timefmt/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

namespace vantora::timefmt {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The sum is taken in nanoseconds, so secs must stay within about 292 years of 1970. A fraction
// always counts forward: -1 with 500000000 is half a second before 1970, not one and a half.
WallTime At(int64_t secs, int64_t nanos = 0) {
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

// Sets TZ for one test and restores it.
class ScopedTimeZone {
 public:
  // The old value is copied because setenv may invalidate the pointer getenv returned. TZ belongs
  // to the whole process, so instances must nest and end in reverse order.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An empty old_ means TZ was not set at all, which differs from set but empty, hence unsetenv.
  // tzset must follow either branch so the C library drops the test's zone.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeFmt, FormatRFC3339NanoDropsTrailingZeros) {
  struct Case {
    int64_t secs;
    int64_t nanos;
    const char* want;
  };
  const Case cases[] = {
      {1740830400, 0, "2025-03-01T12:00:00Z"},
      {1740830400, 123456700, "2025-03-01T12:00:00.1234567Z"},
      {1740830400, 100000000, "2025-03-01T12:00:00.1Z"},
      {1740830400, 1, "2025-03-01T12:00:00.000000001Z"},
      {1740830400, 999999999, "2025-03-01T12:00:00.999999999Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 500000000, "1969-12-31T23:59:59.5Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {4102444799, 0, "2099-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(At(c.secs, c.nanos)), c.want) << c.secs << "." << c.nanos;
  }
  EXPECT_EQ(FormatRFC3339(At(1740830400, 999999999)), "2025-03-01T12:00:00Z");
}

TEST(TimeFmt, ZeroTimeOfYearOne) {
  const int64_t year_one = -62135596800;
  EXPECT_EQ(FormatUnixRFC3339Nano(year_one, 0), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339Parts("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->unix_seconds, year_one);
  // Outside what a WallTime holds.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z").error().Is(kInvalidTime));
}

TEST(TimeFmt, LocalForms) {
  // POSIX TZ strings count hours west of Greenwich, so "MSK-3" is three hours ahead of UTC and
  // noon reads 15:00.
  ScopedTimeZone tz("MSK-3");
  const WallTime t = At(1740830400, 123456789);
  EXPECT_EQ(FormatLocalMillis(t), "2025-03-01 15:00:00.123");
  EXPECT_EQ(FormatLocalLogSeconds(t), "2025/03/01 15:00:00");
  EXPECT_EQ(FormatRFC3339Local(t), "2025-03-01T15:00:00+03:00");
  EXPECT_EQ(FormatRFC3339NanoLocal(t), "2025-03-01T15:00:00.123456789+03:00");
  {
    ScopedTimeZone west("XST+4:30");
    EXPECT_EQ(FormatRFC3339Local(t), "2025-03-01T07:30:00-04:30");
  }
  ScopedTimeZone utc("UTC0");
  EXPECT_EQ(FormatRFC3339Local(t), "2025-03-01T12:00:00Z");
  // 999999 ns is just short of one millisecond, so cutting gives .000 where rounding would give
  // .001.
  EXPECT_EQ(FormatLocalMillis(At(1740830400, 999999)), "2025-03-01 12:00:00.000");
}

TEST(TimeFmt, ParseRoundTripsEveryFormattedForm) {
  ScopedTimeZone tz("MSK-3");
  for (int64_t nanos : {0, 1, 120000000, 999999999}) {
    const WallTime t = At(1740830400, nanos);
    for (const std::string& text : {FormatRFC3339Nano(t), FormatRFC3339NanoLocal(t)}) {
      auto parsed = ParseRFC3339(text);
      ASSERT_TRUE(parsed.has_value()) << text;
      EXPECT_EQ(*parsed, t) << text;
    }
  }
  // The offset is subtracted to reach UTC: 07:30 minus (-04:30) is 12:00, the base instant.
  auto parts = ParseRFC3339Parts("2025-03-01T07:30:00.5-04:30");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->unix_seconds, 1740830400);
  EXPECT_EQ(parts->nanos, 500000000u);
  EXPECT_EQ(parts->offset_seconds, -(4 * 3600 + 30 * 60));
  // Trailing zeros and a full nine digits are still valid RFC 3339.
  EXPECT_EQ(*ParseRFC3339("2025-03-01T12:00:00.100000000Z"), At(1740830400, 100000000));
}

TEST(TimeFmt, ParseRefusesMalformedText) {
  const char* bad[] = {
      "",
      "2025-03-01",
      "2025-03-01T12:00:00",
      "2025-03-01 12:00:00Z",
      "2025-03-01t12:00:00Z",
      "2025-03-01T12:00:00z",
      "2025-3-01T12:00:00Z",
      "2025-03-01T12:00:00.Z",
      "2025-03-01T12:00:00.1234567890Z",
      "2025-03-01T12:00:00,5Z",
      "2025-03-01T12:00:00+0300",
      "2025-03-01T12:00:00+03",
      "2025-03-01T12:00:00+24:00",
      "2025-03-01T12:00:00Z ",
      " 2025-03-01T12:00:00Z",
      "2025-02-29T12:00:00Z",
      "2024-13-01T12:00:00Z",
      "2024-00-01T12:00:00Z",
      "2024-04-31T12:00:00Z",
      "2024-04-00T12:00:00Z",
      "2024-04-01T24:00:00Z",
      "2024-04-01T23:60:00Z",
      "2024-04-01T23:59:60Z",
      "+024-04-01T23:59:00Z",
  };
  for (const char* text : bad) {
    auto parsed = ParseRFC3339Parts(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_TRUE(parsed.error().Is(kInvalidTime)) << text;
  }
  EXPECT_TRUE(ParseRFC3339("2024-02-29T00:00:00Z").has_value());
  // A well-formed date that fails only because year 9999 lies beyond WallTime's range.
  EXPECT_FALSE(ParseRFC3339("9999-12-31T23:59:59Z").has_value());
}

}  // namespace
}  // namespace vantora::timefmt
