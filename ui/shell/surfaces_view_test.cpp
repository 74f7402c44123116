// The design system's surfaces and controls, and the connection page's slot for the home
// screen, rendered offscreen from the module Vantora.Ui.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QQuickItem>
#include <algorithm>

#include "ui/shell/shell_view_fixture.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/manual_animation_clock.h"
#include "ui/testing/quick_find.h"
#include "ui/theme/reredav_theme.h"

namespace vantora::ui::shell {
namespace {

using ui::testing::FindItem;

class SurfacesViewTest : public AppViewTest {};

TEST_F(SurfacesViewTest, ConnectionPageShowsTheHomeViewAndTheBackgroundFollowsIt) {
  QString home = QString::fromStdString((dir_ / "Home.qml").string());
  QFile file(home);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"(import QtQuick
Item { objectName: "test-home"; property bool connected: false; property bool connecting: true })");
  file.close();
  app_->SetHomeSource(QUrl::fromLocalFile(home));
  ASSERT_TRUE(Open(1120, 700));
  QQuickItem* view = Find("test-home");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(Find("home-placeholder"), nullptr);
  QQuickItem* background = Find("atmosphere-background");
  EXPECT_TRUE(background->property("connecting").toBool());
  EXPECT_FALSE(background->property("connected").toBool());
  view->setProperty("connected", true);
  EXPECT_TRUE(background->property("connected").toBool());
}

TEST_F(SurfacesViewTest, ChoiceSelectorIsSegmentedWhileTheLabelsFit) {
  ASSERT_TRUE(OpenQml(R"(import QtQuick
import Vantora.Ui
Item {
  property var picked: []
  property int calls: 0
  AtmosphereChoiceSelector {
    objectName: "selector"
    segments: [{value: "auto", label: "Авто"}, {value: "main", label: "Основной"},
               {value: "spare", label: "Резервный вариант"}]
    selected: ["auto"]
    onSelectionChanged: (values) => { parent.picked = values; parent.calls++ }
  }
})",
                      600, 400));
  QQuickItem* selector = Find("selector");
  QFontMetricsF metrics(app_->theme()->font("choiceLabel"));
  double widest = 0;
  for (const char* label : {"Авто", "Основной", "Резервный вариант"}) {
    widest = std::max(widest, metrics.horizontalAdvance(QString::fromUtf8(label)));
  }
  const double needed = 3 * (widest + 64);
  selector->setWidth(needed);
  EXPECT_TRUE(selector->property("segmented").toBool());
  EXPECT_TRUE(Find("choice-segmented")->isVisible());
  selector->setWidth(needed - 1);
  EXPECT_FALSE(selector->property("segmented").toBool());
  EXPECT_TRUE(Find("choice-list")->isVisible());

  // Pressing the selected item reports it again, alone.
  QMetaObject::invokeMethod(Find("choice-item-auto"), "clicked");
  QQuickItem* root = view_->rootObject();
  EXPECT_EQ(root->property("calls").toInt(), 1);
  EXPECT_EQ(root->property("picked").toStringList(), QStringList{"auto"});
  QMetaObject::invokeMethod(Find("choice-item-spare"), "clicked");
  EXPECT_EQ(root->property("picked").toStringList(), QStringList{"spare"});
}

TEST_F(SurfacesViewTest, ConnectionOptionsNameTheTransportAndTheDropBehaviour) {
  ASSERT_TRUE(OpenQml(R"(import QtQuick
import Vantora.Ui
Item {
  property int opened: 0
  AtmosphereConnectionOptions {
    objectName: "options"
    width: 400
    onOpenSettings: parent.opened++
  }
})",
                      500, 400));
  QQuickItem* options = Find("options");
  auto value_of = [&](const char* row) {
    return FindItem(Find(row), "value")->property("text").toString().toStdString();
  };
  struct Case {
    const char* setting;
    const char* shown;
  };
  for (Case c : {Case{"hysteria2", "Основной"}, Case{"xhttp", "Резервный"},
                 Case{"Hysteria2", "Автоматически"}, Case{"", "Автоматически"},
                 Case{"auto", "Автоматически"}}) {
    options->setProperty("transportProtocol", QString(c.setting));
    EXPECT_EQ(value_of("connection-options-transport"), c.shown) << c.setting;
  }
  options->setProperty("strict", true);
  EXPECT_EQ(value_of("connection-options-drop"), "Строгая защита");
  options->setProperty("strict", false);
  EXPECT_EQ(value_of("connection-options-drop"), "Восстановление подключения");

  for (const char* key :
       {"connection-options-transport", "connection-options-drop", "advanced-settings-shortcut"}) {
    QMetaObject::invokeMethod(Find(key), "clicked");
  }
  EXPECT_EQ(view_->rootObject()->property("opened").toInt(), 3);
}

TEST_F(SurfacesViewTest, ContentColumnIsLimitedAndCentred) {
  ASSERT_TRUE(OpenQml(R"(import QtQuick
import Vantora.Ui
AtmosphereContent { objectName: "content"; Item { height: 10 } })",
                      1000, 300));
  QQuickItem* column = Find("atmosphere-content-column");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Find("content")->width() == 1000; }));
  EXPECT_EQ(column->width(), 720);
  EXPECT_EQ(column->x(), 140);
  view_->resize(500, 300);
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Find("content")->width() == 500; }));
  EXPECT_EQ(column->width(), 500);
}

TEST_F(SurfacesViewTest, PageSurfaceShowsTheBackgroundUnlessEmbedded) {
  SetTheme("dark");
  ASSERT_TRUE(OpenQml(R"(import QtQuick
import Vantora.Ui
AtmospherePageSurface { objectName: "surface" })",
                      400, 300));
  EXPECT_TRUE(Find("page-surface-background")->isVisible());
  EXPECT_TRUE(Find("page-surface-tint")->isVisible());
  EXPECT_DOUBLE_EQ(Find("page-surface-tint")->opacity(), 0.7);
  Find("surface")->setProperty("embedded", true);
  EXPECT_FALSE(Find("page-surface-background")->isVisible());
  EXPECT_FALSE(Find("page-surface-tint")->isVisible());
}

TEST_F(SurfacesViewTest, SectionTurnsWideAt720) {
  ASSERT_TRUE(OpenQml(R"(import QtQuick
import Vantora.Ui
ApplicationSection { objectName: "section"; title: "Подписка" })",
                      719, 500));
  QQuickItem* title = Find("application-section-title");
  struct Case {
    int width;
    int size;
    double x;
  };
  for (Case c : {Case{719, 28, 22}, Case{720, 34, 48}}) {
    view_->resize(c.width, 500);
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return Find("section")->width() == c.width; }));
    EXPECT_EQ(title->property("font").value<QFont>().pixelSize(), c.size);
    EXPECT_EQ(title->mapToScene(QPointF(0, 0)).x(), c.x);
  }
}

TEST_F(SurfacesViewTest, ButtonsInAGlassScopeAreDrawnInGlass) {
  SetTheme("dark");
  ASSERT_TRUE(OpenQml(R"(import QtQuick
import Vantora.Ui
Column {
  AtmosphereButton { objectName: "plain"; text: "Обычная"; filled: true }
  AtmosphereGlassScope {
    width: 200; height: 60
    AtmosphereButton { objectName: "glassy"; text: "Стекло"; filled: true }
  }
  AtmosphereGlassScope {
    glass: false; width: 200; height: 60
    AtmosphereButton { objectName: "clear"; text: "Без стекла" }
  }
})",
                      400, 300));
  EXPECT_FALSE(Find("plain")->property("glass").toBool());
  EXPECT_FALSE(Find("clear")->property("glass").toBool());
  QQuickItem* glassy = Find("glassy");
  ASSERT_TRUE(glassy->property("glass").toBool());
  QQuickItem* surface = Find("glassy-glass");
  ASSERT_NE(surface, nullptr);
  EXPECT_TRUE(surface->isVisible());
  // Filled glass at rest: white at 7 % in the dark theme, the glass text colour on it.
  EXPECT_EQ(surface->property("color").value<QColor>().rgba(),
            theme::AtmosphereGlassTheme(theme::Brightness::kDark).fill);
  EXPECT_EQ(Find("glassy-label")->property("color").value<QColor>().rgba(), 0xFFEDEFFAu);
  glassy->setEnabled(false);
  EXPECT_EQ(surface->property("color").value<QColor>().alpha(), 0);  // no fill when disabled
}

TEST_F(SurfacesViewTest, WordmarkFadesItsNameInsteadOfWrapping) {
  ASSERT_TRUE(OpenQml(R"(import QtQuick
import Vantora.Ui
Item { AtmosphereWordmark { objectName: "mark" } })",
                      400, 100));
  QQuickItem* mark = Find("mark");
  QQuickItem* name = Find("atmosphere-wordmark-name");
  EXPECT_FALSE(name->property("fading").toBool());
  double full_height = mark->height();
  mark->setWidth(60);
  EXPECT_TRUE(name->property("fading").toBool());
  EXPECT_EQ(mark->height(), full_height) << "one line, never wrapped";
}

TEST_F(SurfacesViewTest, ThemeButtonOffersTheOtherTheme) {
  ASSERT_TRUE(Open(1120, 700));
  QQuickItem* toggle = Find("vuru-theme-toggle");
  SetTheme("dark");
  EXPECT_EQ(toggle->property("tip").toString(), "Светлая тема");
  EXPECT_EQ(Find("vuru-theme-toggle-icon")->property("name").toString(), "sun");
  SetTheme("light");
  EXPECT_EQ(toggle->property("tip").toString(), "Тёмная тема");
  EXPECT_EQ(Find("vuru-theme-toggle-icon")->property("name").toString(), "moon");
  QMetaObject::invokeMethod(toggle, "clicked");
  EXPECT_TRUE(app_->theme()->dark());
}

TEST_F(SurfacesViewTest, BackgroundFollowsTheScopeAboveIt) {
  app_->appearance()->SetReducedMotion(true);
  ASSERT_TRUE(OpenQml(R"(import QtQuick
import Vantora.Ui
AtmosphereBackgroundScope {
  objectName: "scope"
  connected: true
  isDesktop: false
  AtmosphereTransitionBackground { objectName: "scene"; anchors.fill: parent; reducedMotion: true }
})",
                      400, 300));
  QQuickItem* scope = Find("scope");
  QQuickItem* scene = Find("scene");
  // First placed under a connected scope: on at once.
  EXPECT_TRUE(scene->property("connected").toBool());
  EXPECT_FALSE(scene->property("isDesktop").toBool());
  EXPECT_EQ(scene->property("value").toDouble(), 1);
  scope->setProperty("connected", false);
  EXPECT_EQ(scene->property("value").toDouble(), 0);
  scope->setProperty("connecting", true);
  EXPECT_TRUE(scene->property("connecting").toBool());
  EXPECT_EQ(scene->property("value").toDouble(), 0);  // reduced motion: only connected is on
}

// Pictures of the background off, in the middle of the turn-on (the flash) and on.
TEST_F(SurfacesViewTest, BackgroundScreenshotsThroughTheTurnOn) {
  ui::testing::ManualAnimationClock clock;
  for (const char* mode : {"dark", "light"}) {
    SCOPED_TRACE(mode);
    SetTheme(mode);
    ASSERT_TRUE(OpenQml(R"(import QtQuick
import Vantora.Ui
AtmosphereTransitionBackground { objectName: "scene"; dark: Theme.dark })",
                        960, 600));
    QQuickItem* scene = Find("scene");
    EXPECT_TRUE(ui::testing::SaveArtifact(Grab(), std::string("background-") + mode + "-off"));
    scene->setProperty("connecting", true);
    clock.Advance(800);
    EXPECT_GT(scene->property("flashIntensity").toDouble(), 0.85);
    EXPECT_TRUE(ui::testing::SaveArtifact(Grab(), std::string("background-") + mode + "-flash"));
    clock.Advance(900);
    EXPECT_EQ(scene->property("value").toDouble(), 1);
    EXPECT_TRUE(ui::testing::SaveArtifact(Grab(), std::string("background-") + mode + "-on"));
  }
}

}  // namespace
}  // namespace vantora::ui::shell
