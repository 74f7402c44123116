/*
 * Turns the text of a host log into the few strings of a crash record. The log is split into
 * views, the last fatal line is searched from the end, and what surrounds it becomes the top
 * frame, the signature and a trace of limited size; a log without such a line gets fixed texts and
 * its last lines instead. The resulting texts pass through the masker as the final step. The error
 * of runHost is found by a separate scan that does not mask, so its caller has to. No state is
 * kept between calls.
 */
#include "client/runtime/service/crash_log.h"

#include <vector>

#include "client/runtime/internal/strings/ascii.h"

namespace vantora::service {
namespace {

constexpr size_t kTopFrameLookahead = 29;
constexpr size_t kContextLines = 100;
constexpr size_t kUngracefulTraceLines = 200;

// The views point into `text`, which must outlive them. A final line feed yields one more, empty
// line: "a\n" gives "a" and "".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Joins the lines from `from` up to but not including `to`, which must not exceed the number of
// lines.
std::string Join(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// Connect timing and guard verification lines are noise in a crash report.
bool Noise(std::string_view line) {
  return line.find("vuru_connect_timing") != std::string_view::npos ||
         line.find("stage=guard_verify") != std::string_view::npos;
}

bool IsFatal(std::string_view trimmed) {
  return trimmed.starts_with("panic:") || trimmed.starts_with("fatal error:") ||
         trimmed.find("SIGSEGV") != std::string_view::npos ||
         trimmed.find("SIGABRT") != std::string_view::npos;
}

bool IsTaskHeader(std::string_view trimmed) { return trimmed.starts_with("goroutine "); }

// Returns the first frame outside "runtime.", or else the first runtime frame, or nothing. With
// the fatal line at index 0 it looks at indexes 1 to 29.
std::string TopFrame(const std::vector<std::string_view>& lines, size_t fatal) {
  std::string remembered;
  const size_t end = std::min(lines.size(), fatal + 1 + kTopFrameLookahead);
  for (size_t i = fatal + 1; i < end; ++i) {
    const std::string_view line = strings::TrimAsciiWhitespace(lines[i]);
    if (line.empty() || line.starts_with("[signal") || IsTaskHeader(line)) continue;
    // Source paths, creator lines and lines with a blank inside are not frames. Because of the
    // last rule, a frame printed with blanks between its arguments is passed over as well.
    if (line.starts_with("/") || line.starts_with("created by ") ||
        line.find(' ') != std::string_view::npos) {
      continue;
    }
    if (!line.starts_with("runtime.")) return std::string(line);
    if (remembered.empty()) remembered = std::string(line);
  }
  return remembered;
}

std::string BuildTrace(const std::vector<std::string_view>& context,
                       const std::vector<std::string_view>& block,
                       const std::vector<std::string_view>& others, bool with_context) {
  std::string trace;
  if (with_context && !context.empty()) {
    trace += "=== PRECEDING LOG CONTEXT ===\n";
    trace += Join(context, 0, context.size());
    trace += "\n\n";
  }
  trace += "=== FATAL GOROUTINE TRACE ===\n";
  trace += Join(block, 0, block.size());
  if (!others.empty()) {
    trace += "\n\n=== OTHER GOROUTINES (" + std::to_string(others.size()) + " total) ===\n";
    trace += Join(others, 0, others.size());
  }
  return trace;
}

}  // namespace

std::string MaskLogText(const LogMasker& mask, std::string_view text) {
  if (!mask || text.empty()) return {};
  return mask(text);
}

ServiceCrashParse parseServiceCrashFromLog(std::string_view log, const LogMasker& mask) {
  ServiceCrashParse out;
  if (strings::TrimAsciiWhitespace(log).empty()) return out;
  const std::vector<std::string_view> lines = SplitLines(log);

  // The number of lines serves as "no fatal line", since no valid index can equal it.
  size_t fatal = lines.size();
  for (size_t i = lines.size(); i-- > 0;) {
    if (IsFatal(strings::TrimAsciiWhitespace(lines[i]))) {
      fatal = i;
      break;
    }
  }

  std::string fatal_line, top_frame, signature, trace;
  if (fatal == lines.size()) {
    fatal_line = std::string(kUngracefulFatalLine);
    top_frame = std::string(kUngracefulTopFrame);
    signature = fatal_line;
    std::vector<std::string_view> kept;
    for (std::string_view line : lines) {
      if (!Noise(line)) kept.push_back(line);
    }
    // The empty line after a final line feed counts towards the 200, so a log that ends in one
    // keeps 199 lines of text.
    const size_t from =
        kept.size() > kUngracefulTraceLines ? kept.size() - kUngracefulTraceLines : 0;
    trace = Join(kept, from, kept.size());
    // Without a fatal line the end of the log tells the most, so the cut takes away the beginning.
    if (trace.size() > kMaxCrashTraceBytes)
      trace = trace.substr(trace.size() - kMaxCrashTraceBytes);
  } else {
    out.found = true;
    fatal_line = std::string(strings::TrimAsciiWhitespace(lines[fatal]));
    top_frame = TopFrame(lines, fatal);
    signature = top_frame.empty() ? fatal_line : fatal_line + " / " + top_frame;

    std::vector<std::string_view> block;
    std::vector<std::string_view> others;
    int headers = 0;
    for (size_t i = fatal; i < lines.size(); ++i) {
      const std::string_view trimmed = strings::TrimAsciiWhitespace(lines[i]);
      if (IsTaskHeader(trimmed)) ++headers;
      // The fatal line and the first task are kept in full. From the second "goroutine " header
      // on, only the headers are kept, so three tasks give one whole block and two header lines.
      if (headers < 2) {
        block.push_back(lines[i]);
      } else if (IsTaskHeader(trimmed)) {
        others.push_back(trimmed);
      }
    }
    std::vector<std::string_view> context;
    for (size_t i = 0; i < fatal; ++i) {
      if (!Noise(lines[i])) context.push_back(lines[i]);
    }
    if (context.size() > kContextLines) {
      context.erase(context.begin(), context.end() - static_cast<std::ptrdiff_t>(kContextLines));
    }
    trace = BuildTrace(context, block, others, true);
    // The context is given up as a whole before the fatal block loses anything.
    if (trace.size() > kMaxCrashTraceBytes && !context.empty()) {
      trace = BuildTrace(context, block, others, false);
    }
    // Here the cut takes the end, unlike above, because the fatal line and the first frames stand
    // at the start.
    if (trace.size() > kMaxCrashTraceBytes) trace.resize(kMaxCrashTraceBytes);
  }
  out.fatal_line = MaskLogText(mask, fatal_line);
  out.top_frame = MaskLogText(mask, top_frame);
  out.signature = MaskLogText(mask, signature);
  out.trace_tail = MaskLogText(mask, trace);
  return out;
}

std::string extractRunHostError(std::string_view log) {
  if (strings::TrimAsciiWhitespace(log).empty()) return {};
  const std::vector<std::string_view> lines = SplitLines(log);
  for (size_t i = lines.size(); i-- > 0;) {
    const std::string_view line = strings::TrimAsciiWhitespace(lines[i]);
    // Both markers are tried on a line before the scan moves up, so "runHost fatal: " wins within
    // one line, while a later line with either marker wins over an earlier one.
    for (std::string_view marker : {"runHost fatal: ", "runHost error: "}) {
      if (const size_t at = line.find(marker); at != std::string_view::npos) {
        return std::string(strings::TrimAsciiWhitespace(line.substr(at + marker.size())));
      }
    }
  }
  return {};
}

}  // namespace vantora::service
