// The detection gate in front of a connect and the close-then-connect flow, against the
// stand-in netsh, tasklist and taskkill of a test machine and the fake core.
#include "ui/conflicts/conflict_close_flow.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/systools/systools.h"
#include "ui/conflicts/conflicts_test_support.h"
#include "ui/testing/qt_wait.h"
#include "ui/testing/vuru_test_support.h"
#include "ui/vuruipc/vuru_vpn_service_ipc.h"

namespace vantora::ui::conflicts {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using vuru::testing::Q;

// Puts a real detector, process controller and service client on top of a scripted core and seeded
// network interfaces, so a test can see whether a connect request really left the client.
class ConflictFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
    // One canned reply per method. The host_identity reply carries the epoch that the client asks
    // for before its first connect.
    core_.Script({{"host_identity", json::array({{{"stdout", R"({"ok":true,"hostEpoch":"e1"})"}}})},
                  {"connect_vuru_vpn", json::array({{{"stdout", R"({"ok":true})"}}})},
                  {"resolve_vuru_conflict", json::array({{{"stdout", R"({"ok":true})"}}})}});
  }

  // Status 1 makes wg0 count as connected and 2 as disconnected. Ethernet is present in both cases
  // and must not be taken for a conflict.
  void SeedWg0(uint32_t oper_status) {
    ASSERT_TRUE(
        platform::net_test::NetSeed()
            .Interface({.index = 7, .alias = "Ethernet"})
            .Interface({.index = 12, .alias = "wg0", .type = 53, .oper_status = oper_status})
            .Apply(Context::Background()));
  }

  // The connect request as the session client sends it.
  void SendConnect(std::function<void()> done) {
    client_.RequestWithEpochRetry(Q("connect_vuru_vpn"), std::nullopt,
                                  Q(R"({"subscriptionUrl":"x"})"), nullptr,
                                  [done](vuru::VuruReplyResult) { done(); });
  }

  // The method names the core was called with, oldest first; each call has its method as the third
  // argument.
  std::vector<std::string> Methods() {
    std::vector<std::string> methods;
    for (const json& call : core_.Calls()) methods.push_back(call["argv"][2]);
    return methods;
  }

  // Order matters: transport_ is built from core_, and client_ points at transport_ and sink_.
  // Members are destroyed in reverse, so the client goes before what it points at.
  platform::machine_test::TempMachineRoot root_;
  vuru::testing::CoreFixture core_;
  vuru::NativeVuruVpnTransport transport_{testing::FakeCoreOptions(core_)};
  vuru::ConnectionDiagnosticsSink sink_;
  vuru::VuruVpnServiceIpc client_{&transport_, &sink_};
  VuruConflictDetector detector_;
  WindowsConflictProcessController processes_;
  testing::ManualResolverClock clock_;
};

TEST_F(ConflictFlowTest, ConnectedWg0BlocksTheConnectRequest) {
  SeedWg0(1);
  std::optional<QVariantMap> blocked;
  bool sent = false;
  GuardConnect(
      detector_, false, [&](QVariantMap record) { blocked = record; },
      [&] { SendConnect([&] { sent = true; }); });
  // Waits for either outcome, so a request that wrongly gets through fails at the next line
  // instead of running into the time limit.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return blocked.has_value() || sent; }));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->value(Q("conflictingApp")), Q("WireGuard"));
  EXPECT_EQ(blocked->value(Q("adapterName")), Q("wg0"));
  // Not even host_identity was asked: the gate stops the connect before anything reaches the core.
  EXPECT_TRUE(Methods().empty());

  // Disconnected, or told to ignore conflicts: the request goes out.
  for (bool ignore : {false, true}) {
    if (!ignore) SeedWg0(2);
    sent = false;
    GuardConnect(
        detector_, ignore, [&](QVariantMap record) { blocked = record; },
        [&] { SendConnect([&] { sent = true; }); });
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return sent; })) << ignore;
  }
  // Two connects but a single host_identity: the second request reuses the epoch learned for the
  // first.
  EXPECT_EQ(Methods(),
            (std::vector<std::string>{"host_identity", "connect_vuru_vpn", "connect_vuru_vpn"}));
}

TEST_F(ConflictFlowTest, TargetOfRecord) {
  struct Case {
    std::optional<QVariantMap> record;
    const char* app;
    std::optional<qint64> pid;
  };
  // Covers no record, an empty one, both names present with conflictingApp winning, a number
  // stored as a double, and an empty name next to a process id given as text.
  const Case cases[] = {
      {std::nullopt, "Happ", std::nullopt},
      {QVariantMap{}, "Happ", std::nullopt},
      {QVariantMap{{Q("conflictingApp"), Q("Clash")}, {Q("providerName"), Q("X")}}, "Clash",
       std::nullopt},
      {QVariantMap{{Q("providerName"), Q("Foo")}, {Q("processId"), 4242.0}}, "Foo", 4242},
      {QVariantMap{{Q("conflictingApp"), Q("")}, {Q("processId"), Q("12")}}, "Happ", std::nullopt},
  };
  for (const Case& c : cases) {
    ConflictTarget target = TargetOfRecord(c.record);
    EXPECT_EQ(target.app_name, Q(c.app));
    EXPECT_EQ(target.process_id, c.pid) << c.app;
  }
}

TEST_F(ConflictFlowTest, CloseThenCheckAgainThenConnect) {
  // Each row fixes what the recheck will find and what must come out. In "conflict stays" the
  // close itself succeeds, yet closed is false because wg0 is still connected afterwards.
  struct Case {
    const char* name;
    uint32_t wg0_after_close;  // 0: no process of the application runs
    bool closed;
    std::optional<const char*> message;
    bool connects;
  };
  const Case cases[] = {
      {"gone", 2, true, std::nullopt, true},
      {"conflict stays", 1, false, kMsgConflictStillActive, false},
      {"nothing to close", 0, false, kMsgProgramNotFound, false},
  };
  for (const Case& c : cases) {
    std::optional<QVariantMap> warning = QVariantMap{{Q("conflictingApp"), Q("WireGuard")}};
    std::optional<QString> error_message;
    bool connected = false;
    json rows = json::array();
    if (c.wg0_after_close != 0) {
      // The image name must be one that ConflictImageNames gives for "WireGuard", or the
      // controller won't find the process.
      rows.push_back({{"pid", 51}, {"name", "wireguard.exe"}, {"close", "ignore"}});
      // Set before the flow starts although it describes the time after the close: in this test
      // the detector runs only in the recheck, so nothing sees the state earlier.
      SeedWg0(c.wg0_after_close);
    }
    ASSERT_TRUE(platform::WriteTable(root_.path() / "processes.json", rows));
    // The service refuses when nothing runs, and closes it otherwise.
    const bool service_closes = c.wg0_after_close != 0;
    VuruConflictResolver resolver(
        &processes_,
        [service_closes](const QString&, std::function<void(bool)> done) {
          // Answers from the event loop, after the resolver's call has returned, as a real service
          // would.
          QTimer::singleShot(0, [service_closes, done] { done(service_closes); });
        },
        &clock_);
    // The hooks share warning as the client's state: it supplies the target, the recheck
    // overwrites it and holds_conflict reads it. They refer to locals of this iteration, so the
    // wait below must see the result before the row ends.
    ConflictCloseHooks hooks{
        .conflict_record = [&] { return warning; },
        .recheck =
            [&](std::function<void()> then) {
              // then is copied because the detector may answer after this hook has returned, when
              // its parameter is gone.
              RecheckConflict(detector_, [&, then](std::optional<QVariantMap> found) {
                warning = found;
                then();
              });
            },
        .holds_conflict = [&] { return warning.has_value(); },
        .set_error_message = [&](const QString& text) { error_message = text; },
        .connect =
            [&](std::function<void()> then) {
              connected = true;
              then();
            },
    };
    std::optional<ConflictResolutionResult> result;
    CloseConflictingAppAndConnect(resolver, &clock_, hooks,
                                  [&](ConflictResolutionResult r) { result = std::move(r); });
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return result.has_value(); })) << c.name;
    EXPECT_EQ(result->closed, c.closed) << c.name;
    // One expectation for both places: a message in the result must also have reached
    // set_error_message, and in the "gone" row neither may be set.
    const std::optional<QString> want =
        c.message ? std::optional<QString>(Q(*c.message)) : std::nullopt;
    EXPECT_EQ(result->message, want) << c.name;
    EXPECT_EQ(error_message, want) << c.name;
    EXPECT_EQ(connected, c.connects) << c.name;
  }
}

}  // namespace
}  // namespace vantora::ui::conflicts
