// Closing a competing application against the stand-in tasklist and taskkill of a test machine,
// on a manual clock; the service is asked through the fake core.
#include "ui/conflicts/vuru_conflict_resolver.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <nlohmann/json.hpp>

#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/systools/systools.h"
#include "ui/conflicts/conflicts_test_support.h"
#include "ui/conflicts/service_conflict_close.h"
#include "ui/testing/qt_wait.h"
#include "ui/testing/vuru_test_support.h"

namespace vantora::ui::conflicts {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

using vuru::testing::Q;

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM)); }

  void Processes(const json& rows) {
    ASSERT_TRUE(platform::WriteTable(root_.path() / "processes.json", rows));
  }
  // A table that cannot be read, or is not an array, gives an empty list.
  std::vector<int64_t> Pids() {
    std::vector<int64_t> pids;
    if (auto table = platform::ReadTable(root_.path() / "processes.json");
        table && table->is_array()) {
      for (const auto& row : *table) pids.push_back(row["pid"].get<int64_t>());
    }
    return pids;
  }
  // "tool arg arg…" of every stand-in launch, in order.
  std::vector<std::string> Launches() {
    std::vector<std::string> out;
    for (const platform::LaunchRecord& record :
         platform::ReadLaunchRecords().value_or(std::vector<platform::LaunchRecord>{})) {
      // Arguments are joined by single spaces, so tool "taskkill" with "/PID" and "4100" reads
      // "taskkill /PID 4100".
      std::string line = record.tool;
      for (const std::string& arg : record.args) line += " " + arg;
      out.push_back(line);
    }
    return out;
  }

  // Turns the callback into a return value by waiting until it has run. The limit of 60000 ms is
  // real time, while the close window passes on `clock_`.
  ConflictResolutionResult Resolve(const QString& app, std::optional<qint64> pid,
                                   ServiceCloseFunction service) {
    VuruConflictResolver resolver(&controller_, std::move(service), &clock_);
    std::optional<ConflictResolutionResult> result;
    resolver.resolve(app, pid, [&](ConflictResolutionResult r) { result = std::move(r); });
    EXPECT_TRUE(ui::testing::WaitUntil([&] { return result.has_value(); }, 60000));
    // Without an answer the test gets a result with `error` set, which can be told from both a
    // close and a request to close by hand.
    return result.value_or(ConflictResolutionResult::failed(Q("no answer")));
  }

  static ServiceCloseFunction ServiceSays(bool closed) {
    return [closed](const QString&, std::function<void(bool)> done) {
      // Answers from the event loop rather than inside the call, so the attempt has to survive
      // between the question and the reply.
      QTimer::singleShot(0, [closed, done] { done(closed); });
    };
  }

  // Declared first, so it is built before the controller and the clock and destroyed after them.
  platform::machine_test::TempMachineRoot root_;
  WindowsConflictProcessController controller_;
  testing::ManualResolverClock clock_;
};

TEST_F(ResolverTest, StragglersAreForcedAfterTheCloseWindow) {
  // Neither matching name equals "Clash", and both processes ignore the plain close request. The
  // explorer.exe row is the bystander that must survive.
  Processes(json::array({{{"pid", 4100}, {"name", "clash-verge.exe"}, {"close", "ignore"}},
                         {{"pid", 4150}, {"name", "explorer.exe"}},
                         {{"pid", 4200}, {"name", "CFW.exe"}, {"close", "ignore"}}}));
  ConflictResolutionResult result = Resolve(Q("Clash"), std::nullopt, ServiceSays(false));
  EXPECT_TRUE(result.closed);
  EXPECT_EQ(Pids(), std::vector<int64_t>{4150});
  // Force may start only once the window of 5000 ms has passed on the manual clock.
  EXPECT_GE(clock_.waited, VuruConflictResolver::kGracefulCloseWindow);
  std::vector<std::string> launches = Launches();
  // Guards the indexing below. Five is the least possible: one listing, two close requests and two
  // forces, with the checks in between not counted.
  ASSERT_GE(launches.size(), 5u);
  EXPECT_EQ(launches[0], "tasklist /FO CSV /NH");
  EXPECT_EQ(launches[1], "taskkill /PID 4100");
  EXPECT_EQ(launches[2], "taskkill /PID 4200");
  // Searched for anywhere in the list, because the number of launches before the forces is not
  // fixed here.
  EXPECT_NE(std::find(launches.begin(), launches.end(), "taskkill /F /PID 4100"), launches.end());
  EXPECT_NE(std::find(launches.begin(), launches.end(), "taskkill /F /PID 4200"), launches.end());
}

TEST_F(ResolverTest, OutcomesByMachine) {
  // `message` is empty where no manual step is expected, and `left` lists the ids that must still
  // be in the table afterwards.
  struct Case {
    const char* name;
    json processes;
    const char* app;
    std::optional<qint64> pid;
    bool closed;
    std::optional<const char*> message;
    std::vector<int64_t> left;
  };
  // Process 11 survives even force, so the outcome is the elevated message with 11 left. Process
  // 12 refuses the request but goes when forced. Process 13 does not match "Happ" and is reached
  // only through the id passed in; process 14 has no such id, so the list stays empty and it is
  // left alone.
  const Case cases[] = {
      // Gone on the close request: the Russian notice of an empty listing means not running.
      {"foo",
       json::array({{{"pid", 10}, {"name", "foo.exe"}}}),
       "Foo",
       std::nullopt,
       true,
       std::nullopt,
       {}},
      {"elevated",
       json::array(
           {{{"pid", 11}, {"name", "tailscale.exe"}, {"close", "ignore"}, {"elevated", true}}}),
       "Tailscale",
       std::nullopt,
       false,
       kMsgProgramElevated,
       {11}},
      {"console program forced",
       json::array({{{"pid", 12}, {"name", "openvpn.exe"}, {"close", "refuse"}}}),
       "OpenVPN",
       std::nullopt,
       true,
       std::nullopt,
       {}},
      {"named id only",
       json::array({{{"pid", 13}, {"name", "other.exe"}}}),
       "Happ",
       13,
       true,
       std::nullopt,
       {}},
      {"nothing found",
       json::array({{{"pid", 14}, {"name", "other.exe"}}}),
       "Happ",
       std::nullopt,
       false,
       kMsgProgramNotFound,
       {14}},
  };
  for (const Case& c : cases) {
    // Replaces the whole table, so no row of an earlier case is left. The clock runs on across the
    // cases, which is harmless because each attempt sets its deadline from its own Now().
    Processes(c.processes);
    // The service says no in each case, so the outcome comes from the process steps alone.
    ConflictResolutionResult result = Resolve(Q(c.app), c.pid, ServiceSays(false));
    EXPECT_EQ(result.closed, c.closed) << c.name;
    EXPECT_EQ(result.message, c.message ? std::optional<QString>(Q(*c.message)) : std::nullopt)
        << c.name;
    // Would also catch the "no answer" result that Resolve gives when the wait runs out.
    EXPECT_FALSE(result.error) << c.name;
    EXPECT_EQ(Pids(), c.left) << c.name;
  }
}

TEST_F(ResolverTest, IsRunningReadsTheRowsNotTheNotice) {
  // The digit 2 occurs in both ids, so a search of the listing's text would report process 2 as
  // running; only a comparison of whole ids gets all three right.
  Processes(json::array({{{"pid", 21}, {"name", "happ.exe"}}, {{"pid", 212}, {"name", "x.exe"}}}));
  for (const auto& [pid, running] : {std::pair<qint64, bool>{21, true}, {2, false}, {212, true}}) {
    std::optional<bool> answer;
    controller_.isRunning(pid, [&](bool r) { answer = r; });
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, running) << pid;
  }
}

TEST_F(ResolverTest, TheServiceIsAskedFirstAndItsCloseEndsWithoutPolling) {
  vuru::testing::CoreFixture core;
  core.Script({{"host_identity", json::array({{{"stdout", R"({"ok":true,"hostEpoch":"e1"})"}}})},
               {"resolve_vuru_conflict", json::array({{{"stdout", R"({"ok":true})"}}})}});
  vuru::NativeVuruVpnTransport transport(testing::FakeCoreOptions(core));
  vuru::ConnectionDiagnosticsSink sink;
  vuru::VuruVpnServiceIpc client(&transport, &sink);

  // The process ignores the close request, so a closed result can come only from the service's
  // yes.
  Processes(json::array({{{"pid", 31}, {"name", "happ.exe"}, {"close", "ignore"}}}));
  ConflictResolutionResult result = Resolve(Q("Happ"), std::nullopt, ServiceCloseThrough(&client));
  EXPECT_TRUE(result.closed);
  // No wait at all shows that the attempt ended before its first poll.
  EXPECT_EQ(clock_.waited, milliseconds(0));
  // The full list is compared, so an extra check or a force would fail the test.
  EXPECT_EQ(Launches(), (std::vector<std::string>{"tasklist /FO CSV /NH", "taskkill /PID 31"}));
  std::vector<json> calls = core.Calls();
  // Two calls for one question: the scripted host_identity and then the close itself, whose
  // application name travels as JSON on stdin.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["argv"][2], "resolve_vuru_conflict");
  EXPECT_EQ(json::parse(calls[1]["stdin"].get<std::string>()), (json{{"appName", "Happ"}}));

  // A refusal, or no service at all, goes on to the watch.
  core.Script({{"resolve_vuru_conflict", json::array({{{"stdout", R"({"ok":false})"}}})}});
  EXPECT_FALSE(Resolve(Q("Happ"), std::nullopt, ServiceCloseThrough(&client)).message->isEmpty());
  EXPECT_GE(clock_.waited, VuruConflictResolver::kGracefulCloseWindow);
}

}  // namespace
}  // namespace vantora::ui::conflicts
