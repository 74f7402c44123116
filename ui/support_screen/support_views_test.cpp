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
#include <QTest>
#include <QtQuickControls2/QQuickStyle>
#include <nlohmann/json.hpp>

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
  bundle_done(std::unexpected(QStringLiteral("Служба Vantora не отвечает")));
  EXPECT_FALSE(Shown("vuru-send-diagnostics-button-progress"));
  ASSERT_TRUE(Shown("feedback-error-snackbar"));
  EXPECT_EQ(Key("feedback-error-snackbar")->property("text").toString(),
            QStringLiteral("Служба Vantora не отвечает"));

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
  ASSERT_NO_FATAL_FAILURE(expect_at_the_bottom("feedback-error-snackbar"));

  Click("vuru-save-support-report-button");
  ASSERT_TRUE(Shown("feedback-embedded"));
  QQuickItem* submit = Key("feedback-submit-button");
  ASSERT_NE(submit, nullptr);
  // Sending with nothing written asks for a description, where the user looks.
  QMetaObject::invokeMethod(submit, "clicked");
  ASSERT_NO_FATAL_FAILURE(expect_at_the_bottom("feedback-notice-snackbar"));
  EXPECT_TRUE(ui::testing::SaveArtifact(Grab(), "support-feedback-notice-light"));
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
