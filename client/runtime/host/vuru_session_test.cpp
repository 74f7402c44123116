// The VPN session methods through the control server and a real pipe, over the session
// controller with an engine and a protection double.
#include "client/runtime/host/vuru_session.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/host/host_test_support.h"
#include "testing/vuru/session_test_support.h"

namespace vantora::host {
namespace {

using testing::Call;
using testing::Harness;

constexpr std::string_view kRetryMessage = "Не удалось подключиться. Попробуйте ещё раз.";

// Each test gets its own doubles, shared with the session it builds. The constructor body runs
// after the members are initialised, so protection_ already exists when it is put into options_.
class VuruSessionServerTest : public ::testing::Test {
 protected:
  VuruSessionServerTest() { options_.protection = protection_; }

  // Anything the session should see in options_ is set before this call, since the VuruVPN is
  // built from it here. The fixture keeps vpn_ as a second owner beside the controller.
  Controller WithSession() {
    vpn_ = std::make_shared<vuru::VuruVPN>(options_, factory_.Factory());
    Controller c;
    c.Mode = LegacyMode{.VuruVPN = NewVuruSession(vpn_)};
    return c;
  }
  // Sends one request under the harness's current epoch and blocks for its reply line. Parsing
  // runs with exceptions off, so a line that is not JSON comes back as a discarded value and not
  // as a throw.
  static nlohmann::json Reply(const Harness& h, std::string method, std::string params = "") {
    const std::string line = Call(h.Req(std::move(method), std::move(params), h.epoch()));
    return nlohmann::json::parse(line, nullptr, false);
  }

  testing::HostFixtureEnv env_;
  // Held by pointer so that a test can read the call counts while the session uses the same
  // double.
  std::shared_ptr<vuru::test::ProtectionDouble> protection_ =
      std::make_shared<vuru::test::ProtectionDouble>();
  vuru::test::FactoryDouble factory_;
  vuru::VuruVPNOptions options_;
  std::shared_ptr<vuru::VuruVPN> vpn_;
};

TEST_F(VuruSessionServerTest, ParameterErrorsCarryNoStatusAndOperationErrorsDo) {
  Harness h(WithSession());
  struct Case {
    std::string method;
    std::string params;
    std::string error;
    bool status;  // the reply carries the status taken after the operation
  };
  // The first six rows fail on their parameters, the last two get past them and fail in the
  // operation. An empty object is not treated alike: vuru_vpn_status and release_vuru_protection
  // refuse "{}", while retry_vuru_vpn takes both "{}" and null as no parameters and refuses a
  // member such as "now".
  const std::vector<Case> cases = {
      {"vuru_vpn_status", "{}", "unexpected_params", false},
      {"release_vuru_protection", "{}", "unexpected_params", false},
      {"retry_vuru_vpn", R"({"now":true})", "unexpected_params", false},
      {"stop_vuru_vpn", R"({"sessionId":"","force":true})", "invalid_request", false},
      {"stop_vuru_vpn", "", "invalid_request", false},
      {"set_vuru_strict_mode", R"({"strictMode":"yes"})", "invalid_request", false},
      {"retry_vuru_vpn", "null", "vuru_not_reconnecting", true},
      {"retry_vuru_vpn", "{}", "vuru_not_reconnecting", true},
  };
  for (const Case& c : cases) {
    nlohmann::json reply = Reply(h, c.method, c.params);
    SCOPED_TRACE(c.method + " " + c.params);
    // Stops before the indexing below, which throws on a value that is not an object. On an
    // object, indexing a missing key yields null, so an absent member fails its comparison.
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_EQ(reply["hostEpoch"], h.epoch());
    if (c.status) {
      EXPECT_EQ(reply["errorCode"], c.error);
      EXPECT_EQ(reply["errorMessage"], kRetryMessage);
      EXPECT_EQ(reply["state"], "idle");
      EXPECT_EQ(reply["diagnostic"]["state"], "idle");
    } else {
      // Counted and not indexed, because operator[] on a mutable json object would insert the very
      // key whose absence is being checked.
      for (const char* key : {"errorCode", "errorMessage", "state", "diagnostic"}) {
        EXPECT_EQ(reply.count(key), 0u) << key;
      }
    }
  }
  // Nothing reached the session's engine or protection.
  EXPECT_EQ(factory_.engine->start_calls(), 0);
  EXPECT_EQ(protection_->arm_calls(), 0);
  EXPECT_EQ(protection_->release_calls(), 0);

  // The status reply carries the session's own status document with its members in order.
  const std::string line = Call(h.Req("vuru_vpn_status", "", h.epoch()));
  // Matched against the raw line because nlohmann::json sorts object keys when it parses, which
  // would lose the member order this check is about.
  EXPECT_NE(line.find(R"("ok":true,"state":"idle","diagnostic":{"state":"idle","healthy":false,)"
                      R"("cleanupVerified":true,"protectionActive":false,"strictMode":false,)"
                      R"("diagnostics":{)"),
            std::string::npos)
      << line;
  // An idle session has no id, and the search covers the nested diagnostic as well as the top
  // level.
  EXPECT_EQ(line.find("sessionId"), std::string::npos) << line;
}

TEST_F(VuruSessionServerTest, WithoutASessionEveryMethodIsNotFound) {
  // A default Controller has no VuruVPN in its Mode. The requests below carry no parameters, yet
  // stop_vuru_vpn answers method_not_found and not the invalid_request it gives for the same input
  // when a session exists.
  Harness h(Controller{});
  for (const char* method :
       {"connect_vuru_vpn", "save_vuru_report", "collect_vuru_report", "stop_vuru_vpn",
        "vuru_vpn_status", "release_vuru_protection", "set_vuru_strict_mode",
        "set_vuru_auto_connect", "retry_vuru_vpn", "resolve_vuru_conflict"}) {
    nlohmann::json reply = Reply(h, method);
    EXPECT_EQ(reply["error"], "method_not_found") << method;
    EXPECT_EQ(reply.count("state"), 0u) << method;
  }
}

TEST_F(VuruSessionServerTest, ConnectStopAndServerCloseDriveTheSession) {
  Harness h(WithSession());

  nlohmann::json connected = Reply(h, "connect_vuru_vpn", R"({"config":{}})");
  ASSERT_EQ(connected["ok"], true) << connected.dump();
  EXPECT_EQ(connected["state"], "connected");
  const std::string session_id = connected["sessionId"].get<std::string>();
  // The id is 64 lower-case hexadecimal digits, and later replies must repeat it exactly.
  EXPECT_EQ(session_id.size(), 64u);
  EXPECT_EQ(session_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(connected.contains("connectedSince"));
  EXPECT_EQ(connected["diagnostic"]["state"], "connected");

  // A second connect while one is up is refused and leaves the session as it was.
  nlohmann::json again = Reply(h, "connect_vuru_vpn", R"({"config":{}})");
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["state"], "connected");
  EXPECT_EQ(again["sessionId"], session_id);
  // Still one start: the refusal came before the engine was asked again.
  EXPECT_EQ(factory_.engine->start_calls(), 1);

  // An empty object passes the parameter check but names no session. With a connected session that
  // is a mismatch, so the engine is not stopped and the reply reports the state as still
  // connected.
  nlohmann::json mismatch = Reply(h, "stop_vuru_vpn", "{}");
  EXPECT_EQ(mismatch["error"], "vuru_session_mismatch");
  EXPECT_EQ(mismatch["errorCode"], "vuru_session_mismatch");
  EXPECT_EQ(mismatch["state"], "connected");
  EXPECT_EQ(factory_.engine->stop_calls(), 0);

  nlohmann::json stopped =
      Reply(h, "stop_vuru_vpn", nlohmann::json{{"sessionId", session_id}}.dump());
  EXPECT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(stopped["state"], "idle");
  EXPECT_EQ(stopped.count("sessionId"), 0u);
  EXPECT_EQ(factory_.engine->stop_calls(), 1);
  // A lower bound, as the test does not fix how often a stop releases the protection.
  EXPECT_GE(protection_->release_calls(), 1);

  // The server's close shuts a running session down.
  ASSERT_EQ(Reply(h, "connect_vuru_vpn", R"({"config":{}})")["ok"], true);
  // The same VuruVPN has connected again after its stop, so the engine's stop count goes from 1 to
  // 2 when the server closes without a stop request.
  EXPECT_TRUE(h.server().Close());
  EXPECT_EQ(factory_.engine->stop_calls(), 2);
  EXPECT_FALSE(factory_.engine->Running());
}

// Each request has its own handler: the status answers while a connect waits on its engine, and
// a stop sent meanwhile ends that connect.
TEST_F(VuruSessionServerTest, StatusAndStopAnswerWhileAConnectRuns) {
  // Set before the session exists, so the first start is certain to meet the gate.
  factory_.engine->start_gate = std::make_shared<vuru::test::Gate>();
  Harness h(WithSession());
  // Runs on another thread because Reply blocks until the connect is answered. The future is
  // declared after h, so its destructor, which waits for the task, runs while the harness still
  // exists.
  std::future<nlohmann::json> connect = std::async(
      std::launch::async, [&] { return Reply(h, "connect_vuru_vpn", R"({"config":{}})"); });
  // Waits until the engine's start has been entered. Without this the status below could be taken
  // before the connect began and read "idle".
  factory_.engine->start_gate->entered.Wait();

  nlohmann::json status = Reply(h, "vuru_vpn_status");
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["state"], "connecting");

  // While connecting, a stop without a sessionId is accepted, unlike the same request on a
  // connected session. The test does not open the gate itself, so connect.get() below depends on
  // this stop to end the waiting start.
  nlohmann::json stopped = Reply(h, "stop_vuru_vpn", "{}");
  EXPECT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(stopped["state"], "idle");
  nlohmann::json connected = connect.get();
  EXPECT_EQ(connected["ok"], false);
  EXPECT_EQ(connected["state"], "idle");
  EXPECT_EQ(Reply(h, "vuru_vpn_status")["state"], "idle");
}

TEST_F(VuruSessionServerTest, FailedConnectAnswersItsCodeMessageAndTheStatusAfterCleanup) {
  // The engine's own text is not what the reply shows: the error becomes the code
  // vuru_connect_failed with a fixed message for the user.
  factory_.engine->start_error = Error("engine refused to start");
  Harness h(WithSession());
  nlohmann::json reply = Reply(h, "connect_vuru_vpn", R"({"config":{}})");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], reply["errorCode"]);
  EXPECT_EQ(reply["errorCode"], "vuru_connect_failed");
  EXPECT_EQ(reply["errorMessage"],
            "Не удалось запустить подключение. Перезапустите приложение и попробуйте ещё раз.");
  // The status after the cleanup: the failed session with its id and trace.
  EXPECT_EQ(reply["state"], "failed");
  // The state is "failed" and not "idle", and the session id is kept at both levels so that the
  // reply can be matched to its trace.
  EXPECT_EQ(reply["diagnostic"]["state"], "failed");
  EXPECT_EQ(reply["sessionId"], reply["diagnostic"]["sessionId"]);
  // With cleanup as the last recorded check, the status must have been taken after the cleanup
  // ran.
  EXPECT_EQ(reply["diagnostic"]["diagnostics"]["checks"].back()["stage"], "cleanup");
  EXPECT_EQ(factory_.engine->Running(), false);
}

}  // namespace
}  // namespace vantora::host
