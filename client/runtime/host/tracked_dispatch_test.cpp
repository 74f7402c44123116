// The tracked connect-operation methods through the control pipe, over the real closure and
// recovery stores in a private data folder: keys and profile texts, one operation at a time,
// stops that record receipts, admissions that fail, and what a later host run answers about an
// earlier one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "client/runtime/host/proxy_closure_store.h"
#include "client/runtime/host/proxy_recovery_store.h"
#include "testing/host/host_test_support.h"
#include "testing/trackedhost/tracked_test_support.h"
#include "client/runtime/host/tracked_proxy_binding.h"
#include "client/runtime/internal/context/done_signal.h"
#include "testing/support/eventually.h"

namespace vantora::host {
namespace {

using testing::Call;
using testing::Harness;

// Serves for any well-formed id in these tests: request keys, but also operation ids and host
// epochs that no run handed out.
std::string KeyOf(int n) { return testing::HexId(n); }

// What the tracked functions of the test host saw and will answer.
struct TrackedBehaviour {
  // Both counters and both flags are atomic because the test body reads and sets them while the
  // host may be inside the callbacks.
  std::atomic<int> connects{0};
  std::atomic<int> reconciles{0};
  std::atomic<bool> guard_blocks{false};
  std::atomic<bool> connect_fails{false};
  // Guards connected_ids alone; the atomics above are used without it.
  std::mutex mu;
  std::vector<std::string> connected_ids;
};

// A data folder with the two record folders an administrator makes, and stores over them.
class StoreFolder {
 public:
  // The members' order matters: dir_ is built before this body runs, so its path can already hold
  // the data folder.
  StoreFolder() {
    data_ = testing::MakeRecordDataFolder(dir_.path());
    fd_ = ::open(data_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  // The descriptor is closed in the body, and so before dir_, which is destroyed after it.
  ~StoreFolder() { ::close(fd_); }
  // Hands out the descriptor's number without giving up ownership, so this object has to outlive
  // its users. The tests declare it before the harness, which is therefore destroyed first.
  fs::Folder folder() const { return {fd_, data_}; }
  const std::filesystem::path& path() const { return data_; }

 private:
  platform::testing::ScopedTempDir dir_;
  std::filesystem::path data_;
  int fd_ = -1;
};

// The callbacks keep a reference to `b`, so the behaviour must outlive the controller. With null
// `stores` the mode gets neither closure receipts nor recovery records, and `admission_override`
// is then ignored.
Controller TrackedController(TrackedBehaviour& b, const StoreFolder* stores,
                             std::function<Status(const Context&, const ProxyAdmission&)>
                                 admission_override = nullptr) {
  TrackedProxyMode mode{
      .Guard = [&b](const Context&) -> Result<std::string> {
        // An empty string lets the operation pass; a non-empty one is the code it is refused with.
        return b.guard_blocks ? std::string("recovery_required") : std::string();
      },
      .TrackedProxyConnect =
          [&b](const Context&, const Profile&, const std::string& id) -> Status {
        // Counted before the outcome is chosen, so a connect told to fail still counts as one that
        // was reached.
        ++b.connects;
        std::lock_guard lock(b.mu);
        b.connected_ids.push_back(id);
        return b.connect_fails ? Error("engine_start_failed") : OkStatus();
      },
      .ReconcileProxyOperation = [&b](const Context&, const std::string&) {
        ++b.reconciles;
        return OkStatus();
      },
      .ShutdownTrackedProxy = [](const Context&) { return OkStatus(); }};
  if (stores != nullptr) {
    auto closures = ProxyClosureStore::Open(stores->folder()).value();
    // The two callbacks stand in for the platform's epoch handling: owning an epoch succeeds at
    // once, and waiting for an earlier one to retire returns without waiting. A second harness in
    // the same process can therefore look up the first one's records.
    auto recovery =
        ProxyRecoveryStore::Open(
            stores->folder(), [](std::string_view) { return OkStatus(); },
            [](const Context&, std::string_view) { return OkStatus(); }, closures)
            .value();
    offerProxyRecords(mode, closures, recovery, nullptr);
    // Has to come after offerProxyRecords, which assigns mode.Closure as a whole and would wipe
    // out an override set earlier.
    if (admission_override) mode.Closure->Recovery->RecordProxyAdmission = admission_override;
  }
  return Controller{.Mode = std::move(mode)};
}

class TrackedDispatchTest : public ::testing::Test {
 protected:
  ServerOptions Options() {
    ServerOptions o;
    o.profiles = testing::JsonObjectCodec();
    return o;
  }
  // An empty `epoch` means the harness's own; a test passes another one to see the request refused
  // for it.
  static nlohmann::json Ask(Harness& h, const std::string& method, const std::string& params,
                            std::string epoch = "") {
    if (epoch.empty()) epoch = h.epoch();
    return nlohmann::json::parse(Call(h.Req(method, params, epoch)));
  }
  // The profile goes in as raw JSON, not as a quoted string, so its spelling and member order
  // reach the host unchanged, and "[1]" arrives as an array.
  static std::string Begin(const std::string& key, const std::string& profile) {
    return R"({"requestKey":")" + key + R"(","profile":)" + profile + "}";
  }
  static std::string ById(const std::string& id) { return R"({"operationId":")" + id + R"("})"; }
  static nlohmann::json Stop(Harness& h, const std::string& id) {
    return Ask(h, "stop_proxy_operation", ById(id));
  }

  testing::HostFixtureEnv env_;
  // As a fixture member it outlives the harness, which is a local of the test body, so the
  // references held by the callbacks stay valid until the host has closed.
  TrackedBehaviour behaviour_;
};

TEST_F(TrackedDispatchTest, DefaultModeDoesNotServeTrackedMethods) {
  ServerOptions o = Options();
  // A default-built controller has no tracked mode, so a well-formed request is answered as an
  // unknown method, not as a bad one.
  Harness h(Controller{}, std::move(o));
  EXPECT_EQ(Ask(h, "begin_proxy_connect", Begin(KeyOf(1), "{}"))["error"], "method_not_found");
}

TEST_F(TrackedDispatchTest, KeysProfileTextsAndCapacity) {
  StoreFolder stores;
  Harness h(TrackedController(behaviour_, &stores), Options());
  const std::string profile = R"({"engine":"xray","name":"a"})";
  nlohmann::json first = Ask(h, "begin_proxy_connect", Begin(KeyOf(1), profile));
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["hostEpoch"], h.epoch());
  const std::string id = first["diagnostic"]["operationId"];
  // Same key and same text: the begin is answered with the operation it already started, which
  // lets a client repeat a request whose reply it lost.
  nlohmann::json again = Ask(h, "begin_proxy_connect", Begin(KeyOf(1), profile));
  EXPECT_EQ(again["diagnostic"]["operationId"], id);
  // The same members in another order are a conflict, because a key is tied to the profile's text
  // and not to its parsed value.
  EXPECT_EQ(Ask(h, "begin_proxy_connect", Begin(KeyOf(1), R"({"name":"a","engine":"xray"})"))
                ["error"],
            "request_key_conflict");
  // Another key while the first owns the registry.
  EXPECT_EQ(Ask(h, "begin_proxy_connect", Begin(KeyOf(2), profile))["error"],
            "operation_busy_or_unconfirmed");
  // The stop is also what lets go of the registry, without which the begins in the loop below
  // would be refused as busy.
  nlohmann::json stopped = Stop(h, id);
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(stopped["diagnostic"]["state"], "closed");
  EXPECT_EQ(behaviour_.connects.load(), 1);  // the repeated begin started nothing
  {
    std::lock_guard lock(behaviour_.mu);
    EXPECT_EQ(behaviour_.connected_ids, std::vector<std::string>{id});
  }
  // The closure receipt of the stop, by key and by key and id.
  nlohmann::json receipt = Ask(
      h, "proxy_closure_receipt",
      R"({"hostEpoch":")" + h.epoch() + R"(","requestKey":")" + KeyOf(1) +
          R"(","operationId":")" + id + R"("})");
  ASSERT_EQ(receipt["ok"], true) << receipt.dump();
  EXPECT_EQ(receipt["diagnostic"]["operationId"], id);
  // The key is right but the id belongs to no operation here: the lookup refuses instead of
  // answering with the receipt that the key alone would find.
  EXPECT_EQ(Ask(h, "proxy_closure_receipt",
                R"({"hostEpoch":")" + h.epoch() + R"(","requestKey":")" + KeyOf(1) +
                    R"(","operationId":")" + KeyOf(99) + R"("})")["error"],
            "closure_lookup_unconfirmed");
  EXPECT_EQ(Ask(h, "lookup_proxy_closure_receipt",
                R"({"hostEpoch":")" + h.epoch() + R"(","requestKey":")" + KeyOf(1) + R"("})")
                ["ok"],
            true);
  // Fifteen more keys fit; the seventeenth does not.
  for (int k = 2; k <= 16; ++k) {
    nlohmann::json begun = Ask(h, "begin_proxy_connect", Begin(KeyOf(k), profile));
    ASSERT_EQ(begun["ok"], true) << k << begun.dump();
    ASSERT_EQ(Stop(h, begun["diagnostic"]["operationId"])["ok"], true) << k;
  }
  EXPECT_EQ(Ask(h, "begin_proxy_connect", Begin(KeyOf(17), profile))["error"],
            "request_key_capacity");
}

TEST_F(TrackedDispatchTest, MalformedRequests) {
  Harness h(TrackedController(behaviour_, nullptr), Options());
  std::string upper = KeyOf(1);
  // One upper-case hex digit in an otherwise good key, so that a refusal can only be about the
  // letter's case.
  upper[31] = 'F';
  // In order: an unknown member, a missing profile, an upper-case key, a key one character short,
  // a profile that is not an object, and a profile that turns the tunnel on. The first four are
  // faults of the parameters and share a code; the last two concern the profile and have their
  // own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"requestKey":")" + KeyOf(1) + R"(","profile":{},"extra":1})", "invalid_operation_params"},
      {R"({"requestKey":")" + KeyOf(1) + R"("})", "invalid_operation_params"},
      {Begin(upper, "{}"), "invalid_operation_params"},
      {Begin(KeyOf(1).substr(1), "{}"), "invalid_operation_params"},
      {Begin(KeyOf(1), "[1]"), "invalid_profile"},
      {Begin(KeyOf(1), R"({"tun":{"enabled":true}})"), "tun_requires_explicit_command"},
  };
  for (const auto& [params, code] : cases) {
    EXPECT_EQ(Ask(h, "begin_proxy_connect", params)["error"], code) << params;
  }
  // The request itself is good; only the epoch it is addressed to differs from the running host's.
  EXPECT_EQ(Ask(h, "begin_proxy_connect", Begin(KeyOf(1), "{}"), KeyOf(5))["error"],
            "host_epoch_mismatch");
  // A malformed id and a well-formed id that nobody owns get different codes, so a client can tell
  // a bad request from a lost operation.
  EXPECT_EQ(Ask(h, "connect_operation_status", ById(upper))["error"], "invalid_operation_params");
  EXPECT_EQ(Ask(h, "connect_operation_status", ById(KeyOf(3)))["error"], "operation_not_found");
  // Without stores there is nothing to look up.
  EXPECT_EQ(Ask(h, "lookup_proxy_recovery",
                R"({"hostEpoch":")" + KeyOf(1) + R"(","requestKey":")" + KeyOf(2) + R"("})")
                ["error"],
            "proxy_recovery_unavailable");
  EXPECT_EQ(Ask(h, "lookup_proxy_closure_receipt",
                R"({"hostEpoch":")" + KeyOf(1) + R"(","requestKey":")" + KeyOf(2) + R"("})")
                ["error"],
            "closure_lookup_unavailable");
}

TEST_F(TrackedDispatchTest, FailedAdmissionAnswersUnavailableAndFreesTheRegistry) {
  StoreFolder stores;
  // Declared before the harness because the admission callback refers to it for as long as the
  // host runs.
  std::atomic<bool> fail{true};
  Harness h(TrackedController(behaviour_, &stores,
                              [&fail](const Context&, const ProxyAdmission&) -> Status {
                                if (fail) return Error("disk full");
                                return OkStatus();
                              }),
            Options());
  // The client sees a general code; the callback's own text, "disk full", does not become the
  // reply's error.
  EXPECT_EQ(Ask(h, "begin_proxy_connect", Begin(KeyOf(1), "{}"))["error"],
            "operation_unavailable");
  // The admission is recorded before the engine is touched, so a failed record means that no
  // connect was tried.
  EXPECT_EQ(behaviour_.connects.load(), 0);
  fail = false;
  // A fresh key, so the answer depends on the registry alone: had the failed begin kept it, this
  // one would be answered as busy.
  nlohmann::json next = Ask(h, "begin_proxy_connect", Begin(KeyOf(2), "{}"));
  EXPECT_EQ(next["ok"], true) << next.dump();
}

TEST_F(TrackedDispatchTest, BlockedGuardFailsTheOperationAfterItsBegin) {
  behaviour_.guard_blocks = true;
  Harness h(TrackedController(behaviour_, nullptr), Options());
  nlohmann::json begun = Ask(h, "begin_proxy_connect", Begin(KeyOf(1), "{}"));
  ASSERT_EQ(begun["ok"], true);
  const std::string id = begun["diagnostic"]["operationId"];
  // The begin was already answered with ok, so the guard's refusal shows up in the operation's
  // status and has to be polled for.
  EXPECT_TRUE(vantora::testing::Eventually([&] {
    return Ask(h, "connect_operation_status", ById(id))["diagnostic"]["state"] ==
           "failed_unconfirmed";
  }));
  EXPECT_EQ(behaviour_.connects.load(), 0);
}

// The reply of a failed operation says only that it failed: the host's log says why, before the
// operation is seen to end. A connect that succeeds writes nothing.
TEST_F(TrackedDispatchTest, TheLogSaysWhyAnOperationFailed) {
  struct Case {
    bool guard_blocks;
    bool connect_fails;
    std::string state;
    std::string reason;  // none: no line
  };
  for (const Case& c : {Case{true, false, "failed_unconfirmed", "recovery_required"},
                        Case{false, true, "failed_unconfirmed", "engine_start_failed"},
                        Case{false, false, "completed", ""}}) {
    SCOPED_TRACE(c.reason);
    // A fresh behaviour for each case hides the fixture's, so no flag or count carries over to the
    // next.
    TrackedBehaviour behaviour;
    behaviour.guard_blocks = c.guard_blocks;
    behaviour.connect_fails = c.connect_fails;
    // The mutex and the lines come before the harness, since the log callback refers to both and
    // the host may log until it is destroyed.
    std::mutex mu;
    std::vector<std::string> lines;
    ServerOptions o = Options();
    o.log = [&](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    Harness h(TrackedController(behaviour, nullptr), std::move(o));
    nlohmann::json begun = Ask(h, "begin_proxy_connect", Begin(KeyOf(1), "{}"));
    ASSERT_EQ(begun["ok"], true) << begun.dump();
    const std::string id = begun["diagnostic"]["operationId"];
    // Waiting for callbackFinished is enough to read the log without polling it too: the line is
    // due before the operation is seen to end.
    ASSERT_TRUE(vantora::testing::Eventually([&] {
      return Ask(h, "connect_operation_status", ById(id))["diagnostic"]["callbackFinished"] ==
             true;
    }));
    EXPECT_EQ(Ask(h, "connect_operation_status", ById(id))["diagnostic"]["state"], c.state);
    // Taken after the harness was built, so it is released before the harness is destroyed; a line
    // logged during the close can still get the mutex.
    std::lock_guard lock(mu);
    if (c.reason.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // Exactly one line, ending in the callback's own code: the second case gives "tracked
      // connect", the id, and then "failed: engine_start_failed".
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "tracked connect " + id + " failed: " + c.reason);
    }
  }
}

TEST_F(TrackedDispatchTest, ALaterRunAnswersForTheEarlierOne) {
  StoreFolder stores;
  std::string earlier_epoch;
  std::string id;
  {
    Harness first(TrackedController(behaviour_, &stores), Options());
    earlier_epoch = first.epoch();
    nlohmann::json begun = Ask(first, "begin_proxy_connect", Begin(KeyOf(1), "{}"));
    ASSERT_EQ(begun["ok"], true) << begun.dump();
    id = begun["diagnostic"]["operationId"];
    // Left running: the host's close records its closure.
  }
  // Opens new stores over the same folder, so what it answers about the first run comes from the
  // records on disk and not from memory.
  Harness second(TrackedController(behaviour_, &stores), Options());
  auto recovery = [&](const std::string& epoch, const std::string& key) {
    return Ask(second, "lookup_proxy_recovery",
               R"({"hostEpoch":")" + epoch + R"(","requestKey":")" + key + R"("})");
  };
  nlohmann::json closed = recovery(earlier_epoch, KeyOf(1));
  ASSERT_EQ(closed["ok"], true) << closed.dump();
  EXPECT_EQ(closed["diagnostic"]["outcome"], "closed");
  EXPECT_EQ(closed["diagnostic"]["operationId"], id);
  // A key the earlier run never admitted is a successful answer, not an error: "not_accepted",
  // with an empty operation id because there was no operation.
  nlohmann::json never = recovery(earlier_epoch, KeyOf(2));
  ASSERT_EQ(never["ok"], true) << never.dump();
  EXPECT_EQ(never["diagnostic"]["outcome"], "not_accepted");
  EXPECT_EQ(never["diagnostic"]["operationId"], "");
  // The running host's own epoch gets no recovery answer, even for a key it has not seen; recovery
  // speaks for runs that have ended.
  EXPECT_EQ(recovery(second.epoch(), KeyOf(1))["error"], "proxy_recovery_unconfirmed");
  // A malformed key gets the same code as an unanswerable one, unlike the begin and status
  // methods, which report bad parameters.
  EXPECT_EQ(recovery(earlier_epoch, "x")["error"], "proxy_recovery_unconfirmed");
}

TEST_F(TrackedDispatchTest, AStopThatRunsOutOfItsBudgetIsUnconfirmed) {
  // The clock and the signal are used by the host through a pointer and a reference, so they are
  // declared before the harness.
  ManualClock clock;
  DoneSignal cleanup_entered;
  Controller controller = TrackedController(behaviour_, nullptr);
  // A clean-up that never ends by itself, as a core that does not stop.
  std::get<TrackedProxyMode>(controller.Mode).ReconcileProxyOperation =
      [&cleanup_entered](const Context& ctx, const std::string&) -> Status {
    cleanup_entered.Fire();
    // Returns when the stop's context ends, so Err() holds a value by the time it is dereferenced.
    ctx.Wait();
    return *ctx.Err();
  };
  ServerOptions options = Options();
  options.clock = &clock;
  Harness h(std::move(controller), std::move(options));
  nlohmann::json begun = Ask(h, "begin_proxy_connect", Begin(KeyOf(1), "{}"));
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  const std::string id = begun["diagnostic"]["operationId"];
  // The stop blocks until its budget runs out, so it needs a thread of its own while this one
  // moves the clock.
  std::future<nlohmann::json> stop =
      std::async(std::launch::async, [&] { return Stop(h, id); });
  // The clock may move only once the clean-up is running. Advanced earlier, the budget could start
  // from the later time, and the stop would wait for a deadline that no one brings about.
  ASSERT_TRUE(cleanup_entered.Wait(Context::Background()));
  // Enough to use up the stop's budget; the time is the manual clock's, so the test does not sleep
  // for it.
  clock.Advance(std::chrono::seconds(25));
  EXPECT_EQ(stop.get()["error"], "operation_cleanup_unconfirmed");
  // The operation stays on record as unconfirmed instead of turning into "closed", because nothing
  // proved that the clean-up finished.
  EXPECT_EQ(Ask(h, "connect_operation_status", ById(id))["diagnostic"]["state"],
            "cleanup_unconfirmed");
}

}  // namespace
}  // namespace vantora::host
