/*
 * Drives TrackedProxyClient through its public calls against two doubles, a transport with
 * scripted replies and a resume store held in memory, and checks both the outcome and the traffic.
 * A test scripts replies by method name, may put a handle in the store's slot, opens the client
 * and awaits a call; then it reads the request list, the store's changes and the ticket. Replies
 * have to be scripted before the call that uses them. Two further suites feed
 * ParseProxyOperationSnapshot and CheckTrackedReply from tables, without a client. Epochs A and B
 * stand for two runs of the service, so a mismatch between them plays a restart.
 */
#include "ui/console/tracked_proxy_client.h"

#include <gtest/gtest.h>

#include "testing/console/console_test_support.h"
#include "testing/console/tracked_doubles.h"

namespace vantora::ui::console {
namespace {

using nlohmann::json;
using testing::Await;
using testing::Capability;
using testing::Identity;
using testing::kEpochA;
using testing::kEpochB;
using testing::kKey;
using testing::kOperation;
using testing::MemoryResumeStore;
using testing::OperationReply;
using testing::ScriptedTransport;
using testing::ServiceReply;
using testing::Snapshot;
using testing::With;

// Absent params parse as JSON null, so a request sent without them fails a comparison in the test
// instead of throwing on empty text.
json Params(const TrackedRequest& request) { return json::parse(request.params.value_or("null")); }

// Both doubles are shared with the client, so a test can still script replies and read the traffic
// after opening. Table tests assign new doubles before opening the next client, which starts
// request counts and store changes from zero for that case.
class TrackedProxyClientTest : public ::testing::Test {
 protected:
  // The default key source gives the fixed kKey, which lets tests compare whole requests and
  // handles. A failed opening is recorded as a test failure and gives nullptr; a test that expects
  // the failure calls TrackedProxyClient::open itself.
  std::shared_ptr<TrackedProxyClient> Open(TrackedProxyClient::KeySource keys = [] {
    return std::string(kKey);
  }) {
    Outcome<std::shared_ptr<TrackedProxyClient>> client =
        Await(TrackedProxyClient::open(transport_, store_, std::move(keys)));
    // GoogleTest evaluates the streamed part just when the check fails, so error() is not asked of
    // a successful outcome. The same holds for the other checks that print a code.
    EXPECT_TRUE(client) << client.error().code;
    return client ? *client : nullptr;
  }
  // A client holding the record of an earlier run of the UI.
  std::shared_ptr<TrackedProxyClient> OpenHolding(std::optional<std::string> operation) {
    // The slot is set directly, not through a save, so this leaves no entry in the store's
    // changes. The epoch is fixed to A: a test chooses between the same run and a restarted
    // service by the epoch its scripted replies report.
    store_->slot = ProxyResumeHandle{kEpochA, kKey, std::move(operation)};
    return Open();
  }

  std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
  std::shared_ptr<MemoryResumeStore> store_ = std::make_shared<MemoryResumeStore>();
};

// The key must be on record before begin goes out: a UI that ended in between would otherwise
// leave an operation whose key nobody holds. The second save adds the operation id once the reply
// has named it.
TEST_F(TrackedProxyClientTest, BeginStoresTheHandleBeforeTheServiceHearsOfIt) {
  transport_->Answer("host_identity", Identity(kEpochA));
  transport_->Answer("begin_proxy_connect", OperationReply(kEpochA, Snapshot("running", false)));
  std::vector<size_t> requests_at_change;
  // Notes how many requests had been sent at each store change. The expected {1, 2} puts the first
  // save between host_identity and begin_proxy_connect, and the second after begin was sent.
  store_->on_change = [&](const std::string&) {
    requests_at_change.push_back(transport_->requests().size());
  };
  auto client = Open();
  Outcome<ProxyOperationSnapshot> begun =
      Await(client->begin(R"({"schema":1,"id":"p","engine":"xray"})"));
  ASSERT_TRUE(begun) << begun.error().code;
  EXPECT_EQ(begun->operationId, kOperation);

  EXPECT_EQ(transport_->Methods(),
            (std::vector<std::string>{"host_identity", "begin_proxy_connect"}));
  // The first save came when only host_identity had been sent.
  EXPECT_EQ(requests_at_change, (std::vector<size_t>{1, 2}));
  // The two saves differ in the operation id alone: absent while begin is unanswered, then the id
  // from the reply.
  ProxyResumeHandle pending{kEpochA, kKey, std::nullopt};
  ProxyResumeHandle known{kEpochA, kKey, kOperation};
  EXPECT_EQ(store_->changes,
            (std::vector<std::string>{"save " + pending.ToJson(), "save " + known.ToJson()}));
  // The params below are compared as text. nlohmann::json orders object keys by name, so a profile
  // parsed and written again would come out as engine, id, schema and not match.
  const TrackedRequest& begin = transport_->requests()[1];
  EXPECT_EQ(begin.epoch, kEpochA);
  // The key first, then the profile as the user wrote it, members in their order.
  EXPECT_EQ(*begin.params,
            std::string(R"({"requestKey":")") + kKey +
                R"(","profile":{"schema":1,"id":"p","engine":"xray"}})");
  EXPECT_EQ(client->pendingHandle(), known);
}

// The save comes before begin, so its failure ends the call with the store's own code and without
// a begin request. The client goes on holding its ticket and reports storageFailed(), so the
// attempt is not forgotten along with the error.
TEST_F(TrackedProxyClientTest, FailedSaveMeansNoBeginAndTheTicketStays) {
  transport_->Answer("host_identity", Identity(kEpochA));
  store_->fail_save = "resume_store_unconfirmed";
  auto client = Open();
  Outcome<ProxyOperationSnapshot> begun = Await(client->begin(R"({"schema":1})"));
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().code, "resume_store_unconfirmed");
  EXPECT_EQ(transport_->Count("begin_proxy_connect"), 0u);
  EXPECT_TRUE(client->holdsTicket());
  EXPECT_TRUE(client->storageFailed());
}

// A begin whose reply is lost may still have been carried out, so the client asks after the key it
// sent instead of beginning again, which could start a second operation. The completed state comes
// from the lookup reply, and the caller sees a plain success.
TEST_F(TrackedProxyClientTest, LostBeginReplyIsLookedUpByTheSameKey) {
  transport_->Answer("host_identity", Identity(kEpochA));
  transport_->Fail("begin_proxy_connect", "service_request_unconfirmed");
  transport_->Answer("lookup_connect_request",
                     OperationReply(kEpochA, Snapshot("completed", true)));
  auto client = Open();
  Outcome<ProxyOperationSnapshot> begun = Await(client->begin(R"({"schema":1})"));
  ASSERT_TRUE(begun) << begun.error().code;
  EXPECT_EQ(begun->state, "completed");
  ASSERT_EQ(transport_->Methods(), (std::vector<std::string>{"host_identity", "begin_proxy_connect",
                                                              "lookup_connect_request"}));
  // Lookup and begin must carry the same key; a fresh one would not lead back to the lost begin.
  EXPECT_EQ(Params(transport_->requests()[2]), json({{"requestKey", kKey}}));
  EXPECT_EQ(Params(transport_->requests()[1])["requestKey"], kKey);
}

TEST_F(TrackedProxyClientTest, ProfilesAndKeysAreCheckedBeforeAnyRequest) {
  struct Case {
    const char* profile;
    const char* key;
    std::optional<std::string> failure;
  };
  // A profile whose tun.enabled is true is refused, and so is [1], which is valid JSON but no
  // object. Text that does not parse has its own code, invalid_proxy_profile. The fourth case
  // pairs an acceptable profile with an uppercase key, so its refusal comes from the key check.
  const std::vector<Case> cases = {
      {R"({"tun":{"enabled":true}})", kKey, "proxy_only_required"},
      {R"([1])", kKey, "proxy_only_required"},
      {R"({"schema":)", kKey, "invalid_proxy_profile"},
      {R"({"tun":{"enabled":false}})", "0123456789ABCDEF0123456789ABCDEF", "invalid_request_key"},
      {R"({"tun":{"enabled":false}})", kKey, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    transport_ = std::make_shared<ScriptedTransport>();
    store_ = std::make_shared<MemoryResumeStore>();
    transport_->Answer("host_identity", Identity(kEpochA));
    transport_->Answer("begin_proxy_connect", OperationReply(kEpochA, Snapshot("running", false)));
    auto client = Open([key = std::string(c.key)] { return key; });
    Outcome<ProxyOperationSnapshot> begun = Await(client->begin(c.profile));
    if (!c.failure) {
      EXPECT_TRUE(begun);
      continue;
    }
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().code, *c.failure);
    // A refusal leaves neither a begin request nor a saved handle, so a later run finds nothing to
    // resume.
    EXPECT_EQ(transport_->Count("begin_proxy_connect"), 0u);
    EXPECT_TRUE(store_->changes.empty());
  }
}

// Two codes are told apart. contradictory_operation_report is for fields that are well formed but
// cannot hold together, such as running with a finished callback. invalid_operation_report is for
// a value that is not taken at all, such as an unknown state, text in place of a flag, an
// uppercase id or vpnVerified set to true.
TEST(ProxyOperationSnapshotTest, ContradictionsAndMalformedReports) {
  struct Case {
    const char* name;
    json snapshot;
    std::optional<std::string> failure;
  };
  // The second argument of Snapshot says whether the callback has finished, and the third replaces
  // single fields. So closed passes as it stands, and turning cleanupVerified to false or
  // cleanupInProgress to true is enough to make it contradictory.
  const std::vector<Case> cases = {
      {"running", Snapshot("running", false), std::nullopt},
      {"closed", Snapshot("closed", true), std::nullopt},
      {"closed without verified cleanup", Snapshot("closed", true, {{"cleanupVerified", false}}),
       "contradictory_operation_report"},
      {"completed though cancelled", Snapshot("completed", true, {{"cancellationRequested", true}}),
       "contradictory_operation_report"},
      {"running with a finished callback", Snapshot("running", true),
       "contradictory_operation_report"},
      {"failed before the callback", Snapshot("failed_unconfirmed", false),
       "contradictory_operation_report"},
      {"verified while cleaning", Snapshot("closed", true, {{"cleanupInProgress", true}}),
       "contradictory_operation_report"},
      {"unknown state", Snapshot("paused", false), "invalid_operation_report"},
      {"VPN verified", Snapshot("running", false, {{"vpnVerified", true}}),
       "invalid_operation_report"},
      {"flag as text", Snapshot("running", false, {{"cleanupInProgress", "no"}}),
       "invalid_operation_report"},
      {"uppercase id", Snapshot("running", false, {{"operationId", std::string(32, 'C')}}),
       "invalid_operation_report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome<ProxyOperationSnapshot> parsed = ParseProxyOperationSnapshot(c.snapshot);
    if (!c.failure) {
      EXPECT_TRUE(parsed);
    } else {
      // Asserted, because the next line reads error(). ASSERT_FALSE leaves the whole test and not
      // just this case, so the rows after a wrongly accepted one are not run.
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().code, *c.failure);
    }
  }
}

// The reply's epoch is compared when one is expected; with none, as in the third case, a reply
// from epoch B passes too.
TEST(TrackedReplyCheckTest, RefusalsAndEpochs) {
  struct Case {
    json reply;
    std::optional<std::string> epoch;
    std::optional<std::string> failure;
  };
  // Refusals are narrowed: request_key_not_found passes through, while network_operation_busy and
  // a refusal without an error both become operation_unavailable. The last three cases concern the
  // envelope: the id pipe is not accepted, schema must not be the text "1", and ok must be a
  // boolean.
  const std::vector<Case> cases = {
      {ServiceReply(kEpochA), kEpochA, std::nullopt},
      {ServiceReply(kEpochB), kEpochA, "host_epoch_mismatch"},
      {ServiceReply(kEpochB), std::nullopt, std::nullopt},
      {ServiceReply(kEpochA, {{"ok", false}, {"error", "network_operation_busy"}}), kEpochA,
       "operation_unavailable"},
      {ServiceReply(kEpochA, {{"ok", false}}), kEpochA, "operation_unavailable"},
      {ServiceReply(kEpochA, {{"ok", false}, {"error", "request_key_not_found"}}), kEpochA,
       "request_key_not_found"},
      {ServiceReply(kEpochA, {{"id", "pipe"}}), kEpochA, "invalid_host_report"},
      {ServiceReply(kEpochA, {{"schema", "1"}}), kEpochA, "invalid_host_report"},
      {ServiceReply(kEpochA, {{"ok", "true"}}), kEpochA, "invalid_host_report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    Outcome<void> checked = CheckTrackedReply(c.reply, c.epoch);
    if (!c.failure) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().code, *c.failure);
    }
  }
}

// The stored operation id lets the client ask about the operation itself. That answer settles the
// state as proxy_cleanup_required, so the general status request is not sent.
TEST_F(TrackedProxyClientTest, StateOfARunningOperationAsksNoStatus) {
  transport_->Answer("connect_operation_status",
                     OperationReply(kEpochA, Snapshot("running", false)));
  auto client = OpenHolding(kOperation);
  Outcome<std::string> state = Await(client->proxyState());
  ASSERT_TRUE(state) << state.error().code;
  EXPECT_EQ(*state, "proxy_cleanup_required");
  EXPECT_EQ(transport_->Count("status"), 0u);
}

// The service reports a ready proxy, but no stored handle ties it to this client. The state is
// therefore an error and not proxy_ready.
TEST_F(TrackedProxyClientTest, ReadyProxyWithoutAnOperationHasNoOwner) {
  transport_->Answer("host_identity", Identity(kEpochA));
  transport_->Answer("status", ServiceReply(kEpochA, {{"state", "proxy_ready"}}));
  auto client = Open();
  Outcome<std::string> state = Await(client->proxyState());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().code, "operation_owner_missing");
}

TEST_F(TrackedProxyClientTest, PrepareRefusesAServiceThatChangedBetweenItsReads) {
  // Two replies for one method are used in the order scripted: the first identity read gives epoch
  // A, as does status, and the second gives B. What was read first then no longer describes the
  // running service.
  transport_->Answer("host_identity", Identity(kEpochA));
  transport_->Answer("host_identity", Identity(kEpochB));
  transport_->Answer("status", ServiceReply(kEpochA, {{"state", "idle"}}));
  auto client = Open();
  Outcome<void> prepared = Await(client->prepareDesktopService());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code, "host_epoch_mismatch");
}

TEST_F(TrackedProxyClientTest, PrepareNeedsADurableService) {
  // No status reply is scripted, since the identity alone decides: a service without crash
  // recovery is refused.
  transport_->Answer("host_identity", Identity(kEpochA, {{"crashRecoveryAvailable", false}}));
  auto client = Open();
  Outcome<void> prepared = Await(client->prepareDesktopService());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code, "durable_service_required");
}

// The operation must be reported closed twice, by the stop reply and by connect_operation_status,
// before the record goes. The client saves the handle once more and then clears it by the same
// value, which ties the clearing to the record it confirmed.
TEST_F(TrackedProxyClientTest, ConfirmedStopSavesThenClearsAndDropsTheTicket) {
  transport_->Answer("stop_proxy_operation", OperationReply(kEpochA, Snapshot("closed", true)));
  transport_->Answer("connect_operation_status", OperationReply(kEpochA, Snapshot("closed", true)));
  auto client = OpenHolding(kOperation);
  Outcome<ProxyOperationSnapshot> stopped = Await(client->stop());
  ASSERT_TRUE(stopped) << stopped.error().code;
  const std::string handle = ProxyResumeHandle{kEpochA, kKey, kOperation}.ToJson();
  EXPECT_EQ(store_->changes, (std::vector<std::string>{"save " + handle, "clear " + handle}));
  EXPECT_FALSE(store_->slot);
  EXPECT_FALSE(client->holdsTicket());
  // The epoch outlives the ticket here, in contrast to a release after a restart, where
  // hostEpoch() ends up empty.
  EXPECT_EQ(client->hostEpoch(), kEpochA);
}

// The stop reply says closed, but the confirming status still shows cleanup in progress, and the
// confirmation decides. Slot and ticket are kept, so the operation can still be found and stopped
// later.
TEST_F(TrackedProxyClientTest, StopWhoseConfirmationStillCleansKeepsTheRecord) {
  transport_->Answer("stop_proxy_operation", OperationReply(kEpochA, Snapshot("closed", true)));
  transport_->Answer("connect_operation_status",
                     OperationReply(kEpochA, Snapshot("cleanup_unconfirmed", true,
                                                      {{"cleanupInProgress", true}})));
  auto client = OpenHolding(kOperation);
  Outcome<ProxyOperationSnapshot> stopped = Await(client->stop());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "operation_cleanup_unconfirmed");
  EXPECT_TRUE(store_->slot);
  EXPECT_TRUE(client->holdsTicket());
}

TEST_F(TrackedProxyClientTest, ReleaseWhileAStopRunsIsBlocked) {
  // The held reply keeps the stop pending while the test makes its other calls. Release() has to
  // come before the stop is awaited, which could not finish otherwise.
  transport_->Hold("stop_proxy_operation");
  transport_->Answer("stop_proxy_operation", OperationReply(kEpochA, Snapshot("closed", true)));
  transport_->Answer("connect_operation_status", OperationReply(kEpochA, Snapshot("closed", true)));
  auto client = OpenHolding(kOperation);
  Task<ProxyOperationSnapshot> stopping = client->stop();
  EXPECT_TRUE(client->stop() == stopping);  // a second stop shares the pending one
  // Releasing the record now would drop the handle that the pending stop still works with, so the
  // call is refused at once and does not wait.
  Outcome<void> release = Await(client->releaseClosedRecord());
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().code, "operation_blocked");
  transport_->Release();
  EXPECT_TRUE(Await(stopping));
  EXPECT_EQ(transport_->Count("stop_proxy_operation"), 1u);
}

TEST_F(TrackedProxyClientTest, ConfirmIdleRefusesASlotFilledMeanwhile) {
  auto client = Open();
  // Written without the client's knowledge, as another user of the same store might do. The client
  // opened on an empty slot, so it must read the slot again before it confirms idleness, and it
  // refuses without sending a request.
  store_->slot = ProxyResumeHandle{kEpochB, kKey, std::nullopt};
  Outcome<void> confirmed = Await(client->stopOrConfirmIdle());
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().code, "resume_slot_changed");
  EXPECT_TRUE(transport_->requests().empty());
}

// Builds the four fields common to proofs and receipts; the given fields are added or replace
// them. hostEpoch is A, the epoch of the stored record, even where the answering service runs
// under B.
json Proof(const std::string& scope, json fields) {
  json proof = {{"schema", 1}, {"scope", scope}, {"hostEpoch", kEpochA}, {"requestKey", kKey}};
  proof.update(fields);
  return proof;
}

// The record is from epoch A and the service now runs under B, so the client asks for a recovery
// proof and not for the operation's status.
TEST_F(TrackedProxyClientTest, ReleaseAfterARestartAsksForTheRecoveryProof) {
  struct Case {
    const char* name;
    std::optional<std::string> operation;  // of the stored handle
    json proof;
    bool released;
  };
  // Four common fields and three of its own make seven, and the set is exact: one extra key is
  // enough for a refusal.
  const json closed = Proof("proxy_recovery_proof", {{"outcome", "closed"},
                                                     {"operationId", kOperation},
                                                     {"retirementVerified", true}});
  // The handle's id decides which outcome is believable. Without an id, begin may not have been
  // accepted, so not_accepted with an empty id releases the record. With an id the service had
  // already named the operation, so the same proof contradicts the record and is refused.
  const std::vector<Case> cases = {
      {"closed", kOperation, closed, true},
      {"closed, handle without id", std::nullopt, closed, true},
      {"an eighth key", kOperation, With(closed, {{"extra", 1}}), false},
      {"another operation", kOperation,
       With(closed, {{"operationId", std::string(32, 'd')}}), false},
      {"not verified", kOperation, With(closed, {{"retirementVerified", false}}),
       false},
      {"not accepted, handle without id", std::nullopt,
       With(closed, {{"outcome", "not_accepted"}, {"operationId", ""}}), true},
      {"not accepted, handle with id", kOperation,
       With(closed, {{"outcome", "not_accepted"}, {"operationId", ""}}), false},
      {"receipt instead of proof", kOperation,
       Proof("proxy_closure_receipt", {{"operationId", kOperation}, {"cleanupVerified", true}}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<ScriptedTransport>();
    store_ = std::make_shared<MemoryResumeStore>();
    transport_->Answer("host_identity", Identity(kEpochB));
    transport_->Answer("lookup_proxy_recovery", ServiceReply(kEpochB, {{"diagnostic", c.proof}}));
    auto client = OpenHolding(c.operation);
    Outcome<void> released = Await(client->releaseClosedRecord());
    ASSERT_EQ(transport_->Methods(),
              (std::vector<std::string>{"host_identity", "lookup_proxy_recovery"}));
    const TrackedRequest& lookup = transport_->requests()[1];
    // The request is addressed to the present epoch B, while its params name the record's epoch A.
    // Swapping them would address a run that is over.
    EXPECT_EQ(lookup.epoch, kEpochB);
    EXPECT_EQ(Params(lookup), json({{"hostEpoch", kEpochA}, {"requestKey", kKey}}));
    if (c.released) {
      EXPECT_TRUE(released) << released.error().code;
      EXPECT_FALSE(store_->slot);
      EXPECT_FALSE(client->holdsTicket());
      EXPECT_FALSE(client->hostEpoch());
    } else {
      // The refused cases share one code and leave slot and ticket in place, so an unconvincing
      // proof does not cost the record.
      ASSERT_FALSE(released);
      EXPECT_EQ(released.error().code, "closure_lookup_unconfirmed");
      EXPECT_TRUE(store_->slot);
      EXPECT_TRUE(client->holdsTicket());
    }
  }
}

// Service and record agree on epoch A, so the client asks for a closure receipt and the
// operation's status. The receipt is good in all three cases and the status makes the difference:
// one that names another operation is refused although it says closed.
TEST_F(TrackedProxyClientTest, ReleaseInTheSameRunNeedsTheReceiptAndAClosedOperation) {
  struct Case {
    const char* name;
    json status;
    std::optional<std::string> failure;
  };
  const json receipt = Proof("proxy_closure_receipt",
                             {{"operationId", kOperation}, {"cleanupVerified", true}});
  const std::vector<Case> cases = {
      {"closed", Snapshot("closed", true), std::nullopt},
      {"another operation", Snapshot("closed", true, {{"operationId", std::string(32, 'd')}}),
       "operation_cleanup_unconfirmed"},
      {"still running", Snapshot("running", false), "operation_cleanup_unconfirmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<ScriptedTransport>();
    store_ = std::make_shared<MemoryResumeStore>();
    transport_->Answer("host_identity", Identity(kEpochA));
    transport_->Answer("proxy_closure_receipt", ServiceReply(kEpochA, {{"diagnostic", receipt}}));
    transport_->Answer("connect_operation_status", OperationReply(kEpochA, c.status));
    auto client = OpenHolding(kOperation);
    Outcome<void> released = Await(client->releaseClosedRecord());
    // Index 1 is the request after host_identity. Unlike the recovery lookup, it names the
    // operation id as well.
    EXPECT_EQ(Params(transport_->requests()[1]),
              json({{"hostEpoch", kEpochA}, {"requestKey", kKey}, {"operationId", kOperation}}));
    if (!c.failure) {
      EXPECT_TRUE(released) << released.error().code;
      EXPECT_FALSE(store_->slot);
    } else {
      ASSERT_FALSE(released);
      EXPECT_EQ(released.error().code, *c.failure);
      EXPECT_TRUE(store_->slot);
    }
  }
}

TEST_F(TrackedProxyClientTest, StoredHandleThatIsInvalidFailsTheOpening) {
  // The key is one character short of the 32 an identifier needs. open is called directly, because
  // Open() would count the expected refusal as a test failure.
  store_->slot = ProxyResumeHandle{kEpochA, std::string(31, 'a'), std::nullopt};
  Outcome<std::shared_ptr<TrackedProxyClient>> client =
      Await(TrackedProxyClient::open(transport_, store_));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, "invalid_resume_handle");
}

}  // namespace
}  // namespace vantora::ui::console
