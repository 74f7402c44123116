/*
 * Checks the reading of host logs on short texts built in the tests. Most cases pass a log through
 * parseServiceCrashFromLog with a masker that changes nothing, so the texts can be compared
 * exactly; one case masks, and then does without a masker. The limits on lines and bytes are
 * tested by logs sized to cross them. The last tests cover the runHost error and the cutting of a
 * log at the last host start line.
 */
#include "client/runtime/service/crash_log.h"

#include <gtest/gtest.h>

#include "client/runtime/service/service_log.h"

namespace vantora::service {
namespace {

// Without a masker the parser would return empty texts, so even tests that do not care about
// masking have to pass one.
LogMasker Identity() {
  return [](std::string_view t) { return std::string(t); };
}

TEST(ParseServiceCrash, BlankLogFindsNothing) {
  // Blank text returns before the search, so the result is empty and does not carry the fixed
  // texts of an ungraceful end.
  ServiceCrashParse p = parseServiceCrashFromLog(" \n\t\n", Identity());
  EXPECT_FALSE(p.found);
  EXPECT_EQ(p.fatal_line, "");
  EXPECT_EQ(p.trace_tail, "");
}

TEST(ParseServiceCrash, LogWithoutFatalBlockIsAnUngracefulEnd) {
  std::string log;
  for (int i = 0; i < 250; ++i) log += "line " + std::to_string(i) + "\n";
  // Both lines are noise and are dropped before the last 200 are counted, so they take no place
  // among them.
  log += "x vuru_connect_timing stage=1\nstage=guard_verify ok\n";
  ServiceCrashParse p = parseServiceCrashFromLog(log, Identity());
  EXPECT_FALSE(p.found);
  EXPECT_EQ(p.fatal_line, "service terminated unexpectedly without clean exit");
  EXPECT_EQ(p.top_frame, "SCM 7031 ungraceful termination");
  EXPECT_EQ(p.signature, p.fatal_line);
  // The last 200 lines without the noise; the text's final empty line is one of them.
  std::string want;
  // 250 numbered lines and the final empty one make 251; keeping 200 drops the first 51, numbers 0
  // to 50.
  for (int i = 51; i < 250; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(p.trace_tail, want);
}

TEST(ParseServiceCrash, FatalBlockWithApplicationFrameAndOtherTasks) {
  // Goroutine 12 is the first task after the panic and is kept whole. The other two leave only
  // their headers, so main.main() and main.watch() must be missing from the trace, and the
  // indented header comes back trimmed.
  const std::string log =
      "starting\n"
      "vuru_connect_timing skip me\n"
      "connected\n"
      "panic: runtime error: index out of range [3] with length 2\n"
      "\n"
      "goroutine 12 [running]:\n"
      "runtime.gopanic(0x1)\n"
      "\t/go/src/runtime/panic.go:1 +0x1\n"
      "runtime.goPanicIndex()\n"
      "vantora/host.(*Server).handle(0xc0)\n"
      "\t/src/host/server.go:88 +0x2\n"
      "created by vantora/host.Serve\n"
      "goroutine 1 [chan receive]:\n"
      "main.main()\n"
      "  goroutine 9 [select]:\n"
      "main.watch()";
  ServiceCrashParse p = parseServiceCrashFromLog(log, Identity());
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.fatal_line, "panic: runtime error: index out of range [3] with length 2");
  // Frames are names without blanks; "runtime." ones give way to the first application frame.
  EXPECT_EQ(p.top_frame, "vantora/host.(*Server).handle(0xc0)");
  EXPECT_EQ(p.signature, p.fatal_line + " / vantora/host.(*Server).handle(0xc0)");
  EXPECT_EQ(p.trace_tail,
            "=== PRECEDING LOG CONTEXT ===\nstarting\nconnected\n\n"
            "=== FATAL GOROUTINE TRACE ===\n"
            "panic: runtime error: index out of range [3] with length 2\n\n"
            "goroutine 12 [running]:\n"
            "runtime.gopanic(0x1)\n\t/go/src/runtime/panic.go:1 +0x1\nruntime.goPanicIndex()\n"
            "vantora/host.(*Server).handle(0xc0)\n\t/src/host/server.go:88 +0x2\n"
            "created by vantora/host.Serve\n\n"
            "=== OTHER GOROUTINES (2 total) ===\n"
            "goroutine 1 [chan receive]:\ngoroutine 9 [select]:");
}

TEST(ParseServiceCrash, TopFrameRules) {
  struct Case {
    std::string name;
    std::string after_fatal;
    std::string top;
  };
  // The last two rows stand on either side of the limit. The fatal line has index 0, so 28 line
  // feeds put the frame at index 29, the last one looked at, and 29 put it at index 30.
  const std::vector<Case> cases = {
      {"application frame after runtime frames",
       "[signal 0xb code=0x1 addr=0x0 pc=0x0]\ngoroutine 1 [running]:\nruntime.sigpanic()\n"
       "\t/go/runtime/signal.go:1\nruntime.x()\nmain.crash()\n",
       "main.crash()"},
      {"only runtime frames", "goroutine 1:\nruntime.a()\nruntime.b()\n", "runtime.a()"},
      {"no frames", "goroutine 1:\n/path/file.go:1\ncreated by x\n", ""},
      {"frame beyond 29 lines", std::string(29, '\n') + "main.late()\n", ""},
      {"frame on line 29", std::string(28, '\n') + "main.late()\n", "main.late()"},
  };
  for (const Case& c : cases) {
    ServiceCrashParse p =
        parseServiceCrashFromLog("fatal error: boom\n" + c.after_fatal, Identity());
    EXPECT_TRUE(p.found) << c.name;
    EXPECT_EQ(p.top_frame, c.top) << c.name;
    EXPECT_EQ(p.signature, c.top.empty() ? "fatal error: boom" : "fatal error: boom / " + c.top)
        << c.name;
  }
}

TEST(ParseServiceCrash, TheLastFatalLineCounts) {
  // The search runs from the end and finds the indented SIGABRT line first. The frame is then
  // taken from below that line, so main.a() plays no part.
  ServiceCrashParse p = parseServiceCrashFromLog(
      "panic: first\nmain.a()\nsomething\n  SIGABRT: abort\nmain.b()\n", Identity());
  EXPECT_EQ(p.fatal_line, "SIGABRT: abort");
  EXPECT_EQ(p.top_frame, "main.b()");
}

TEST(ParseServiceCrash, LongTracesLoseTheContextFirstThenTheirEnd) {
  std::string context;
  // 100 lines of 1001 bytes make 100100, more than the limit of 65536, so the context alone is
  // enough to be dropped.
  for (int i = 0; i < 100; ++i) context += std::string(1000, 'c') + "\n";
  std::string block = "panic: big\ngoroutine 1:\n";
  ServiceCrashParse small = parseServiceCrashFromLog(context + block + "main.x()\n", Identity());
  EXPECT_TRUE(small.trace_tail.starts_with("=== FATAL GOROUTINE TRACE ===\npanic: big\n"));
  // Now the block is over the limit as well. Without the context it still does not fit, so it is
  // cut to exactly the limit and its beginning stays.
  for (int i = 0; i < 100; ++i) block += std::string(1000, 'f') + "\n";
  ServiceCrashParse big = parseServiceCrashFromLog(context + block, Identity());
  EXPECT_EQ(big.trace_tail.size(), kMaxCrashTraceBytes);
  EXPECT_TRUE(big.trace_tail.starts_with("=== FATAL GOROUTINE TRACE ===\npanic: big\n"));
}

TEST(ParseServiceCrash, EveryTextIsMaskedAndNothingLeavesWithoutAMasker) {
  const std::string log = "token=abc\npanic: token=abc\nmain.f()\n";
  ServiceCrashParse masked = parseServiceCrashFromLog(log, [](std::string_view t) {
    std::string s(t);
    for (size_t at; (at = s.find("abc")) != std::string::npos;) s.replace(at, 3, "[MASKED]");
    return s;
  });
  EXPECT_EQ(masked.fatal_line, "panic: token=[MASKED]");
  EXPECT_EQ(masked.signature, "panic: token=[MASKED] / main.f()");
  EXPECT_EQ(masked.trace_tail.find("abc"), std::string::npos);
  ServiceCrashParse unmasked = parseServiceCrashFromLog(log, nullptr);
  // Whether a fatal line was found does not pass through the masker, so a crash is still
  // recognised when its texts are withheld.
  EXPECT_TRUE(unmasked.found);
  EXPECT_EQ(unmasked.fatal_line, "");
  EXPECT_EQ(unmasked.signature, "");
  EXPECT_EQ(unmasked.trace_tail, "");
}

TEST(ExtractRunHostError, LastLineWins) {
  EXPECT_EQ(extractRunHostError(""), "");
  // The later line wins although it only says "error", and the blanks around a value are removed.
  EXPECT_EQ(extractRunHostError("2025 runHost fatal:  a  \n2025 runHost error: b\nother\n"), "b");
  // With both markers on one line the fatal one is looked for first, so its place behind the other
  // does not matter.
  EXPECT_EQ(extractRunHostError("runHost error: x runHost fatal: y\n"), "y");
  EXPECT_EQ(extractRunHostError("nothing here\n"), "");
}

}  // namespace
}  // namespace vantora::service

namespace vantora::service {
namespace {

TEST(LogSinceLastHostStart, OnlyAStartLineOfTheServiceCounts) {
  const WallTime t = std::chrono::system_clock::now();
  const std::string start = HostStartLine(t, 42);
  EXPECT_TRUE(start.ends_with(" vantora_service_host_start pid=42\n")) << start;
  // With two start lines only the text after the second is returned; "b" belongs to an earlier
  // run.
  EXPECT_EQ(LogSinceLastHostStart("a\n" + start + "b\n" + start + "c\n"), "c\n");
  EXPECT_EQ(LogSinceLastHostStart("no start line\n"), "no start line\n");
  // A log that ends with the start line gives an empty part, unlike a log without one, which is
  // returned whole.
  EXPECT_EQ(LogSinceLastHostStart(start), "");
  // The host's own output naming the tag is not a start line.
  const std::string forged = "a\n" + start + "b\nhost said vantora_service_host_start pid=1\nc\n";
  // The tag stands behind other words here, so the cut stays at the real start line and the host's
  // line is kept as ordinary text.
  EXPECT_EQ(LogSinceLastHostStart(forged), "b\nhost said vantora_service_host_start pid=1\nc\n");
}

}  // namespace
}  // namespace vantora::service
