#include "client/runtime/networkhost/session/live_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/recovery/test_support.h"
#include "client/runtime/networkhost/routes/errors.h"

namespace vantora::networkhost::session {
namespace {

using recovery::AdapterIntent;

// Session checks that answer as told and run a hook inside the route check, where another
// party's write between the intent's two reads would land.
class ScriptedChecks : public activeRecoveryChecks {
 public:
  // The call is recorded before the answer is given, so a failing check still appears in the list.
  Status checkActiveJournal(const Context&) override {
    calls.push_back("journal");
    return journal_answer;
  }
  Status checkActiveRoutes(const Context&) override {
    calls.push_back("routes");
    // By now the first intent read has passed and the second is still to come.
    if (during_routes) during_routes();
    return routes_answer;
  }
  Status journal_answer = OkStatus();
  Status routes_answer = OkStatus();
  std::function<void()> during_routes;
  std::vector<std::string> calls;
};

class LiveCheckTest : public ::testing::Test {
 public:  // the cases below change the fixture's files
  // Besides the framework's call before each test, the stale cases call this again to put the
  // intent file back.
  void SetUp() override {
    journal_ = recovery::RecoveryJournal::New(dir_ / "network.recovery.json").value();
    intent_ = {.schema = 2,
               .id = "tx-0123456789abcdef0123456789abcdef",
               .name = "VNL0123456789",
               .interface_id = std::string(recovery::testing::kTunnelID),
               .interface_index = 12};
    WriteIntent(intent_);
  }
  void WriteIntent(const AdapterIntent& intent) {
    fs::TestTempDir::Write(recovery::AdapterIntentPath(journal_->Path()),
                           recovery::EncodeAdapterIntent(intent).value());
  }

  fs::TestTempDir dir_;
  std::unique_ptr<recovery::RecoveryJournal> journal_;
  AdapterIntent intent_;
  std::shared_ptr<ScriptedChecks> checks_ = std::make_shared<ScriptedChecks>();
  Context ctx_ = Context::Background();
};

TEST_F(LiveCheckTest, RunsJournalRoutesJournalBetweenTwoIntentReads) {
  LiveRecoveryCheck check = liveRecoveryCheck(journal_.get(), intent_, checks_);
  ASSERT_TRUE(check(ctx_));
  EXPECT_EQ(checks_->calls, (std::vector<std::string>{"journal", "routes", "journal"}));
}

TEST_F(LiveCheckTest, TheFirstFailingSessionCheckIsTheAnswer) {
  // The failure comes from the middle check, so the list must stop at "routes" without the second
  // "journal".
  checks_->routes_answer = routes::ErrRouteOwnershipUncertain;
  Status s = liveRecoveryCheck(journal_.get(), intent_, checks_)(ctx_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(routes::ErrRouteOwnershipUncertain));
  EXPECT_EQ(checks_->calls, (std::vector<std::string>{"journal", "routes"}));
}

TEST_F(LiveCheckTest, AnIntentChangedOrRemovedAnywhereIsStale) {
  struct Case {
    const char* name;
    std::function<void(LiveCheckTest&)> change;  // before the check
    std::function<void(LiveCheckTest&)> during;  // between the two intent reads
  };
  const Case cases[] = {
      {"removed before",
       [](LiveCheckTest& t) {
         std::filesystem::remove(recovery::AdapterIntentPath(t.journal_->Path()));
       },
       nullptr},
      {"other index before",
       [](LiveCheckTest& t) {
         AdapterIntent moved = t.intent_;
         // Only the index moves, from 12 to 41, which shows that a single differing field makes
         // the intent stale.
         moved.interface_index = 41;
         t.WriteIntent(moved);
       },
       nullptr},
      {"removed between the passes", nullptr,
       [](LiveCheckTest& t) {
         // The first read has already matched here and the scripted session answers OK, so only
         // the second read can notice the loss.
         std::filesystem::remove(recovery::AdapterIntentPath(t.journal_->Path()));
       }},
  };
  for (const Case& c : cases) {
    SetUp();
    // A new object drops the hook and the calls left by the previous case.
    checks_ = std::make_shared<ScriptedChecks>();
    if (c.change) c.change(*this);
    // Capturing by reference works because the hook runs inside this iteration, while the case is
    // still alive.
    if (c.during) checks_->during_routes = [&] { c.during(*this); };
    Status s = liveRecoveryCheck(journal_.get(), intent_, checks_)(ctx_);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Is(journal::ErrRecoveryStale)) << c.name;
  }
}

TEST_F(LiveCheckTest, MissingPartsAreInvalid) {
  AdapterIntent unbound = intent_;
  // The interface fields stay filled in; the schema number alone must cause the refusal.
  unbound.schema = 1;
  EXPECT_TRUE(
      liveRecoveryCheck(nullptr, intent_, checks_)(ctx_).error().Is(journal::ErrRecoveryInvalid));
  EXPECT_TRUE(liveRecoveryCheck(journal_.get(), unbound, checks_)(ctx_).error().Is(
      journal::ErrRecoveryInvalid));
  EXPECT_TRUE(liveRecoveryCheck(journal_.get(), intent_, nullptr)(ctx_).error().Is(
      journal::ErrRecoveryInvalid));
  // The calls with a null journal and with the wrong schema did receive this session, and must
  // return before asking it anything.
  EXPECT_TRUE(checks_->calls.empty());
}

}  // namespace
}  // namespace vantora::networkhost::session
