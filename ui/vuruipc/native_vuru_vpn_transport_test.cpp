/*
 * Exercises the transport end to end by running a scripted core program as a real child process,
 * then looking at both sides of the exchange. On one side is the result or error handed to the
 * caller, on the other the arguments, environment, input and timing that the child recorded. Most
 * tests follow one path: build a CoreFixture, script or alter its options, construct the transport
 * from them, send requests, then compare the recorded calls. The nesting and deadline tests need
 * no child and call the static functions directly. Error codes and Russian texts are compared
 * exactly, so changing either in the transport means changing it here.
 */
#include "ui/vuruipc/native_vuru_vpn_transport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <algorithm>

#include "client/runtime/cmd/vantora-core/request_client.h"
#include "client/runtime/host/methods.h"
#include "client/runtime/vuru/session/session_methods.h"
#include "ui/vuru/vuru_session_operations.h"
#include "ui/testing/vuru_test_support.h"

namespace vantora::ui::vuru {
namespace {

using nlohmann::json;
using testing::Call;
using testing::CoreFixture;
using testing::Q;
using testing::ScopedEnv;

// A reply whose member `x` holds containers nested `levels` deep: the innermost empty one sits
// at depth `levels` (the reply object itself is at depth 0).
std::string NestedReply(int levels, bool objects = false) {
  // Each wrapper adds one level, either an array or an object whose only key is `a`. With levels =
  // 3 and arrays, the loops add two wrappers around the innermost pair, giving
  // {"ok":true,"x":[[[]]]}.
  std::string open = objects ? R"({"a":)" : "[";
  std::string close = objects ? "}" : "]";
  std::string innermost = objects ? "{}" : "[]";
  std::string out = R"({"ok":true,"x":)";
  for (int i = 1; i < levels; ++i) out += open;
  out += innermost;
  for (int i = 1; i < levels; ++i) out += close;
  return out + "}";
}

// Environments are compared as whole objects, so a variable that leaks from the parent fails the
// test just as a lost one does.
TEST(VuruTransportTest, ChildGetsTheMethodAndOnlyTheListedEnvironment) {
  CoreFixture core;
  std::string machine = (core.dir() / "machine").string();
  ScopedEnv system_root("SystemRoot", "C:\\Windows");
  // Present in the parent's environment and absent from both expected maps below, which proves the
  // child gets a chosen list and not a copy.
  ScopedEnv secret("VANTORA_UNRELATED_SECRET", "do-not-pass");
  ScopedEnv machine_root("VANTORA_MACHINE_ROOT", machine);
  NativeVuruVpnTransport transport(core.Options());

  ASSERT_TRUE(Call(transport, "connect_vuru_vpn",
                   {.epoch = "epoch-1", .params = R"({"subscriptionUrl":"x"})"}));
  {
    // Unset for the second request only, so the two recorded calls show both the passed and the
    // absent form.
    ScopedEnv no_root("SystemRoot", std::nullopt);
    ASSERT_TRUE(Call(transport, "vuru_vpn_status"));
  }

  auto calls = core.Calls();
  ASSERT_EQ(calls.size(), 2u);
  std::string program = CoreFixture::CoreProgram().toStdString();
  // Parameters stay off the command line: argv carries just the method, and the JSON arrives on
  // standard input unchanged.
  EXPECT_EQ(calls[0]["argv"], json({program, "--request", "connect_vuru_vpn"}));
  EXPECT_EQ(calls[0]["env"], json({{"SystemRoot", "C:\\Windows"},
                                   {"VANTORA_HOST_TOKEN_FILE", core.token().string()},
                                   {"VANTORA_HOST_EPOCH", "epoch-1"},
                                   {"VANTORA_MACHINE_ROOT", machine}}));
  EXPECT_EQ(calls[0]["stdin"], R"({"subscriptionUrl":"x"})");

  EXPECT_EQ(calls[1]["argv"], json({program, "--request", "vuru_vpn_status"}));
  // The two absent values are treated differently. Without SystemRoot the variable is left out
  // altogether, while a request without an epoch still passes VANTORA_HOST_EPOCH as an empty
  // string.
  EXPECT_EQ(calls[1]["env"], json({{"VANTORA_HOST_TOKEN_FILE", core.token().string()},
                                   {"VANTORA_HOST_EPOCH", ""},
                                   {"VANTORA_MACHINE_ROOT", machine}}));
  EXPECT_EQ(calls[1]["stdin"], "");
}

// A refusal with exit code 1 is still a reply, because `ok` is a boolean false and the caller
// needs its errorCode. An `ok` of true with exit code 1 contradicts itself and becomes
// process_exit_failed. Output of whitespace alone counts as no output at all.
TEST(VuruTransportTest, RepliesAreDecodedByTheirRules) {
  struct Case {
    const char* name;
    json reply;
    const char* code;  // nullptr: a reply comes back
    const char* message;
    // Expected exit code in the error's details; left empty, the details go unchecked, apart from
    // the encoding case, which has its own checks below.
    std::optional<int> exit_code;
  };
  const std::string head = R"({"ok":true,"pad":")";
  const std::string tail = R"("})";
  // The head is 18 bytes and the tail 2, so the frame is 20. The padding is then 131052 bytes for
  // a reply of exactly 131072, and 131053 for one byte more.
  const size_t frame = head.size() + tail.size();
  const std::string at_cap = head + std::string(131072 - frame, 'x') + tail;
  const std::string over_cap = head + std::string(131073 - frame, 'x') + tail;
  // Guards the padding arithmetic: if the head or tail were edited wrongly, the two cap cases
  // would no longer sit on either side of the limit.
  ASSERT_EQ(at_cap.size(), 131072u);
  const Case cases[] = {
      {"ok", {{"stdout", R"({"ok":true})"}}, nullptr, nullptr, {}},
      {"refused",
       {{"stdout", R"({"ok":false,"errorCode":"vuru_not_idle"})"}, {"exit", 1}},
       nullptr,
       nullptr,
       {}},
      {"ok with exit 1",
       {{"stdout", R"({"ok":true})"}, {"exit", 1}},
       "process_exit_failed",
       kMsgServiceNotResponding,
       1},
      {"ok as text", {{"stdout", R"({"ok":"true"})"}}, "invalid_report", kMsgInvalidReply, 0},
      {"array", {{"stdout", "[]"}}, "invalid_report", kMsgInvalidReply, 0},
      {"number", {{"stdout", "5"}}, "invalid_report", kMsgInvalidReply, 0},
      {"no ok", {{"stdout", R"({"state":"idle"})"}}, "invalid_report", kMsgInvalidReply, 0},
      {"not json", {{"stdout", "service crashed"}}, "invalid_report", kMsgBrokenReply, 0},
      {"nothing", {{"stdout", ""}, {"exit", 1}}, "ipc_empty_response", kMsgEmptyReply, 1},
      {"blank", {{"stdout", " \r\n\t"}}, "ipc_empty_response", kMsgEmptyReply, 0},
      {"not utf-8",
       {{"stdout_hex", "7b226f6b223a747275652c2278223a22ff227d"}},
       "invalid_report",
       kMsgBadEncoding,
       {}},
      {"exactly at the cap", {{"stdout", at_cap}}, nullptr, nullptr, {}},
      {"one byte over", {{"stdout", over_cap}}, "report_too_large", kMsgReplyTooLarge, {}},
      {"nested to the limit", {{"stdout", NestedReply(64)}}, nullptr, nullptr, {}},
      {"nested 30000 deep", {{"stdout", NestedReply(30000)}}, "invalid_report", kMsgBrokenReply, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no script or recorded call carries over from the one before.
    CoreFixture core;
    core.Script({{"vuru_vpn_status", json::array({c.reply})}});
    NativeVuruVpnTransport transport(core.Options());
    VuruReplyResult result = Call(transport, "vuru_vpn_status");
    if (c.code == nullptr) {
      ASSERT_TRUE(result) << result.error().error.toStdString();
      // Only the type is checked, since the accepted cases include a refusal whose `ok` is false.
      EXPECT_TRUE(result->value("ok").isBool());
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, c.code);
    EXPECT_EQ(result.error().message, Q(c.message));
    if (std::string(c.name) == "not utf-8") {
      ASSERT_TRUE(result.error().details);
      // Bad encoding is reported without an exit code, unlike the failures that DecodeResponse
      // reports for text that passed the UTF-8 check.
      EXPECT_EQ(result.error().details->exit_code, std::nullopt);
      // The count is of raw bytes as printed: 38 hex digits in the script make 19 bytes.
      EXPECT_EQ(result.error().details->stdout_bytes, 19);
    } else if (c.exit_code) {
      ASSERT_TRUE(result.error().details);
      EXPECT_EQ(result.error().details->exit_code, c.exit_code);
    }
  }
}

// The limit is 64 levels below the reply object, for arrays and objects alike. The bare array
// would be refused for its type anyway, but it must give the broken-reply text and not the
// invalid-reply text that a plain [] gets, so depth is judged before the type.
TEST(VuruTransportTest, NestingDeeperThanTheLimitIsABrokenReply) {
  struct Case {
    const char* name;
    std::string reply;
    bool accepted;
  };
  const Case cases[] = {
      {"arrays at the limit", NestedReply(64), true},
      {"objects at the limit", NestedReply(64, /*objects=*/true), true},
      {"arrays one past the limit", NestedReply(65), false},
      {"objects one past the limit", NestedReply(65, /*objects=*/true), false},
      {"arrays 30000 deep", NestedReply(30000), false},
      {"objects 30000 deep", NestedReply(30000, /*objects=*/true), false},
      {"a bare array 30000 deep", std::string(30000, '[') + std::string(30000, ']'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QByteArray bytes = QByteArray::fromStdString(c.reply);
    VuruReplyResult result = NativeVuruVpnTransport::DecodeResponse(bytes, 0);
    // Every case runs: a failed one must not hide a crash in a deeper one.
    if (c.accepted != result.has_value()) {
      ADD_FAILURE() << (result ? "accepted" : result.error().error.toStdString());
      continue;
    }
    if (c.accepted) {
      // Every level survives the conversion.
      auto child = [](const QJsonValue& v) {
        // An object without the key `a` yields Undefined, which marks the innermost level.
        if (!v.isArray()) return v.toObject().value("a");
        QJsonArray array = v.toArray();
        // An empty array is mapped to Undefined too, so one loop can walk both kinds of nesting.
        return array.isEmpty() ? QJsonValue(QJsonValue::Undefined) : array.at(0);
      };
      // Starts at 1 because the container at `x` is itself a level: [] counts as 1 and [[]] as 2.
      int levels = 1;
      for (QJsonValue v = result->value("x"); !child(v).isUndefined(); v = child(v)) ++levels;
      EXPECT_EQ(levels, 64);
      continue;
    }
    EXPECT_EQ(result.error().error, "invalid_report");
    EXPECT_EQ(result.error().message, Q(kMsgBrokenReply));
    ASSERT_TRUE(result.error().details);
    // The details give the size of the whole reply even when parsing stopped at the depth limit.
    EXPECT_EQ(result.error().details->stdout_bytes, bytes.size());
  }
}

// Method names match by exact case, and a refused request fails before any child is started.
TEST(VuruTransportTest, MethodsAndUpdateParametersAreChecked) {
  CoreFixture core;
  NativeVuruVpnTransport transport(core.Options());
  auto wrong_case = Call(transport, "Vuru_vpn_status");
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().error, "invalid_method");
  EXPECT_EQ(wrong_case.error().message, Q("Неизвестный метод IPC: Vuru_vpn_status"));

  // Even an empty object counts as parameters for this method.
  auto with_params = Call(transport, "update.status", {.params = "{}"});
  ASSERT_FALSE(with_params);
  EXPECT_EQ(with_params.error().error, "update_params_not_allowed");
  // With no message, Text() falls back to the error code.
  EXPECT_EQ(with_params.error().message, std::nullopt);
  EXPECT_TRUE(core.Calls().empty());

  // Blank text and a JSON null both mean "no parameters", so these requests go through.
  EXPECT_TRUE(Call(transport, "update.status", {.params = "  "}));
  EXPECT_TRUE(Call(transport, "update.status", {.params = "null"}));
  EXPECT_TRUE(Call(transport, "update.apply"));
  // Three calls for the three accepted requests; the two refused above added none.
  EXPECT_EQ(core.Calls().size(), 3u);
}

TEST(VuruTransportTest, MissingCoreMeansNotInstalled) {
  CoreFixture core;
  auto options = core.Options();
  // The token file is left in place, so the request gets past the token step and fails on starting
  // the program itself.
  options.core_executable = QString::fromStdString((core.dir() / "vantora-core").string());
  NativeVuruVpnTransport transport(options);
  auto result = Call(transport, "vuru_vpn_status");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, "service_unavailable");
  // The code service_unavailable is shared with a host that does not come up; only the message
  // tells the user whether to reinstall or to retry.
  EXPECT_EQ(result.error().message, Q(kMsgServiceNotInstalled));
}

// With no token file, the transport runs the service tool, polls for the file, and only then
// starts the core.
TEST(VuruTransportTest, MissingTokenStartsTheServiceAndWaitsForIt) {
  // The stand-in service tool records its arguments and brings the host up.
  CoreFixture core;
  std::filesystem::remove(core.token());
  auto sc = core.dir() / "sc";
  // The arguments are written before the token, so sc-args is complete by the time the token lets
  // the request go on. The short sleep makes the token appear late.
  fs::TestTempDir::Write(sc, "#!/bin/sh\necho \"$@\" > '" + (core.dir() / "sc-args").string() +
                                 "'\nsleep 0.05\necho token > '" + core.token().string() + "'\n");
  // The script is run as a program, so it needs the execute permission.
  std::filesystem::permissions(sc, std::filesystem::perms::owner_all);
  auto options = core.Options();
  options.sc_program = QString::fromStdString(sc.string());
  // The tool ends by itself once the token is there; a loaded machine must not cut it short.
  options.sc_timeout = std::chrono::seconds(60);
  // The transport's own 20 polls of 100 ms, with room for a slow machine.
  options.token_polls = 50;
  // 50 polls of 100 ms allow about 5 s, against about 2 s with the default options.
  options.token_poll_interval = std::chrono::milliseconds(100);
  NativeVuruVpnTransport transport(options);

  EXPECT_TRUE(Call(transport, "vuru_vpn_status"));
  // The shell's echo joins the arguments with a space and ends the line, hence the newline in the
  // expected text.
  EXPECT_EQ(fs::TestTempDir::Read(core.dir() / "sc-args"), "start VantoraNetworkHost\n");
  EXPECT_EQ(core.Calls().size(), 1u);
}

// Both cases must end in the same error and leave the core unstarted, since without a token the
// request cannot go further.
TEST(VuruTransportTest, HostThatNeverComesUpFailsWithoutStartingTheCore) {
  struct Case {
    const char* name;
    std::optional<std::string> sc_script;
  };
  for (const Case& c : {Case{"no service tool", std::nullopt},
                        Case{"service tool that hangs", "#!/bin/sh\nexec sleep 600\n"}}) {
    SCOPED_TRACE(c.name);
    CoreFixture core;
    std::filesystem::remove(core.token());
    auto options = core.Options();
    options.sc_timeout = std::chrono::milliseconds(300);
    if (c.sc_script) {
      auto sc = core.dir() / "sc";
      // `exec` replaces the shell with sleep, so killing the tool ends the sleeping process itself
      // and leaves no orphan behind.
      fs::TestTempDir::Write(sc, *c.sc_script);
      std::filesystem::permissions(sc, std::filesystem::perms::owner_all);
      options.sc_program = QString::fromStdString(sc.string());
    }
    NativeVuruVpnTransport transport(options);
    QElapsedTimer timer;
    timer.start();
    auto result = Call(transport, "vuru_vpn_status");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, "service_unavailable");
    EXPECT_EQ(result.error().message, Q(kMsgServiceNotResponding));
    // Far below the hanging tool's 600 s: it was killed, not waited for.
    EXPECT_LT(timer.elapsed(), 60000);
    EXPECT_TRUE(core.Calls().empty());
  }
}

TEST(VuruTransportTest, BudgetEndsAStuckChildAndKillsIt) {
  // The child records itself once it runs; on a loaded machine a short budget can end it
  // before that, leaving no process id to check. The budget grows until a stuck child is seen.
  for (int budget_ms : {300, 3000, 30000}) {
    SCOPED_TRACE(budget_ms);
    CoreFixture core;
    // The child sleeps 120 s, four times the largest budget, so an answer can't arrive before any
    // of the budgets runs out.
    core.Script({{"vuru_vpn_status", json::array({{{"sleep_ms", 120000}}})}});
    NativeVuruVpnTransport transport(core.Options());
    auto result =
        Call(transport, "vuru_vpn_status", {.budget = std::chrono::milliseconds(budget_ms)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, "timeout");
    EXPECT_EQ(result.error().message, Q(kMsgTimeout));
    auto calls = core.Calls();
    // The timeout itself was checked above; without a recorded call there is no process id, so the
    // next, larger budget is tried.
    if (calls.empty()) continue;
    ASSERT_EQ(calls.size(), 1u);
    pid_t pid = calls[0]["pid"].get<int>();
    // Signal 0 delivers nothing and only asks whether the process exists. The call fails once the
    // child has ended and been reaped, which may happen a little after the callback, hence the
    // wait.
    EXPECT_TRUE(ui::testing::WaitUntil([&] { return kill(pid, 0) != 0; }, 10000));
    // One child seen to die is enough; the failure below is reached only when no budget produced a
    // recorded call.
    return;
  }
  ADD_FAILURE() << "the core never started within any budget";
}

// The connect takes the single slot, the status queues behind it, and the stop, though requested
// last, starts at once.
TEST(VuruTransportTest, StopRunsBesideAConnectAndOthersWait) {
  CoreFixture core;
  // The connect answers only once the stop has started: were the stop queued behind it, the
  // connect would fail.
  core.Script({{"connect_vuru_vpn",
                json::array({{{"wait_for", "stop_vuru_vpn"}, {"stdout", R"({"ok":true})"}}})}});
  NativeVuruVpnTransport transport(core.Options());
  std::vector<std::pair<std::string, VuruReplyResult>> results;
  auto record = [&](std::string name) {
    // The name is copied because the parameter is gone once `record` returns, while `results` is
    // shared by reference so that all three callbacks append to one list in order of arrival.
    return [&results, name](VuruReplyResult r) { results.emplace_back(name, std::move(r)); };
  };
  transport.Request("connect_vuru_vpn", {.params = "{}"}, record("connect"));
  transport.Request("vuru_vpn_status", {}, record("status"));
  transport.Request("stop_vuru_vpn", {.params = "{}"}, record("stop"));
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return results.size() == 3; }, 60000));
  for (auto& [name, r] : results) {
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().error.toStdString());
  }
  // The status is answered after the connect it waited for. The stop runs beside both, so its
  // answer may come before or after theirs (its process can be held up past the status's whole
  // run on a loaded machine).
  auto answered = [&](const std::string& name) {
    // Position of the named answer in order of arrival. All three names are present, since the
    // wait above needed three results.
    return std::ranges::find(results, name, &std::pair<std::string, VuruReplyResult>::first) -
           results.begin();
  };
  EXPECT_LT(answered("connect"), answered("status"));

  std::map<std::string, int64_t> start, end;
  // The method is the third argument, after the program and `--request`, so argv[2] serves as the
  // key.
  for (const auto& call : core.Calls()) start[call["argv"][2]] = call["start_ms"];
  for (const auto& done : core.Calls("ends.jsonl")) end[done["method"]] = done["end_ms"];
  // Stamps are whole milliseconds, so two events in sequence may carry the same value; equality is
  // therefore accepted here and in the next check.
  EXPECT_LE(start["stop_vuru_vpn"], end["connect_vuru_vpn"]);
  EXPECT_GE(start["vuru_vpn_status"], end["connect_vuru_vpn"]);
}

// Each layer of a request gives up only after the layer inside it: the window's transport after
// the per-request client, the client after the host's connection watchdog, and the watchdog after
// the session's own deadline, so a timeout reaches the caller as the reply of the layer that owns
// it.
TEST(VuruTransportTest, DeadlinesNestFromTheWindowDownToTheSession) {
  for (const char* method :
       {"connect_vuru_vpn", "stop_vuru_vpn", "release_vuru_protection", "save_vuru_report",
        "collect_vuru_report", "vuru_vpn_status", "set_vuru_strict_mode", "set_vuru_auto_connect",
        "retry_vuru_vpn", "resolve_vuru_conflict"}) {
    SCOPED_TRACE(method);
    const auto window = NativeVuruVpnTransport::DefaultBudgetForMethod(QString::fromLatin1(method));
    const std::optional<vantora::core::MethodRule> client =
        vantora::core::RequestMethodRule(method);
    // The rule is optional and is dereferenced below, so a method unknown to the request client
    // must stop the test here.
    ASSERT_TRUE(client);
    const auto watchdog = vantora::host::RaisedWatchdog(method);
    const auto session = vantora::vuru::SessionMethodDeadline(method);
    // Strictly greater at each step: with equal deadlines, either layer could give up first and
    // the caller might get the wrong layer's error.
    EXPECT_GT(window, client->budget);
    EXPECT_GT(client->budget, watchdog);
    EXPECT_GT(watchdog, session);
  }
  // The session operations wait no less than the transport does.
  EXPECT_GE(kConnectBudget, NativeVuruVpnTransport::DefaultBudgetForMethod("connect_vuru_vpn"));
  // Equality is enough for these, unlike the strict chain above.
  EXPECT_GE(kStopBudget, NativeVuruVpnTransport::DefaultBudgetForMethod("stop_vuru_vpn"));
  EXPECT_GE(kReleaseBudget,
            NativeVuruVpnTransport::DefaultBudgetForMethod("release_vuru_protection"));
  // These three methods share one budget, so it has to cover the longest of their transport
  // budgets.
  for (const char* method : {"retry_vuru_vpn", "set_vuru_strict_mode", "set_vuru_auto_connect"}) {
    EXPECT_GE(kSettingBudget, NativeVuruVpnTransport::DefaultBudgetForMethod(method)) << method;
  }
  EXPECT_GE(kReportBudget, NativeVuruVpnTransport::DefaultBudgetForMethod("save_vuru_report"));
  const std::optional<vantora::core::MethodRule> identity =
      vantora::core::RequestMethodRule("host_identity");
  ASSERT_TRUE(identity);
  // Checked apart from the loop, with no session deadline in the comparison: the chain here runs
  // from the window to the client to the watchdog.
  EXPECT_GT(NativeVuruVpnTransport::DefaultBudgetForMethod("host_identity"), identity->budget);
  EXPECT_GT(identity->budget, vantora::host::RaisedWatchdog("host_identity"));
}

}  // namespace
}  // namespace vantora::ui::vuru
