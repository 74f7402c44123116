/*
 * Tests the tracked host control over a scripted transport, an in-memory resume store and a test
 * clock, so no service is contacted and no real time passes. Each test first scripts replies by
 * method name, then opens the control and checks the resulting status, the recovery record and
 * sometimes the number of requests sent. Covered are the start with its polling, the block after
 * an unread service, the mapping of errors to codes and the states of a held record.
 */
#include "ui/console/tracked_host_control.h"

#include <gtest/gtest.h>

#include "testing/console/console_test_support.h"
#include "testing/console/tracked_doubles.h"

namespace vantora::ui::console {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Await;
using testing::Identity;
using testing::kEpochA;
using testing::kKey;
using testing::kOperation;
using testing::MemoryResumeStore;
using testing::OperationReply;
using testing::ScriptedTransport;
using testing::ServiceReply;
using testing::Snapshot;
using testing::StepPolls;
using testing::TestConsoleClock;

// Holds the doubles as shared pointers, so a test can go on scripting or inspecting them after the
// client has received them. Open builds the client over whatever transport_ and store_ point to at
// that moment, so tests that replace the doubles must do so before calling it.
class TrackedHostControlTest : public ::testing::Test {
 protected:
  std::shared_ptr<TrackedProxyHostControl> Open() {
    // The key maker returns a constant, so the request key matches the one in the scripted
    // snapshots.
    auto client = Await(TrackedProxyClient::open(transport_, store_, [] { return std::string(kKey); }));
    EXPECT_TRUE(client);
    // The plain control is only asked for stored profiles, which these tests do not touch.
    auto native = std::make_shared<NativeHostControl>(
        NativeHostControl::Options{.clock = &clock_.console});
    return std::make_shared<TrackedProxyHostControl>(*client, native, clock_.console);
  }
  // Scripts a service that can be identified and reports idle; tests add their own replies on top.
  void ServeIdleService() {
    transport_->Answer("host_identity", Identity(kEpochA));
    transport_->Answer("status", ServiceReply(kEpochA, {{"state", "idle"}}));
  }

  TestConsoleClock clock_;
  std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
  std::shared_ptr<MemoryResumeStore> store_ = std::make_shared<MemoryResumeStore>();
};

TEST_F(TrackedHostControlTest, ConnectReachesProxyReady) {
  transport_->Answer("host_identity", Identity(kEpochA));
  // The first snapshot is unfinished, which forces at least one poll; the next reply is the
  // finished one.
  transport_->Answer("begin_proxy_connect", OperationReply(kEpochA, Snapshot("running", false)));
  transport_->Answer("connect_operation_status",
                     OperationReply(kEpochA, Snapshot("completed", true)));
  // The status names the operation that was started, and its state is what turns the completed
  // operation into a success.
  transport_->Answer("status", ServiceReply(kEpochA, {{"state", "proxy_ready"},
                                                       {"proxyOperationId", kOperation}}));
  auto control = Open();
  const SteadyTime start = clock_.Now();
  Task<HostStatus> connecting = control->connectProfile(R"({"schema":1})");
  // Moves the clock in steps of the poll interval. The first inspection comes after 250 ms, well
  // inside the 2 s allowed.
  StepPolls(clock_, connecting, kStartReplyPoll, start + 2s);
  Outcome<HostStatus> result = Await(connecting);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok) << result->error.value_or("");
  EXPECT_EQ(result->state, "proxy_ready");
  // Success does not release the record: the running proxy still belongs to it, so a second start
  // is blocked while health checks become possible.
  EXPECT_TRUE(control->hasRecoveryRecord());
  EXPECT_FALSE(control->canStart());
  EXPECT_TRUE(control->canCheckHealth());
}

TEST_F(TrackedHostControlTest, StartThatNeverFinishesIsUnconfirmedAndKeepsTheRecord) {
  ServeIdleService();
  transport_->Answer("begin_proxy_connect", OperationReply(kEpochA, Snapshot("running", false)));
  transport_->Answer("connect_operation_status",
                     OperationReply(kEpochA, Snapshot("running", false)));
  auto control = Open();
  const SteadyTime start = clock_.Now();
  Task<HostStatus> connecting = control->connectProfile(R"({"schema":1})");
  // The limit of 60 s lies beyond the control's own wait of 50 s, so it is the control that gives
  // up.
  StepPolls(clock_, connecting, kStartReplyPoll, start + 60s);
  Outcome<HostStatus> result = Await(connecting);
  // The task itself succeeds; the failed start is carried inside the HostStatus.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error, "start_reply_unconfirmed");
  EXPECT_EQ(clock_.Now() - start, 50s);
  // 50 s divided by 250 ms gives 200 polls, and the deadline stops the loop before another one.
  EXPECT_EQ(transport_->Count("connect_operation_status"), 200u);
  EXPECT_TRUE(control->hasRecoveryRecord());
  // The stored handle must survive, since the operation may still be running and has to be stopped
  // or released through it.
  EXPECT_TRUE(store_->slot);
}

TEST_F(TrackedHostControlTest, CompletedButDegradedIsUnconfirmed) {
  ServeIdleService();
  // The first reply is already finished, so the polling loop is skipped and the status read alone
  // decides.
  transport_->Answer("begin_proxy_connect", OperationReply(kEpochA, Snapshot("completed", true)));
  transport_->Answer("connect_operation_status",
                     OperationReply(kEpochA, Snapshot("completed", true)));
  transport_->Answer("status", ServiceReply(kEpochA, {{"state", "degraded"},
                                                       {"proxyOperationId", kOperation}}));
  auto control = Open();
  Outcome<HostStatus> result = Await(control->connectProfile(R"({"schema":1})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error, "start_reply_unconfirmed");
}

TEST_F(TrackedHostControlTest, UnreadServiceBlocksStartsUntilAConfirmedStop) {
  // The failure is used up by the first read, and the answer after it serves the later stop.
  transport_->Fail("host_identity", "tracked_proxy_unavailable");
  transport_->Answer("host_identity", Identity(kEpochA));
  transport_->Answer("status", ServiceReply(kEpochA, {{"state", "idle"}}));
  auto control = Open();
  Outcome<HostStatus> read = Await(control->status());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->error, "service_read_unconfirmed");
  // No ticket is held here, so the failed read alone blocks the start.
  EXPECT_FALSE(control->canStart());
  Outcome<HostStatus> blocked = Await(control->connectProfile(R"({"schema":1})"));
  EXPECT_EQ(blocked->error, "connection_operation_blocked");
  // The refusal comes from the gate, before the transport is used to begin an operation.
  EXPECT_EQ(transport_->Count("begin_proxy_connect"), 0u);

  // The stop finds the service idle, which clears the mark left by the failed read.
  Outcome<HostStatus> stopped = Await(control->stopAndVerify());
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->ok) << stopped->error.value_or("");
  EXPECT_TRUE(control->canStart());
}

TEST_F(TrackedHostControlTest, FailureCodes) {
  struct Case {
    ConsoleError error;
    bool storage_failed;
    std::string code;
  };
  // The first two rows run with failed storage and show the order of the tests: the epoch mismatch
  // still wins, while "operation_blocked" gives way to the storage code. The last row has the same
  // error with working storage and gets the fallback.
  const std::vector<Case> cases = {
      {{ErrorKind::kTracked, "host_epoch_mismatch"}, true, "host_epoch_mismatch"},
      {{ErrorKind::kTracked, "operation_blocked"}, true, "resume_storage_unconfirmed"},
      {{ErrorKind::kTimeout, "x"}, false, "fallback"},
      {{ErrorKind::kTracked, "request_key_not_found"}, false, "proxy_recovery_orphan"},
      {{ErrorKind::kTracked, "operation_not_found"}, false, "proxy_recovery_orphan"},
      {{ErrorKind::kTracked, "resume_store_unavailable"}, false, "resume_storage_unconfirmed"},
      {{ErrorKind::kTracked, "invalid_resume_report"}, false, "resume_storage_unconfirmed"},
      {{ErrorKind::kTracked, "operation_blocked"}, false, "fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.code);
    // Fresh doubles for each case, so a storage failure does not carry over into the next one.
    store_ = std::make_shared<MemoryResumeStore>();
    transport_ = std::make_shared<ScriptedTransport>();
    auto control = Open();
    if (c.storage_failed) {
      // A failed save marks the client's storage failed.
      store_->fail_save = "resume_store_unconfirmed";
      // The handle to be saved contains the host epoch, so the identity must be answered before
      // the connect can reach the failing save. Its result is ignored, as only the client's state
      // afterwards matters.
      transport_->Answer("host_identity", Identity(kEpochA));
      (void)Await(control->connectProfile(R"({"schema":1})"));
    }
    // Confirms the setup; otherwise a wrong code could come from storage that did not fail as
    // planned.
    EXPECT_EQ(control->client().storageFailed(), c.storage_failed);
    EXPECT_EQ(control->FailureCode(c.error, "fallback"), c.code);
  }
}

TEST_F(TrackedHostControlTest, RecoveryStatusOfTheHeldRecord) {
  struct Case {
    const char* name;
    std::optional<json> reply;  // of lookup_connect_request; none: the request fails
    std::string failure;
    std::string status;
  };
  // A reply with ok:false is a refusal by the service and leads to a specific status, whereas a
  // request that fails with "service_unavailable" is just "unknown". In the second row the reply
  // comes from another epoch than the record's, which counts as a changed service whatever the
  // snapshot says.
  const std::vector<Case> cases = {
      {"orphan", ServiceReply(kEpochA, {{"ok", false}, {"error", "request_key_not_found"}}), "",
       "orphan"},
      {"service changed", OperationReply(testing::kEpochB, Snapshot("running", false)), "",
       "service_changed"},
      {"unsupported", ServiceReply(kEpochA, {{"ok", false}, {"error", "method_not_found"}}), "",
       "unsupported"},
      {"running", OperationReply(kEpochA, Snapshot("running", false)), "", "running"},
      {"active", OperationReply(kEpochA, Snapshot("completed", true)), "", "active"},
      {"failed", OperationReply(kEpochA, Snapshot("failed_unconfirmed", true)), "", "cleanup"},
      {"closed", OperationReply(kEpochA, Snapshot("closed", true)), "", "closed"},
      {"unreachable", std::nullopt, "service_unavailable", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<ScriptedTransport>();
    store_ = std::make_shared<MemoryResumeStore>();
    // The record has no operationId, so the client has to find the operation by its request key.
    store_->slot = ProxyResumeHandle{kEpochA, kKey, std::nullopt};
    if (c.reply) {
      transport_->Answer("lookup_connect_request", *c.reply);
    } else {
      transport_->Fail("lookup_connect_request", c.failure);
    }
    auto control = Open();
    // Opening the client picks up the stored record, so the ticket is held without a connect.
    ASSERT_TRUE(control->hasRecoveryRecord());
    Outcome<ProxyRecoveryStatus> status = Await(control->recoveryStatus());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value, c.status);
    EXPECT_TRUE(store_->changes.empty());  // a read never touches the record
  }
}

// These three calls are answered by the control itself with fixed codes, so the transport must see
// no request.
TEST_F(TrackedHostControlTest, RefusedOperationsSendNothing) {
  auto control = Open();
  EXPECT_EQ(Await(control->startProfile("{}"))->error, "verified_connect_required");
  EXPECT_EQ(Await(control->validateProfile("{}"))->error, "validation_unavailable_in_tracked_mode");
  EXPECT_EQ(Await(control->managedAdmission())->error, "proxy_only_mode");
  EXPECT_TRUE(transport_->requests().empty());
}

}  // namespace
}  // namespace vantora::ui::console
