/*
 * Checks the session methods by calling the dispatcher as the control pipe would, with a method
 * name and raw parameter text. The fixture builds a real session over test doubles and a manual
 * clock, and its hooks record what they are given. Tests then compare three things: the reply's
 * fields, the session's own status, and the recorded calls. The session is built on first use, so
 * changes to the options have to come before the first call that needs it.
 */
#include "client/runtime/vuru/session/session_methods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/vuru/session_test_support.h"

namespace vantora::vuru {
namespace {

using test::ConnectRunner;
using test::FactoryDouble;
using test::ProtectionDouble;

// Holds one session per test along with the doubles and records that its hooks write to.
class SessionMethodsTest : public ::testing::Test {
 protected:
  SessionMethodsTest() {
    options_.protection = protection_;
    options_.hooks.SaveSettings = [this](bool strict) -> vantora::Status {
      saved_strict_.push_back(strict);
      return OkStatus();
    };
    options_.hooks.SetAutoConnect = [this](bool flag) -> vantora::Status {
      saved_auto_.push_back(flag);
      // The flag is recorded before the failure is returned, so a test can see that the save was
      // attempted even when it fails.
      if (auto_connect_error_) return *auto_connect_error_;
      return OkStatus();
    };
    options_.hooks.ResolveConflict = [this](const Context&,
                                            std::string_view app) -> vantora::Status {
      resolved_.emplace_back(app);
      return OkStatus();
    };
  }
  VuruVPN& Vpn() {
    // Built late so that a test can still add hooks to options_, as the report test does.
    if (!vpn_) vpn_ = std::make_unique<VuruVPN>(options_, factory_.Factory(), nullptr, clock_);
    return *vpn_;
  }
  SessionReply Call(std::string_view method, std::string_view params) {
    // The pipe handle stays at its default 0; a test that needs a handle calls the dispatcher
    // directly.
    return DispatchVuruVPN(Context::Background(clock_), Vpn(), method, params);
  }
  void Connect() {
    // A failed ASSERT leaves only this helper, so the calling test would carry on with a session
    // that is not connected.
    ASSERT_TRUE(ConnectRunner(Vpn(), clock_, R"({"config":{}})").Wait().has_value());
  }

  ManualClock clock_;
  std::shared_ptr<ProtectionDouble> protection_ = std::make_shared<ProtectionDouble>();
  FactoryDouble factory_;
  VuruVPNOptions options_;
  // Declared after the clock, factory and options, so it is destroyed before them.
  std::unique_ptr<VuruVPN> vpn_;
  std::vector<bool> saved_strict_;
  std::vector<bool> saved_auto_;
  // While unset, the autoconnect hook succeeds.
  std::optional<Error> auto_connect_error_;
  std::vector<std::string> resolved_;
};

TEST_F(SessionMethodsTest, ParametersAreRefusedBeforeTheSessionIsTouched) {
  // A live session makes the check meaningful: a stop or release that slipped through would change
  // the state tested at the end.
  Connect();
  struct Case {
    std::string_view method;
    std::string_view params;
    std::string_view want;
  };
  // The rows cover each way of refusing: methods that accept no text at all, retry's comparison
  // with the empty forms, and the strict decoder's answer to empty text, a non-object, an unknown
  // member and a wrong type.
  const std::vector<Case> cases = {
      {"vuru_vpn_status", "{}", "unexpected_params"},
      {"vuru_vpn_status", "null", "unexpected_params"},
      {"release_vuru_protection", "{}", "unexpected_params"},
      {"retry_vuru_vpn", R"({"now":true})", "unexpected_params"},
      {"retry_vuru_vpn", "[]", "unexpected_params"},
      {"stop_vuru_vpn", "", "invalid_request"},
      {"stop_vuru_vpn", "null", "invalid_request"},
      {"stop_vuru_vpn", R"({"sessionId":"x","force":true})", "invalid_request"},
      {"stop_vuru_vpn", R"({"sessionId":7})", "invalid_request"},
      {"set_vuru_strict_mode", R"({"strictMode":"yes"})", "invalid_request"},
      {"set_vuru_strict_mode", "", "invalid_request"},
      {"set_vuru_auto_connect", R"({"autoConnect":true,"strictMode":true})", "invalid_request"},
  };
  for (const Case& c : cases) {
    SessionReply reply = Call(c.method, c.params);
    EXPECT_FALSE(reply.ok) << c.method << " " << c.params;
    EXPECT_EQ(reply.error, c.want) << c.method << " " << c.params;
    EXPECT_TRUE(reply.state.empty()) << c.method;  // a refusal carries no status
    EXPECT_TRUE(reply.diagnostic.empty()) << c.method;
  }
  EXPECT_EQ(Vpn().Status().state, "connected");
  // Counted over all rows, so not one of the four refused stops reached the engine.
  EXPECT_EQ(factory_.engine->stop_calls(), 0);
  EXPECT_TRUE(saved_strict_.empty());
  EXPECT_TRUE(saved_auto_.empty());
}

TEST_F(SessionMethodsTest, StatusReplyCarriesTheWholeStatusDocument) {
  Connect();
  SessionReply reply = Call("vuru_vpn_status", "");
  VuruVPNStatus status = Vpn().Status();
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.state, "connected");
  EXPECT_EQ(reply.session_id, status.session_id);
  ASSERT_TRUE(reply.connected_since.has_value());
  // The prefix fixes the order of the first two members and ends at the id's opening quote, since
  // the id is compared separately above.
  EXPECT_TRUE(reply.diagnostic.starts_with(R"({"state":"connected","sessionId":")"));
  EXPECT_NE(reply.diagnostic.find(R"("diagnostics":{"schema":1,"attempt":1,)"), std::string::npos);
}

// No session is connected here, so each call is bound to fail. The error tells how far it got:
// vuru_not_reconnecting comes from the session, whereas unexpected_params would mean the text was
// turned away first.
TEST_F(SessionMethodsTest, RetryAcceptsTheFourEmptyFormsAndNeedsALiveSession) {
  for (std::string_view params : {"", "{}", "null", "  null \n"}) {
    SessionReply reply = Call("retry_vuru_vpn", params);
    EXPECT_FALSE(reply.ok) << params;
    EXPECT_EQ(reply.error, "vuru_not_reconnecting") << params;
    EXPECT_EQ(reply.error_code, "vuru_not_reconnecting");
    EXPECT_EQ(reply.error_message, "Не удалось подключиться. Попробуйте ещё раз.");
    EXPECT_EQ(reply.state, "idle");  // refused by the session: the status comes along
  }
}

TEST_F(SessionMethodsTest, StopNamesItsSession) {
  Connect();
  // "{}" is a valid request with an empty id. It gets past the decoder, the session answers with a
  // mismatch, and the connection stays up.
  SessionReply empty = Call("stop_vuru_vpn", "{}");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.error, "vuru_session_mismatch");
  EXPECT_EQ(empty.state, "connected");
  const std::string id = Vpn().Status().session_id;
  SessionReply stopped = Call("stop_vuru_vpn", R"({"sessionId":")" + id + R"("})");
  EXPECT_TRUE(stopped.ok) << stopped.error;
  EXPECT_EQ(stopped.state, "idle");
  EXPECT_TRUE(stopped.session_id.empty());
  // One release over both calls: the mismatched stop released nothing.
  EXPECT_EQ(protection_->release_calls(), 1);
}

TEST_F(SessionMethodsTest, FailedConnectAnswersItsCodeMessageAndTheStatusAfterCleanup) {
  // Set before the first call, so that the engine's start fails inside connect.
  factory_.engine->start_error = Error("vuru_tun_identity_changed");
  SessionReply reply = Call("connect_vuru_vpn", R"({"config":{}})");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "vuru_tun_identity_changed");
  EXPECT_EQ(reply.error_code, "vuru_tun_identity_changed");
  EXPECT_EQ(reply.error_message,
            "Сетевой интерфейс не создан. Перезапустите приложение и попробуйте ещё раз.");
  EXPECT_EQ(reply.state, "failed");
  // A failed session keeps its id, in contrast to a stopped one, whose id is empty.
  EXPECT_EQ(reply.session_id.size(), 64u);
  // Shows that the reply's status was taken after cleanup had finished, not at the moment of
  // failure.
  EXPECT_NE(reply.diagnostic.find(R"("cleanupVerified":true)"), std::string::npos);
}

TEST_F(SessionMethodsTest, StrictModeLeavesAutoConnectAloneUnlessNamed) {
  EXPECT_TRUE(Call("set_vuru_strict_mode", R"({"strictMode":true})").ok);
  EXPECT_EQ(saved_strict_, std::vector<bool>{true});
  EXPECT_TRUE(saved_auto_.empty());

  // From here on the autoconnect hook fails while strict mode still saves, so the reply holds this
  // one error and not a joined text.
  auto_connect_error_ = Error("settings_write_failed");
  SessionReply both = Call("set_vuru_strict_mode", R"({"strictMode":false,"autoConnect":true})");
  EXPECT_FALSE(both.ok);
  EXPECT_EQ(both.error, "settings_write_failed");
  // The second strict value stays saved although the autoconnect step failed; nothing is rolled
  // back.
  EXPECT_EQ(saved_strict_, (std::vector<bool>{true, false}));
  EXPECT_EQ(saved_auto_, std::vector<bool>{true});
  EXPECT_EQ(both.state, "idle");
}

TEST_F(SessionMethodsTest, ConflictAndReportHooks) {
  // Malformed text still succeeds and reaches the hook with an empty name; in the next call the
  // unknown "extra" is ignored and the name is kept.
  EXPECT_TRUE(Call("resolve_vuru_conflict", "{not json").ok);
  EXPECT_TRUE(Call("resolve_vuru_conflict", R"({"appName":"OtherVPN","extra":1})").ok);
  EXPECT_EQ(resolved_, (std::vector<std::string>{"", "OtherVPN"}));

  // The fixture installs no report hook, which is what yields method_not_supported.
  SessionReply unsupported = Call("collect_vuru_report", "{}");
  EXPECT_FALSE(unsupported.ok);
  EXPECT_EQ(unsupported.error, "method_not_supported");
  EXPECT_TRUE(unsupported.state.empty());
}

// Both report methods reach the hook with the parameters and the pipe connection they came on,
// and answer its document as the reply's diagnostic, or its failure as the error.
TEST_F(SessionMethodsTest, ReportHookGetsTheCallersConnection) {
  std::vector<std::pair<std::string, uintptr_t>> calls;
  // Installed before the first Vpn() call, which builds the session from these options.
  options_.hooks.CollectReport = [&](const Context&, std::string_view params,
                                     uintptr_t pipe) -> Result<std::string> {
    calls.emplace_back(params, pipe);
    if (params == "fail") return Error("create_report_file_failed");
    return std::string(R"({"zipPath":"/x/r.zip","fileName":"r.zip","sizeBytes":1})");
  };
  SessionReply saved = DispatchVuruVPN(Context::Background(clock_), Vpn(), "save_vuru_report",
                                       "{}", 42);
  EXPECT_TRUE(saved.ok);
  EXPECT_EQ(saved.diagnostic, R"({"zipPath":"/x/r.zip","fileName":"r.zip","sizeBytes":1})");
  SessionReply failed =
      DispatchVuruVPN(Context::Background(clock_), Vpn(), "collect_vuru_report", "fail", 7);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "create_report_file_failed");
  // "fail" is not JSON, yet it arrives unchanged, so the dispatcher does not parse report
  // parameters.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, uintptr_t>>{{"{}", 42}, {"fail", 7}}));
}

// One check per tier, plus the second method of the two longer ones. The expected 55 s for status
// equals the default used for names outside the table.
TEST_F(SessionMethodsTest, DeadlinesByMethod) {
  EXPECT_EQ(SessionMethodDeadline("collect_vuru_report"), std::chrono::seconds(120));
  EXPECT_EQ(SessionMethodDeadline("save_vuru_report"), std::chrono::seconds(120));
  EXPECT_EQ(SessionMethodDeadline("connect_vuru_vpn"), std::chrono::seconds(100));
  EXPECT_EQ(SessionMethodDeadline("stop_vuru_vpn"), std::chrono::seconds(100));
  EXPECT_EQ(SessionMethodDeadline("vuru_vpn_status"), std::chrono::seconds(55));
}

}  // namespace
}  // namespace vantora::vuru
