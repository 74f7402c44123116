#include "client/runtime/networkhost/filter/transaction.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/networkhost/filter/configured_rules.h"
#include "client/runtime/networkhost/filter/test_support.h"
#include "client/runtime/platform/machine/faults.h"

namespace vantora::networkhost::filter {
namespace {

using platform::WfpSession;
using platform::wfp_test::WfpDump;
using testing::Dump;
using testing::Key;
using testing::OpenSession;
using testing::Rule;
using testing::Sublayer;

constexpr uint32_t kInjected = 0x80320001;

bool HasRule(const WfpDump& dump, uint16_t n) {
  for (const platform::WfpFilter& filter : dump.filters) {
    if (filter.key == Key(n)) return true;
  }
  return false;
}

// The engine's writer lock is free: a begin of another session gets it at once (a leaked lock
// would make it give up after its wait).
void ExpectWriterFree() {
  auto probe = OpenSession();
  ASSERT_TRUE(probe);
  Status begun = probe->BeginTransaction(false);
  EXPECT_TRUE(begun) << begun.error().Text();
  if (begun) {
    ASSERT_TRUE(probe->AbortTransaction());
  }
}

class TransactionTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    session_ = OpenSession();
    ASSERT_TRUE(session_);
    ASSERT_TRUE(session_->BeginTransaction(false));
    ASSERT_TRUE(session_->AddSublayer(Sublayer(1, 100)));
    // Enough filters that a listing takes two pages.
    for (uint16_t n = 100; n < 250; ++n) ASSERT_TRUE(session_->AddFilter(Rule(n, Key(1))));
    ASSERT_TRUE(session_->CommitTransaction());
  }

  // Replaces rule 100 by rules 900 and 901, listing the engine in between.
  static Status Change(WfpSession& session) {
    if (Status s = session.DeleteFilter(Key(100)); !s) return s;
    if (Result<uint64_t> id = session.AddFilter(Rule(900, Key(1))); !id) return id.error();
    Result<std::vector<platform::WfpFilter>> rules = ConfiguredRules(&session);
    if (!rules) return rules.error();
    if (rules->size() != 150) return Error("listing inside the transaction is off");
    if (Result<uint64_t> id = session.AddFilter(Rule(901, Key(1))); !id) return id.error();
    return OkStatus();
  }

  std::unique_ptr<WfpSession> session_;
};

TEST_F(TransactionTest, CommittedWorkIsPublished) {
  ASSERT_TRUE(RunTransaction(Context::Background(), session_.get(), false, Change));
  const WfpDump after = Dump();
  EXPECT_FALSE(HasRule(after, 100));
  EXPECT_TRUE(HasRule(after, 900));
  EXPECT_TRUE(HasRule(after, 901));
  EXPECT_EQ(after.filters.size(), 151u);
  ExpectWriterFree();
}

// Whatever fails after the begin, the store is as it was and the transaction is gone.
TEST_F(TransactionTest, AnyFailureLeavesTheStoreAsItWas) {
  struct Case {
    const char* name;
    std::vector<platform::FaultRule> faults;
    bool work_fails;          // the work itself ends with "work failed"
    bool cancel;              // the context ends during the work
    const char* first_error;  // the text the result starts with
    bool abort_error;         // the abort's injected error is joined after it
  };
  const std::string add(platform::kOpWfpAdd), page(platform::kOpWfpEnumPage),
      commit(platform::kOpWfpCommit), abort(platform::kOpWfpAbort);
  const Case cases[] = {
      {"commit fails", {platform::FailRule(commit, kInjected)}, false, false, nullptr, false},
      {"first add fails", {platform::FailRule(add, kInjected)}, false, false, nullptr, false},
      {"second add fails", {platform::FailRule(add, kInjected, 2)}, false, false, nullptr, false},
      {"second page fails", {platform::FailRule(page, kInjected, 2)}, false, false, nullptr, false},
      {"work fails", {}, true, false, "work failed", false},
      {"work fails, abort too",
       {platform::FailRule(abort, 0x80320002)},
       true,
       false,
       "work failed",
       true},
      {"context ends", {}, false, true, "context canceled", false},
  };
  const WfpDump before = Dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::ClearFaultRules());
    for (const platform::FaultRule& rule : c.faults) ASSERT_TRUE(platform::AddFaultRule(rule));
    ScopedContext scope = WithCancel(Context::Background());
    Status result = RunTransaction(scope.ctx, session_.get(), false, [&](WfpSession& s) {
      Status changed = Change(s);
      if (c.cancel) scope.cancel.Cancel();
      if (changed && c.work_fails) return Status(Error("work failed"));
      return changed;
    });
    ASSERT_FALSE(result);
    if (c.first_error != nullptr) {
      EXPECT_TRUE(result.error().Text().starts_with(c.first_error)) << result.error().Text();
    } else {
      EXPECT_TRUE(result.error().HasWinCode(kInjected)) << result.error().Text();
    }
    EXPECT_EQ(result.error().HasWinCode(0x80320002), c.abort_error) << result.error().Text();
    EXPECT_EQ(Dump(), before);
    ASSERT_TRUE(platform::ClearFaultRules());
    // No transaction is left open on the session, nor the engine's writer lock held.
    ASSERT_TRUE(session_->BeginTransaction(true));
    ASSERT_TRUE(session_->AbortTransaction());
    ExpectWriterFree();
  }
}

TEST_F(TransactionTest, ASessionOfItsOwnIsClosedEvenWhenClosingFails) {
  platform::WfpSessionOptions options;
  options.name = "filter transaction test";
  // The close's error is joined although the change stands.
  ASSERT_TRUE(
      platform::AddFaultRule(platform::FailRule(std::string(platform::kOpWfpClose), 0x80320003)));
  Status result = RunTransactionSession(Context::Background(), options, false, Change);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().HasWinCode(0x80320003)) << result.error().Text();
  EXPECT_TRUE(HasRule(Dump(), 901));
  ExpectWriterFree();

  // A dynamic session's objects go when the helper closes it.
  options.dynamic = true;
  ASSERT_TRUE(RunTransactionSession(Context::Background(), options, false, [](WfpSession& s) {
    platform::WfpFilter rule = Rule(950, Key(1));
    rule.flags = 0;
    return s.AddFilter(rule) ? OkStatus() : Status(Error("add failed"));
  }));
  EXPECT_FALSE(HasRule(Dump(), 950));
}

TEST_F(TransactionTest, ClosedSessionsCallNothing) {
  auto closed = OpenSession();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(closed->Close());
  // A begin that reached the engine would meet this fault instead.
  ASSERT_TRUE(platform::AddFaultRule(
      platform::FailRule(std::string(platform::kOpWfpBegin), kInjected, 1, 0)));
  bool ran = false;
  for (WfpSession* session : {static_cast<WfpSession*>(nullptr), closed.get()}) {
    EXPECT_EQ(BeginTransaction(session, false).error().Text(), "wfp session closed");
    EXPECT_EQ(CommitTransaction(session).error().Text(), "wfp session closed");
    EXPECT_EQ(AbortTransaction(session).error().Text(), "wfp session closed");
    Status run = RunTransaction(Context::Background(), session, true, [&](WfpSession&) {
      ran = true;
      return OkStatus();
    });
    EXPECT_EQ(run.error().Text(), "wfp session closed");
  }
  EXPECT_FALSE(ran);
}

TEST_F(TransactionTest, SecondWriterGivesUpAfterItsWait) {
  auto holder = OpenSession();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->BeginTransaction(false));
  ManualClock clock;
  platform::WfpSessionOptions options;
  options.clock = &clock;
  const Context ctx = Context::Background(clock);
  bool ran = false;
  Status result;
  std::thread writer([&] {
    result = RunTransactionSession(ctx, options, false, [&](WfpSession&) {
      ran = true;
      return OkStatus();
    });
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::milliseconds(2999));
  // Still waiting one millisecond short of its wait.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::milliseconds(1));
  writer.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().HasWinCode(platform::kFwpTimeout)) << result.error().Text();
  EXPECT_FALSE(ran);
  ASSERT_TRUE(holder->AbortTransaction());
}

}  // namespace
}  // namespace vantora::networkhost::filter
