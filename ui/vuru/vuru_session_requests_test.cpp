/*
 * Checks the operations that send one request each, and reconnect: the exact text they send, the
 * code and message of a failure, and whether a reply reaches the published status. The three
 * setting operations run from one table, with a fresh core and harness for each case, so calls and
 * statuses cannot carry over. Most tests use the fake core; the budget test puts in a transport
 * that records what it was asked and answers from the event loop.
 */
#include <gtest/gtest.h>

#include <QTimer>

#include "ui/vuru/vuru_service_test_support.h"

namespace vantora::ui::vuru {
namespace {

using nlohmann::json;
using testing::CalledMethods;
using testing::CoreFixture;
using testing::HostScript;
using testing::InputsOf;
using testing::Q;
using testing::Reply;
using testing::ServiceHarness;
using Status = VuruConnectionStatus;
using Outcome = std::optional<VuruVpnException>;

// Strict mode is on in this reply, so a test can tell from the status whether the reply was folded
// in.
constexpr char kIdleStrict[] =
    R"({"ok":true,"diagnostic":{"state":"idle","strictMode":true,"cleanupVerified":true}})";

// One setting operation with what is expected of it. `expected_input` is compared as raw text, not
// as parsed JSON; it is empty for the retry, which sends no parameters.
struct SettingCase {
  const char* name;
  const char* method;
  std::function<void(VuruSessionOperations&, VuruSessionOperations::Outcome)> run;
  const char* expected_input;
  bool applies_reply;
  const char* fallback_code;
};

std::vector<SettingCase> SettingCases() {
  return {
      {"retry", "retry_vuru_vpn",
       [](VuruSessionOperations& ops, VuruSessionOperations::Outcome done) {
         ops.retryConnection(std::move(done));
       },
       "", true, "retry_failed"},
      {"strict", "set_vuru_strict_mode",
       [](VuruSessionOperations& ops, VuruSessionOperations::Outcome done) {
         ops.setStrictMode(true, std::move(done));
       },
       R"({"strictMode":true})", true, "set_strict_mode_failed"},
      {"autoconnect", "set_vuru_auto_connect",
       [](VuruSessionOperations& ops, VuruSessionOperations::Outcome done) {
         ops.setAutoConnect(false, std::move(done));
       },
       R"({"autoConnect":false})", false, "set_auto_connect_failed"},
  };
}

TEST(SessionRequestsTest, SettingOperationsSendTheirParametersAndFoldTheReplyOnlyWhenTheyShould) {
  for (const SettingCase& c : SettingCases()) {
    SCOPED_TRACE(c.name);
    CoreFixture core;
    core.Script(HostScript({{c.method, Reply(kIdleStrict)}}));
    ServiceHarness h(core);
    Outcome outcome = h.Await<Outcome>(
        [&](std::function<void(Outcome)> done) { c.run(h.ops(), std::move(done)); });
    EXPECT_FALSE(outcome.has_value());
    EXPECT_EQ(InputsOf(core, c.method), std::vector<std::string>{c.expected_input});
    // The folded idle reply carries the host's strict mode; an unfolded one leaves the status.
    EXPECT_EQ(h.status().strictMode, c.applies_reply);
    // A folded reply is published exactly once. Auto-connect gets the same reply and must publish
    // nothing.
    EXPECT_EQ(h.published.size(), c.applies_reply ? 1u : 0u);
  }
}

TEST(SessionRequestsTest, RefusalsFailWithTheHostsCodeOrTheOperationsOwn) {
  for (const SettingCase& c : SettingCases()) {
    SCOPED_TRACE(c.name);
    CoreFixture core;
    // The two replies are used in order: first a refusal with the host's own code, then one with
    // no code at all. Exit code 1 with a readable body still counts as the host's refusal, not as
    // a transport failure.
    core.Script(HostScript(
        {{c.method,
          json::array({{{"stdout", R"({"ok":false,"error":"vuru_operation_busy"})"}, {"exit", 1}},
                       {{"stdout", R"({"ok":false})"}, {"exit", 1}}})}}));
    ServiceHarness h(core);
    auto run = [&](std::function<void(Outcome)> done) { c.run(h.ops(), std::move(done)); };

    Outcome busy = h.Await<Outcome>(run);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->error, Q("vuru_operation_busy"));
    EXPECT_EQ(busy->message, Q("Vantora занят. Подождите несколько секунд"));

    Outcome bare = h.Await<Outcome>(run);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->error, Q(c.fallback_code));
    // The fallback codes differ between the operations, but all three are translated to the same
    // general text.
    EXPECT_EQ(bare->message, Q("Не удалось подключиться. Попробуйте ещё раз"));
    // Retry and strict mode have marked a status as requested by now, yet neither that nor the
    // refusal publishes one.
    EXPECT_TRUE(h.published.empty());
  }
}

TEST(SessionRequestsTest, ATransportFailurePassesUnchanged) {
  CoreFixture core;
  // The body says ok, but the process exits with 3. The exit code wins, and the error reaches the
  // caller as the transport made it, without being replaced by `retry_failed`.
  core.Script(HostScript({{"retry_vuru_vpn", Reply(R"({"ok":true})", 3)}}));
  ServiceHarness h(core);
  Outcome outcome = h.Await<Outcome>(
      [&](std::function<void(Outcome)> done) { h.ops().retryConnection(std::move(done)); });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error, Q("process_exit_failed"));
}

TEST(SessionRequestsTest, SupportReportPathComesFromTheDiagnosticObjectOrItsText) {
  using ReportResult = std::expected<QString, VuruVpnException>;
  // A case with a `path` must succeed; one without must fail with `code`. In the first reply the
  // JSON text C:\\r\\a.zip decodes to C:\r\a.zip, the same string as the escaped literal beside
  // it.
  struct Case {
    const char* reply;
    std::optional<const char*> path;
    const char* code;
  } cases[] = {
      {R"({"ok":true,"diagnostic":{"zipPath":"C:\\r\\a.zip"}})", "C:\\r\\a.zip", ""},
      {R"({"ok":true,"diagnostic":"{\"zipPath\":\"/r/b.zip\"}"})", "/r/b.zip", ""},
      {R"({"ok":true,"diagnostic":{"zipPath":null}})", std::nullopt, "invalid_report_path"},
      {R"({"ok":true,"diagnostic":"not json"})", std::nullopt, "invalid_report_path"},
      {R"({"ok":false,"error":"vuru_operation_busy"})", std::nullopt, "vuru_operation_busy"},
      {R"({"ok":false})", std::nullopt, "save_report_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    CoreFixture core;
    // Pairs each body with a fitting exit code: 0 for an accepted reply, 1 for a refusal. An
    // accepted body with a failing exit would test the transport's error instead.
    const bool ok = std::string(c.reply).starts_with(R"({"ok":true)");
    core.Script(HostScript({{"save_vuru_report", Reply(c.reply, ok ? 0 : 1)}}));
    ServiceHarness h(core);
    ReportResult result = h.Await<ReportResult>([&](std::function<void(ReportResult)> done) {
      h.ops().saveSupportReport(std::move(done));
    });
    // The report has no parameters but still sends an empty object, unlike the retry, whose input
    // is empty.
    EXPECT_EQ(InputsOf(core, "save_vuru_report"), std::vector<std::string>{"{}"});
    if (c.path) {
      ASSERT_TRUE(result) << result.error().error.toStdString();
      EXPECT_EQ(*result, Q(*c.path));
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, Q(c.code));
    if (std::string(c.code) == "invalid_report_path") {
      EXPECT_EQ(result.error().message, Q(kMsgInvalidReportPath));
    }
  }
}

// Answers every request from the event loop with an accepted reply and records the method and
// the budget it was given.
class RecordingTransport : public VuruVpnTransport {
 public:
  void Request(const QString& method, const RequestOptions& options,
               VuruReplyCallback done) override {
    seen.emplace_back(method, options.budget);
    QJsonObject reply{{"ok", true}};
    // Two methods need more than `ok`: the request layer reads an epoch from the first, and the
    // report fails without a path.
    if (method == "host_identity") reply.insert("hostEpoch", "e1");
    if (method == "save_vuru_report") reply.insert("diagnostic", QJsonObject{{"zipPath", "r.zip"}});
    // The callback runs only after Request has returned, as with a real transport. It holds
    // copies, since `reply` is gone by then.
    QTimer::singleShot(0, [done, reply] { done(reply); });
  }
  // A budget of none means that the request left the wait to the transport.
  std::vector<std::pair<QString, std::optional<std::chrono::milliseconds>>> seen;
};

TEST(SessionRequestsTest, EachOperationSendsItsMethodUnderItsOwnBudget) {
  using std::chrono::milliseconds;
  using namespace std::chrono_literals;
  RecordingTransport transport;
  ConnectionDiagnosticsSink sink;
  VuruVpnServiceIpc ipc(&transport, &sink);
  ManualClock clock;
  // No `request_status` hook is set, so this test must not run into a poll. The manual clock is
  // never moved forward.
  VuruStatusPoller::Hooks hooks;
  hooks.messages = {
      .connect_error = [](const QString& code, const std::optional<QString>&) { return code; },
      .translate = [](const QString& text) { return text; },
  };
  VuruStatusPoller poller(std::move(hooks), &clock);
  VuruSubscriptionStore subscriptions(std::nullopt);
  ASSERT_TRUE(subscriptions.saveSubscription(Q(testing::kTestLink)));
  conflicts::VuruConflictDetector detector(
      [](conflicts::AdapterListCallback done) { QTimer::singleShot(0, [done] { done({}); }); });
  VuruSessionOperations ops(&ipc, &poller, &subscriptions, &detector, 1);

  using Run = std::function<void(std::function<void()>)>;
  // Turns a callback without arguments into one that takes any result and drops it, so operations
  // with different result types fit one table. The result itself is not checked here, only what
  // was sent.
  auto ignore = [](std::function<void()> after) { return [after](auto&&...) { after(); }; };
  // The budgets are written out and not taken from the constants, so a changed wait in the method
  // table shows up here as a failure.
  const struct {
    Run run;
    const char* method;
    milliseconds budget;
  } cases[] = {
      {[&](auto after) { ops.connect({.ignoreConflict = true}, after); }, "connect_vuru_vpn", 120s},
      {[&](auto after) { ops.disconnect(after); }, "stop_vuru_vpn", 120s},
      {[&](auto after) { ops.releaseProtection(ignore(after)); }, "release_vuru_protection", 120s},
      {[&](auto after) { ops.retryConnection(ignore(after)); }, "retry_vuru_vpn", 100s},
      {[&](auto after) { ops.setStrictMode(false, ignore(after)); }, "set_vuru_strict_mode", 100s},
      {[&](auto after) { ops.setAutoConnect(true, ignore(after)); }, "set_vuru_auto_connect", 100s},
      {[&](auto after) { ops.saveSupportReport(ignore(after)); }, "save_vuru_report", 140s},
  };
  // All cases share one transport, and `seen` keeps growing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    bool done = false;
    c.run([&] { done = true; });
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return done; }));
    ASSERT_FALSE(transport.seen.empty());
    // The last entry is the operation's own request, even in the first case, where `host_identity`
    // goes out before it. This holds as long as an operation sends nothing further before its
    // callback runs.
    EXPECT_EQ(transport.seen.back().first, Q(c.method));
    EXPECT_EQ(transport.seen.back().second, c.budget);
  }
  // The epoch is fetched once, under the transport's own default.
  EXPECT_EQ(transport.seen.front(),
            (std::pair<QString, std::optional<milliseconds>>{Q("host_identity"), std::nullopt}));
}

TEST(SessionRequestsTest, ReconnectStopsThenConnectsWithTheNewSettings) {
  CoreFixture core;
  core.Script(
      HostScript({{"stop_vuru_vpn", Reply(R"({"ok":true,"diagnostic":{"state":"idle"}})")},
                  {"connect_vuru_vpn",
                   Reply(R"({"ok":true,"sessionId":"s2","diagnostic":{"healthy":true}})")}}));
  ServiceHarness h(core);
  h.Subscribe();
  // Both values differ from the defaults, "auto" and true, so seeing them in the request proves
  // that the new settings were used.
  std::optional<settings::ClientSettings> changed =
      settings::ClientSettings::FromJson({{"transport_protocol", "xhttp"}, {"lan_bypass", false}});
  ASSERT_TRUE(changed);
  h.AwaitDone([&](std::function<void()> done) { h.ops().reconnect(*changed, std::move(done)); });

  // The stop goes out first, even though this client has not connected before.
  EXPECT_EQ(CalledMethods(core),
            (std::vector<std::string>{"host_identity", "stop_vuru_vpn", "connect_vuru_vpn"}));
  json params = json::parse(InputsOf(core, "connect_vuru_vpn").at(0));
  EXPECT_EQ(params["transportProtocol"], "xhttp");
  EXPECT_EQ(params["lanBypass"], false);
  EXPECT_EQ(h.status().status, Status::kConnected);
  // The settings stay remembered after the reconnect, which is where a later resumed connect takes
  // them from.
  EXPECT_EQ(h.ops().rememberedSettings(), changed);
}

}  // namespace
}  // namespace vantora::ui::vuru
