#include "client/runtime/service/shutdown_events.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/systools/systools.h"

namespace vantora::service {
namespace {

using namespace std::chrono_literals;

// Puts the time in single quotes, because the parser looks for exactly "SystemTime='".
std::string Event(int id, const std::string& time) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<EventID>" +
         std::to_string(id) + "</EventID><TimeCreated SystemTime='" + time + "'/></System></Event>";
}

// Dereferences the parse result unchecked, so pass only valid RFC 3339 text.
WallTime At(const std::string& text) { return *timefmt::ParseRFC3339(text); }

TEST(ParseShutdownEventsXml, SixtySecondAllowanceBeforeSince) {
  const WallTime since = At("2025-03-01T10:00:00Z");
  struct Case {
    std::string text;
    bool found;
    std::string detail;
  };
  // With `since` at 10:00:00Z the threshold is 09:59:00Z. 12:59:30+03:00 is 09:59:30Z, so it
  // counts, and the detail keeps its offset. The last case shows that an unreadable time skips
  // only its own event.
  const std::vector<Case> cases = {
      {"", false, ""},
      {"  \r\n", false, ""},
      {Event(6006, "2025-03-01T09:59:15.1234567Z"), true, "EventID=6006 at 2025-03-01T09:59:15Z"},
      {Event(6006, "2025-03-01T09:58:00Z"), false, ""},
      {Event(6006, "2025-03-01T09:59:00Z"), false, ""},  // exactly 60 s before: not later
      {Event(1074, "2025-03-01T12:59:30+03:00"), true, "EventID=1074 at 2025-03-01T12:59:30+03:00"},
      {Event(7036, "2025-03-01T10:30:00Z"), false, ""},
      {Event(1074, "not a time") + Event(6006, "2025-03-01T10:05:00Z"), true,
       "EventID=6006 at 2025-03-01T10:05:00Z"},
  };
  for (const Case& c : cases) {
    auto got = parseShutdownEventsXml(c.text, since);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->found, c.found) << c.text;
    EXPECT_EQ(got->detail, c.detail) << c.text;
  }
}

// GoogleTest builds a new fixture object for each test, so root_ exists before the body runs and
// is destroyed after it.
class CheckSystemShutdownEventsTest : public ::testing::Test {
 protected:
  platform::machine_test::TempMachineRoot root_;
};

TEST_F(CheckSystemShutdownEventsTest, AsksTheEventLogThroughWevtutil) {
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  // The first event lies before the threshold of 09:59:00Z, so the answer must come from the
  // second one; this proves that the scan continues past an event that is too old.
  ASSERT_TRUE(platform::WriteMachineFile(root_.path() / "eventlog/System.xml",
                                         "<Events>" + Event(6006, "2025-03-01T09:00:00Z") +
                                             Event(1074, "2025-03-01T10:00:10Z") + "</Events>"));
  const Context bg = Context::Background();
  auto found = checkSystemShutdownEvents(At("2025-03-01T10:00:00Z"), bg);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->detail, "EventID=1074 at 2025-03-01T10:00:10Z");
  auto launches = platform::ReadLaunchRecords();
  ASSERT_TRUE(launches);
  ASSERT_EQ(launches->size(), 1u);
  EXPECT_EQ(
      launches->front().args,
      (std::vector<std::string>{"qe", "System", "/q:*[System[(EventID=1074 or EventID=6006)]]",
                                "/f:xml", "/c:10", "/rd:true"}));

  // The same log asked from a day later: the threshold is 2025-03-01T23:59:00Z and both events are
  // older, which is a plain "not found" and no error.
  auto later = checkSystemShutdownEvents(At("2025-03-02T00:00:00Z"), bg);
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->found);
  auto none = checkSystemShutdownEvents(std::nullopt, bg);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  EXPECT_EQ(platform::ReadLaunchRecords()->size(), 2u);  // no `since`: not asked
}

TEST_F(CheckSystemShutdownEventsTest, AToolThatFailsOrIsMissingIsAnError) {
  // No system tools are installed yet at this point, so the order matters: this call covers the
  // missing tool, the one after the fault rule covers a failing tool.
  EXPECT_FALSE(checkSystemShutdownEvents(At("2025-03-01T10:00:00Z"), Context::Background()));
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule("tool.wevtutil", 5)));
  EXPECT_FALSE(checkSystemShutdownEvents(At("2025-03-01T10:00:00Z"), Context::Background()));
}

}  // namespace
}  // namespace vantora::service
