// The support views rendered offscreen: the feedback screen as a page and embedded in the support
// destination, the support entries, and the messenger login as a dialog and as a bottom sheet;
// controls found by their keys, a few presses, and screenshots in both themes.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QtQuickControls2/QQuickStyle>
#include <nlohmann/json.hpp>

#include "client/runtime/platform/systools/systools.h"
#include "testing/support/scoped_env.h"
#include "ui/testing/shell_view_fixture.h"
#include "ui/support/support_report_service.h"
#include "ui/support_screen/feedback_screen_controller.h"
#include "ui/support_screen/support_page.h"
#include "ui/support_screen/telegram_login_flow.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/manual_animation_clock.h"
#include "ui/testing/quick_find.h"

namespace vantora::ui::support_screen {
namespace {

class SupportViewsTest : public shell::AppViewTest {
 protected:
  static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Basic")); }
  ~SupportViewsTest() override { view_.reset(); }

  // Nothing here reaches a backend: the services' transports refuse.
  SupportViewsTest()
      : feedback_service_(support::FeedbackService::Options{
            .client_version = QStringLiteral("0.11.2"),
            .post = [](const Context&, const std::string&, const support::BackendHeaders&,
                       const std::string&) -> Result<int> { return Error("offline"); }}),
        reports_(support::SupportReportService::Options{
            .post = [](const Context&, const std::string&, const support::BackendHeaders&,
                       const std::string&) -> Result<support::BackendReply> {
              return Error("offline");
            }}) {}

  std::unique_ptr<FeedbackScreenController> MakeFeedback(bool embedded) {
    return std::make_unique<FeedbackScreenController>(FeedbackScreenController::Options{
        .embedded = embedded,
        .feedback = &feedback_service_,
        .reports = &reports_,
        .pickScreenshot = [this](QObject*, auto done) { done(picked_); },
        .localLogs = [] { return QString(); },
    });
  }

  // `qml` written to a file of the test and shown at `width` × `height`, with `properties` as
  // the root's initial properties.
  void Show(const QByteArray& qml, const QVariantMap& properties, int width, int height) {
    const std::filesystem::path path = dir_.path() / "view.qml";
    fs::TestTempDir::Write(path, qml.toStdString());
    view_ = std::make_unique<QQuickView>();
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    app_->Install(view_->engine());
    view_->engine()->addImportPath(QStringLiteral(VANTORA_QML_IMPORT_DIR));
    view_->setInitialProperties(properties);
    view_->setSource(QUrl::fromLocalFile(QString::fromStdString(path.string())));
    ASSERT_EQ(view_->status(), QQuickView::Ready) << ErrorsOf(*view_);
    view_->resize(width, height);
    view_->show();
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return view_->isExposed(); }));
  }
  void Shots(const std::string& name) {
    ShotsInBothThemes(name, [this] { animations_.Advance(2000); });
  }

  support::FeedbackService feedback_service_;
  support::SupportReportService reports_;
  std::optional<QString> picked_;
  ui::testing::ManualAnimationClock animations_;
};

constexpr char kFeedbackPage[] = R"(import QtQuick
import Vantora.Support
FeedbackScreen {
  width: 900; height: 900
})";

TEST_F(SupportViewsTest, TheFeedbackPageShowsEveryControlAndItsNotices) {
  std::unique_ptr<FeedbackScreenController> controller = MakeFeedback(/*embedded=*/false);
  Show(kFeedbackPage, {{"controller", QVariant::fromValue(controller.get())}}, 900, 900);
  for (const char* key : {"feedback-app-bar", "feedback-text-field", "feedback-attach-log-checkbox",
                          "feedback-attach-screenshot-button", "feedback-submit-button",
                          "feedback-quick-diagnostics-button"}) {
    EXPECT_TRUE(Shown(key)) << key;
  }
  EXPECT_FALSE(Shown("feedback-embedded-back"));
  EXPECT_FALSE(Shown("feedback-screenshot-preview-card"));
  Shots("feedback-page");

  // Sending with nothing written asks for a description.
  Click("feedback-submit-button");
  EXPECT_TRUE(Shown("feedback-notice-snackbar"));
  // The check box clears the log.
  Click("feedback-attach-log-checkbox");
  EXPECT_FALSE(controller->attachLog());
  // A picked file over 2 MiB is refused with its notice; one within is shown on its card.
  const std::filesystem::path big = dir_.path() / "big.png";
  fs::TestTempDir::Write(big, std::string(2097153, 'p'));
  picked_ = QString::fromStdString(big.string());
  Click("feedback-attach-screenshot-button");
  ASSERT_TRUE(Shown("feedback-notice-snackbar"));
  EXPECT_EQ(Key("feedback-notice-snackbar")->property("text").toString(),
            QStringLiteral("Размер скриншота не должен превышать 2 МБ"));
  controller->applyScreenshot(QStringLiteral("экран-подключения-с-очень-длинным-именем-файла.png"),
                              QByteArray(153600, 'p'));
  EXPECT_TRUE(Shown("feedback-screenshot-preview-card"));
  EXPECT_FALSE(Shown("feedback-attach-screenshot-button"));
  EXPECT_EQ(Key("feedback-screenshot-size")->property("text").toString(),
            QStringLiteral("150.0 КБ"));
  Shots("feedback-page-screenshot");
  Click("feedback-remove-screenshot-button");
  EXPECT_FALSE(controller->hasScreenshot());
}

constexpr char kSupportPage[] = R"(import QtQuick
import Vantora.Ui
import Vantora.Support
ApplicationSection {
  id: section
  required property var actions
  required property var feedback
  title: "Поддержка"
  SupportPage { width: section.width; actions: section.actions; feedback: section.feedback }
})";

TEST_F(SupportViewsTest, TheSupportDestinationSwapsItsEntriesForTheEmbeddedFeedback) {
  std::unique_ptr<FeedbackScreenController> feedback = MakeFeedback(/*embedded=*/true);
  struct Row {
    bool diagnostics;
    int entries;
  };
  for (Row row : {Row{false, 2}, Row{true, 3}}) {
    SCOPED_TRACE(row.diagnostics);
    int opened = 0;
    SupportPageController page(SupportPageController::Options{
        .reports = &reports_,
        .openDiagnostics = row.diagnostics ? std::function<void()>([&] { ++opened; }) : nullptr});
    Show(kSupportPage,
         {{"actions", QVariant::fromValue(&page)}, {"feedback", QVariant::fromValue(feedback.get())}},
         900, 1000);
    EXPECT_TRUE(Shown("vuru-save-support-report-button"));
    EXPECT_TRUE(Shown("vuru-send-diagnostics-button"));
    EXPECT_EQ(Shown("vuru-diagnostics-button"), row.diagnostics);
    EXPECT_EQ(Key("vuru-send-diagnostics-button-title")->property("text").toString(),
              QStringLiteral("Отправить диагностику"));
    if (row.diagnostics) {
      Click("vuru-diagnostics-button");
      EXPECT_EQ(opened, 1);
      Shots("support-page");
    }
  }
  // While the diagnostics are sent the entry says so, shows its progress and takes no taps.
  std::function<void(std::expected<QString, QString>)> bundle_done;
  int asked = 0;
  SupportPageController page(SupportPageController::Options{
      .saveSupportReport =
          [&](auto done) {
            ++asked;
            bundle_done = std::move(done);
          },
      .reports = &reports_});
  Show(kSupportPage,
       {{"actions", QVariant::fromValue(&page)}, {"feedback", QVariant::fromValue(feedback.get())}},
       900, 1000);
  Click("vuru-send-diagnostics-button");
  EXPECT_EQ(Key("vuru-send-diagnostics-button-title")->property("text").toString(),
            QStringLiteral("Отправка отчёта…"));
  EXPECT_TRUE(Shown("vuru-send-diagnostics-button-progress"));
  EXPECT_FALSE(Key("vuru-send-diagnostics-button")->isEnabled());
  EXPECT_TRUE(Key("vuru-save-support-report-button")->isEnabled());
  Click("vuru-send-diagnostics-button");
  EXPECT_EQ(asked, 1);
  // No report could be made: the notice says so in its own words (the host's reason goes to the
  // debug log), and there is no file to offer.
  bundle_done(std::unexpected(QStringLiteral("Служба Vantora не отвечает")));
  EXPECT_FALSE(Shown("vuru-send-diagnostics-button-progress"));
  ASSERT_TRUE(Shown("vuru-support-report-error-snack"));
  EXPECT_EQ(Key("vuru-support-report-error-snack")->property("text").toString(),
            QStringLiteral("Не удалось отправить отчёт. Попробуйте ещё раз"));
  EXPECT_FALSE(Shown("vuru-fallback-save-button"));

  Show(kSupportPage,
       {{"actions", QVariant::fromValue(&page)}, {"feedback", QVariant::fromValue(feedback.get())}},
       900, 1000);
  Click("vuru-save-support-report-button");
  EXPECT_TRUE(Shown("feedback-embedded"));
  EXPECT_TRUE(Shown("feedback-embedded-back"));
  // Its arrow is drawn, not read out.
  QAccessibleInterface* back = QAccessible::queryAccessibleInterface(Key("feedback-embedded-back"));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->text(QAccessible::Name), QStringLiteral("Назад"));
  EXPECT_FALSE(Shown("feedback-app-bar"));
  EXPECT_FALSE(Shown("vuru-save-support-report-button"));
  Shots("support-feedback-embedded");
  Click("feedback-embedded-back");
  EXPECT_TRUE(Shown("vuru-save-support-report-button"));
  EXPECT_FALSE(Shown("feedback-embedded"));
}

// The support destination's notices lie at the bottom of the window, not of its content: under
// the short list of entries, and under the embedded form, which runs on below a 1280×720 window.
TEST_F(SupportViewsTest, SupportNoticesLieAtTheBottomOfTheWindow) {
  std::unique_ptr<FeedbackScreenController> feedback = MakeFeedback(/*embedded=*/true);
  SupportPageController page(SupportPageController::Options{.reports = &reports_});
  Show(kSupportPage,
       {{"actions", QVariant::fromValue(&page)}, {"feedback", QVariant::fromValue(feedback.get())}},
       1280, 720);
  auto expect_at_the_bottom = [&](const char* key) {
    QQuickItem* notice = Key(key);
    ASSERT_NE(notice, nullptr) << key;
    ASSERT_TRUE(Shown(key)) << key;
    const QRectF at = notice->mapRectToScene(QRectF(0, 0, notice->width(), notice->height()));
    EXPECT_NEAR(at.bottom(), view_->height() - 24, 1) << key;
    EXPECT_NEAR(at.center().x(), view_->width() / 2.0, 1) << key;
  };
  // The diagnostics without a bundle to send: their error.
  Click("vuru-send-diagnostics-button");
  ASSERT_NO_FATAL_FAILURE(expect_at_the_bottom("vuru-support-report-error-snack"));

  Click("vuru-save-support-report-button");
  ASSERT_TRUE(Shown("feedback-embedded"));
  QQuickItem* submit = Key("feedback-submit-button");
  ASSERT_NE(submit, nullptr);
  // Sending with nothing written asks for a description, where the user looks.
  QMetaObject::invokeMethod(submit, "clicked");
  ASSERT_NO_FATAL_FAILURE(expect_at_the_bottom("feedback-notice-snackbar"));
  EXPECT_TRUE(ui::testing::SaveArtifact(Grab(), "support-feedback-notice-light"));
}

// A report service whose backend gives every upload the same answer.
std::unique_ptr<support::SupportReportService> AnsweringReports(int status, std::string body) {
  return std::make_unique<support::SupportReportService>(support::SupportReportService::Options{
      .post = [status, body](const Context&, const std::string&, const support::BackendHeaders&,
                             const std::string&) -> Result<support::BackendReply> {
        return support::BackendReply{status, body};
      }});
}

constexpr char kSaveHint[] = "\n\nМожно сохранить файл отчёта и отправить его вручную.";

// Each outcome of the diagnostics upload as the support destination shows it: the report's number
// for 8 s, a notice when no report could be made, and otherwise the failure dialog with the
// backend's reason, which offers to send again unless the backend asked to wait.
TEST_F(SupportViewsTest, EachOutcomeOfTheDiagnosticsUploadIsShownAsTheUserNeedsIt) {
  std::unique_ptr<FeedbackScreenController> feedback = MakeFeedback(/*embedded=*/true);
  const std::filesystem::path report = dir_ / "Vantora-report-1.zip";
  fs::TestTempDir::Write(report, "PK");
  struct Row {
    const char* name;
    bool bundled;
    int status;
    std::string body;
    const char* notice;  // the notice's key; none: the dialog
    const char* text;    // the notice's text, or the dialog's reason
    int durationMs;
    bool retry;
  };
  const std::vector<Row> rows = {
      {"sent", true, 201, R"({"ok":true,"id":42})", "vuru-support-report-snack",
       "Отчёт №42 отправлен — мы посмотрим", 8000, false},
      {"no report", false, 0, "", "vuru-support-report-error-snack",
       "Не удалось отправить отчёт. Попробуйте ещё раз", 4000, false},
      {"rate limited", true, 429, "{}", nullptr,
       "Отчёт уже отправлен недавно. Повторить можно через несколько минут", 0, false},
      {"server down", true, 503, "", nullptr,
       "Сервер поддержки временно недоступен. Попробуйте позже", 0, true},
      // Not worth retrying later, as the service says; the dialog still offers a new report.
      {"refused", true, 400, "{}", nullptr, "Не удалось отправить отчёт. Попробуйте ещё раз", 0,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<support::SupportReportService> reports = AnsweringReports(row.status, row.body);
    SupportPageController page(SupportPageController::Options{
        .saveSupportReport =
            [&](auto done) {
              if (row.bundled) return done(QString::fromStdString(report.string()));
              done(std::unexpected(QStringLiteral("no host")));
            },
        .reports = reports.get()});
    QSignalSpy notices(&page, &SupportPageController::notice);
    Show(kSupportPage,
         {{"actions", QVariant::fromValue(&page)}, {"feedback", QVariant::fromValue(feedback.get())}},
         900, 1000);
    Click("vuru-send-diagnostics-button");
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return !page.sendingDiagnostics(); }));
    if (row.notice != nullptr) {
      ASSERT_EQ(notices.size(), 1);
      EXPECT_EQ(notices[0][0].toString(), QString::fromUtf8(row.notice));
      EXPECT_EQ(notices[0][1].toString(), QString::fromUtf8(row.text));
      EXPECT_EQ(notices[0][2].toInt(), row.durationMs);
      EXPECT_TRUE(Shown(row.notice));
      EXPECT_FALSE(Shown("vuru-fallback-save-button"));
      continue;
    }
    EXPECT_EQ(notices.size(), 0);
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("vuru-fallback-save-button"); }));
    EXPECT_EQ(Key("vuru-report-failure-dialog-title")->property("text").toString(),
              QStringLiteral("Отчёт не отправлен"));
    EXPECT_EQ(Key("vuru-report-failure-text")->property("text").toString(),
              QString::fromUtf8(row.text) + QString::fromUtf8(kSaveHint));
    EXPECT_EQ(Key("vuru-fallback-save-button")->property("text").toString(),
              QStringLiteral("Сохранить файл"));
    EXPECT_EQ(Shown("vuru-retry-send-button"), row.retry);
    EXPECT_TRUE(Shown("vuru-report-failure-cancel-button"));
    if (row.status == 503) Shots("support-report-failure");
    Click("vuru-report-failure-cancel-button");
    EXPECT_TRUE(ui::testing::WaitUntil([&] { return !Shown("vuru-fallback-save-button"); }));
    EXPECT_FALSE(page.reportFailureOpen());
  }
}

// The failure dialog's ways on: a new report, or the report file left in the profile's Downloads
// folder with the folder opened on it (the machine's explorer) and a notice that stays until it
// is dismissed, also when the file could not be copied. Escape closes the dialog as "Отмена".
TEST_F(SupportViewsTest, AReportThatDidNotArriveIsSentAgainOrSavedToDownloads) {
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  vantora::testing::ScopedEnv profile("USERPROFILE", (dir_ / "profile").string());
  std::filesystem::create_directories(dir_ / "profile");
  std::filesystem::create_directories(dir_ / "reports");
  const std::filesystem::path report = dir_ / "reports" / "Vantora-report-2.zip";
  fs::TestTempDir::Write(report, "PK report");
  std::unique_ptr<FeedbackScreenController> feedback = MakeFeedback(/*embedded=*/true);
  std::unique_ptr<support::SupportReportService> reports = AnsweringReports(502, "");
  int made = 0;
  SupportPageController page(SupportPageController::Options{
      .saveSupportReport =
          [&](auto done) {
            ++made;
            done(QString::fromStdString(report.string()));
          },
      .reports = reports.get()});
  QSignalSpy kept(&page, &SupportPageController::persistentNotice);
  Show(kSupportPage,
       {{"actions", QVariant::fromValue(&page)}, {"feedback", QVariant::fromValue(feedback.get())}},
       900, 1000);
  auto fail = [&] {
    Click("vuru-send-diagnostics-button");
    return ui::testing::WaitUntil([&] { return Shown("vuru-fallback-save-button"); });
  };
  auto explorer_launches = [] {
    std::vector<std::vector<std::string>> launches;
    Result<std::vector<platform::LaunchRecord>> log = platform::ReadLaunchRecords();
    EXPECT_TRUE(log) << log.error().Text();
    for (const platform::LaunchRecord& r : log ? *log : std::vector<platform::LaunchRecord>{}) {
      if (r.tool == "explorer") launches.push_back(r.args);
    }
    return launches;
  };

  // "Повторить" makes and sends a new report.
  ASSERT_TRUE(fail());
  Click("vuru-retry-send-button");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return made == 2 && Shown("vuru-fallback-save-button"); }));

  // "Сохранить файл": the copy in the profile's Downloads, shown by the explorer.
  Click("vuru-fallback-save-button");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("vuru-support-report-fallback-snack"); }));
  EXPECT_FALSE(Shown("vuru-fallback-save-button"));
  const std::filesystem::path copy = dir_ / "profile" / "Downloads" / report.filename();
  EXPECT_EQ(fs::TestTempDir::Read(copy), "PK report");
  EXPECT_EQ(explorer_launches(),
            (std::vector<std::vector<std::string>>{{"/select,", copy.string()}}));
  EXPECT_EQ(Key("vuru-support-report-fallback-snack")->property("text").toString(),
            QStringLiteral(
                "Отчёт сохранён в папку «Загрузки». Отправьте этот файл в поддержку в боте"));
  ASSERT_TRUE(Shown("vuru-support-report-fallback-snack-action"));
  EXPECT_EQ(Key("vuru-support-report-fallback-snack-action")->property("text").toString(),
            QStringLiteral("Понятно"));
  ASSERT_EQ(kept.size(), 1);
  EXPECT_EQ(kept[0][3].toInt(), 8000);
  Shots("support-report-saved");
  Click("vuru-support-report-fallback-snack-action");
  EXPECT_TRUE(ui::testing::WaitUntil([&] { return !Shown("vuru-support-report-fallback-snack"); }));

  // Escape answers "Отмена": nothing is saved.
  ASSERT_TRUE(fail());
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return !Shown("vuru-fallback-save-button"); }));
  EXPECT_FALSE(page.reportFailureOpen());
  EXPECT_EQ(explorer_launches().size(), 1u);

  // A report that is gone by then cannot be copied: the explorer is given its path all the same,
  // and the notice still says where to look.
  ASSERT_TRUE(fail());
  std::filesystem::remove(report);
  std::filesystem::remove(copy);
  Click("vuru-fallback-save-button");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return kept.size() == 2; }));
  EXPECT_TRUE(Shown("vuru-support-report-fallback-snack"));
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_EQ(explorer_launches().back(), (std::vector<std::string>{"/select,", report.string()}));
}

// A login client whose executor answers from the test's table, per path.
support::TelegramAuthService::Options CannedLogin(std::map<std::string, std::string> replies) {
  return {.execute = [replies](const Context&, const support::LoginRequest& request) {
    for (const auto& [path, reply] : replies) {
      if (request.url.find(path) != std::string::npos) return nlohmann::json::parse(reply);
    }
    return nlohmann::json::object();
  }};
}

constexpr char kLoginSheet[] = R"(import QtQuick
import QtQuick.Controls.Basic
import Vantora.Support
ApplicationWindow {
  id: window
  required property var launcher
  visible: true
  TelegramLoginSheet { launcher: window.launcher }
})";

TEST_F(SupportViewsTest, TheLoginIsADialogFrom600WideAndASheetBelow) {
  support::TelegramAuthService auth(CannedLogin({
      {support::kLoginStartPath,
       R"({"ok":true,"code":"c","login_url":"https://t.me/vantora_bot?start=c","expires_in":45})"},
      {support::kLoginPollPath, R"({"status":"pending"})"},
  }));
  support::TelegramAuthService refused(CannedLogin({
      {support::kLoginStartPath, R"({"ok":false,"error":"Бот временно недоступен"})"}}));
  ManualClock clock;
  support::TelegramAuthService* login = &auth;
  TelegramLoginLauncher launcher([&] {
    return std::make_unique<TelegramLoginFlowController>(TelegramLoginFlowController::Options{
        .auth = login, .openUrl = [](const QString&, auto done) { done(); }, .clock = &clock});
  });
  struct Row {
    int width;
    const char* key;
    bool fails;
  };
  for (Row row : {Row{600, "telegram-login-dialog", false}, Row{599, "telegram-login-sheet", false},
                  Row{600, "telegram-login-dialog", true}}) {
    SCOPED_TRACE(std::to_string(row.width) + (row.fails ? " refused" : ""));
    login = row.fails ? &refused : &auth;
    const auto wanted = row.fails ? TelegramLoginFlowController::FlowState::kError
                                  : TelegramLoginFlowController::FlowState::kWaitingApproval;
    // An application window stands in for the view: the sheet lies on its overlay.
    const std::filesystem::path path = dir_.path() / "sheet.qml";
    fs::TestTempDir::Write(path, kLoginSheet);
    QQmlEngine engine;
    app_->Install(&engine);
    engine.addImportPath(QStringLiteral(VANTORA_QML_IMPORT_DIR));
    QQmlComponent component(&engine, QUrl::fromLocalFile(QString::fromStdString(path.string())));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    std::unique_ptr<QObject> root(
        component.createWithInitialProperties({{"launcher", QVariant::fromValue(&launcher)}}));
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    ASSERT_NE(window, nullptr);
    window->resize(row.width, 800);
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return window->isExposed(); }));
    launcher.open();
    ASSERT_TRUE(ui::testing::WaitUntil([&] {
      return launcher.flow() != nullptr && launcher.flow()->flowState() == wanted;
    }));
    QQuickItem* popup = ui::testing::FindItem(window->contentItem(), QString::fromUtf8(row.key));
    ASSERT_NE(popup, nullptr) << row.key;
    // A sheet lies on the window's lower edge, a dialog in its middle.
    const QRectF frame(popup->parentItem()->position(), popup->parentItem()->size());
    EXPECT_GT(frame.height(), 150);
    if (row.width >= 600) {
      EXPECT_NEAR(frame.center().y(), 400, 1);
    } else {
      EXPECT_EQ(frame.bottom(), 800);
    }
    // A dialog is at most 440 wide with 24 around the view; a sheet spans the window.
    EXPECT_EQ(popup->width(), row.width >= 600 ? 440 - 48 : row.width - 48);
    for (const char* theme : {"light", "dark"}) {
      SetTheme(theme);
      animations_.Advance(2000);
      EXPECT_TRUE(ui::testing::SaveArtifact(
          window->grabWindow(),
          std::string(row.key) + (row.fails ? "-error-" : "-waiting-") + theme));
    }
    if (row.fails) {
      QQuickItem* text = ui::testing::FindItem(window->contentItem(),
                                               QStringLiteral("telegram-login-error-text"));
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(text->property("text").toString(), QStringLiteral("Бот временно недоступен"));
    } else {
      // The countdown reads red under a minute: this login lives 45 s.
      QQuickItem* timer = ui::testing::FindItem(window->contentItem(),
                                                QStringLiteral("telegram-login-timer"));
      ASSERT_NE(timer, nullptr);
      EXPECT_EQ(timer->property("text").toString(), QStringLiteral("00:45"));
      EXPECT_TRUE(launcher.flow()->timerWarning());
    }
    launcher.flow()->close();
    EXPECT_EQ(launcher.flow(), nullptr);
  }
}

}  // namespace
}  // namespace vantora::ui::support_screen
