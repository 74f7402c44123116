/*
 * Drives the logger with clocks the tests move by hand and collects its lines in memory, so window
 * limits are checked without real waiting. The fixture supplies the capturing output and a manual
 * clock; a second, settable clock covers time running backwards. The two text filters are then
 * tested directly, with malformed, non-Latin and overlong input.
 */
#include "client/runtime/clientauth/denial_logger.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vantora::host {
namespace {

using namespace std::chrono_literals;

class DenialLoggerTest : public ::testing::Test {
 protected:
  denialLogger::Output Capture() {
    // Copies the line, since the view is promised only for the length of the call.
    return [this](std::string_view line) { lines_.emplace_back(line); };
  }

  // 2023-11-14T22:13:20Z
  ManualClock clock_{WallTime(std::chrono::seconds(1'700'000'000))};
  std::vector<std::string> lines_;
};

TEST_F(DenialLoggerTest, WritesTheLineFormat) {
  denialLogger logger(Capture(), clock_);
  logger.Log(clientDenial{4321, "/tmp/evil \"x\"/vantora-core", "image_not_allowed"});
  // The error's own text must not show up: the line expected for it says "unauthorized".
  logger.Log(Error("some_other_failure"));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0],
            "pipe_client_denied time=2023-11-14T22:13:20Z pid=4321 "
            "exe=\"/tmp/evil ?x?/vantora-core\" reason=image_not_allowed\n");
  EXPECT_EQ(lines_[1],
            "pipe_client_denied time=2023-11-14T22:13:20Z pid=0 exe=\"\" reason=unauthorized\n");
}

TEST_F(DenialLoggerTest, FiveLinesPerWindowAndTheRestCountedOnTheNextLine) {
  denialLogger logger(Capture(), clock_);
  // The seven refusals fall at seconds 0 to 6 of one window, so five are written and two are
  // counted.
  for (int i = 0; i < 7; ++i) {
    logger.Log(clientDenial{static_cast<uint32_t>(100 + i), "", "signature_untrusted"});
    clock_.Advance(1s);
  }
  ASSERT_EQ(lines_.size(), 5u);
  for (const std::string& line : lines_) EXPECT_EQ(line.find("suppressed"), std::string::npos);
  // The loop left the clock at second 7; this makes it 67, past the 60-second window that began at
  // 0.
  clock_.Advance(60s);
  logger.Log(clientDenial{200, "", "signature_untrusted"});
  ASSERT_EQ(lines_.size(), 6u);
  EXPECT_TRUE(lines_.back().ends_with(" reason=signature_untrusted suppressed=2\n"))
      << lines_.back();
  // The count was spent on the line before, so this one carries none.
  logger.Log(clientDenial{201, "", "signature_untrusted"});
  EXPECT_TRUE(lines_.back().ends_with(" reason=signature_untrusted\n")) << lines_.back();
}

// Wall time that a test sets, forwards or backwards.
class SettableClock : public Clock {
 public:
  WallTime Now() const override { return now; }
  SteadyTime Steady() const override { return SteadyTime(); }
  // Timers are accepted but never fire; the tests using this clock depend on Now alone.
  uint64_t StartTimer(SteadyTime, std::function<void()>) override { return 0; }
  bool CancelTimer(uint64_t) override { return false; }
  WallTime now{std::chrono::seconds(1'700'000'000)};
};

TEST_F(DenialLoggerTest, AClockThatGoesBackStartsANewWindow) {
  // Declared before the logger, which keeps a reference to it.
  SettableClock clock;
  denialLogger logger(Capture(), clock);
  for (int i = 0; i < 6; ++i) logger.Log(clientDenial{1, "", "x"});
  ASSERT_EQ(lines_.size(), 5u);
  // One second before the window's start is enough to open a new window, whose first line reports
  // the sixth refusal.
  clock.now -= 1s;
  logger.Log(clientDenial{1, "", "x"});
  ASSERT_EQ(lines_.size(), 6u);
  EXPECT_TRUE(lines_.back().ends_with(" suppressed=1\n")) << lines_.back();
}

TEST_F(DenialLoggerTest, NoOutputWritesNothing) {
  denialLogger logger(nullptr, clock_);
  logger.Log(clientDenial{1, "", "x"});
  EXPECT_TRUE(lines_.empty());
}

TEST(QuoteLogPath, CutsAndReplaces) {
  // 600 characters in all, so 88 are cut and the dots follow inside the closing quote.
  const std::string long_path = "/" + std::string(599, 'a');
  EXPECT_EQ(quoteLogPath(long_path), "\"" + long_path.substr(0, 512) + "...\"");
  // Exactly at the limit: nothing is cut and no dots are added.
  EXPECT_EQ(quoteLogPath(std::string(512, 'b')), "\"" + std::string(512, 'b') + "\"");
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"C:\\Program Files\\Vantora", "\"C:\\Program Files\\Vantora\""},
      {"a\"b", "\"a?b\""},
      {"a\nb\tc\x7f", "\"a?b?c?\""},
      {"\xc2\xa0nbsp", "\"?nbsp\""},      // a no-break space is not the plain space
      {"\xe2\x80\xa8line", "\"?line\""},  // line separator
      {"\xd0\x9f\xd1\x83\xd1\x82\xd1\x8c", "\"\xd0\x9f\xd1\x83\xd1\x82\xd1\x8c\""},  // Cyrillic
      {"bad\xff", "\"bad?\""},
      {"sym\xe2\x82\xac", "\"sym\xe2\x82\xac\""},  // the euro sign is a symbol
  };
  for (const Case& c : cases) EXPECT_EQ(quoteLogPath(c.in), c.out) << c.in;
  // Characters, not bytes, are counted: 600 two-byte letters keep 512 of them.
  std::string cyr;
  for (int i = 0; i < 600; ++i) cyr += "\xd0\x96";
  // 512 letters of two bytes each make 1024 bytes.
  EXPECT_EQ(quoteLogPath(cyr), "\"" + cyr.substr(0, 1024) + "...\"");
}

TEST(SafeLogToken, KeepsLettersDigitsUnderscoreAndHyphen) {
  EXPECT_EQ(safeLogToken("image_not_allowed"), "image_not_allowed");
  EXPECT_EQ(safeLogToken(" . . "), "unknown");
  EXPECT_EQ(safeLogToken(""), "unknown");
  // The space, the equals sign and the line feed are dropped rather than replaced, so the letters
  // around them close up.
  EXPECT_EQ(safeLogToken("a b=c\nd-e"), "abcd-e");
  EXPECT_EQ(safeLogToken("\xd0\xbe\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0 1"),
            "\xd0\xbe\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0"
            "1");
}

}  // namespace
}  // namespace vantora::host
