// The seven managed tunnel methods through the real control server on a private pipe: what a host
// without a managed tunnel controller answers, a tunnel operation begun, probed, reported and
// stopped, the health probe while the tunnel's health fails, bad input on every method leaving
// nothing changed, and a later host run proving what became of an earlier run's operation from
// the recovery store on a real folder. Then the strict shutdown of such a server: closed before
// it serves, closed with a tunnel up, its refusals, and a connection it accepts while closing.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "client/runtime/host/managed_tun_recovery_store.h"
#include "client/runtime/host/server.h"
#include "client/runtime/host/tracked_proxy_binding.h"
#include "testing/host/host_test_support.h"
#include "testing/support/eventually.h"
#include "testing/trackedhost/tracked_test_support.h"

namespace vantora::host {
namespace {

using testing::Call;
using testing::Harness;
using testing::HexId;
using vantora::testing::Eventually;

// Drives a control server with JSON request lines and checks both its replies and what it asked of
// the tunnel. The fixture builds a controller whose functions count their calls in `side_` and
// read their behaviour from it, and a recovery store on a folder that outlives each server, so one
// test can run two hosts over the same records. BeginCompleted starts an operation and polls it to
// its end; most checks build on that. The strict shutdown tests call the server directly, the last
// one with a listener that lets a connection in after the close has begun.
constexpr std::string_view kTunProfile = R"({"id":"p","tun":{"enabled":true}})";

// With exceptions off, a line that is not JSON parses to a discarded value, which is not an
// object. ErrorOf and Diagnostic rely on that to tell a dropped connection from a reply.
nlohmann::json Reply(const std::string& line) {
  return nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
}
// The reply's code; "closed" when the server ended the connection without a reply.
std::string ErrorOf(const std::string& line) {
  const nlohmann::json reply = Reply(line);
  if (!reply.is_object()) return "closed";
  // A reply without an error field gives the empty string, so a comparison with a code fails with
  // a readable message when the call succeeded.
  return reply.value("error", "");
}
// Gives an empty object when there is no diagnostic, so callers can use value() with a default and
// the polling in BeginCompleted reads a failed call as not finished yet.
nlohmann::json Diagnostic(const std::string& line) {
  const nlohmann::json reply = Reply(line);
  if (!reply.is_object() || !reply.contains("diagnostic")) return nlohmann::json::object();
  return reply["diagnostic"];
}

// The key is placed inside quotes and the profile is pasted in raw, so a test can pass any JSON as
// the profile: with \"[1]\" the text ends in \"profile\":[1]}.
std::string BeginParams(const std::string& key, std::string_view profile = kTunProfile) {
  return R"({"requestKey":")" + key + R"(","profile":)" + std::string(profile) + "}";
}
std::string OperationParams(const std::string& id) { return R"({"operationId":")" + id + "\"}"; }

// What the tunnel side of the test host does: connects and health as the test sets them, every
// call counted.
struct TunnelSide {
  // The strict close test adds the numeric value to 40 to get a request key per case: 40, 41 and
  // 42.
  enum class Shutdown { kOk, kFails, kFaults };
  // Atomic because the server calls the tunnel functions from its own tasks while the test thread
  // reads the counts and changes the switches.
  std::atomic<int> connects{0};
  std::atomic<int> reconciles{0};
  std::atomic<int> shutdowns{0};
  std::atomic<bool> healthy{true};
  std::atomic<bool> connect_fails{false};
  std::atomic<Shutdown> shutdown{Shutdown::kOk};
};

class ManagedDispatchTest : public ::testing::Test {
 protected:
  ManagedDispatchTest() {
    // The record folder has to exist before it is opened as a directory; the store later gets both
    // this descriptor and the path.
    data_ = testing::MakeRecordDataFolder(env_.root(), {"managed-tun-recovery"});
    fd_ = ::open(data_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  // The servers of a test are locals of its body, so they are gone before the descriptor closes
  // here.
  ~ManagedDispatchTest() override { ::close(fd_); }

  // A managed tunnel controller over `side`, with the recovery store of the data folder when
  // `durable`.
  // `strict` (with `durable`) builds the server for strict shutdown.
  Controller Managed(bool durable = true, bool strict = false) {
    // The functions hold `this` and look at `side_` on each call, so a test can change the
    // tunnel's behaviour after the server has started.
    ManagedTunnelController tunnel{
        .Connect = [this](const Context&, const Profile&, const std::string&) -> Status {
          ++side_.connects;
          // The count goes up before the failure is decided, so `connects` counts attempts and not
          // successes.
          if (side_.connect_fails) return Error("engine_start_failed");
          return OkStatus();
        },
        .Reconcile = [this](const Context&, const std::string&) -> Status {
          ++side_.reconciles;
          return OkStatus();
        },
        .Shutdown = [this](const Context&) -> Status {
          ++side_.shutdowns;
          // Throws instead of returning an error, to show that the server turns an exception from
          // the tunnel into an unconfirmed result too.
          if (side_.shutdown == TunnelSide::Shutdown::kFaults) {
            throw std::runtime_error("tunnel shutdown fault");
          }
          if (side_.shutdown == TunnelSide::Shutdown::kFails) return Error("engine_stop_failed");
          return OkStatus();
        },
        .Health = [this](const Context&, const std::string&) -> Status {
          if (!side_.healthy) return Error("tunnel_probe_failed");
          return OkStatus();
        },
    };
    if (durable) {
      // Every authority agrees at once, so what a recovery lookup answers in these tests depends
      // on the records in the folder.
      ManagedTunRecoveryAuthorities authorities{
          .ContainEpoch = [](const std::string&) { return OkStatus(); },
          .RetireEpoch = [](const Context&, const std::string&) { return OkStatus(); },
          .RecoverNetwork = [](const Context&) { return OkStatus(); },
          .AuditNetwork = [](const Context&) { return OkStatus(); },
          .AuditOperation = [](const Context&, const std::string&) { return OkStatus(); },
      };
      // Each call opens a store of its own over the same folder. That is how a second host run
      // finds what the first one wrote.
      std::shared_ptr<ManagedTunRecoveryStore> store =
          ManagedTunRecoveryStore::Open({fd_, data_}, std::move(authorities)).value();
      tunnel.Recovery = managedTunRecords(store);
      // Set inside the durable branch because the flag is a field of the recovery records: asking
      // for `strict` without `durable` has no effect.
      tunnel.Recovery->StrictShutdown = strict;
    }
    Controller c;
    // An empty code from the guard admits, so each begun operation gets as far as Connect unless
    // its context has ended.
    c.Mode = ManagedTunnelMode{
        .Guard = [](const Context&) -> Result<std::string> { return std::string(); },
        .ManagedTunnel = std::move(tunnel)};
    return c;
  }

  ServerOptions Options() {
    ServerOptions options;
    // The parser is needed for any begin: without one the server answers
    // managed_tun_profile_required to every profile.
    options.profiles = testing::JsonObjectCodec();
    return options;
  }

  // Begins under `key` and waits until the operation's task has finished; its id.
  std::string BeginCompleted(Harness& h, const std::string& key) {
    const std::string begun = Call(h.Req("begin_managed_tun", BeginParams(key), h.epoch()));
    const std::string id = Diagnostic(begun).value("operationId", "");
    EXPECT_EQ(id.size(), 32u) << begun;
    // Connect runs in a task, so the begin reply may come before it has finished. callbackFinished
    // says only that the task ended, with success or failure, which is why the failed start test
    // can use this helper too.
    EXPECT_TRUE(Eventually([&] {
      return Diagnostic(Call(h.Req("managed_tun_operation_status", OperationParams(id),
                                   h.epoch())))["callbackFinished"] == true;
    }));
    return id;
  }

  // The store names a closure after the epoch and the request key, not after the operation id, so
  // a test can look for it with the two values it already has.
  bool ClosureRecorded(const std::string& epoch, const std::string& key) const {
    return std::filesystem::exists(data_ / "managed-tun-recovery" /
                                   (epoch + "-" + key + ".closure"));
  }

  testing::HostFixtureEnv env_;
  std::filesystem::path data_;
  int fd_ = -1;
  TunnelSide side_;
};

TEST_F(ManagedDispatchTest, WithoutAControllerOnlyTheCapabilityAnswers) {
  // A default controller holds LegacyMode, so the server has no managed tunnel and no tunnel
  // registry.
  Harness h(Controller{}, Options());
  const nlohmann::json identity = Diagnostic(Call(h.Req("managed_tun_identity")));
  EXPECT_EQ(identity, nlohmann::json::parse(
                          R"({"schema":1,"scope":"managed_tun_capability","available":false,
                              "durableRecoveryAvailable":false,"healthAvailable":false,
                              "vpnVerified":false})"));
  EXPECT_EQ(ErrorOf(Call(h.Req("managed_tun_identity", "{}"))), "unexpected_params");
  for (const char* method :
       {"begin_managed_tun", "managed_tun_operation_status", "lookup_managed_tun_request",
        "stop_managed_tun_operation", "managed_tun_health", "lookup_managed_tun_recovery"}) {
    // Asked once with parameters and the right epoch and once with neither. The same answer both
    // times shows that availability is decided before the epoch and the parameters are looked at.
    EXPECT_EQ(ErrorOf(Call(h.Req(method, BeginParams(HexId(1)), h.epoch()))),
              "managed_tun_control_unavailable")
        << method;
    // No epoch is sent here, yet the reply is not host_epoch_mismatch.
    EXPECT_EQ(ErrorOf(Call(h.Req(method))), "managed_tun_control_unavailable") << method;
  }
}

TEST_F(ManagedDispatchTest, BeginProbeReportAndStop) {
  Harness h(Managed(), Options());
  const nlohmann::json identity = Diagnostic(Call(h.Req("managed_tun_identity")));
  EXPECT_EQ(identity["available"], true);
  EXPECT_EQ(identity["durableRecoveryAvailable"], true);
  EXPECT_EQ(identity["healthAvailable"], true);

  const std::string id = BeginCompleted(h, HexId(7));
  EXPECT_EQ(side_.connects.load(), 1);
  // The same key and profile find the same operation; the same key with another profile does not.
  EXPECT_EQ(Diagnostic(Call(h.Req("begin_managed_tun", BeginParams(HexId(7)), h.epoch())))
                ["operationId"],
            id);
  // Only the profile's id differs, \"q\" for \"p\". Since the registry compares the profile text,
  // that is enough for a conflict.
  EXPECT_EQ(ErrorOf(Call(h.Req("begin_managed_tun",
                               BeginParams(HexId(7), R"({"id":"q","tun":{"enabled":true}})"),
                               h.epoch()))),
            "request_key_conflict");
  // Neither the repeat nor the conflict started a second connect.
  EXPECT_EQ(side_.connects.load(), 1);
  EXPECT_EQ(Diagnostic(Call(h.Req("lookup_managed_tun_request",
                                  R"({"requestKey":")" + HexId(7) + "\"}", h.epoch())))
                ["operationId"],
            id);

  const std::string status = Call(h.Req("status", "", h.epoch()));
  // A connect that succeeded says nothing about the tunnel's present condition, so status reports
  // it as unknown and not as connected.
  EXPECT_EQ(Reply(status)["state"], "tun_state_unknown") << status;
  EXPECT_EQ(Reply(status)["sessionId"], id) << status;

  const std::string health = Call(h.Req("managed_tun_health", OperationParams(id), h.epoch()));
  EXPECT_EQ(Reply(health)["ok"], true) << health;
  const nlohmann::json report = Diagnostic(health);
  EXPECT_EQ(report["scope"], "managed_tun_health");
  EXPECT_EQ(report["sessionId"], id);
  EXPECT_EQ(report["validForMs"], 10000);
  EXPECT_EQ(report["vpnVerified"], false);
  EXPECT_EQ(report["leakProtectionVerified"], false);
  // The engine side failing: the probe is unconfirmed, nothing else changes.
  side_.healthy = false;
  EXPECT_EQ(ErrorOf(Call(h.Req("managed_tun_health", OperationParams(id), h.epoch()))),
            "managed_tun_health_unconfirmed");
  // A failed probe leaves the operation as it was: the state is the same as before the probe.
  EXPECT_EQ(Reply(Call(h.Req("status", "", h.epoch())))["state"], "tun_state_unknown");

  // The stop runs Reconcile, which succeeds here, so the clean-up counts as verified and the
  // operation closes. After that status is idle, as a closed operation is no longer the active
  // one.
  const nlohmann::json stopped =
      Diagnostic(Call(h.Req("stop_managed_tun_operation", OperationParams(id), h.epoch())));
  EXPECT_EQ(stopped["state"], "closed");
  EXPECT_EQ(stopped["cleanupVerified"], true);
  EXPECT_EQ(side_.reconciles.load(), 1);
  EXPECT_EQ(Reply(Call(h.Req("status", "", h.epoch())))["state"], "idle");
  // Health is switched back on so that the refusal below can come only from the closed operation
  // and not from the tunnel side.
  side_.healthy = true;
  EXPECT_EQ(ErrorOf(Call(h.Req("managed_tun_health", OperationParams(id), h.epoch()))),
            "managed_tun_health_unconfirmed");
  // The closure is on record.
  EXPECT_TRUE(std::filesystem::exists(data_ / "managed-tun-recovery" /
                                      (h.epoch() + "-" + HexId(7) + ".closure")));
}

TEST_F(ManagedDispatchTest, AFailedStartReadsAsRecoveryRequired) {
  side_.connect_fails = true;
  // Built without recovery records, so the same server also shows what a lookup answers when there
  // are none.
  Harness h(Managed(false), Options());
  const std::string id = BeginCompleted(h, HexId(3));
  EXPECT_EQ(Diagnostic(Call(h.Req("managed_tun_operation_status", OperationParams(id),
                                  h.epoch())))["state"],
            "failed_unconfirmed");
  EXPECT_EQ(Reply(Call(h.Req("status", "", h.epoch())))["state"], "tun_recovery_required");
  // `healthy` is still true here: the probe is refused because the operation did not complete, not
  // because the tunnel reported a fault.
  EXPECT_EQ(ErrorOf(Call(h.Req("managed_tun_health", OperationParams(id), h.epoch()))),
            "managed_tun_health_unconfirmed");
  // The parameters are well formed and name another epoch, so the code can come only from the
  // missing records.
  EXPECT_EQ(ErrorOf(Call(h.Req("lookup_managed_tun_recovery",
                               R"({"hostEpoch":")" + HexId(1) + R"(","requestKey":")" +
                                   HexId(3) + "\"}",
                               h.epoch()))),
            "managed_tun_recovery_unavailable");
}

TEST_F(ManagedDispatchTest, BadInputChangesNothing) {
  Harness h(Managed(), Options());
  // 1 << 20 is 1,048,576 characters. With such a value the request is refused as invalid_request,
  // before the method's own checks would give their code.
  const std::string big(1 << 20, 'a');
  const std::string unknown = HexId(99);
  struct Case {
    std::string method;
    std::string params;
    std::string epoch;  // "!" for the server's own
    std::string code;
  };
  // Each row breaks one thing and expects the code of the check that meets it first. The rows with
  // an empty or wrong epoch carry good parameters, so only the epoch can fail. The \"extra\" row
  // cuts the closing brace off a good object and adds a third key, as the envelope takes exactly
  // its own keys. An identifier one character short is a parameter error, while a well-formed but
  // unused one is reported as not found.
  const std::vector<Case> cases = {
      {"begin_managed_tun", BeginParams(HexId(1)), "", "host_epoch_mismatch"},
      {"begin_managed_tun", BeginParams(HexId(1)), "UPPER", "host_epoch_mismatch"},
      {"begin_managed_tun", R"({"requestKey":")" + HexId(1) + "\"}", "!",
       "invalid_operation_params"},
      {"begin_managed_tun", BeginParams(HexId(1)).substr(0, BeginParams(HexId(1)).size() - 1) +
                                R"(,"extra":1})",
       "!", "invalid_operation_params"},
      {"begin_managed_tun", R"({"requestKey":7,"profile":{"tun":{"enabled":true}}})", "!",
       "invalid_operation_params"},
      {"begin_managed_tun", BeginParams("NOTAKEY"), "!", "invalid_request_key"},
      {"begin_managed_tun", BeginParams(HexId(1), R"({"id":"p"})"), "!",
       "managed_tun_profile_required"},
      {"begin_managed_tun", BeginParams(HexId(1), R"({"tun":{"enabled":false}})"), "!",
       "managed_tun_profile_required"},
      {"begin_managed_tun", BeginParams(HexId(1), "[1]"), "!", "managed_tun_profile_required"},
      {"begin_managed_tun", BeginParams(HexId(1), "\"" + big + "\""), "!", "invalid_request"},
      {"managed_tun_operation_status", OperationParams(unknown), "!", "operation_not_found"},
      {"managed_tun_operation_status", OperationParams(HexId(1).substr(1)), "!",
       "invalid_operation_params"},
      {"managed_tun_operation_status", R"({"operationId":1})", "!", "invalid_operation_params"},
      {"managed_tun_operation_status", R"({"operationId":")" + unknown + R"(","x":1})", "!",
       "invalid_operation_params"},
      {"lookup_managed_tun_request", R"({"requestKey":")" + unknown + "\"}", "!",
       "request_key_not_found"},
      {"lookup_managed_tun_request", "[]", "!", "invalid_operation_params"},
      {"stop_managed_tun_operation", OperationParams(unknown), "!", "operation_not_found"},
      {"stop_managed_tun_operation", R"({"operationId":null})", "!", "invalid_operation_params"},
      {"managed_tun_health", OperationParams(unknown), "!", "managed_tun_health_unconfirmed"},
      {"managed_tun_health", R"({"operationId":[]})", "!", "invalid_operation_params"},
      {"managed_tun_health", R"({"operationId":")" + big + "\"}", "!", "invalid_request"},
      {"lookup_managed_tun_recovery", R"({"hostEpoch":")" + unknown + "\"}", "!",
       "invalid_operation_params"},
      {"lookup_managed_tun_recovery",
       R"({"hostEpoch":")" + unknown + R"(","requestKey":"ABC"})", "!",
       "managed_tun_recovery_unconfirmed"},
      {"lookup_managed_tun_recovery",
       R"({"hostEpoch":")" + unknown + R"(","requestKey":")" + unknown + "\"}", "!",
       "managed_tun_recovery_unconfirmed"},
      {"managed_tun_identity", R"({"x":1})", "", "unexpected_params"},
  };
  for (const Case& c : cases) {
    // The epoch is known only once the server runs, so the table holds \"!\" and the real value is
    // put in here. An empty string stays empty and sends no epoch.
    const std::string epoch = c.epoch == "!" ? h.epoch() : c.epoch;
    const std::string reply = Call(h.Req(c.method, c.params, epoch));
    // Both texts are cut for the failure message, since some rows carry a megabyte of parameters.
    EXPECT_EQ(ErrorOf(reply), c.code) << c.method << " " << c.params.substr(0, 120) << "\n"
                                      << reply.substr(0, 200);
  }
  // Nothing began, nothing was asked of the tunnel and nothing was recorded but the certificate.
  EXPECT_EQ(side_.connects.load(), 0);
  EXPECT_EQ(side_.reconciles.load(), 0);
  EXPECT_EQ(Reply(Call(h.Req("status", "", h.epoch())))["state"], "idle");
  // Counting the files catches an admission or closure written for any refused request, whatever
  // its name would be.
  int records = 0;
  for (const auto& e : std::filesystem::directory_iterator(data_ / "managed-tun-recovery")) {
    (void)e;
    ++records;
  }
  EXPECT_EQ(records, 1);
}

// Two servers run one after the other over one data folder. The inner block matters: its end
// destroys the first server, so its closure is on disk before the second one is asked.
TEST_F(ManagedDispatchTest, ALaterRunProvesWhatBecameOfTheEarlierRunsOperation) {
  std::string first_epoch;
  std::string id;
  {
    Harness h(Managed(), Options());
    first_epoch = h.epoch();
    id = BeginCompleted(h, HexId(5));
    // The host closes with the tunnel still up: the close shuts it down and records the closure.
  }
  // The one shutdown belongs to the first run; the second server has not been built yet.
  EXPECT_EQ(side_.shutdowns.load(), 1);
  // A new server has a new epoch, so the first run's epoch is now an earlier one and may be looked
  // up. The request itself still carries the current epoch, with the earlier one inside the
  // parameters.
  Harness later(Managed(), Options());
  auto lookup = [&](const std::string& key) {
    return Call(later.Req("lookup_managed_tun_recovery",
                          R"({"hostEpoch":")" + first_epoch + R"(","requestKey":")" + key + "\"}",
                          later.epoch()));
  };
  // The key has both an admission and a closure on record, so the outcome is closed and the
  // operation id is the one the first run gave out.
  const nlohmann::json closed = Diagnostic(lookup(HexId(5)));
  EXPECT_EQ(closed["scope"], "managed_tun_recovery_proof");
  EXPECT_EQ(closed["outcome"], "closed");
  EXPECT_EQ(closed["operationId"], id);
  EXPECT_EQ(closed["processRetired"], true);
  // Key 6 was not used in the first run. The answer is still a proof, that nothing was accepted
  // under it, and so it has no operation id.
  const nlohmann::json never = Diagnostic(lookup(HexId(6)));
  EXPECT_EQ(never["outcome"], "not_accepted");
  EXPECT_EQ(never["operationId"], "");
  // Its own epoch is never provable.
  EXPECT_EQ(ErrorOf(Call(later.Req("lookup_managed_tun_recovery",
                                   R"({"hostEpoch":")" + later.epoch() + R"(","requestKey":")" +
                                       HexId(5) + "\"}",
                                   later.epoch()))),
            "managed_tun_recovery_unconfirmed");
}

TEST_F(ManagedDispatchTest, AStrictServerClosedBeforeServingEndsCleanlyAndServesNoMore) {
  std::unique_ptr<Server> server =
      Server::NewWithController(testing::kToken, NewPipeListener().value(),
                                Managed(/*durable=*/true, /*strict=*/true), Options())
          .value();
  const Context ctx = Context::Background();
  // Prepared: the epoch goes to the holder of the token only.
  EXPECT_EQ(server->PreparedIdentity(ctx, testing::kToken).value(), server->HostEpoch());
  // A wrong token gets the same code as an ended context or a closed server, so the caller does
  // not learn which of them it was.
  EXPECT_EQ(server->PreparedIdentity(ctx, std::string(64, 'f')).error().Text(),
            "strict_host_shutdown_unconfirmed");
  // The token is right this time, so the refusal comes from the cancelled context alone.
  ScopedContext ended = WithCancel(ctx);
  ended.cancel.Cancel();
  EXPECT_EQ(server->PreparedIdentity(ended.ctx, testing::kToken).error().Text(),
            "strict_host_shutdown_unconfirmed");

  // The server has not served and no operation was begun, yet the close still runs the tunnel's
  // shutdown once.
  ASSERT_TRUE(server->Close());
  EXPECT_EQ(side_.shutdowns.load(), 1);
  // A second close starts nothing and repeats the result.
  EXPECT_TRUE(server->CloseContext(ctx));
  EXPECT_EQ(side_.shutdowns.load(), 1);
  EXPECT_EQ(server->PreparedIdentity(ctx, testing::kToken).error().Text(),
            "strict_host_shutdown_unconfirmed");
  // A closed strict server cannot be put into service afterwards; the racing test below has to
  // avoid this outcome.
  EXPECT_EQ(server->Serve().error().Text(), "strict_host_serve_unavailable");
  // A non-strict server has no prepared identity.
  std::unique_ptr<Server> plain =
      Server::NewWithController(testing::kToken, NewPipeListener().value(), Managed(), Options())
          .value();
  EXPECT_EQ(plain->PreparedIdentity(ctx, testing::kToken).error().Text(),
            "strict_host_shutdown_unconfirmed");
}

// Runs a full host per case and compares three things: the close result, the single shutdown call
// and whether a closure file was written.
TEST_F(ManagedDispatchTest, AStrictCloseProvesEveryStepOrReportsItUnconfirmed) {
  struct Case {
    std::string name;
    TunnelSide::Shutdown shutdown;
    std::string result;  // "" for success
  };
  const std::vector<Case> cases = {
      {"the tunnel shuts down", TunnelSide::Shutdown::kOk, ""},
      {"the tunnel's shutdown fails", TunnelSide::Shutdown::kFails,
       "strict_host_shutdown_unconfirmed"},
      {"the tunnel's shutdown faults", TunnelSide::Shutdown::kFaults,
       "strict_host_shutdown_unconfirmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    side_.shutdown = c.shutdown;
    // `side_` is shared by all the cases, so the count is taken anew each time and the checks look
    // for exactly one more call.
    const int shutdowns = side_.shutdowns.load();
    Harness h(Managed(/*durable=*/true, /*strict=*/true), Options());
    const std::string key = HexId(40 + static_cast<int>(c.shutdown));
    const std::string id = BeginCompleted(h, key);
    // Serving: the epoch is no longer handed out.
    EXPECT_FALSE(h.server().PreparedIdentity(Context::Background(), testing::kToken));
    // No stop was requested, so the operation is still open and the close itself has to shut the
    // tunnel down.
    const Status closed = h.server().Close();
    EXPECT_EQ(closed ? "" : closed.error().Text(), c.result);
    EXPECT_EQ(side_.shutdowns.load(), shutdowns + 1);
    // The joined operation's closure is recorded only after a proven shutdown.
    EXPECT_EQ(ClosureRecorded(h.epoch(), key), c.result.empty());
    // Every later close answers the same.
    const Status again = h.server().CloseContext(Context::Background());
    // The first result is kept: a failed shutdown is not tried again by a later close, and the
    // unchanged count below confirms it.
    EXPECT_EQ(again ? "" : again.error().Text(), c.result);
    EXPECT_EQ(side_.shutdowns.load(), shutdowns + 1);
  }
}

// Shows a caller giving up on a close while a handler is still running. The promises fix the
// order: the handler is entered, the root ends, the caller cancels, and only then is the handler
// released.
TEST_F(ManagedDispatchTest, AStrictCloseWaitsForTheHandlersItCannotEnd) {
  // A network method that notices the shutdown (its budget, derived from the server's root, ends)
  // but goes on until the test lets it.
  std::promise<void> entered;
  std::promise<void> root_ended;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Controller c = Managed(/*durable=*/true, /*strict=*/true);
  // Must be called once only, as setting a promise a second time throws. Everything it refers to
  // is declared before the server and therefore outlives it.
  c.Diagnostic = [&](const Context& ctx, std::string_view) -> Result<std::string> {
    entered.set_value();
    // Returns when the server's shutdown ends the root context, which is the sign the test waits
    // for.
    ctx.Wait();
    root_ended.set_value();
    released.wait();
    return std::string("{}");
  };
  Harness h(std::move(c), Options());

  // An ended context neither starts the shutdown nor stops the serving.
  ScopedContext ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  EXPECT_EQ(h.server().CloseContext(ended.ctx).error().Text(),
            "strict_host_shutdown_unconfirmed");
  // The server still answers, so the refused close above did not begin the shutdown.
  EXPECT_EQ(Reply(Call(h.Req("host_identity")))["ok"], true);

  // Call blocks until the reply comes, and the reply waits for `release`, so the request needs a
  // thread of its own.
  std::thread caller([&] { (void)Call(h.Req("network_protection_status")); });
  // Without this wait the close could begin before the handler runs, and there would be nothing
  // for it to wait for.
  entered.get_future().wait();
  ScopedContext first = WithCancel(Context::Background());
  std::future<Status> closing =
      std::async(std::launch::async, [&] { return h.server().CloseContext(first.ctx); });
  // The shutdown has begun (it ended the root); the caller gives up while the handler runs on.
  root_ended.get_future().wait();
  // The handler is still blocked at this point, so the close can return only because its own
  // context ended.
  first.cancel.Cancel();
  EXPECT_EQ(closing.get().error().Text(), "strict_host_shutdown_unconfirmed");
  // Released only after the close has returned. Earlier, the handler could finish in time and the
  // close might succeed.
  release.set_value();
  caller.join();
  // The shutdown's own waits ended with its caller's context: it stays unconfirmed, and the
  // tunnel was never shut down on an unproven close.
  EXPECT_EQ(h.server().CloseContext(Context::Background()).error().Text(),
            "strict_host_shutdown_unconfirmed");
  EXPECT_EQ(side_.shutdowns.load(), 0);
}

// A connection that never carries a request; what the server did with it outlives it.
class SilentConn : public Conn {
 public:
  // Held through a shared pointer because the server takes the connection and destroys it, while
  // the test reads the counts afterwards.
  struct Seen {
    std::atomic<int> reads{0};
    std::atomic<int> closes{0};
  };
  SilentConn(std::shared_ptr<Seen> seen, bool close_faults)
      : seen_(std::move(seen)), close_faults_(close_faults) {}
  Result<size_t> Read(const Context&, std::span<char>) override {
    // A read is counted even though it fails, so a server that listened to the connection before
    // closing it would show up in `reads`.
    ++seen_->reads;
    return Error("silent connection read");
  }
  Status Write(const Context&, std::string_view) override { return OkStatus(); }
  void Close() override {
    // Counted before the throw, so the test can expect exactly one close in both cases.
    ++seen_->closes;
    if (close_faults_) throw std::runtime_error("connection close fault");
  }

 private:
  const std::shared_ptr<Seen> seen_;
  const bool close_faults_;
};

// Hands out the connections a test queues; a close does not end an Accept that waits, so a test
// can have a connection accepted after the close began, as a client racing the close would.
class RacingListener : public Listener {
 public:
  // Traced through the racing test: the first Accept waits on through Close, since nothing was
  // handed out yet; Queue wakes it and it returns the connection; the next Accept finds the queue
  // empty with both flags set and reports the closed listener. If no connection is ever queued, it
  // does not return.
  Result<std::unique_ptr<Conn>> Accept() override {
    std::unique_lock lock(mu_);
    accepting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !queue_.empty() || (closed_ && handed_); });
    if (queue_.empty()) return Error(kListenerClosed);
    std::unique_ptr<Conn> conn = std::move(queue_.front());
    queue_.pop_front();
    handed_ = true;
    return conn;
  }
  // Wakes WaitClosed and any waiting Accept, but that Accept goes back to waiting until one
  // connection has been handed out.
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  Addr Address() const override { return Addr{std::string(kPipeNetwork), "racing"}; }
  void Queue(std::unique_ptr<Conn> conn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(conn));
    cv_.notify_all();
  }
  void WaitClosed() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }
  // Lets the test hold back the close until the server is in Accept. If the close came first,
  // Serve would be refused and the race would not take place.
  void WaitAccepting() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return accepting_; });
  }

 private:
  // Guards the queue and the three flags. All waiters share one condition variable with different
  // conditions, so each change has to notify all of them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> queue_;
  bool closed_ = false;
  bool handed_ = false;
  bool accepting_ = false;
};

TEST_F(ManagedDispatchTest, AConnectionAcceptedWhileClosingIsClosedUnheard) {
  for (const bool close_faults : {false, true}) {
    SCOPED_TRACE(close_faults ? "its close faults" : "its close succeeds");
    // Shared with the server, because the test goes on steering the listener after handing it
    // over.
    auto listener = std::make_shared<RacingListener>();
    std::unique_ptr<Server> server =
        Server::NewWithController(testing::kToken, listener,
                                  Managed(/*durable=*/true, /*strict=*/true), Options())
            .value();
    std::future<Status> served =
        std::async(std::launch::async, [&] { return server->Serve(); });
    listener->WaitAccepting();
    // Runs on a thread of its own because it cannot finish until Serve has, and Serve is held in
    // Accept until the test queues the connection.
    std::future<Status> closed =
        std::async(std::launch::async, [&] { return server->Close(); });
    // Queuing only after this point makes the connection one that was accepted during the close.
    listener->WaitClosed();
    auto seen = std::make_shared<SilentConn::Seen>();
    listener->Queue(std::make_unique<SilentConn>(seen, close_faults));
    const Status serve_result = served.get();
    const Status close_result = closed.get();
    // The late connection is closed once and not read from, whether or not its close throws.
    EXPECT_EQ(seen->closes.load(), 1);
    EXPECT_EQ(seen->reads.load(), 0);
    if (close_faults) {
      // One connection whose close faulted is enough to leave the shutdown unproven, and both the
      // serving and the closing caller are told so.
      EXPECT_EQ(serve_result.error().Text(), "strict_host_shutdown_unconfirmed");
      EXPECT_EQ(close_result.error().Text(), "strict_host_shutdown_unconfirmed");
    } else {
      EXPECT_TRUE(serve_result) << serve_result.error().Text();
      EXPECT_TRUE(close_result) << close_result.error().Text();
    }
  }
}

}  // namespace
}  // namespace vantora::host
