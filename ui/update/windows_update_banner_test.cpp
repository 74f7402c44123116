// The update card: its texts and buttons decided from a real controller (over the loopback
// backend and the service double of the controller's tests), the card drawn offscreen in the
// design system in both themes.
#include "ui/update/windows_update_banner.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include "ui/testing/artifacts.h"
#include "ui/testing/card_view.h"
#include "ui/testing/update_controller_test_support.h"

namespace vantora::ui::update {
namespace {

using nlohmann::ordered_json;
using testing::ControllerFixture;
using testing::Job;

// Adds nothing to the fixture; the separate name groups these tests under the banner.
class BannerTest : public ControllerFixture {};

TEST_F(BannerTest, AServiceJobShowsItsStageAndPercent) {
  // The job double keeps answering 40 percent in the same state, so the job never reaches an end
  // and the progress view stays put for the checks below.
  Make([](const QString&) { return Job("downloading", 40); });
  WindowsUpdateBannerModel banner(controller_.get());
  Check();
  EXPECT_TRUE(banner.shown());
  EXPECT_EQ(banner.title(), QStringLiteral("Доступно обновление 1.2.4"));
  // The running version is 0.11.2 and the offer is 1.2.4, with no minimum version set here, so the
  // card is optional and can be hidden.
  EXPECT_EQ(banner.currentLine(), QStringLiteral("У вас 0.11.2"));
  EXPECT_EQ(banner.lowerPart(), QStringLiteral("actions"));
  EXPECT_TRUE(banner.canHide());
  controller_->performUpdate();
  // The service's answer arrives through the event loop, so the view has to be waited for.
  // FollowJob sets the label, progress and status before it notifies, which is why the remaining
  // values can be read at once.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return banner.lowerPart() == QStringLiteral("progress"); }));
  EXPECT_EQ(banner.progressLeft(), QStringLiteral("Загрузка: 40%"));
  EXPECT_EQ(banner.progressRight(), QString());
  EXPECT_TRUE(banner.progressDeterminate());
  EXPECT_FALSE(banner.canHide());
  // Stops the polling of a job that would otherwise go on until the time limit.
  controller_->dispose();
}

TEST_F(BannerTest, AMandatoryUpdateHasNoHideButtonAndCannotBeDismissed) {
  // A minimum of 1.0.0 lies above the running 0.11.2, which makes the offer mandatory.
  Offer([](ordered_json& p) { p["minVersion"] = "1.0.0"; });
  Make([](const QString&) { return Job("failed"); });
  WindowsUpdateBannerModel banner(controller_.get());
  Check();
  EXPECT_EQ(banner.title(), QStringLiteral("Требуется обновление Vantora"));
  EXPECT_FALSE(banner.canHide());
  banner.hide();
  // Calls the controller directly as well, because hide returns early in the model and would leave
  // the controller's own refusal untested.
  controller_->dismiss();
  EXPECT_TRUE(banner.shown());
  EXPECT_EQ(banner.background(false), QColor(QStringLiteral("#FFF3CD")));
  EXPECT_EQ(banner.border(true), QColor(QStringLiteral("#F59E0B")));
}

TEST_F(BannerTest, TheChangeLinesBetweenTheVersionsComeFromTheChangelog) {
  // The entries surround the wanted range: 0.11.2 is already installed and 1.3.0 is newer than the
  // offered 1.2.4, so only the lines of 1.2.4 and 1.0.0 may appear.
  server_->Handle("GET", testing::kChangelog, testing::Reply::Text(200, R"([
      {"version":"0.11.2","changes":["installed"]},
      {"version":"1.2.4","changes":["Быстрее подключение","Новый экран"]},
      {"version":"1.0.0","changes":["Меньше переподключений"]},
      {"version":"1.3.0","changes":["later"]}])"));
  Make([](const QString&) { return Job("failed"); });
  WindowsUpdateBannerModel banner(controller_.get());
  Check();
  EXPECT_EQ(banner.changes(), (QStringList{QStringLiteral("Быстрее подключение"), QStringLiteral("Новый экран"),
                                           QStringLiteral("Меньше переподключений")}));
  // Looks at the last request the server received, which must name the platform and the running
  // version.
  EXPECT_EQ(server_->Requests().back().Header("X-Vantora-Client"), "windows/0.11.2");
}

TEST_F(BannerTest, CopyingTheLinkPutsTheInstallerUrlOnTheClipboard) {
  Make([](const QString&) { return Job("failed"); });
  WindowsUpdateBannerModel banner(controller_.get());
  Check();
  banner.copyLink();
  // Read straight after the call, before the event loop can run the 2 s timer that clears the
  // flag.
  EXPECT_TRUE(banner.linkCopied());
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), controller_->updateInfo()->url());
}

TEST_F(BannerTest, TheCardInBothThemes) {
  Offer([](ordered_json& p) { p["notes"] = "Быстрее подключение и меньше переподключений"; });
  Make([](const QString&) { return Job("failed"); });
  WindowsUpdateBannerModel banner(controller_.get());
  Check();
  ui::testing::CardView card(&banner, QStringLiteral("qrc:/Vantora/Home/WindowsUpdateBanner.qml"), QSize(520, 170),
                             QStringLiteral("0.11.2"));
  // Another font would change the text widths and the saved pictures, so the test stops here when
  // the expected one is not loaded.
  ASSERT_EQ(card.fonts(), QStringLiteral("Onest")) << "the Onest font files were not found";
  ASSERT_TRUE(card.ready());
  // The same card object is drawn in both themes, so the second pass also shows that switching the
  // theme leaves the texts and buttons in place.
  for (bool dark : {false, true}) {
    QImage image = card.Picture(dark);
    ASSERT_FALSE(image.isNull());
    // The card's own colours, inside its border.
    EXPECT_EQ(QColor(image.pixel(260, 160)), dark ? QColor("#1E293B") : QColor("#E2E8F0"));
    EXPECT_EQ(card.Find(QStringLiteral("windows-update-title"))->property("text").toString(),
              QStringLiteral("Доступно обновление 1.2.4"));
    EXPECT_TRUE(card.Find(QStringLiteral("windows-update-hide"))->isVisible());
    EXPECT_TRUE(card.Find(QStringLiteral("windows-update-update"))->isVisible());
    EXPECT_TRUE(card.Find(QStringLiteral("windows-update-notes"))->isVisible());
    // Each theme gets its own file name, update-banner-light or update-banner-dark, so one picture
    // does not overwrite the other.
    EXPECT_TRUE(ui::testing::SaveArtifact(image, std::string("update-banner-") + (dark ? "dark" : "light")));
  }
}

}  // namespace
}  // namespace vantora::ui::update
