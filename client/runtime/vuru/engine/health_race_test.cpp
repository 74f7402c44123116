/*
 * Exercises the lookup budgets, the speculative probe and the race of several paths with fake
 * steps in place of the network. Lookup tests run on a manual clock that the fake lookup itself
 * moves forward. Race tests use real threads: a losing step blocks until its context ends, so the
 * call can return only if the code under test cancels it. Recorded calls are read after the call
 * has returned, when its tasks are joined.
 */
#include "client/runtime/vuru/engine/health_race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/vuru/session/failure_codes.h"

namespace vantora::vuru {
namespace {

using std::chrono::milliseconds;
using Addresses = std::vector<std::string>;

// A lookup on virtual time: runs out its budget `timeouts` times, then answers.
struct BudgetedLookup {
  ManualClock& clock;
  // Number of leading calls that time out; a value above the number of budgets means that no call
  // answers.
  int timeouts;
  std::vector<milliseconds> budgets;

  Result<Addresses> operator()(const Context& ctx) {
    budgets.push_back(std::chrono::duration_cast<milliseconds>(*ctx.Remaining()));
    // The size already counts this call: with `timeouts` 2, calls one and two run out and the
    // third answers.
    if (static_cast<int>(budgets.size()) > timeouts) return Addresses{"192.0.2.7"};
    // Moving the clock by the whole remainder passes the attempt's deadline, so Err() holds an
    // error to return below.
    clock.Advance(*ctx.Remaining());
    return *ctx.Err();
  }
};

TEST(VuruLookupHealthDnsTest, StartupRetriesOnShortBudgets) {
  ManualClock clock;
  Context ctx = Context::Background(clock);
  BudgetedLookup lookup{clock, 2, {}};
  Result<Addresses> got =
      vuruLookupHealthDNS(ctx, true, [&](const Context& c) { return lookup(c); });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Addresses{"192.0.2.7"});
  // The recorded remainders show that each attempt began with its full budget, untouched by the
  // time earlier ones had used.
  EXPECT_EQ(lookup.budgets,
            (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(3000)}));
}

TEST(VuruLookupHealthDnsTest, BudgetsEndWithTheLastTimeout) {
  struct Case {
    bool startup;
    std::vector<milliseconds> budgets;
  };
  for (const Case& c : {Case{true, {milliseconds(100), milliseconds(200), milliseconds(3000)}},
                        Case{false, {milliseconds(3000)}}}) {
    ManualClock clock;
    Context ctx = Context::Background(clock);
    // Ten timeouts exceed the longest list of three budgets, so both cases fail with the deadline
    // error of their last attempt.
    BudgetedLookup lookup{clock, 10, {}};
    Result<Addresses> got =
        vuruLookupHealthDNS(ctx, c.startup, [&](const Context& a) { return lookup(a); });
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kContextDeadlineExceeded));
    EXPECT_EQ(lookup.budgets, c.budgets) << "startup " << c.startup;
  }
}

// A retry needs the attempt's own deadline. A refusal arrives with budget left, and a cancelled
// parent ends the whole lookup, so either way one call is made although start-up allows three.
TEST(VuruLookupHealthDnsTest, OtherFailuresAndEndedParentsAreNotRetried) {
  ManualClock clock;
  int calls = 0;
  Result<Addresses> refused = vuruLookupHealthDNS(Context::Background(clock), true,
                                                  [&](const Context&) -> Result<Addresses> {
                                                    ++calls;
                                                    return Error("refused_by_server");
                                                  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(!refused && refused.error().Is("refused_by_server"));

  ScopedContext parent = WithCancel(Context::Background(clock));
  calls = 0;
  Result<Addresses> cancelled =
      vuruLookupHealthDNS(parent.ctx, true, [&](const Context& c) -> Result<Addresses> {
        ++calls;
        // Cancels from inside the lookup, so the attempt's context ends through its parent and not
        // by its own deadline.
        parent.cancel.Cancel();
        return *c.Err();
      });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(!cancelled && cancelled.error().Is(kContextCanceled));
}

// An HTTPS step that records the addresses it was asked for; the address in `hang` blocks until
// its context ends, every address in `good` passes, any other fails.
struct RecordingHttps {
  RecordingHttps(std::string h, std::vector<std::string> g)
      : hang(std::move(h)), good(std::move(g)) {}

  // An empty string matches none of the addresses used here, so no probe hangs.
  std::string hang;
  std::vector<std::string> good;
  // Guards both lists, as the speculative thread and the calling thread may be in this step at
  // once.
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<std::string> ended_by_context;

  Status operator()(const Context& ctx, const std::string& address) {
    {
      // The lock ends with this block; held across ctx.Wait() below, it would stop the other probe
      // from recording its address.
      std::lock_guard lock(mu);
      asked.push_back(address);
    }
    if (address == hang) {
      ctx.Wait();
      std::lock_guard lock(mu);
      ended_by_context.push_back(address);
      return *ctx.Err();
    }
    if (std::ranges::find(good, address) != good.end()) return OkStatus();
    return probeFailure("vuru_tcp_refused", Error("refused"));
  }
};

// The hint .99 is missing from the answer, so its hanging probe must be cancelled and .7, first in
// the list, must supply the result.
TEST(VuruFreshHealthPathTest, StaleHintIsAbandonedForTheFirstResolvedAddress) {
  RecordingHttps https("192.0.2.99", {"192.0.2.7"});
  VuruHealthPathResult r = vuruFreshHealthPath(
      Context::Background(), "192.0.2.99",
      [](const Context&) -> Result<Addresses> {
        return Addresses{"192.0.2.7", "192.0.2.8"};
      },
      [&](const Context& c, const std::string& a) { return https(c, a); });
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.address, "192.0.2.7");
  // The entry is written only after ctx.Wait() returns, which shows that the abandoned probe was
  // really cancelled.
  EXPECT_EQ(https.ended_by_context, std::vector<std::string>{"192.0.2.99"});
  EXPECT_NE(std::ranges::find(https.asked, "192.0.2.7"), https.asked.end());
}

TEST(VuruFreshHealthPathTest, ResolvedHintKeepsTheSpeculativeResult) {
  struct Case {
    std::vector<std::string> good;
    std::string address;
    std::vector<std::string> asked;
  };
  for (const Case& c : {Case{{"192.0.2.8"}, "192.0.2.8", {"192.0.2.8"}},
                        Case{{"192.0.2.7"}, "192.0.2.7", {"192.0.2.8", "192.0.2.7"}}}) {
    RecordingHttps https("", c.good);
    VuruHealthPathResult r = vuruFreshHealthPath(
        Context::Background(), "192.0.2.8",
        [&](const Context&) -> Result<Addresses> {
          return Addresses{"192.0.2.7", "192.0.2.8"};
        },
        [&](const Context& ctx, const std::string& a) { return https(ctx, a); });
    ASSERT_TRUE(r.status) << r.status.error().Text();
    EXPECT_EQ(r.address, c.address);
    // The exact order can be compared because the fresh probe starts only after the speculative
    // outcome is known.
    EXPECT_EQ(https.asked, c.asked);
  }
}

TEST(VuruFreshHealthPathTest, FailedResolutionGivesItsCodeOrDnsFailed) {
  struct Case {
    Error resolution;
    std::string code;
  };
  // The first error carries a failure code of its own and keeps it; the second has none and is
  // reported as vuru_dns_failed.
  for (const Case& c : {Case{probeFailure("vuru_dns_timeout", Error("slow")), "vuru_dns_timeout"},
                        Case{Error("odd_failure"), "vuru_dns_failed"}}) {
    RecordingHttps https("192.0.2.99", {});
    VuruHealthPathResult r = vuruFreshHealthPath(
        Context::Background(), "192.0.2.99",
        [&](const Context&) -> Result<Addresses> { return c.resolution; },
        [&](const Context& ctx, const std::string& a) { return https(ctx, a); });
    ASSERT_FALSE(r.status);
    EXPECT_EQ(ProbeFailureCode("dns", r.status.error()), c.code);
    EXPECT_LE(https.asked.size(), 1u);  // only the speculative probe, abandoned
  }
}

// A context that has ended before the call stops it ahead of the lookup, so the passing probe step
// cannot turn the result into a success.
TEST(VuruFreshHealthPathTest, EndedContextReturnsItsError) {
  ScopedContext ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  int resolves = 0;
  VuruHealthPathResult r = vuruFreshHealthPath(
      ended.ctx, "192.0.2.1",
      [&](const Context&) -> Result<Addresses> {
        ++resolves;
        return Addresses{"192.0.2.1"};
      },
      [](const Context&, const std::string&) { return OkStatus(); });
  EXPECT_TRUE(!r.status && r.status.error().Is(kContextCanceled));
  EXPECT_EQ(resolves, 0);
}

// The first path returns only once cancelled, so a race that failed to cancel its losers would
// hang here.
TEST(VuruFirstHealthyTest, FirstSuccessEndsTheRaceAndEveryPathHasEnded) {
  std::atomic<bool> loser_ended{false};
  Status s = vuruFirstHealthy(Context::Background(), {[&](const Context& ctx) -> Status {
                                                        ctx.Wait();
                                                        loser_ended = true;
                                                        return *ctx.Err();
                                                      },
                                                      [](const Context&) { return OkStatus(); }});
  EXPECT_TRUE(s) << s.error().Text();
  // Holds without further waiting because the threads are joined before the race returns.
  EXPECT_TRUE(loser_ended);
}

// Which failure arrives last is up to the scheduler, so both paths use the same code and the test
// compares only that.
TEST(VuruFirstHealthyTest, AllFailedGivesAFailureOfThePaths) {
  Status s = vuruFirstHealthy(
      Context::Background(),
      {[](const Context&) -> Status { return probeFailure("vuru_tcp_refused", Error("x")); },
       [](const Context&) -> Status { return probeFailure("vuru_tcp_refused", Error("y")); }});
  ASSERT_FALSE(s);
  EXPECT_EQ(ProbeFailureCode("https", s.error()), "vuru_tcp_refused");
}

TEST(VuruFirstHealthyTest, EmptyListAndEndedContext) {
  Status empty = vuruFirstHealthy(Context::Background(), {});
  EXPECT_TRUE(!empty && empty.error().Is("vuru_https_failed"));

  ManualClock clock;
  ScopedContext limited = WithTimeout(Context::Background(clock), milliseconds(500));
  std::atomic<int> ended{0};
  DoneSignal both_started;
  std::atomic<int> started{0};
  auto blocking = [&](const Context& ctx) -> Status {
    // Fires once both paths are running. Were the clock moved sooner, the race could find its
    // context ended on entry and return with no path started.
    if (++started == 2) both_started.Fire();
    ctx.Wait();
    ++ended;
    return *ctx.Err();
  };
  std::jthread advance([&] {
    both_started.Wait();
    clock.Advance(milliseconds(500));
  });
  Status s = vuruFirstHealthy(limited.ctx, {blocking, blocking});
  EXPECT_TRUE(!s && s.error().Is(kContextDeadlineExceeded));
  // Both paths blocked until the 500 ms limit passed, and the count of two shows that the race
  // waited for them even on its error return.
  EXPECT_EQ(ended, 2);
}

}  // namespace
}  // namespace vantora::vuru
