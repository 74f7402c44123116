/*
 * Checks how the control host answers requests, guards its modes, enforces its time limits and
 * shuts down. A typical test fills a Controller with stub functions, gives it to a Harness, sends
 * requests with Call or RawExchange and compares the JSON replies. Stubs run while the test waits
 * on a reply, often capture its locals by reference, and share state through atomics, promises and
 * gates, so those locals are declared before the Harness. Timing tests drive a ManualClock instead
 * of sleeping. Construction rules are tested on a Server built directly over a stub listener, and
 * combinations that must not exist are ruled out by concepts and static assertions.
 */
#include "client/runtime/host/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "client/runtime/host/methods.h"
#include "client/runtime/host/network_control.h"
#include "client/runtime/host/pipe_listener.h"
#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/logging/fault.h"
#include "client/runtime/logging/recovered.h"
#include "testing/host/host_test_support.h"
#include "testing/support/eventually.h"

namespace vantora::host {
namespace {

using testing::Call;
using testing::Harness;
using testing::kToken;
using testing::RawExchange;

ProfileCodec TestCodec() { return testing::JsonObjectCodec(); }

// A one-shot gate a test opens to let a blocked call go on.
class Gate {
 public:
  // The flag is set under the mutex, so a waiter cannot test it as false and then miss the
  // notification. It is never reset: once opened, the gate lets later waiters straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate is tested before sleeping and after each wakeup, so the order of Open and Wait
  // does not matter and a spurious wakeup does not let the call through.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Each test gets a fresh fixture. The environment is a member, so it exists before the test body
// runs and outlives the Harness objects the body creates.
class ServerTest : public ::testing::Test {
 protected:
  testing::HostFixtureEnv env_;
};

TEST_F(ServerTest, UnreadableRequestsGetInvalidRequestWithoutIdOrEpoch) {
  Harness h(Controller{});
  const std::string kInvalid = R"({"schema":1,"id":"","ok":false,"error":"invalid_request"})";
  // Builds an encoded request that carries the right token, so the field a case varies is the only
  // reason for the host to refuse it. The trailing newline ends the message.
  auto request = [&](int64_t schema, std::string id, std::string method) {
    return EncodeRequest(Request{schema, kToken, std::move(id), std::move(method), "", "", ""})
               .value() +
           "\n";
  };
  // One byte over the limit: the first value never completes within it.
  std::string oversized = R"({"schema":1,"token":")" + kToken + R"(","method":"status","pad":")";
  // The padding fills what is left after the prefix, less two characters for the closing quote and
  // brace, which brings the total to exactly one byte over the limit. The size is read before the
  // append changes it.
  oversized += std::string(kMaxMessageBytes + 1 - oversized.size() - 2, 'x') + "\"}";
  ASSERT_EQ(oversized.size(), kMaxMessageBytes + 1);
  // Far more than the pipe holds: the client is still writing when the limit is reached, and
  // reads the answer only once its write is done.
  std::string mebibyte = R"({"schema":1,"token":")" + kToken +
                         R"(","method":"status","params":{"v":")" + std::string(1 << 20, 'v') +
                         "\"}}\n";
  // The field cases step just outside what is accepted: schema 0 and 2 around 1, an id of 129
  // characters, a method of 65, and a schema sent as a string. Several carry the id "a", yet the
  // expected reply has an empty id, because nothing from an unreadable request is echoed.
  const std::vector<std::string> cases = {
      oversized,
      mebibyte,
      request(0, "a", "status"),
      request(2, "a", "status"),
      request(1, std::string(129, 'i'), "status"),
      request(1, "a", std::string(65, 'm')),
      "not json\n",
      R"({"schema":"1","token":")" + kToken + R"("})" + "\n",
  };
  for (const std::string& c : cases) {
    EXPECT_EQ(RawExchange(c), kInvalid + "\n") << c.substr(0, 80);
  }
  // Exactly at the limit is still read.
  std::string at_limit = oversized.substr(0, kMaxMessageBytes - 2) + "\"}";
  // The text is cut two bytes short of the limit and closed again with two bytes, so it is valid
  // JSON of exactly the limit. It has no newline: a complete value is enough for an answer.
  EXPECT_NE(RawExchange(at_limit).find(R"("ok":true)"), std::string::npos);
}

TEST_F(ServerTest, WrongTokenIsUnauthorizedWithIdButNoEpoch) {
  Harness h(Controller{});
  // Three ways to be wrong: a changed final character, the full token with one character too many,
  // and no token. The extended token shows that matching only the beginning is not enough.
  for (std::string token : {kToken.substr(0, 63) + "0", kToken + "0", std::string()}) {
    Request r = h.Req("host_identity");
    r.token = token;
    // The request could be read, so its id comes back, unlike in the invalid_request replies. The
    // epoch is withheld because the caller has not proved that it holds the token.
    EXPECT_EQ(Call(r), R"({"schema":1,"id":"t1","ok":false,"error":"unauthorized"})");
  }
}

TEST_F(ServerTest, HostIdentityReportsEpochAndCapability) {
  Harness h(Controller{});
  nlohmann::json reply = nlohmann::json::parse(Call(h.Req("host_identity")));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["hostEpoch"], h.epoch());
  EXPECT_TRUE(validConnectOperationID(h.epoch()));
  // The default JSON object type keeps its keys sorted, so dump gives one fixed text whatever
  // order the host wrote them in. Comparing that text also catches added or missing keys.
  EXPECT_EQ(reply["diagnostic"].dump(),
            R"({"available":false,"closureKeyLookupAvailable":false,)"
            R"("closureReceiptsAvailable":false,"crashRecoveryAvailable":false,)"
            R"("managedTunEpochRequired":true,"schema":1,"scope":"tracked_proxy_capability",)"
            R"("vpnVerified":false,"vuruVPNAvailable":false})");

  // A literal null counts as params for this method. The token was right, so this error does carry
  // the epoch.
  EXPECT_EQ(Call(h.Req("host_identity", "null")),
            R"({"schema":1,"id":"t1","ok":false,"error":"unexpected_params","hostEpoch":")" +
                h.epoch() + R"("})");
}

TEST_F(ServerTest, EpochRules) {
  Harness h(Controller{});
  auto error_of = [&](const Request& r) {
    return nlohmann::json::parse(Call(r)).value("error", std::string());
  };
  // The epoch is compared exactly, so an upper-case copy must fail. An epoch made only of digits
  // is unchanged by toupper, and without the replacement below the test would send the real epoch
  // and fail.
  std::string upper = h.epoch();
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  if (upper == h.epoch()) upper[0] = 'A';  // all digits: still not the epoch
  EXPECT_EQ(error_of(h.Req("host_identity", "", upper)), "host_epoch_mismatch");
  EXPECT_EQ(error_of(h.Req("host_identity", "", h.epoch().substr(0, 31))), "host_epoch_mismatch");
  // These two methods demand an epoch, so leaving it out is a mismatch. The check comes before the
  // lookup of the session: with the right epoch the first of them gets as far as method_not_found.
  EXPECT_EQ(error_of(h.Req("vuru_vpn_status")), "host_epoch_mismatch");
  EXPECT_EQ(error_of(h.Req("stop_tun_session")), "host_epoch_mismatch");
  // The epoch passes; the server has no session.
  EXPECT_EQ(error_of(h.Req("vuru_vpn_status", "", h.epoch())), "method_not_found");
  // For status under the default controller the epoch is optional: right or absent, it passes. An
  // empty string here means that the reply held no error member.
  EXPECT_EQ(error_of(h.Req("status", "", h.epoch())), "");
  EXPECT_EQ(error_of(h.Req("status")), "");
  EXPECT_EQ(error_of(h.Req("no_such_method")), "method_not_found");
}

// A managed experiment's tunnel session whose id the test sets.
TunnelSession TunnelWithId(const std::string& id) {
  // SessionID captures the caller's string by reference. A test can change the reported id while
  // the host runs, and the string must outlive the host.
  return TunnelSession{
      .ConnectTunnel = [](const Context&, const Profile&) -> Result<std::string> {
        return Error("vuru_tun_missing");
      },
      .StopTunnelSession = [](const Context&, const std::string&) { return OkStatus(); },
      .SessionID = [&id] { return id; }};
}

TEST_F(ServerTest, StatusReportsStateAndOnlyWellFormedIds) {
  // With 31 characters the id is one short of well formed, so the exact reply compared below has
  // no sessionId member at all, rather than an empty one.
  std::string session = std::string(31, 'A');
  ManagedExperimentMode experiment{.Tunnel = TunnelWithId(session)};
  experiment.Engine.State = [] { return std::string("running"); };
  Controller c;
  c.Mode = std::move(experiment);
  Harness h(std::move(c));
  EXPECT_EQ(
      Call(h.Req("status")),
      R"({"schema":1,"id":"t1","ok":true,"state":"running","hostEpoch":")" + h.epoch() + R"("})");
  // The length is now right but z is not a hexadecimal digit, so the id is still left out.
  session = std::string(32, 'z');
  EXPECT_EQ(nlohmann::json::parse(Call(h.Req("status"))).count("sessionId"), 0u);
  // Thirty-two hexadecimal digits in mixed case are accepted, and the reply returns them with
  // their case unchanged.
  session = std::string(16, 'A') + std::string(16, 'b');
  EXPECT_EQ(nlohmann::json::parse(Call(h.Req("status")))["sessionId"], session);
}

// A tracked proxy mode whose functions all succeed, without closure receipts.
TrackedProxyMode Tracked() {
  // A Guard that returns an empty string permits the operation; a non-empty string is the code to
  // refuse it with. Closure stays unset, and tests that need receipts add it afterwards.
  return TrackedProxyMode{
      .Guard = [](const Context&) -> Result<std::string> { return std::string(); },
      .TrackedProxyConnect = [](const Context&, const Profile&, const std::string&) { return OkStatus(); },
      .ReconcileProxyOperation = [](const Context&, const std::string&) { return OkStatus(); },
      .ShutdownTrackedProxy = [](const Context&) { return OkStatus(); }};
}

// Closure receipts whose lookups find nothing; with `recovery`, crash recovery as well.
ProxyClosureReceipts Receipts(std::function<EpochSig> initialize = nullptr) {
  ProxyClosureReceipts receipts{
      .RecordProxyClosure = [](const Context&, const ProxyClosureReceipt&) { return OkStatus(); },
      .LookupProxyClosure = [](const Context&, const std::string&, const std::string&)
          -> Result<std::shared_ptr<const ProxyClosureReceipt>> { return Error("none"); }};
  // An empty function leaves Recovery unset, which gives a host with closure receipts but no crash
  // recovery. That is the difference between the 110 and 111 rows in
  // CapabilitiesAndCloseFollowTheMode.
  if (initialize) {
    receipts.Recovery = ProxyRecoveryRecords{
        .InitializeProxyEpoch = std::move(initialize),
        .RecordProxyAdmission = [](const Context&, const ProxyAdmission&) { return OkStatus(); },
        .LookupProxyRecovery = [](const Context&, const std::string&, const std::string&)
            -> Result<std::shared_ptr<const ProxyRecoveryProof>> { return Error("none"); }};
  }
  return receipts;
}

TEST_F(ServerTest, TrackedModeRefusesLegacyMutations) {
  Controller c;
  c.Mode = Tracked();
  // This stub would answer any method successfully, so a refusal below must come from the server's
  // own rule and not from the controller.
  c.Diagnostic = [](const Context&, std::string_view) -> Result<std::string> {
    return std::string(R"({"lab":"idle"})");
  };
  Harness h(std::move(c));
  auto reply = [&](const Request& r) { return nlohmann::json::parse(Call(r)); };
  // In tracked mode a network method that could change something is refused before it reaches
  // Diagnostic. An unknown name with the same prefix is refused too, so a new method is blocked
  // until it is explicitly let through. Reading the lab status still works.
  EXPECT_EQ(reply(h.Req("network_lab_start"))["error"], "tracked_lifecycle_required");
  EXPECT_EQ(reply(h.Req("network_unknown_thing"))["error"], "tracked_lifecycle_required");
  nlohmann::json lab = reply(h.Req("network_lab_status"));
  EXPECT_EQ(lab["ok"], true);
  EXPECT_EQ(lab["diagnostic"]["lab"], "idle");
  // Tracked mode also makes the epoch compulsory for status, whereas the default controller in
  // EpochRules answers status without one.
  EXPECT_EQ(reply(h.Req("status"))["error"], "host_epoch_mismatch");
  EXPECT_EQ(reply(h.Req("status", "", h.epoch()))["ok"], true);
}

TEST_F(ServerTest, UpdateMethodsNeedNoParamsAndAnInteractiveClient) {
  Controller c;
  c.GetUpdateStatus = [](const Context&) {
    UpdateOutcome outcome;
    outcome.status.state = "idle";
    return outcome;
  };
  Harness h(std::move(c));
  auto error_of = [&](const Request& r) { return nlohmann::json::parse(Call(r))["error"]; };
  // An empty object already counts as params here, but null counts as none and passes on to the
  // next check. This differs from host_identity, which refuses null.
  EXPECT_EQ(error_of(h.Req("update.status", "{}")), "update_params_not_allowed");
  // This host admits clients without a logon session (the identity check is not in place).
  EXPECT_EQ(error_of(h.Req("update.status", "null")), "interactive_session_required");
  // The controller sets GetUpdateStatus and no function for applying an update, so this method
  // does not exist on this host.
  EXPECT_EQ(error_of(h.Req("update.apply")), "method_not_found");
}

TEST_F(ServerTest, ProfileMethodsFollowTheGuardAndTheTunRules) {
  // TunnelWithId keeps a reference to this string, so it is a named local declared ahead of the
  // Harness and not a temporary. Being empty, it also means that no session id is reported.
  const std::string no_session;
  ManagedExperimentMode experiment{.Tunnel = TunnelWithId(no_session)};
  std::atomic<int> guard_calls{0};
  // The guard reads this variable on each call, so assigning to it between requests changes the
  // guard's verdict without building another host. The test goes through three answers: a refusal
  // code, an error and an empty string.
  Result<std::string> guard_answer = std::string("recovery_required");
  experiment.Guard = [&](const Context&) -> Result<std::string> {
    ++guard_calls;
    return guard_answer;
  };
  experiment.Engine.State = [] { return std::string("connected"); };
  experiment.Engine.Start = [](const Context&, const Profile&) { return OkStatus(); };
  experiment.Engine.Connect = [](const Context&, const Profile&) { return Status(Error("boom")); };
  Controller c;
  c.Mode = std::move(experiment);
  ServerOptions options;
  options.profiles = TestCodec();
  Harness h(std::move(c), std::move(options));
  auto reply = [&](const Request& r) { return nlohmann::json::parse(Call(r)); };

  // The guard's own code becomes both error and errorCode, while the message shown to the user
  // stays the general one.
  nlohmann::json refused = reply(h.Req("connect_profile", R"({"id":"p"})"));
  EXPECT_EQ(refused["error"], "recovery_required");
  EXPECT_EQ(refused["errorCode"], "recovery_required");
  EXPECT_EQ(refused["errorMessage"], "Не удалось подключиться. Попробуйте ещё раз.");

  // An error means that the guard could not decide, which is different from a refusal. The
  // operation is still blocked, but under a fixed code, and the guard's internal text does not
  // appear in the checked fields.
  guard_answer = Error("journal unreadable");
  nlohmann::json undecided = reply(h.Req("connect_profile", R"({"id":"p"})"));
  EXPECT_EQ(undecided["error"], "guard_unavailable");
  EXPECT_EQ(undecided["errorCode"], "connect_network_host_unavailable");
  EXPECT_EQ(undecided["errorMessage"],
            "Системная служба подключения недоступна. Перезапустите устройство и попробуйте ещё "
            "раз.");

  // The count is cleared because the two requests above went through the guard. Staying at zero
  // afterwards proves that the tun rule is applied first: a tunnel profile sent to start_profile
  // is refused without consulting the guard.
  guard_calls = 0;
  EXPECT_EQ(reply(h.Req("start_profile", R"({"tun":{"enabled":true}})"))["error"],
            "tun_requires_explicit_command");
  EXPECT_EQ(guard_calls.load(), 0);

  // An empty answer lets operations through from here on, so the results below come from the
  // engine functions and the profile rules.
  guard_answer = std::string();
  nlohmann::json started = reply(h.Req("start_profile", R"({"id":"p"})"));
  EXPECT_EQ(started["ok"], true);
  // The state comes from Engine.State, since Start returns only a status.
  EXPECT_EQ(started["state"], "connected");
  // The engine's own text, boom, is not a code the client knows, so it is replaced by the general
  // start failure and its message.
  nlohmann::json failed = reply(h.Req("connect_profile", R"({"id":"p"})"));
  EXPECT_EQ(failed["error"], "connect_failed");
  EXPECT_EQ(failed["errorCode"], "connect_engine_start_failed");
  EXPECT_EQ(failed["errorMessage"],
            "Не удалось запустить подключение. Перезапустите приложение и попробуйте ещё раз.");

  // The tunnel command needs both the epoch and a profile with tun enabled. Here the error from
  // ConnectTunnel is passed on as errorCode, unlike boom above, and the empty session id is left
  // out of the reply.
  nlohmann::json tunnel =
      reply(h.Req("connect_tun_profile", R"({"tun":{"enabled":true}})", h.epoch()));
  EXPECT_EQ(tunnel["error"], "connect_failed");
  EXPECT_EQ(tunnel["errorCode"], "vuru_tun_missing");
  EXPECT_EQ(tunnel.count("sessionId"), 0u);
  EXPECT_EQ(reply(h.Req("connect_tun_profile", R"({"id":"p"})", h.epoch()))["error"],
            "tun_profile_required");
  // Engine.Restart was not set, so the method does not exist on this host. By contrast
  // start_profile does exist, and params that are an array instead of an object fail as an invalid
  // profile.
  EXPECT_EQ(reply(h.Req("restart_profile", R"({"id":"p"})"))["error"], "method_not_found");
  EXPECT_EQ(reply(h.Req("start_profile", "[1]"))["error"], "invalid_profile");
  // Without Validate, a profile that parses and compiles is valid.
  EXPECT_EQ(reply(h.Req("validate_profile", R"({"id":"p"})"))["ok"], true);
}

// A store holding one fixed profile, p1. Load fails for other ids and Save refuses whatever it is
// given, so the tests can check that store errors reach the client under their own codes.
class MemoryStore : public ProfileStore {
 public:
  Result<std::string> Load(std::string_view id) override {
    if (id == "p1") return std::string(R"({"id":"p1","engine":"xray"})");
    return Error("profile_not_found");
  }
  Result<ProfileMetadata> Save(std::string_view) override { return Error("invalid_profile"); }
  Result<std::vector<ProfileMetadata>> List() override {
    return std::vector<ProfileMetadata>{{"p1", "xray", "tcp"}};
  }
};

// A profile operation that the network lifecycle refuses never ran: the client is told why under
// the refusal's own code, not as a failed start.
TEST_F(ServerTest, LifecycleRefusalsReachTheClientUnderTheirOwnCode) {
  // The engine functions below are wrapped by this object and call into it when they run, so it
  // must outlive the host.
  NetworkControl network(NetworkControlFunctions{});
  DoneSignal holding;
  DoneSignal release;
  auto ok = [](const Context&, const Profile&) { return OkStatus(); };
  LegacyMode legacy;
  legacy.Engine.Start =
      network.GuardedProfileOperation(nullptr, [&](const Context&, const Profile&) -> Status {
        // Firing from inside the operation tells the test that the lifecycle is now held. The
        // operation then keeps holding it until release fires.
        holding.Fire();
        release.Wait();
        return OkStatus();
      });
  legacy.Engine.Restart = network.GuardedProfileOperation(nullptr, ok);
  legacy.Engine.Connect = network.GuardedProfileOperation(nullptr, ok);
  legacy.Engine.Health = network.GuardedProfileOperation(nullptr, ok);
  Controller c;
  c.Mode = std::move(legacy);
  ServerOptions options;
  options.profiles = TestCodec();
  Harness h(std::move(c), std::move(options));

  auto expect_refused = [&](std::string_view code) {
    for (const char* method : {"restart_profile", "connect_profile", "health_remote"}) {
      nlohmann::json reply = nlohmann::json::parse(Call(h.Req(method, R"({"id":"p"})")));
      EXPECT_EQ(reply["ok"], false) << method;
      EXPECT_EQ(reply["error"], code) << method;
      // Only the connect method adds a user-facing code and message. The other two report the bare
      // error, and the absence of errorCode is checked as well.
      if (std::string_view(method) == "connect_profile") {
        EXPECT_EQ(reply["errorCode"], code);
        EXPECT_EQ(reply["errorMessage"], "Не удалось подключиться. Попробуйте ещё раз.");
      } else {
        EXPECT_EQ(reply.count("errorCode"), 0u) << method;
      }
    }
  };

  // Another operation holds the lifecycle.
  std::future<std::string> held =
      std::async(std::launch::async, [&] { return Call(h.Req("start_profile", R"({"id":"p"})")); });
  // Without this wait the requests below could reach the lifecycle before start_profile does, and
  // would then succeed instead of being refused as busy.
  holding.Wait();
  expect_refused("network_operation_busy");
  release.Fire();
  // The operation that held the lifecycle still finishes normally: the refused requests did not
  // disturb it.
  EXPECT_NE(held.get().find(R"("ok":true)"), std::string::npos);

  // The host is stopping.
  network.Close();
  // Nothing holds the lifecycle any more, so the refusal now comes from the closed control alone,
  // and it has a code of its own so a client can tell stopping from busy.
  expect_refused("host_stopping");
}

TEST_F(ServerTest, ProfileStoreMethods) {
  {
    // The inner block ends this host before the next one starts. Call takes no host argument, so
    // two live hosts could not be told apart.
    Harness without(Controller{});
    EXPECT_EQ(nlohmann::json::parse(Call(without.Req("list_profiles")))["error"],
              "profile_store_unavailable");
  }
  Controller c;
  c.Store = std::make_shared<MemoryStore>();
  Harness h(std::move(c));
  auto reply = [&](const Request& r) { return nlohmann::json::parse(Call(r)); };
  // The id may be a plain JSON string or the id member of an object; both forms load the same
  // profile.
  EXPECT_EQ(reply(h.Req("load_profile", R"("p1")"))["profile"]["id"], "p1");
  EXPECT_EQ(reply(h.Req("load_profile", R"({"id":"p1"})"))["profile"]["id"], "p1");
  // An empty string, an object without an id, an empty id, an unknown id and no params at all give
  // the same answer, so the client has one case to handle.
  for (std::string params : {R"("")", R"({})", R"({"id":""})", R"("p2")", ""}) {
    EXPECT_EQ(reply(h.Req("load_profile", params))["error"], "profile_not_found") << params;
  }
  EXPECT_EQ(reply(h.Req("save_profile", "{}"))["error"], "invalid_profile");
  EXPECT_EQ(reply(h.Req("list_profiles"))["profiles"][0]["transport"], "tcp");
}

TEST_F(ServerTest, FaultInAHandlerClosesOnlyThatConnection) {
  Controller c;
  c.Diagnostic = [](const Context&, std::string_view method) -> Result<std::string> {
    // An exception stands in for a programming fault inside a handler. It must end this one
    // connection and not the host process.
    if (method == "network_lab_start") throw logging::RuntimeFault("lab table index out of range");
    return std::string("{}");
  };
  Harness h(std::move(c));
  logging::InstallFaultReporter();
  // Capturing starts before the faulting call, because the report is written while that call is
  // being handled.
  testing::StderrCapture err;
  // The client sees the connection close without a reply, which Call returns as an empty string.
  // The report is read straight afterwards, so it has to be written before the connection closes.
  EXPECT_EQ(Call(h.Req("network_lab_start")), "");
  const std::string report = err.Take();
  EXPECT_NE(report.find("CRITICAL: recovered runtime.Error #"), std::string::npos) << report;
  EXPECT_NE(report.find("in host.handleConn: lab table index out of range"), std::string::npos)
      << report;
  // The same host answers a further request, which shows that the fault did not stop its serving
  // loop.
  EXPECT_EQ(nlohmann::json::parse(Call(h.Req("network_lab_status")))["ok"], true);
}

// A session whose Dispatch tells the test that it has begun and then blocks until the test opens
// the gate. It supports one Dispatch only, because setting the promise a second time would throw.
class BlockingSession : public VuruSession {
 public:
  void Dispatch(const Context&, const RequestInfo&, const Request&, Response& reply) override {
    entered.set_value();
    release.Wait();
    reply.ok = true;
    reply.state = "connected";
  }
  // Returns an error on purpose, so the test can tell whether a second Close repeats the first
  // answer, and counts its calls to show that the session is shut down once.
  Status Shutdown(const Context&) override {
    ++shutdowns;
    return Error("vuru_stop_pending");
  }
  std::promise<void> entered;
  Gate release;
  std::atomic<int> shutdowns{0};
};

TEST_F(ServerTest, WatchdogFollowsTheMethodsAllowance) {
  // Both the clock and the gates are declared before the Harness, since the host keeps pointers or
  // references to them while it runs.
  ManualClock clock;
  auto session = std::make_shared<BlockingSession>();
  Gate status_release;
  std::promise<void> status_entered;
  LegacyMode legacy{.VuruVPN = session};
  legacy.Engine.State = [&] {
    status_entered.set_value();
    status_release.Wait();
    return std::string("idle");
  };
  Controller c;
  c.Mode = std::move(legacy);
  ServerOptions options;
  options.clock = &clock;
  Harness h(std::move(c), std::move(options));

  // A session connect that takes almost its whole watchdog keeps its connection and gets its
  // reply.
  std::future<std::string> connect = std::async(
      std::launch::async, [&] { return Call(h.Req("connect_vuru_vpn", R"({"a":1})", h.epoch())); });
  // Time is advanced only after the handler has begun. Advancing earlier could move the clock
  // before the method's own watchdog applies.
  session->entered.get_future().wait();
  // One second less than the allowance must not cut the connection, and this is already longer
  // than a short method gets if the limit follows the method.
  clock.Advance(kSessionConnectWatchdog - std::chrono::seconds(1));
  session->release.Open();
  EXPECT_NE(connect.get().find(R"("state":"connected")"), std::string::npos);

  // A status that takes 40 s loses its connection at 35 s.
  std::future<std::string> status =
      std::async(std::launch::async, [&] { return Call(h.Req("status")); });
  status_entered.get_future().wait();
  clock.Advance(std::chrono::seconds(35));
  // The reply is empty although the handler is still blocked: the watchdog closes the connection
  // without waiting for the handler. Opening the gate next lets the abandoned handler finish.
  EXPECT_EQ(status.get(), "");
  status_release.Open();

  // A client that sends nothing is cut off after 35 s.
  Result<platform::PipeClient> silent = testing::OpenControlPipe();
  ASSERT_TRUE(silent);
  // The client has only connected, so nothing else shows when the host has started its timer. If
  // the clock moved before that, the deadline would be counted from the later time and the 34 and
  // 35 second checks would be wrong.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(34));
  char byte;
  // This read limit runs in real time, not on the manual clock. At 34 s the read ends by its own
  // 200 ms limit, seen as an aborted operation, which shows that the pipe is still open. One
  // manual second later the read must report a broken pipe instead.
  ScopedContext brief = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  EXPECT_TRUE(silent->Read(brief.ctx, {&byte, 1}).error().HasWinCode(win::kErrorOperationAborted));
  clock.Advance(std::chrono::seconds(1));
  ScopedContext wait = WithTimeout(Context::Background(), std::chrono::seconds(20));
  EXPECT_TRUE(silent->Read(wait.ctx, {&byte, 1}).error().HasWinCode(win::kErrorBrokenPipe));

  // Close shuts the session down once and keeps its answer.
  Status first = h.server().Close();
  Status second = h.server().Close();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "vuru_stop_pending");
  EXPECT_EQ(second.error().Text(), "vuru_stop_pending");
  EXPECT_EQ(session->shutdowns.load(), 1);
}

// A listener that only has an address. Accept reports at once that it is closed, so a server can
// be built over it to test construction and closing without opening a pipe or socket.
class AddressListener : public Listener {
 public:
  explicit AddressListener(Addr addr) : addr_(std::move(addr)) {}
  Result<std::unique_ptr<Conn>> Accept() override { return Error(kListenerClosed); }
  void Close() override {}
  Addr Address() const override { return addr_; }

 private:
  Addr addr_;
};

// Notes how much time is left on the context when the server shuts the session down. The value
// stays empty if Shutdown is never called, so a test can tell that apart from a short budget.
class RecordingSession : public VuruSession {
 public:
  void Dispatch(const Context&, const RequestInfo&, const Request&, Response&) override {}
  Status Shutdown(const Context& ctx) override {
    remaining = ctx.Remaining();
    return OkStatus();
  }
  std::optional<Duration> remaining;
};

TEST_F(ServerTest, CloseBudgetsNestInsideTheCallersDeadline) {
  ManualClock clock;
  auto session = std::make_shared<RecordingSession>();
  Controller c;
  c.Mode = LegacyMode{.VuruVPN = session};
  ServerOptions options;
  options.clock = &clock;
  Harness h(std::move(c), std::move(options));
  // The context uses the same manual clock as the server. The clock is never advanced here, so the
  // budgets are compared without any elapsed time blurring them.
  ScopedContext stop_path = WithTimeout(Context::Background(clock), std::chrono::seconds(10));
  ASSERT_TRUE(h.server().CloseContext(stop_path.ctx));
  ASSERT_TRUE(session->remaining);
  // A caller with 10 s left caps what the session gets: its budget may be smaller but never larger
  // than the caller's.
  EXPECT_LE(*session->remaining, std::chrono::seconds(10));

  auto unhurried = std::make_shared<RecordingSession>();
  Controller d;
  d.Mode = LegacyMode{.VuruVPN = unhurried};
  ServerOptions later;
  later.clock = &clock;
  std::shared_ptr<Listener> idle =
      std::make_shared<AddressListener>(Addr{std::string(kPipeNetwork), "x"});
  std::unique_ptr<Server> server =
      Server::NewWithController(kToken, idle, std::move(d), std::move(later)).value();
  ASSERT_TRUE(server->Close());
  // Close without a caller's deadline gives the session its full budget. The clock stands still,
  // so the test can demand exactly 55 s.
  EXPECT_EQ(*unhurried->remaining, std::chrono::seconds(55));
}

// A managed tunnel whose functions succeed; with `recovery`, its durable records too.
ManagedTunnelController ManagedTun(bool recovery, bool strict = false) {
  ManagedTunnelController tun{
      .Connect = [](const Context&, const Profile&, const std::string&) { return OkStatus(); },
      .Reconcile = [](const Context&, const std::string&) { return OkStatus(); },
      .Shutdown = [](const Context&) { return OkStatus(); }};
  // The strict flag lives inside the recovery record, so it has no effect when recovery is false.
  if (recovery) {
    tun.Recovery = ManagedTunRecovery{
        .InitializeEpoch = [](const Context&, const std::string&) { return OkStatus(); },
        .RecordAdmission = [](const Context&, const ManagedTunAdmission&) { return OkStatus(); },
        .RecordClosure = [](const Context&, const ManagedTunClosure&) { return OkStatus(); },
        .LookupRecovery = [](const Context&, const std::string&, const std::string&)
            -> Result<std::shared_ptr<const ManagedTunRecoveryProof>> { return Error("none"); },
        .StrictShutdown = strict};
  }
  return tun;
}

// The mixes of functions a server cannot serve do not compile. Each concept below asks whether a
// record can be built in a way the server used to refuse while it was being built; the positive
// twins show the concepts are not vacuous.
constexpr auto kAny = [](auto&&...) { return Error("any"); };

// The member is named through the template parameter, so a type that lacks it makes the concept
// false. Written directly against a concrete type, the same expression would stop the compilation.
// The other member checks below work the same way.
template <typename T>
concept WithSession = requires(const T& mode) {
  mode.VuruVPN;
};
template <typename T>
concept WithEngine = requires(const T& mode) {
  mode.Engine;
};
template <typename T>
concept WithTrackedConnect = requires(const T& mode) {
  mode.TrackedProxyConnect;
};
template <typename T>
concept WithStrictShutdown = requires(const T& record) {
  record.StrictShutdown;
};
template <typename T>
concept WithProxyRecovery = requires(const T& record) {
  record.Recovery;
};

template <typename T>
concept TrackedWithGuard = requires {
  T{.Guard = kAny,
    .TrackedProxyConnect = kAny,
    .ReconcileProxyOperation = kAny,
    .ShutdownTrackedProxy = kAny};
};
// The same initializer as the one above without Guard, so a missing Guard is the only thing that
// can turn the answer from true to false. Fields follow the order of declaration, as designated
// initializers require.
template <typename T>
concept TrackedWithoutGuard = requires {
  T{.TrackedProxyConnect = kAny, .ReconcileProxyOperation = kAny, .ShutdownTrackedProxy = kAny};
};
template <typename T>
concept ClosureComplete = requires {
  T{.RecordProxyClosure = kAny, .LookupProxyClosure = kAny};
};
template <typename T>
concept ClosureWithoutLookup = requires {
  T{.RecordProxyClosure = kAny};
};
// The complete record is built in Receipts, which shows that these field names are right and that
// the missing lookup is what makes this form fail.
template <typename T>
concept ProxyRecoveryWithoutLookup = requires {
  T{.InitializeProxyEpoch = kAny, .RecordProxyAdmission = kAny};
};
template <typename T>
concept ManagedComplete = requires {
  T{.Connect = kAny, .Reconcile = kAny, .Shutdown = kAny};
};
template <typename T>
concept ManagedWithoutShutdown = requires {
  T{.Connect = kAny, .Reconcile = kAny};
};
// Takes a ready controller as a parameter of the requires expression, so the only thing left out
// is the Guard. ConstructionRules builds the complete mode.
template <typename T>
concept ManagedModeWithoutGuard = requires(ManagedTunnelController tun) {
  T{.ManagedTunnel = tun};
};
// ManagedTun builds the same record with LookupRecovery present, so this concept is false because
// of that one field.
template <typename T>
concept ManagedRecoveryWithoutLookup = requires {
  T{.InitializeEpoch = kAny, .RecordAdmission = kAny, .RecordClosure = kAny};
};

// vuru_controller_conflict: no VPN session beside a managed tunnel (nor in the managed
// experiment, which the host never gives one).
static_assert(WithSession<LegacyMode> && WithSession<TrackedProxyMode>);
static_assert(!WithSession<ManagedTunnelMode> && !WithSession<ManagedExperimentMode>);
// strict_shutdown_controller_required: strict shutdown only with the managed durable records.
static_assert(WithStrictShutdown<ManagedTunRecovery>);
// Checking the controller, the mode and the whole Controller shows that there is no other place to
// set the flag, so strict shutdown cannot be requested without supplying the records.
static_assert(!WithStrictShutdown<ManagedTunnelController> &&
              !WithStrictShutdown<ManagedTunnelMode> && !WithStrictShutdown<Controller>);
// managed_tun_controller_incomplete and managed_tun_recovery_configuration_required.
static_assert(ManagedComplete<ManagedTunnelController>);
static_assert(!ManagedWithoutShutdown<ManagedTunnelController>);
static_assert(!ManagedModeWithoutGuard<ManagedTunnelMode>);
static_assert(!ManagedRecoveryWithoutLookup<ManagedTunRecovery>);
// managed_tun_controller_conflict: neither the profile engines nor tracked connects beside a
// managed tunnel.
static_assert(WithEngine<LegacyMode> && WithTrackedConnect<TrackedProxyMode>);
static_assert(!WithEngine<ManagedTunnelMode> && !WithTrackedConnect<ManagedTunnelMode>);
// proxy_recovery_configuration_required and closure_authority_configuration_required: recovery
// only inside complete closure receipts, and those only in the tracked proxy mode, whose whole
// lifecycle is required.
static_assert(WithProxyRecovery<ProxyClosureReceipts> && !WithProxyRecovery<TrackedProxyMode>);
static_assert(!ProxyRecoveryWithoutLookup<ProxyRecoveryRecords>);
static_assert(ClosureComplete<ProxyClosureReceipts>);
static_assert(!ClosureWithoutLookup<ProxyClosureReceipts>);
// tracked_connect_guard_required.
static_assert(TrackedWithGuard<TrackedProxyMode> && !TrackedWithoutGuard<TrackedProxyMode>);

TEST(RequiredFunctionTest, AnEmptyFunctionIsAFault) {
  // The static assertions catch a function that is left out, but one that is supplied empty is
  // known only at run time. It throws when the record is filled, not later when the host first
  // calls it.
  EXPECT_THROW(Required<ShutdownSig>(std::function<ShutdownSig>()), std::invalid_argument);
  Required<ShutdownSig> given = [](const Context&) { return Status(Error("given")); };
  EXPECT_EQ(given(Context::Background()).error().Text(), "given");
}

TEST_F(ServerTest, ConstructionRules) {
  // Only builds the server and never serves, so the addresses are examined without being bound.
  // Each case changes one argument and leaves the others valid.
  auto build = [](Controller c, std::string token = kToken,
                  Addr addr = Addr{"tcp", "127.0.0.1:9"}) {
    return Server::NewWithController(
        std::move(token), std::make_shared<AddressListener>(std::move(addr)), std::move(c));
  };
  auto code = [](const Result<std::unique_ptr<Server>>& r) {
    return r ? std::string("ok") : r.error().Text();
  };
  EXPECT_EQ(code(build({})), "ok");
  EXPECT_EQ(code(build({}, kToken, Addr{"tcp", "[::1]:9"})), "ok");
  EXPECT_EQ(code(build({}, kToken, Addr{"tcp", "192.168.1.10:9"})), "loopback_listener_required");
  // The token's form is checked while the server is being built: one cut to 31 characters is
  // refused before any client connects.
  EXPECT_EQ(code(build({}, kToken.substr(0, 31))), "unauthorized");

  // Strict shutdown rests on the managed tunnel's durable records, which it has here.
  Controller strict;
  strict.Mode = ManagedTunnelMode{
      .Guard = [](const Context&) -> Result<std::string> { return std::string(); },
      .ManagedTunnel = ManagedTun(/*recovery=*/true, /*strict=*/true)};
  EXPECT_EQ(code(build(strict)), "ok");
}

TEST_F(ServerTest, CapabilitiesAndCloseFollowTheMode) {
  // One row per mode. In the capability strings each character is one flag in the order given
  // beside the field, so 110 means available, with closure receipts and without crash recovery.
  struct Case {
    std::string name;
    std::function<Controller(std::atomic<int>& calls)> make;
    std::string tracked_capability;  // available, closure receipts, crash recovery
    std::string managed_capability;  // available, durable recovery, health
    int calls_after_close;           // epoch initialisations and shutdowns seen
  };
  // Returns a factory because the counter belongs to each case and does not exist yet. The two
  // flags are copied into it, since these parameters are gone by the time it runs, while the
  // counter is taken by reference.
  auto tracked = [](bool receipts, bool recovery) {
    return [=](std::atomic<int>& calls) {
      TrackedProxyMode mode = Tracked();
      mode.ShutdownTrackedProxy = [&calls](const Context&) {
        ++calls;
        return OkStatus();
      };
      std::function<EpochSig> initialize = nullptr;
      if (recovery) {
        initialize = [&calls](const Context&, const std::string&) {
          ++calls;
          return OkStatus();
        };
      }
      // Recovery sits inside the closure receipts, so the recovery flag has an effect only
      // together with receipts.
      if (receipts) mode.Closure = Receipts(std::move(initialize));
      return Controller{.Mode = std::move(mode)};
    };
  };
  auto managed = [](bool recovery, bool health) {
    return [=](std::atomic<int>& calls) {
      ManagedTunnelController tun = ManagedTun(recovery);
      tun.Shutdown = [&calls](const Context&) {
        ++calls;
        return OkStatus();
      };
      if (recovery) {
        // Recovery holds a value only when ManagedTun was asked for it, so this replacement must
        // stay under the condition. It makes the epoch initialisation countable, as the replaced
        // Shutdown does for closing.
        tun.Recovery->InitializeEpoch = [&calls](const Context&, const std::string&) {
          ++calls;
          return OkStatus();
        };
      }
      if (health) tun.Health = [](const Context&, const std::string&) { return OkStatus(); };
      return Controller{
          .Mode = ManagedTunnelMode{
              .Guard = [](const Context&) -> Result<std::string> { return std::string(); },
              .ManagedTunnel = std::move(tun)}};
    };
  };
  // The last number is one shutdown for each mode that has its own lifecycle, plus one epoch
  // initialisation if recovery is present: tracked with recovery gives 1 + 1 = 2, and legacy gives
  // 0.
  const std::vector<Case> cases = {
      {"legacy", [](std::atomic<int>&) { return Controller{}; }, "000", "000", 0},
      {"tracked", tracked(false, false), "100", "000", 1},
      {"tracked with receipts", tracked(true, false), "110", "000", 1},
      {"tracked with recovery", tracked(true, true), "111", "000", 2},
      {"managed", managed(false, true), "000", "101", 1},
      {"managed with recovery", managed(true, false), "000", "110", 2},
  };
  // The document is const, so reading a key requires that it is present. The identity replies must
  // therefore carry every flag in every mode, as false where it does not apply.
  auto flag = [](const nlohmann::json& doc, const char* key) {
    return doc[key] == true ? '1' : '0';
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    {
      // The Harness lives in the inner block so that the host has closed, and its shutdown has
      // been counted, before the total is compared.
      Harness h(c.make(calls));
      nlohmann::json tracked_doc =
          nlohmann::json::parse(Call(h.Req("host_identity")))["diagnostic"];
      EXPECT_EQ(std::string({flag(tracked_doc, "available"),
                             flag(tracked_doc, "closureReceiptsAvailable"),
                             flag(tracked_doc, "crashRecoveryAvailable")}),
                c.tracked_capability);
      EXPECT_EQ(tracked_doc["closureKeyLookupAvailable"], tracked_doc["closureReceiptsAvailable"]);
      nlohmann::json managed_doc =
          nlohmann::json::parse(Call(h.Req("managed_tun_identity")))["diagnostic"];
      EXPECT_EQ(std::string({flag(managed_doc, "available"),
                             flag(managed_doc, "durableRecoveryAvailable"),
                             flag(managed_doc, "healthAvailable")}),
                c.managed_capability);
    }
    EXPECT_EQ(calls.load(), c.calls_after_close);
  }
}

TEST_F(ServerTest, SlowProxyEpochInitializationIsUnconfirmed) {
  ManualClock clock;
  TrackedProxyMode tracked = Tracked();
  // Takes 20 s: it waits for its budget's end, then reports success anyway.
  tracked.Closure = Receipts([](const Context& ctx, const std::string&) {
    ctx.Wait();
    return OkStatus();
  });
  Controller c;
  c.Mode = std::move(tracked);
  // Building the server blocks this thread inside the initialisation, so another thread has to
  // move the clock. It waits for the timer first, because an earlier advance would pass before the
  // deadline was set and the build would never finish.
  std::thread advance([&] {
    clock.WaitForTimers(1);
    clock.Advance(std::chrono::seconds(20));
  });
  Result<std::unique_ptr<Server>> built = Server::NewWithControllerContext(
      Context::Background(clock), kToken,
      std::make_shared<AddressListener>(Addr{"tcp", "localhost:1"}), std::move(c));
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  advance.join();
  ASSERT_FALSE(built);
  // The stub reported success, but only after its budget had run out. Success that late is not
  // trusted, and no server is built.
  EXPECT_EQ(built.error().Text(), "proxy_recovery_initialization_unconfirmed");
}

TEST_F(ServerTest, ServeAfterCloseReturnsAtOnce) {
  std::shared_ptr<Listener> listener = NewPipeListener().value();
  std::unique_ptr<Server> server = Server::NewWithController(kToken, listener, {}).value();
  EXPECT_TRUE(server->Close());
  // Serve succeeds instead of reporting an error or waiting for a client, so a host that is
  // stopped before it starts serving still ends normally.
  EXPECT_TRUE(server->Serve());
}

size_t EntriesIn(const char* folder) {
  // When the folder is /proc/self/fd the count includes the descriptor opened to read it. Both
  // sides of a comparison include it, so the difference is still right.
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// What each open descriptor of this process is ("7 -> socket:[1234]"), for a count that says
// more than it should.
std::set<std::string> OpenDescriptors() {
  std::set<std::string> open;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code gone;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), gone);
    // A descriptor can close between being listed and having its link read. It is then skipped
    // instead of failing the whole listing, and the one used for the listing itself can still
    // appear.
    if (!gone) open.insert(entry.path().filename().string() + " -> " + target.string());
  }
  return open;
}

std::string Added(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::string added;
  // Entries pair the number with its target, so a number reused for something else counts as new.
  // With "7 -> a" before and "7 -> a", "9 -> b" after, the result is "9 -> b".
  for (const std::string& entry : after) {
    if (!before.contains(entry)) added += (added.empty() ? "" : ", ") + entry;
  }
  return added.empty() ? "none" : added;
}

// The user interface's status poller and its operations are clients at the same time, each a
// process of its own: every one of many clients arriving together is served (none finds the pipe
// busy), and once they are done the host holds no more threads or descriptors than before.
TEST_F(ServerTest, ConcurrentClientsAreAllServedAndTheHostReturnsToIdle) {
  Harness h({});
  // One call is made before the baseline is taken, so whatever the host creates for its first
  // client is not later mistaken for a leak.
  ASSERT_NE(Call(h.Req("host_identity")).find(R"("ok":true)"), std::string::npos);
  const size_t idle_threads = EntriesIn("/proc/self/task");
  const size_t idle_fds = EntriesIn("/proc/self/fd");
  const std::set<std::string> idle_open = OpenDescriptors();

  constexpr int kClients = 50;
  // Eight rounds for each of 50 clients make 400 connections, enough for a leak of one thread or
  // descriptor per connection to stand far above the bound.
  constexpr int kRounds = 8;
  std::latch together(kClients);
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // Holds each client until all 50 threads are running, so the first requests arrive as one
      // burst instead of being spread out by the starting of threads.
      together.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const std::string reply = Call(h.Req("host_identity"));
        if (reply.find(R"("ok":true)") == std::string::npos) {
          // Failures are collected under the mutex and asserted on the main thread. After the
          // joins no client is left to write, so the list is read without the lock.
          std::lock_guard lock(mu);
          failures.push_back(reply);
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failures.size(), 0u) << (failures.empty() ? "" : failures.front());
  // Each connection's thread ends just after its reply is written; nothing else is awaited.
  // (The idle count may still include the first call's thread on its way out, so the bound is
  // "no more than idle": a leak per connection would exceed it by hundreds.) The idle
  // descriptors may also have been counted while the listener was between two clients: the
  // instance that waited for the first call closed and its wait ended, the next ones not yet
  // made. Those two are allowed on top.
  constexpr size_t kListenerBetweenClients = 2;
  // Polls for up to 60 s, since connection threads may still be ending when the last client
  // returns. If it fails, the message lists the descriptors that are open now but were not at
  // idle.
  EXPECT_TRUE(vantora::testing::Eventually(
      [&] {
        return EntriesIn("/proc/self/task") <= idle_threads &&
               EntriesIn("/proc/self/fd") <= idle_fds + kListenerBetweenClients;
      },
      std::chrono::seconds(60)))
      << EntriesIn("/proc/self/task") << " threads (idle " << idle_threads << "), "
      << EntriesIn("/proc/self/fd") << " descriptors (idle " << idle_fds
      << "), opened since: " << Added(idle_open, OpenDescriptors());
}

TEST(ProfileIdTest, StringOrObjectMember) {
  EXPECT_EQ(profileID(R"("abc")").value(), "abc");
  // The upper-case key is accepted as well as the id used in ProfileStoreMethods, and other
  // members are ignored.
  EXPECT_EQ(profileID(R"({"ID":"abc","other":1})").value(), "abc");
  // A missing id, an empty one and one that is not a string are errors, as are empty text and the
  // bare values 7 and null. The caller gets an error and never an empty id.
  for (std::string bad : {"", R"("")", "{}", R"({"id":5})", "7", "null"}) {
    EXPECT_FALSE(profileID(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantora::host
