/*
 * Checks the trace against a manual clock, so that times and whole JSON strings can be compared
 * exactly. The fixture opens a round on construction and keeps its number in round_, which Add
 * passes to Record. A test that calls Begin again must store the result in round_, or the checks
 * it adds are dropped as belonging to an earlier round.
 */
#include "client/runtime/vuru/session/connection_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/vuru/session/failure_codes.h"

namespace vantora::vuru {
namespace {

// 2023-11-14T22:13:20Z, the manual clock's start.
class ConnectionTraceTest : public ::testing::Test {
 protected:
  void Add(std::string_view stage, int http_status = 0, std::vector<int> answers = {},
           std::optional<Error> err = std::nullopt, std::string_view endpoint = "") {
    // The start is the clock's present time, so checks added this way have an elapsed time of 0.
    trace_.Record(round_, stage, endpoint, clock_.Steady(), err, http_status, answers);
  }
  // The one check recorded for `stage` in a fresh round, as JSON.
  std::string OneCheckJson(std::string_view stage, int http_status, std::vector<int> answers,
                           std::optional<Error> err = std::nullopt,
                           std::string_view endpoint = "") {
    round_ = trace_.Begin();
    Add(stage, http_status, answers, err, endpoint);
    auto checks = trace_.Snapshot().checks;
    // EXPECT is used because ASSERT needs a function returning void; with an empty list, at(0)
    // below throws instead of reading past the end.
    EXPECT_EQ(checks.size(), 1u);
    return *ConnectionCheckJson(checks.at(0)).Dump();
  }

  // The order of these members matters: trace_ keeps a reference to clock_, and the initialiser of
  // round_ calls Begin on trace_.
  ManualClock clock_;
  ConnectionTrace trace_{clock_};
  uint64_t round_ = trace_.Begin();
};

TEST_F(ConnectionTraceTest, NinthRepeatedStageEvictsTheEarliestOfThatStageOnly) {
  for (std::string_view repeated : {"health", "guard_verify"}) {
    round_ = trace_.Begin();
    Add("dns");
    for (int i = 0; i < 8; ++i) Add(repeated, 200 + i);
    Add("tcp");
    // Before this call the list is dns, 200 to 207 and tcp, ten checks. The ninth repeated one
    // removes 200 and goes to the end, so the size stays at ten with dns still in front.
    Add(repeated, 299);
    auto checks = trace_.Snapshot().checks;
    ASSERT_EQ(checks.size(), 10u) << repeated;
    EXPECT_EQ(checks.front().stage, "dns") << repeated;
    int first_status = 0;
    int count = 0;
    for (const ConnectionCheck& c : checks) {
      if (c.stage != repeated) continue;
      if (count++ == 0) first_status = c.http_status;
    }
    EXPECT_EQ(count, 8) << repeated;
    EXPECT_EQ(first_status, 201) << repeated;  // the first one (200) went
    EXPECT_EQ(checks.back().http_status, 299) << repeated;
  }
}

TEST_F(ConnectionTraceTest, NinthDnsCheckRemovesNothing) {
  // Nine is over the cap for repeated stages but under the total of 32, and dns is subject to the
  // total alone.
  for (int i = 0; i < 9; ++i) Add("dns");
  EXPECT_EQ(trace_.Snapshot().checks.size(), 9u);
}

TEST_F(ConnectionTraceTest, ThirtyThirdCheckEvictsTheOldest) {
  // The statuses run from 100 to 132, so the 33rd check removes 100 and leaves 101 in front.
  for (int i = 0; i < 33; ++i) Add("tcp", 100 + i);
  auto checks = trace_.Snapshot().checks;
  ASSERT_EQ(checks.size(), ConnectionTrace::kMaxChecks);
  EXPECT_EQ(checks.front().http_status, 101);
  EXPECT_EQ(checks.back().http_status, 132);
}

TEST_F(ConnectionTraceTest, StepOfAnEarlierRoundIsDropped) {
  const uint64_t old_round = round_;
  Add("dns");
  round_ = trace_.Begin();
  EXPECT_EQ(round_, old_round + 1);
  EXPECT_TRUE(trace_.Snapshot().checks.empty());
  // Record is called directly because Add would pass the new round's number.
  trace_.Record(old_round, "tcp", "", clock_.Steady(), std::nullopt);
  EXPECT_TRUE(trace_.Snapshot().checks.empty());
}

TEST_F(ConnectionTraceTest, CheckJsonKeepsOnlyMeaningfulMembers) {
  struct Case {
    std::string_view stage;
    int http_status;
    std::vector<int> answers;
    std::string_view endpoint;
    std::string want;
  };
  // The shared tail of the expected strings holds because the clock is never advanced in this
  // test.
  const std::string at = R"("elapsedMs":0,"at":"2023-11-14T22:13:20Z"})";
  // The values sit just outside the accepted ranges (99 and 600 for the status, -1 and 65 for the
  // answers) or on the lower edge (0 answers). The tcp case shows that an answer count in range is
  // still ignored outside dns, and the last one that an unlisted stage and endpoint are both
  // replaced.
  const std::vector<Case> cases = {
      {"https",
       99,
       {},
       "primary",
       R"({"stage":"https","endpoint":"primary","result":"passed",)" + at},
      {"https", 600, {}, "", R"({"stage":"https","result":"passed",)" + at},
      {"https", 204, {}, "", R"({"stage":"https","result":"passed","httpStatus":204,)" + at},
      {"dns",
       0,
       {0},
       "secondary",
       R"({"stage":"dns","endpoint":"secondary","result":"passed","answerCount":0,)" + at},
      {"dns", 0, {65}, "", R"({"stage":"dns","result":"passed",)" + at},
      {"dns", 0, {-1}, "", R"({"stage":"dns","result":"passed",)" + at},
      {"tcp", 0, {3}, "", R"({"stage":"tcp","result":"passed",)" + at},
      {"health_retry_wait", 0, {}, "tertiary", R"({"stage":"unknown","result":"passed",)" + at},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OneCheckJson(c.stage, c.http_status, c.answers, std::nullopt, c.endpoint), c.want)
        << c.stage << " " << c.http_status;
  }
}

TEST_F(ConnectionTraceTest, ResultAndCodeOfFailedSteps) {
  // The cancellation lies beneath a "read" context, so this passes only if the whole chain is
  // examined and not just the outer text.
  Add("https", 0, {}, Error::Context("read", CanceledError()));
  Add("health", 0, {}, probeFailure("vuru_https_timeout", DeadlineExceededError()));
  // This error carries no code and is no timeout, so the code comes from the stage alone.
  Add("tls", 0, {}, Error("handshake failure"));
  auto checks = trace_.Snapshot().checks;
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].result, "cancelled");
  EXPECT_EQ(checks[0].code, "connect_cancelled");
  EXPECT_EQ(checks[1].result, "failed");
  EXPECT_EQ(checks[1].code, "vuru_https_timeout");
  EXPECT_EQ(checks[2].result, "failed");
  EXPECT_EQ(checks[2].code, "vuru_tls_failed");
}

TEST_F(ConnectionTraceTest, ElapsedCountsFromTheStepStartInWholeMilliseconds) {
  const SteadyTime started = clock_.Steady();
  // One microsecond short of three seconds: the cast to milliseconds cuts the fraction off, giving
  // 2999 and not 3000.
  clock_.Advance(std::chrono::microseconds(2'999'999));
  trace_.Record(round_, "tls", "", started, std::nullopt);
  trace_.Record(round_, "tls", "", clock_.Steady() + std::chrono::seconds(1), std::nullopt);
  auto checks = trace_.Snapshot().checks;
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].elapsed_ms, 2999);
  EXPECT_EQ(checks[1].elapsed_ms, 0);  // a start in the future is not negative time
  EXPECT_EQ(checks[0].at, clock_.Now());
}

TEST_F(ConnectionTraceTest, SnapshotSharesNothingWithTheTrace) {
  Add("dns", 0, {4});
  ConnectionTrace::Snap snap = trace_.Snapshot();
  snap.checks.at(0).answer_count = 9;
  EXPECT_EQ(trace_.Snapshot().checks.at(0).answer_count, 4);
}

}  // namespace
}  // namespace vantora::vuru
