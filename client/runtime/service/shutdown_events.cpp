/*
 * Answers whether the System event log holds a shutdown event later than a given time.
 * checkSystemShutdownEvents runs wevtutil and hands its XML text to parseShutdownEventsXml, which
 * can also be used alone on text already at hand. The parser scans the text by substring search,
 * without an XML parser, and stops at the first event that qualifies. No state is kept between
 * calls.
 */
#include "client/runtime/service/shutdown_events.h"

#include <cstdio>

#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/run_bounded.h"

namespace vantora::service {
namespace {

// "2006-01-02T15:04:05Z07:00" in the offset the time was written with.
std::string FormatInOwnOffset(const timefmt::ParsedTime& t) {
  using namespace std::chrono;
  // Adding the offset and then splitting the sum as if it were UTC yields the local wall clock:
  // 09:59:30Z with offset 10800 prints as 12:59:30. Fractions of a second are dropped.
  const sys_seconds local{seconds(t.unix_seconds + t.offset_seconds)};
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{local - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(tod.hours().count()), static_cast<long>(tod.minutes().count()),
                static_cast<long long>(tod.seconds().count()));
  std::string out = buf;
  if (t.offset_seconds == 0) return out + "Z";
  // The sign is printed separately, so the division works on the absolute value: -12600 gives 3
  // hours and 30 minutes, printed as "-03:30".
  const int32_t off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+', off / 3600,
                (off / 60) % 60);
  return out + buf;
}

}  // namespace

Result<ShutdownEvents> parseShutdownEventsXml(std::string_view text, WallTime since) {
  ShutdownEvents out;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  const auto threshold = std::chrono::duration_cast<std::chrono::nanoseconds>(
      (since - kShutdownEventAllowance).time_since_epoch());
  // Rounding down keeps the nanosecond part between 0 and 999999999 even for times before 1970, so
  // seconds and nanoseconds can be compared one after the other.
  const int64_t threshold_sec = std::chrono::floor<std::chrono::seconds>(threshold).count();
  const int64_t threshold_nsec = threshold.count() - threshold_sec * 1'000'000'000;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("</Event>", start);
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // 8 is the length of "</Event>". The closing "</Events>" of a list does not match it, and as a
    // last piece it holds no "<Event", so it is skipped.
    start = end == std::string_view::npos ? text.size() : end + 8;
    if (piece.find("<Event") == std::string_view::npos) continue;
    std::string_view id;
    if (piece.find(">1074<") != std::string_view::npos) {
      id = "1074";
    } else if (piece.find(">6006<") != std::string_view::npos) {
      id = "6006";
    } else {
      continue;
    }
    // 12 is the length of "SystemTime='". Only single quotes are recognised; a piece without the
    // attribute, or with an unreadable time, is passed over and the search goes on.
    const size_t at = piece.find("SystemTime='");
    if (at == std::string_view::npos) continue;
    const size_t close = piece.find('\'', at + 12);
    if (close == std::string_view::npos) continue;
    Result<timefmt::ParsedTime> t =
        timefmt::ParseRFC3339Parts(piece.substr(at + 12, close - at - 12));
    if (!t) continue;
    const bool later = t->unix_seconds > threshold_sec ||
                       (t->unix_seconds == threshold_sec && t->nanos > threshold_nsec);
    if (!later) continue;
    out.found = true;
    out.detail = "EventID=" + std::string(id) + " at " + FormatInOwnOffset(*t);
    return out;
  }
  return out;
}

Result<ShutdownEvents> checkSystemShutdownEvents(std::optional<WallTime> since,
                                                 const Context& ctx) {
  if (!since) return ShutdownEvents{};
  Result<std::filesystem::path> tool = platform::SystemTool("wevtutil.exe");
  if (!tool) return tool.error();
  platform::SpawnOptions options;
  options.exe = *tool;
  // "/rd:true" lists the newest events first and "/c:10" keeps ten, so the parser's first match is
  // the latest qualifying event.
  options.argv = {
      tool->string(), "qe",    "System",  "/q:*[System[(EventID=1074 or EventID=6006)]]",
      "/f:xml",       "/c:10", "/rd:true"};
  options.stderr_spec.mode = platform::OutputMode::kDiscard;
  Result<platform::BoundedRun> run =
      platform::RunBounded(ctx, std::move(options), kWevtutilTimeout);
  if (!run) return run.error();
  if (run->timed_out) return Error("wevtutil timed out");
  if (run->exit.exit_code != 0) {
    return Error::WithText("wevtutil_failed",
                           "wevtutil exit status " + std::to_string(run->exit.exit_code));
  }
  return parseShutdownEventsXml(run->stdout_text, *since);
}

}  // namespace vantora::service
