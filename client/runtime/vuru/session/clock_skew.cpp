/*
 * Measures how far a server's HTTP date lies from the local clock, and turns such a distance into
 * a failure code. CompareDateHeader trims the header and tries the parsers of kDateForms in order,
 * each with a new DateCursor and DateParts, so a failed attempt leaves nothing behind for the
 * next. A parser reads the fields, then ToWallTime checks their ranges and builds the time; both
 * leave their reason for failing in the cursor. FormatClockSkewCode works on its own, from the
 * distance it is given.
 */
#include "client/runtime/vuru/session/clock_skew.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

#include "client/runtime/internal/strings/unicode.h"

namespace vantora::vuru {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A left-to-right reader over one date text; the first mismatch is remembered as the reason.
class DateCursor {
 public:
  // Keeps a view, so the text must outlive the cursor.
  explicit DateCursor(std::string_view text) : rest_(text) {}

  // Consumes the text on an exact, case-sensitive match and otherwise leaves it in place.
  bool Literal(std::string_view lit) {
    if (!rest_.starts_with(lit)) return Fail("expected \"" + std::string(lit) + "\"");
    rest_.remove_prefix(lit.size());
    return true;
  }

  // Returns the index of the first name that starts the remaining text. "Sun" also fits the start
  // of "Sunday"; the ", " expected next is what turns such a header away from the IMF form.
  template <size_t N>
  std::optional<size_t> OneOf(const std::array<std::string_view, N>& names, const char* what) {
    for (size_t i = 0; i < N; ++i) {
      if (rest_.starts_with(names[i])) {
        rest_.remove_prefix(names[i].size());
        return i;
      }
    }
    Fail(std::string("expected a ") + what);
    return std::nullopt;
  }

  // Exactly `width` digits.
  std::optional<int> Digits(size_t width, const char* what) {
    // Checked first, so that the loop below stays inside the text.
    if (rest_.size() < width) {
      Fail(std::string("expected ") + what);
      return std::nullopt;
    }
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') {
        Fail(std::string("expected ") + what);
        return std::nullopt;
      }
      value = value * 10 + (c - '0');
    }
    // Reached when every character was a digit; a failed read consumes nothing.
    rest_.remove_prefix(width);
    return value;
  }

  // asctime's day of the month: two digits, or a blank and one digit.
  std::optional<int> PaddedDay() {
    if (rest_.starts_with(' ')) {
      rest_.remove_prefix(1);
      return Digits(1, "day of the month");
    }
    return Digits(2, "day of the month");
  }

  bool AtEnd() { return rest_.empty() || Fail("unexpected text after the date"); }

  // Keeps the first reason, the one nearest the actual mismatch, and returns false so that callers
  // can return its result directly.
  bool Fail(std::string reason) {
    if (reason_.empty()) reason_ = std::move(reason);
    return false;
  }
  const std::string& reason() const { return reason_; }

 private:
  std::string_view rest_;
  std::string reason_;
};

struct DateParts {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Reads the shape "08:49:37" and leaves ranges to ToWallTime: 24:49:37 passes here and is refused
// there.
bool ReadTime(DateCursor& c, DateParts& p) {
  auto h = c.Digits(2, "hours");
  if (!h || !c.Literal(":")) return false;
  auto m = c.Digits(2, "minutes");
  if (!m || !c.Literal(":")) return false;
  auto s = c.Digits(2, "seconds");
  if (!s) return false;
  p.hour = *h;
  p.minute = *m;
  p.second = *s;
  return true;
}

bool ReadMonth(DateCursor& c, DateParts& p) {
  auto m = c.OneOf(kMonths, "month name");
  if (!m) return false;
  // The index counts from 0, so "Nov" at index 10 becomes month 11.
  p.month = static_cast<int>(*m) + 1;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ParseImfFixdate(DateCursor& c, DateParts& p) {
  // The day name must be a known one, but its index is dropped: the time is built from the date
  // fields alone.
  if (!c.OneOf(kShortDays, "day name") || !c.Literal(", ")) return false;
  auto day = c.Digits(2, "day of the month");
  if (!day || !c.Literal(" ") || !ReadMonth(c, p) || !c.Literal(" ")) return false;
  auto year = c.Digits(4, "year");
  // GMT is the one zone accepted, so no offset has to be applied.
  if (!year || !c.Literal(" ") || !ReadTime(c, p) || !c.Literal(" GMT")) return false;
  p.day = *day;
  p.year = *year;
  return c.AtEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year below 69 lies in this century.
bool ParseRfc850(DateCursor& c, DateParts& p) {
  if (!c.OneOf(kLongDays, "day name") || !c.Literal(", ")) return false;
  auto day = c.Digits(2, "day of the month");
  if (!day || !c.Literal("-") || !ReadMonth(c, p) || !c.Literal("-")) return false;
  auto year = c.Digits(2, "year");
  if (!year || !c.Literal(" ") || !ReadTime(c, p) || !c.Literal(" GMT")) return false;
  p.day = *day;
  // 94 becomes 1994, 68 becomes 2068 and 69 becomes 1969.
  p.year = *year < 69 ? 2000 + *year : 1900 + *year;
  return c.AtEnd();
}

// "Sun Nov  6 08:49:37 1994"
bool ParseAsctime(DateCursor& c, DateParts& p) {
  if (!c.OneOf(kShortDays, "day name") || !c.Literal(" ") || !ReadMonth(c, p) || !c.Literal(" ")) {
    return false;
  }
  auto day = c.PaddedDay();
  if (!day || !c.Literal(" ") || !ReadTime(c, p) || !c.Literal(" ")) return false;
  // This form carries no zone; its fields are taken as UTC like those of the others.
  auto year = c.Digits(4, "year");
  if (!year) return false;
  p.day = *day;
  p.year = *year;
  return c.AtEnd();
}

std::optional<WallTime> ToWallTime(const DateParts& p, DateCursor& c) {
  std::chrono::year_month_day ymd{std::chrono::year(p.year),
                                  std::chrono::month(static_cast<unsigned>(p.month)),
                                  std::chrono::day(static_cast<unsigned>(p.day))};
  // Must come before the sys_days conversion, which would roll 31 November over into 1 December
  // instead of failing.
  if (!ymd.ok()) {
    c.Fail("day out of range");
    return std::nullopt;
  }
  // Digits yields no negative values, so upper bounds are enough. A leap second written as 60 is
  // refused.
  if (p.hour > 23 || p.minute > 59 || p.second > 59) {
    c.Fail("time out of range");
    return std::nullopt;
  }
  return WallTime(std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(p.hour) +
                  std::chrono::minutes(p.minute) + std::chrono::seconds(p.second));
}

struct DateForm {
  const char* name;
  bool (*parse)(DateCursor&, DateParts&);
};

// The order matters for errors too: when no form fits, the reason of the last entry is reported.
constexpr std::array<DateForm, 3> kDateForms = {{
    {"IMF-fixdate", ParseImfFixdate},
    {"RFC 850 date", ParseRfc850},
    {"asctime date", ParseAsctime},
}};

}  // namespace

Result<DateSkew> CompareDateHeader(WallTime local_utc, std::string_view date_header,
                                   Duration threshold) {
  std::string_view text = strings::TrimUnicodeSpace(date_header);
  if (text.empty()) return Error("empty_date_header");
  std::optional<Error> last;
  for (const DateForm& form : kDateForms) {
    DateCursor cursor(text);
    DateParts parts;
    std::optional<WallTime> server;
    if (form.parse(cursor, parts)) server = ToWallTime(parts, cursor);
    if (server) {
      // Subtracts the earlier time from the later, so the skew is not negative whichever clock is
      // ahead.
      Duration skew = local_utc > *server ? local_utc - *server : *server - local_utc;
      return DateSkew{skew, skew > threshold};
    }
    // Replaced on each round; as kDateForms is not empty, it is set whenever the loop runs out.
    last = Error::WithText("http_date_invalid", std::string(form.name) + ": " + cursor.reason());
  }
  return Error::Wrap("invalid_date_header: ", *last);
}

std::string FormatClockSkewCode(Duration skew) {
  const double minutes_real = std::chrono::duration<double, std::ratio<60>>(skew).count();
  auto minutes = static_cast<int64_t>(std::round(minutes_real));
  // Reached below half a minute and for negative input: 29 s rounds to 0 and -600 s to -10, and
  // both end as 1.
  if (minutes <= 0) {
    minutes = std::chrono::duration_cast<std::chrono::seconds>(skew).count() / 60;
    if (minutes <= 0) minutes = 1;
  }
  return "clock_skew:" + std::to_string(minutes) + "m";
}

}  // namespace vantora::vuru
