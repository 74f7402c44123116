// The crash report service against a loopback HTTPS backend answering under both backend
// domains, the names resolved through the emulated name lookup.
#include "ui/support/crash_report_service.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <atomic>

#include "client/runtime/internal/context/clock.h"
#include "ui/diagnostics/windows_connection_diagnostics.h"
#include "ui/settings_screen/settings_screen_controller.h"
#include "ui/vuru/vuru_vpn_service.h"
#include "ui/testing/backend_test_support.h"

namespace vantora::ui::support {
namespace {

using namespace std::chrono_literals;

// Builds the service on a manual clock, so the repeat window moves only when a test advances it.
// service_ is declared last and therefore destroyed first, before the clock and the settings it
// points to.
class CrashReportServiceTest : public testing::BackendFixture {
 protected:
  // Replaces any earlier service and connects the new one to settings_. Tests that need other
  // options, or no configure call, build service_ themselves.
  CrashReportService& Service(std::function<bool()> installing = nullptr) {
    service_ = std::make_unique<CrashReportService>(
        CrashReportService::Options{.client_version = QStringLiteral("0.11.2"),
                                    .clock = &clock_,
                                    .post = BackendPost(),
                                    .update_install_active = std::move(installing)});
    service_->configure(settings_.get());
    return *service_;
  }
  // Reports through service_, which must exist by then, and returns the value passed to done: true
  // for an accepted report, false for a refused or undelivered one. The arguments are moved out,
  // so the callback must run once.
  bool Report(const QString& code, CrashReportArgs args = {}) {
    return testing::Await([&](std::function<void(bool)> done) {
      service_->reportError(code, std::move(args), std::move(done));
    });
  }
  // Parses into plain json, which sorts its members by name. Checks on the order of members
  // therefore have to read the raw body.
  nlohmann::json Body(size_t i) const { return nlohmann::json::parse(Crashes().at(i).body); }

  ManualClock clock_;
  std::unique_ptr<settings::SettingsService> settings_ = testing::LoadedSettings();
  std::unique_ptr<CrashReportService> service_;
};

TEST_F(CrashReportServiceTest, TheSettingsTestActionSendsOnceWithin15Seconds) {
  Service();
  // The screen gets the real action, so the press, the report and the resulting snack are tested
  // as one path.
  settings_screen::SettingsScreenController screen(
      {.settings = settings_.get(), .sendTestReport = SettingsTestReport(service_.get())});
  screen.setShown(true);
  QSignalSpy snacks(&screen, &settings_screen::SettingsScreenController::snack);

  screen.sendTestReport();
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return snacks.count() == 1; }));
  EXPECT_EQ(snacks.at(0).at(0).toString(),
            QString::fromUtf8(settings_screen::kSnackTestReportSent));
  ASSERT_EQ(Crashes().size(), 1u);
  const auto crashes = Crashes();
  const auto& request = crashes[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/vuru/crash");
  // Compared as raw text to pin the member order as well. Neither stack_trace nor details appears,
  // since the test report supplies neither.
  EXPECT_EQ(request.body,
            R"({"platform":"windows","client_version":"0.11.2","error_code":"TEST_SETTINGS_EVENT",)"
            R"("error_message":"Тестовая проверка автосбора ошибок"})");
  EXPECT_EQ(request.Header("X-Vantora-Client"), "windows/0.11.2");
  EXPECT_EQ(request.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(request.Header("Host"), DomainFallbackManager::primaryDomain().toStdString());
  // The test report has no sub id, and without one Prepare adds no such header.
  EXPECT_FALSE(request.Header("Authorization").has_value());

  // Within 15 s the second press sends nothing and the screen says so.
  clock_.Advance(14s);
  screen.sendTestReport();
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return snacks.count() == 2; }));
  EXPECT_EQ(snacks.at(1).at(0).toString(),
            QString::fromUtf8(settings_screen::kSnackTestReportFailed));
  // 14 s and 1 s make exactly 15 s, the first moment at which the strict comparison lets the code
  // through again. The refused press at 14 s did not move the stored time; had it done so, this
  // report would be dropped too.
  clock_.Advance(1s);
  EXPECT_TRUE(testing::Await(SettingsTestReport(service_.get())));
  EXPECT_EQ(Crashes().size(), 2u);
}

TEST_F(CrashReportServiceTest, AnUnreachablePrimaryDomainSendsTheSameRequestToTheSecondary) {
  Resolve(DomainFallbackManager::primaryDomain(), "127.0.0.2");  // nothing listens there
  Service();
  EXPECT_TRUE(testing::Await(SettingsTestReport(service_.get())));
  // One request in all: the first try failed to connect, so the backend saw only the second.
  ASSERT_EQ(Crashes().size(), 1u);
  EXPECT_EQ(Crashes()[0].Header("Host"), DomainFallbackManager::secondaryDomain().toStdString());
  EXPECT_EQ(Body(0)["error_code"], "TEST_SETTINGS_EVENT");
  // The secondary answered, so it is the domain the next report starts on.
  EXPECT_EQ(DomainFallbackManager::activeDomain(), DomainFallbackManager::secondaryDomain());
  EXPECT_TRUE(Report("NEXT"));
  EXPECT_EQ(Crashes()[1].Header("Host"), DomainFallbackManager::secondaryDomain().toStdString());
}

// A 500 is an answer, but not an accepted one. The retry goes out because retry_refused_answer is
// set, and the active domain stays put because any_answer_marks_other is false.
TEST_F(CrashReportServiceTest, AnErrorStatusOnBothDomainsIsNoDeliveryAndMovesNothing) {
  server_->Handle("POST", kCrashEndpointPath, vantora::testing::Reply::Text(500, "no"));
  Service();
  EXPECT_FALSE(Report("BROKEN"));
  ASSERT_EQ(Crashes().size(), 2u);
  EXPECT_EQ(Crashes()[1].Header("Host"), DomainFallbackManager::secondaryDomain().toStdString());
  // Both tries post the same Request object, so the bodies have to be identical.
  EXPECT_EQ(Crashes()[0].body, Crashes()[1].body);
  EXPECT_EQ(DomainFallbackManager::activeDomain(), DomainFallbackManager::primaryDomain());
}

// Unlike a 500 from both domains, a failure to connect to either does move the active domain, so
// the next report would start on the secondary.
TEST_F(CrashReportServiceTest, BothDomainsUnreachableMarkThePrimaryFailed) {
  Resolve(DomainFallbackManager::primaryDomain(), "127.0.0.2");
  Resolve(DomainFallbackManager::secondaryDomain(), "127.0.0.2");
  Service();
  EXPECT_FALSE(Report("OFFLINE"));
  EXPECT_TRUE(Crashes().empty());
  EXPECT_EQ(DomainFallbackManager::activeDomain(), DomainFallbackManager::secondaryDomain());
}

TEST_F(CrashReportServiceTest, TextsAreMaskedCutAndTheSubIdNeverLeavesInTheBody) {
  Service();
  // 16 characters from the allowed set, so the id has a valid form both inside the link and on its
  // own.
  const QString sub = QStringLiteral("AbCdEf0123456789");
  const QString link = QStringLiteral("https://sub.vantora.app/sub/") + sub;
  const QString guid = QStringLiteral("{0b2a1c3d-1111-2222-3333-444455556666}");
  // One member for each rule of CleanDetail: a key whose GUID is kept, a plain string to mask, and
  // a nested list with a string to mask and a number to leave alone.
  nlohmann::ordered_json details = {
      {"providerKey", guid.toStdString()},
      {"note", ("link " + link + " from 10.1.2.3").toStdString()},
      {"nested", {{"list", {link.toStdString(), 7}}}},
  };
  QString stack = QStringLiteral("#0 boom at ") + link + "\n#1 b\n\n#2 c\n";
  // The run of x pushes the stack past its limit and, as a single line, also counts as one frame.
  stack += QString(20000, QLatin1Char('x'));
  // The blank code is trimmed to nothing and becomes UNKNOWN_ERROR. The id in the message turns
  // into [SUB], while the GUID is masked inside its braces, which remain.
  ASSERT_TRUE(Report("  ", {.errorMessage = "failed for " + sub + " and " + guid,
                            .stackTrace = stack,
                            .details = details,
                            .subId = sub}));
  const auto crashes = Crashes();
  const auto& request = crashes.at(0);
  EXPECT_EQ(request.Header("Authorization"), "Bearer " + sub.toStdString());
  nlohmann::json body = Body(0);
  EXPECT_EQ(body["error_code"], "UNKNOWN_ERROR");
  EXPECT_EQ(body["error_message"], "failed for [SUB] and {[MASKED-UUID]}");
  // The service host crash code alone has the larger limit, so this stack of over 20000 characters
  // is cut to 16384.
  EXPECT_EQ(body["stack_trace"].get<std::string>().size(), 16384u);
  EXPECT_EQ(body["details"]["providerKey"], guid.toStdString());
  EXPECT_EQ(body["details"]["note"], "link [MASKED-SUBSCRIPTION-URL] from [MASKED-IP]");
  EXPECT_EQ(body["details"]["nested"]["list"][1], 7);
  ASSERT_TRUE(body["details"].contains("frames"));
  // The stack has five lines, one of them blank, which leaves "#0", "#1 b", "#2 c" and the run of
  // x.
  EXPECT_EQ(body["details"]["frames"].size(), 4u);
  EXPECT_EQ(body["details"]["frames"][1], "#1 b");
  // The id may appear in the Authorization header checked above, but neither it, the link nor the
  // address may appear in what was sent as text.
  ExpectNoneOf({sub.toStdString(), link.toStdString(), "10.1.2.3"});
}

TEST_F(CrashReportServiceTest, AConnectionErrorCarriesItsDiagnosticsButNeverTheLink) {
  Service();
  const QString sub = QStringLiteral("SubId_abcdef0123");
  const QString link = QStringLiteral("https://sub.vantora.app/sub/") + sub;
  const QString guid = QStringLiteral("{0b2a1c3d-1111-2222-3333-444455556666}");
  diagnostics::WindowsConnectionDiagnostics diagnostics(&clock_);
  // The link is planted as the session id, so the test would notice if the diagnostics passed that
  // value on.
  diagnostics.observeStatus({{"state", "failed"}, {"sessionId", link}, {"errorCode", "vuru_connect_failed"}},
                            std::nullopt);
  // The stack here is JSON text holding both a provider key to keep and a link to mask. Its
  // members are expected directly under details, next to the diagnostics snapshot.
  const vuru::CrashReport crash{
      .code = QString::fromLatin1(vuru::kReportWfpConflict),
      .errorMessage = QStringLiteral("Подключение заблокировано"),
      .stackTrace = R"({"providerKey":")" + guid + R"(","detail":"seen at )" + link + R"("})",
      .status = {},
      .windowsDiagnostics = diagnostics.snapshot({{"status", "error"}}),
      .subscriptionUrl = link};
  ASSERT_TRUE(Report(crash.code, vuru::ConnectionErrorReport(crash)));
  const nlohmann::json body = Body(0);
  EXPECT_EQ(body["error_code"], "WINDOWS_WFP_PRIORITY_CONFLICT");
  EXPECT_EQ(body["details"]["providerKey"], guid.toStdString());
  EXPECT_EQ(body["details"]["detail"], "seen at [MASKED-SUBSCRIPTION-URL]");
  const nlohmann::json& snapshot = body["details"]["windowsDiagnostics"];
  EXPECT_EQ(snapshot["runtimeAvailability"], "unavailable_or_older_host");
  EXPECT_EQ(snapshot["lastHostStatus"]["errorCode"], "vuru_connect_failed");
  // The record says only that a session id was present, which keeps the link out of it.
  EXPECT_EQ(snapshot["lastHostStatus"]["sessionPresent"], true);
  EXPECT_EQ(snapshot["state"]["status"], "error");
  // The records reach the backend with their members in the order they are written in.
  const std::string& sent = Crashes()[0].body;
  EXPECT_NE(sent.find(R"("windowsDiagnostics":{"schema":1,"capturedAt":")"), std::string::npos)
      << sent;
  EXPECT_NE(sent.find(R"("lastHostStatus":{"state":"failed","receivedAt":")"), std::string::npos)
      << sent;
  EXPECT_NE(sent.find(R"(,"sessionPresent":true,"sessionMatchesExpected":null,)"
                      R"("errorCode":"vuru_connect_failed"},"unobservedProbeStages":)"),
            std::string::npos)
      << sent;
  // The report was given only a link, so the bare id in this header was taken out of it.
  EXPECT_EQ(Crashes()[0].Header("Authorization"), "Bearer " + sub.toStdString());
  ExpectNoneOf({link.toStdString(), sub.toStdString()});
}

TEST_F(CrashReportServiceTest, DetailsThatAreNoMapGoAsTextWithWfpKeysKept) {
  Service();
  const std::string guid = "0b2a1c3d-1111-2222-3333-444455556666";
  // The same GUID stands under two keys, so the result shows that the key decides: the one under
  // sublayerKey survives, the one under other is masked.
  const std::string text = R"({"sublayerKey":")" + guid + R"(","other":")" + guid + R"("})";
  // A std::string becomes a JSON string, not an object, even though its text looks like one, so it
  // takes the CleanDetailsText path.
  ASSERT_TRUE(Report("WINDOWS_WFP_PRIORITY_CONFLICT", {.details = text}));
  nlohmann::json body = Body(0);
  const std::string expected = R"({"sublayerKey":")" + guid + R"(","other":"[MASKED-UUID]"})";
  EXPECT_EQ(body["details"], expected);
  // No stack was given, so only the label, the cleaned text and the line break are left.
  EXPECT_EQ(body["stack_trace"], "details: " + expected + "\n");
}

TEST_F(CrashReportServiceTest, NothingIsSentUnlessTheUserAllowsItOnTheVuruChannel) {
  struct Case {
    const char* settings;
    bool configure;
  };
  // Three separate reasons to stay silent: settings never handed over, reports switched off, and
  // another update channel.
  for (const Case& c : {Case{"{}", false}, Case{R"({"send_crash_reports":false})", true},
                        Case{R"({"update_channel":"stable"})", true}}) {
    settings_ = testing::LoadedSettings(c.settings);
    service_ = std::make_unique<CrashReportService>(
        CrashReportService::Options{.clock = &clock_, .post = BackendPost()});
    if (c.configure) service_->configure(settings_.get());
    EXPECT_FALSE(service_->isReportingEnabled()) << c.settings;
    // force is set to show that it does not override the user's choice.
    EXPECT_FALSE(Report("ANY", {.force = true})) << c.settings;
  }
  EXPECT_TRUE(Crashes().empty());
}

// Without a version of its own, a report carries the release's version, in its body and in the
// client header, as the version resolver gives it.
TEST_F(CrashReportServiceTest, AReportCarriesTheReleasesVersion) {
  // Leaving client_version out makes the constructor take the resolver's value.
  service_ = std::make_unique<CrashReportService>(
      CrashReportService::Options{.clock = &clock_, .post = BackendPost()});
  service_->configure(settings_.get());
  EXPECT_EQ(service_->clientVersion(), QStringLiteral(VANTORA_APP_VERSION));
  EXPECT_TRUE(Report("VERSIONED"));
  EXPECT_EQ(Body(0)["client_version"], VANTORA_APP_VERSION);
  EXPECT_EQ(Crashes()[0].Header("X-Vantora-Client"), std::string("windows/") + VANTORA_APP_VERSION);
  EXPECT_EQ(buildVantoraClientHeader(std::nullopt), QStringLiteral("windows/" VANTORA_APP_VERSION));
}

TEST_F(CrashReportServiceTest, WhileAnUpdateInstallsOnlyForcedReportsGo) {
  Service([] { return true; });
  // The refused report ends at the update check, before its code is remembered.
  EXPECT_FALSE(Report("QUIET"));
  EXPECT_TRUE(Report("SERVICE_HOST_CRASH", {.force = true}));
  // The same code again with the clock standing still: force passes the repeat check as well as
  // the update check.
  EXPECT_TRUE(Report("SERVICE_HOST_CRASH", {.force = true}));
  EXPECT_EQ(Crashes().size(), 2u);
}

TEST_F(CrashReportServiceTest, TheToolkitsErrorsBecomeReportsWhileItsServiceLives) {
  Service().initGlobalErrorHandlers();
  // A warning counts here because its category is "qml". The debug line after it is of a type the
  // hook does not report.
  QMessageLogger("Main.qml", 12, "onClicked", "qml").warning("TypeError: x of 10.2.3.4 is null");
  qDebug("only a debug line");
  // The hook passes no done callback, so the test has to wait on the server instead.
  ASSERT_TRUE(server_->WaitForRequests(1));
  const nlohmann::json body = Body(0);
  EXPECT_EQ(body["error_code"], "UI_TOOLKIT_ERROR");
  EXPECT_EQ(body["error_message"], "TypeError: x of [MASKED-IP] is null");
  EXPECT_EQ(body["details"]["library"], "qml");
  // The hook joins the logger's file, line and function as "file:line function".
  EXPECT_EQ(body["details"]["context"], "Main.qml:12 onClicked");
  // Gone with its service: later messages are only printed.
  service_.reset();
  QMessageLogger("Main.qml", 13, "onClicked", "qml").warning("TypeError: y");
  qCritical("a critical line");
  EXPECT_EQ(Crashes().size(), 1u);
}

// An exception that nothing catches is reported before the program ends as it would have: the
// report leaves the dying process (a child made for the test) before its default termination.
void Throw() { throw std::runtime_error("boom at 10.2.3.4"); }
// What is thrown through a function that throws nothing is caught by nothing.
[[noreturn]] void ThrowThroughNoexcept() noexcept {
  // An exception leaving a noexcept function ends in std::terminate, which is what brings the
  // termination hook into play.
  Throw();
  // Throw is not declared noreturn, so this keeps the promise made in the signature.
  std::abort();
}

TEST_F(CrashReportServiceTest, AnExceptionNothingCaughtIsReportedBeforeTheProgramEnds) {
  // In the fast style the child carries on from this point with the service already built, while
  // the backend that receives its report belongs to the parent.
  GTEST_FLAG_SET(death_test_style, "fast");
  Service();
  // The hooks are installed inside the child, so the test process keeps its own handlers. The
  // expected output is the unmasked message, printed by the previous termination handler; the
  // report itself carries the masked one.
  EXPECT_DEATH(
      {
        service_->initGlobalErrorHandlers();
        ThrowThroughNoexcept();
      },
      "boom at 10.2.3.4");
  ASSERT_EQ(Crashes().size(), 1u);
  const nlohmann::json body = Body(0);
  EXPECT_EQ(body["error_code"], "UNCAUGHT_EXCEPTION");
  EXPECT_EQ(body["error_message"], "std::runtime_error: boom at [MASKED-IP]");
  // No details were given, so the frames were derived from the captured stack and put into a new
  // object.
  ASSERT_TRUE(body["details"]["frames"].is_array());
  EXPECT_FALSE(body["details"]["frames"].empty());
  EXPECT_TRUE(body["stack_trace"].get<std::string>().starts_with("#0 ")) << body["stack_trace"];
}

TEST(CrashReportServiceRepeatTest, The129thCodeEvictsTheFirstSoItMayGoAgainAtOnce) {
  settings::SettingsService* settings = nullptr;
  // Declared before the service and so destroyed after it, which keeps the pointer given to
  // configure valid.
  auto held = testing::LoadedSettings();
  settings = held.get();
  ManualClock clock;
  // Atomic because the transport runs on a worker thread while the test reads the count here.
  std::atomic<int> posts = 0;
  // This transport accepts everything, so a false answer can only come from the repeat check. The
  // clock never moves, hence no code ages out of its window.
  CrashReportService service({.clock = &clock,
                              .post = [&](const Context&, const std::string&,
                                          const BackendHeaders&, const std::string&) -> Result<int> {
                                ++posts;
                                return 201;
                              }});
  service.configure(settings);
  auto report = [&](const QString& code) {
    return testing::Await(
        [&](std::function<void(bool)> done) { service.reportError(code, {}, std::move(done)); });
  };
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(report(QStringLiteral("CODE_%1").arg(i)));
  // Still remembered, as 128 codes just fill the list. The refusal does not refresh the entry, so
  // CODE_0 stays first in line for eviction.
  EXPECT_FALSE(report(QStringLiteral("CODE_0")));
  // Makes 129 entries, so the oldest, CODE_0, is erased and the next line may send it again.
  EXPECT_TRUE(report(QStringLiteral("CODE_128")));
  EXPECT_TRUE(report(QStringLiteral("CODE_0")));
  // 128 first reports, then CODE_128 and the second CODE_0; the refused one never reached the
  // transport.
  EXPECT_EQ(posts.load(), 130);
}

TEST(CrashReportServiceTextTest, SubIdsAndTopFrames) {
  // The question mark is not an id character and ends the match.
  EXPECT_EQ(CrashReportService::extractSubId(QStringLiteral("https://a.vantora.app/sub-gate/abc_DEF-12?x")),
            QStringLiteral("abc_DEF-12"));
  // Inside a link a segment of 70 characters is cut to the longest id, 64, rather than rejected.
  EXPECT_EQ(CrashReportService::extractSubId(QString(70, QLatin1Char('a')).prepend("/sub/")),
            QString(64, QLatin1Char('a')));
  // Six characters are the shortest id; the three on the next line are too few.
  EXPECT_EQ(CrashReportService::extractSubId(QStringLiteral("abcdef")), QStringLiteral("abcdef"));
  EXPECT_EQ(CrashReportService::extractSubId(QStringLiteral("abc")), std::nullopt);
  EXPECT_EQ(CrashReportService::extractSubId(std::nullopt), std::nullopt);
  QString stack;
  // Twelve indented frames with a blank line after each, so the eight expected below show that
  // blanks are skipped, not counted, and that the rest is dropped.
  for (int i = 0; i < 12; ++i) stack += QStringLiteral("  frame %1 at 8.8.4.4\n\n").arg(i);
  const QStringList frames = CrashReportService::extractTopFrames(stack);
  ASSERT_EQ(frames.size(), 8);
  EXPECT_EQ(frames.front(), QStringLiteral("frame 0 at [MASKED-IP]"));
}

}  // namespace
}  // namespace vantora::ui::support
