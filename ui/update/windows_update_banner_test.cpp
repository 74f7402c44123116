// The update card: its texts and buttons decided from a real controller (over the loopback
// backend and the service double of the controller's tests), the card drawn offscreen in the
// design system in both themes, and the URL launcher's host list and clipboard.
#include "ui/update/windows_update_banner.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtQuickControls2/QQuickStyle>

#include "ui/home/home_style.h"
#include "ui/shell/app.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/debug_capture.h"
#include "ui/theme/theme_controller.h"
#include "ui/update/url_launcher.h"
#include "ui/testing/update_controller_test_support.h"

namespace vantora::ui::update {
namespace {

using nlohmann::ordered_json;
using testing::ControllerFixture;
using testing::Job;

class BannerTest : public ControllerFixture {};

TEST_F(BannerTest, AServiceJobShowsItsStageAndPercent) {
  Make([](const QString&) { return Job("downloading", 40); });
  WindowsUpdateBannerModel banner(controller_.get());
  Check();
  EXPECT_TRUE(banner.shown());
  EXPECT_EQ(banner.title(), QStringLiteral("Доступно обновление 1.2.4"));
  EXPECT_EQ(banner.currentLine(), QStringLiteral("У вас 0.11.2"));
  EXPECT_EQ(banner.lowerPart(), QStringLiteral("actions"));
  EXPECT_TRUE(banner.canHide());
  controller_->performUpdate();
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return banner.lowerPart() == QStringLiteral("progress"); }));
  EXPECT_EQ(banner.progressLeft(), QStringLiteral("Загрузка: 40%"));
  EXPECT_EQ(banner.progressRight(), QString());
  EXPECT_TRUE(banner.progressDeterminate());
  EXPECT_FALSE(banner.canHide());
  controller_->dispose();
}

TEST_F(BannerTest, AMandatoryUpdateHasNoHideButtonAndCannotBeDismissed) {
  Offer([](ordered_json& p) { p["minVersion"] = "1.0.0"; });
  Make([](const QString&) { return Job("failed"); });
  WindowsUpdateBannerModel banner(controller_.get());
  Check();
  EXPECT_EQ(banner.title(), QStringLiteral("Требуется обновление Vantora"));
  EXPECT_FALSE(banner.canHide());
  banner.hide();
  controller_->dismiss();
  EXPECT_TRUE(banner.shown());
  EXPECT_EQ(banner.background(false), QColor(QStringLiteral("#FFF3CD")));
  EXPECT_EQ(banner.border(true), QColor(QStringLiteral("#F59E0B")));
}

TEST_F(BannerTest, CopyingTheLinkPutsTheInstallerUrlOnTheClipboard) {
  Make([](const QString&) { return Job("failed"); });
  WindowsUpdateBannerModel banner(controller_.get());
  Check();
  banner.copyLink();
  EXPECT_TRUE(banner.linkCopied());
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), controller_->updateInfo()->url());
}

TEST_F(BannerTest, TheCardInBothThemes) {
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  qputenv("VANTORA_FONT_DIR", QByteArray(VANTORA_TEST_BINARY_DIR) + "/window/fonts");
  ASSERT_EQ(shell::LoadAppFonts(), QStringLiteral("Onest")) << "the Onest font files were not found";
  Offer([](ordered_json& p) { p["notes"] = "Быстрее подключение и меньше переподключений"; });
  Make([](const QString&) { return Job("failed"); });
  WindowsUpdateBannerModel banner(controller_.get());
  Check();
  // The card is a view of the home module; a type of its library brings its views in.
  home::HomeStyle home_style;
  fs::TestTempDir app_dir;
  shell::App app(QStringList{"--app-version=0.11.2"},
                 std::make_unique<settings::SettingsService>(
                     std::make_unique<settings::FileSettingsStorage>(app_dir / "settings.json")));
  QQuickView view;
  app.Install(view.engine());
  view.engine()->addImportPath(QStringLiteral(VANTORA_QML_IMPORT_DIR));
  view.setInitialProperties({{"model", QVariant::fromValue(static_cast<QObject*>(&banner))}});
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.setSource(QUrl(QStringLiteral("qrc:/Vantora/Home/WindowsUpdateBanner.qml")));
  ASSERT_EQ(view.status(), QQuickView::Ready);
  view.resize(520, 170);
  view.show();
  const auto find = [&](const char* key) {
    return view.rootObject()->findChild<QQuickItem*>(QString::fromUtf8(key));
  };
  for (bool dark : {false, true}) {
    app.settings()->SetThemeMode(dark ? "dark" : "light").waitForFinished();
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return app.theme()->dark() == dark; }));
    view.setColor(app.theme()->background());
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return view.isExposed(); }));
    QImage image = view.grabWindow();
    ASSERT_FALSE(image.isNull());
    // The card's own colours, inside its border.
    EXPECT_EQ(QColor(image.pixel(260, 160)), dark ? QColor("#1E293B") : QColor("#E2E8F0"));
    EXPECT_EQ(find("windows-update-title")->property("text").toString(),
              QStringLiteral("Доступно обновление 1.2.4"));
    EXPECT_TRUE(find("windows-update-hide")->isVisible());
    EXPECT_TRUE(find("windows-update-update")->isVisible());
    EXPECT_TRUE(find("windows-update-notes")->isVisible());
    EXPECT_TRUE(ui::testing::SaveArtifact(image, std::string("update-banner-") + (dark ? "dark" : "light")));
  }
}

TEST(UrlLauncherTest, OnlyBrowserHostsAreOpenedAndLeftOnTheClipboard) {
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  ui::testing::DebugCapture debug;
  const QString primary = support::DomainFallbackManager::primaryDomain();
  for (const QString& url : {QStringLiteral("http://") + primary + QStringLiteral("/x"),
                             QStringLiteral("https://user@") + primary + QStringLiteral("/x"),
                             QStringLiteral("https://evil.example/x"), QStringLiteral("  ")}) {
    EXPECT_FALSE(UrlLauncherHelper::openUrl(url)) << url.toStdString();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
  }
  const QStringList lines =
      debug.StartingWith(QStringLiteral("UrlLauncherHelper: Rejected URL with disallowed scheme ("));
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0], QStringLiteral("UrlLauncherHelper: Rejected URL with disallowed scheme (http) or host (") +
                          primary + QStringLiteral(")"));
  EXPECT_EQ(lines[2], QStringLiteral(
                          "UrlLauncherHelper: Rejected URL with disallowed scheme (https) or host (evil.example)"));
  // An allowed link is left on the clipboard whether or not a browser could start.
  const QString allowed = QStringLiteral("https://") + primary + QStringLiteral("/renew");
  UrlLauncherHelper::openUrl(allowed);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), allowed);
}

}  // namespace
}  // namespace vantora::ui::update
