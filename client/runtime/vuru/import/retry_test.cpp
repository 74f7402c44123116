/*
 * Checks which import failures are worth repeating and how the repeats share one time budget, on a
 * manual clock. A table tests the retry decision alone; the other tests put a recording stub
 * behind vuruRetryingImporter and read back its attempts. Where the importer has to wait, it runs
 * on a worker thread while the test thread watches for the expected timer and only then advances
 * the clock or cancels.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/runtime/profile/subscription/errors.h"
#include "client/runtime/vuru/import/importer.h"
#include "client/runtime/vuru/import/test_support.h"

namespace vantora::vuru {
namespace {

using namespace std::chrono_literals;
using profile::subscription::SubscriptionError;
namespace sub = profile::subscription;

// The sentinel defaults to ErrInvalidResponse, so rows that leave it out differ only in status and
// code: network_error is retried and invalid_response is not, under the same sentinel.
Error Failure(int status, std::string code, const Error& sentinel = sub::ErrInvalidResponse) {
  return SubscriptionError{status, std::move(code), "failed", sentinel}.ToError();
}

TEST(ImportRetryableTest, OnlyPassingFailuresAreRetried) {
  // Status alone does not decide: with 200, read_error and unavailable are retried while expired
  // and invalid_response are not. For http_error the line runs between 499 and 500. The row
  // wrapped by Error::Context shows that added context does not hide the failure.
  struct Case {
    Error err;
    bool retry;
  } cases[] = {
      {Failure(0, "timeout", sub::ErrTimeout), true},
      {Failure(0, "network_error"), true},
      {Failure(200, "read_error"), true},
      {Failure(200, "unavailable", sub::ErrSubscriptionUnavailable), true},
      {Failure(503, "service_unavailable", sub::ErrMaintenance), true},
      {Failure(500, "http_error"), true},
      {Failure(502, "http_error"), true},
      {Failure(499, "http_error"), false},
      {Failure(404, "not_found", sub::ErrSubscriptionNotFound), false},
      {Failure(200, "expired", sub::ErrSubscriptionExpired), false},
      {Failure(410, "revoked", sub::ErrSubscriptionRevoked), false},
      {Failure(403, "limit", sub::ErrDeviceLimitReached), false},
      {Failure(200, "invalid_response"), false},
      {Error::Context("import", Failure(0, "network_error")), true},
      // A bare sentinel carries no failure of the subscription client.
      {sub::ErrTimeout, false},
      {Error("network_error"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vuruImportRetryable(c.err), c.retry) << c.err.Text();
  }
}

// Records every attempt; each fails with `failure`, after its context has ended when `block`.
class RecordingImporter : public vuruSubscriptionImporter {
 public:
  struct Attempt {
    Duration at;
    std::optional<Duration> remaining;
    std::string link;
  };

  RecordingImporter(testing::TimerWatchClock& clock, Error failure, bool block)
      : clock_(clock), failure_(std::move(failure)), block_(block) {}

  Result<Subscription> Import(const Context& ctx, std::string_view link) override {
    {
      // The lock ends before the wait below; held across ctx.Wait() it would keep WaitForAttempts
      // from seeing this attempt while it blocks.
      std::lock_guard lock(mu_);
      attempts_.push_back({clock_.Elapsed(), ctx.Remaining(), std::string(link)});
    }
    cv_.notify_all();
    if (block_) ctx.Wait();
    return failure_;
  }

  // Real time: true once `n` attempts have started.
  bool WaitForAttempts(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return attempts_.size() >= n; });
  }

  std::vector<Attempt> attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  testing::TimerWatchClock& clock_;
  Error failure_;
  bool block_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Attempt> attempts_;
};

TEST(RetryingImporterTest, TwoTimeoutsLeaveTheThirdAttemptTheRestOfTheBudget) {
  testing::TimerWatchClock clock;
  auto stub =
      std::make_shared<RecordingImporter>(clock, Failure(0, "timeout", sub::ErrTimeout), true);
  vuruRetryingImporter importer;
  importer.next = stub;

  std::optional<Result<Subscription>> result;
  std::thread worker([&] {
    result = importer.Import(Context::Background(clock), "https://a.b.vantora.app/s/tok?x=1");
  });
  // Attempt (12 s), pause (1 s), attempt (12 s), pause (2 s), then what is left of 30 s. Time
  // moves only once the importer waits for the timer that ends the step.
  struct Step {
    size_t attempts_started;
    Duration due;
  } steps[] = {{1, 12s}, {1, 13s}, {2, 25s}, {2, 27s}, {3, 30s}};
  // Waiting for the attempt count and then for the exact timer keeps the threads in step: at {2,
  // 25s} the second attempt, begun at 13 s, has armed its 12 s deadline, and the clock moves on by
  // 25 - 13 = 12 s.
  for (const Step& step : steps) {
    ASSERT_TRUE(stub->WaitForAttempts(step.attempts_started));
    ASSERT_TRUE(clock.WaitForTimerAt(step.due)) << step.due.count();
    clock.Advance(step.due - clock.Elapsed());
  }
  worker.join();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(sub::ErrTimeout)) << result->error().Text();
  const std::vector<RecordingImporter::Attempt> attempts = stub->attempts();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].at, 0s);
  EXPECT_EQ(attempts[0].remaining, 12s);
  EXPECT_EQ(attempts[0].link, "https://a.b.vantora.app/s/tok?x=1");
  EXPECT_EQ(attempts[1].at, 13s);
  // The second attempt moves from vantora.app to vantora.net, keeping subdomain, path and query;
  // the third goes back.
  EXPECT_EQ(attempts[1].link, "https://a.b.vantora.net/s/tok?x=1");
  EXPECT_EQ(attempts[2].at, 27s);
  // The 27 s already spent leave 3 s of the 30 s budget, less than the 12 s an earlier attempt
  // gets.
  EXPECT_EQ(attempts[2].remaining, 3s);
  EXPECT_EQ(attempts[2].link, "https://a.b.vantora.app/s/tok?x=1");
}

TEST(RetryingImporterTest, CancellingDuringThePauseReturnsTheFirstFailureAtOnce) {
  testing::TimerWatchClock clock;
  auto stub = std::make_shared<RecordingImporter>(clock, Failure(502, "http_error"), false);
  vuruRetryingImporter importer;
  importer.next = stub;
  ScopedContext caller = WithCancel(Context::Background(clock));

  std::optional<Result<Subscription>> result;
  std::thread worker([&] { result = importer.Import(caller.ctx, "https://vantora.net/s/tok"); });
  // The timer at 1 s is the first pause, so the only attempt has already failed when the cancel
  // arrives.
  ASSERT_TRUE(clock.WaitForTimerAt(1s));
  caller.cancel.Cancel();
  worker.join();

  ASSERT_FALSE(*result);
  EXPECT_EQ(SubscriptionError::From(result->error()).value_or(SubscriptionError{}).StatusCode, 502);
  EXPECT_EQ(stub->attempts().size(), 1u);
  // Nothing advanced the clock, so the import ended by the cancel and not by its pause running
  // out.
  EXPECT_EQ(clock.Elapsed(), 0s);
}

TEST(RetryingImporterTest, FailuresNotWorthRepeatingEndTheImport) {
  testing::TimerWatchClock clock;
  auto stub = std::make_shared<RecordingImporter>(
      clock, Failure(200, "expired", sub::ErrSubscriptionExpired), false);
  vuruRetryingImporter importer;
  importer.next = stub;
  // Runs on the test thread since no pause is expected; one would wait on a clock that nothing
  // advances.
  Result<Subscription> result =
      importer.Import(Context::Background(clock), "https://vantora.app/s");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(sub::ErrSubscriptionExpired));
  EXPECT_EQ(stub->attempts().size(), 1u);
}

}  // namespace
}  // namespace vantora::vuru
