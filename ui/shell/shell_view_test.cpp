// The shell's views rendered offscreen from the module Vantora.Ui: layout at the sizes that
// matter, navigation, keys, reduced motion, the disabled label's contrast, screenshots and the
// time to the first frame.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/registry/registry.h"
#include "testing/support/scoped_env.h"
#include "ui/settings/settings_service.h"
#include "ui/settings/settings_storage.h"
#include "ui/shell/app.h"
#include "ui/shell/shell_navigation.h"
#include "ui/testing/shell_view_fixture.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/manual_animation_clock.h"
#include "ui/testing/qt_wait.h"
#include "ui/testing/quick_find.h"
#include "ui/theme/apps_theme_value.h"
#include "ui/theme/platform_appearance.h"
#include "ui/theme/reredav_theme.h"
#include "ui/theme/theme_controller.h"
#include "ui/theme/type_scale.h"

namespace vantora::ui::shell {
namespace {

using ui::testing::WaitUntil;

class ShellViewTest : public AppViewTest {
 protected:
  ApplicationShellState* Shell() const { return Find<ApplicationShellState>("application-shell"); }

  // The font of the first destination's label, as the window draws it now.
  QFont DestinationFont() const {
    QQuickItem* destination = Find("app-destination-0");
    if (destination == nullptr) return QFont();
    auto* content = destination->property("contentItem").value<QQuickItem*>();
    if (content == nullptr || content->childItems().empty()) return QFont();
    return content->childItems().front()->property("font").value<QFont>();
  }

  QQuickItem* PageItem(int index) const {
    auto* slot = Find(("shell-page-" + std::to_string(index)).c_str());
    return slot ? slot->property("item").value<QQuickItem*>() : nullptr;
  }
};

TEST_F(ShellViewTest, LoadsFromTheModuleAndBuildsOnlyTheConnectionPageAtStart) {
  ASSERT_TRUE(Open(1120, 700));
  ApplicationShellState* shell = Shell();
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->selectedIndex(), 0);
  EXPECT_NE(PageItem(0), nullptr);
  EXPECT_NE(Find("home-placeholder"), nullptr);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(PageItem(i), nullptr) << i;

  shell->select(2);
  ASSERT_NE(PageItem(2), nullptr);
  EXPECT_EQ(PageItem(1), nullptr);
  shell->select(0);
  EXPECT_NE(PageItem(2), nullptr) << "a page once built stays built";
  EXPECT_EQ(shell->visitedPages(), (QVariantList{0, 2}));
}

// The "system" theme follows the per-user value the window frame follows.
TEST_F(ShellViewTest, SystemThemeFollowsTheAppsThemeValue) {
  auto key = platform::CreateKey(platform::Hive::kCurrentUser, theme::kPersonalizeKey);
  ASSERT_TRUE(key);
  for (uint32_t value : {0u, 1u, 0u}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(
        platform::SetValue(key->key, theme::kAppsUseLightTheme, platform::RegValue::Dword(value)));
    MakeApp();
    ASSERT_EQ(app_->settings()->settings().theme_mode(), "system");
    EXPECT_EQ(app_->theme()->dark(), value == 0);
  }
  // A change while running is picked up when the value is read again.
  ASSERT_TRUE(
      platform::SetValue(key->key, theme::kAppsUseLightTheme, platform::RegValue::Dword(1)));
  app_->appearance()->Refresh();
  EXPECT_FALSE(app_->theme()->dark());
}

// Whether each channel of `colour` lies strictly between those of `a` and `b` where they
// differ (and equals them where they do not).
::testing::AssertionResult Between(const QColor& colour, theme::Argb a, theme::Argb b) {
  const QColor from = QColor::fromRgba(a);
  const QColor to = QColor::fromRgba(b);
  const int channels[3][3] = {{colour.red(), from.red(), to.red()},
                              {colour.green(), from.green(), to.green()},
                              {colour.blue(), from.blue(), to.blue()}};
  bool moved = false;
  for (const auto& c : channels) {
    const int low = std::min(c[1], c[2]);
    const int high = std::max(c[1], c[2]);
    if (low == high ? c[0] != low : c[0] <= low || c[0] >= high) {
      return ::testing::AssertionFailure()
             << colour.name(QColor::HexArgb).toStdString() << " is not between "
             << from.name(QColor::HexArgb).toStdString() << " and "
             << to.name(QColor::HexArgb).toStdString();
    }
    moved = moved || low != high;
  }
  if (!moved) return ::testing::AssertionFailure() << "the two themes' colours are the same";
  return ::testing::AssertionSuccess();
}

// A change between light and dark runs over 200 ms of the animation clock: at 100 ms every
// colour the theme gives (its colours, a control's look, a view's own tone, and a text of the
// header bound to them) lies between the two themes'; at 200 ms it is the new theme's. Under
// reduced motion the change shows at once.
TEST_F(ShellViewTest, AChangeBetweenLightAndDarkRunsOver200Ms) {
  ui::testing::ManualAnimationClock clock;
  theme::ThemeController* theme = app_->theme();
  SetTheme("dark");
  ASSERT_TRUE(Open(1120, 700));
  theme->SetChangeDuration(theme::ThemeController::kThemeChangeMs);
  const theme::ThemePalette& dark = theme::ReredavTheme(theme::Brightness::kDark);
  const theme::ThemePalette& light = theme::ReredavTheme(theme::Brightness::kLight);
  QQuickItem* destination = Find("app-destination-1");
  ASSERT_NE(destination, nullptr);
  auto label = [&] {
    auto* content = destination->property("contentItem").value<QQuickItem*>();
    return content != nullptr && !content->childItems().empty()
               ? content->childItems().front()->property("color").value<QColor>()
               : QColor();
  };
  ASSERT_EQ(label().rgba(), dark.scheme.on_surface_variant);
  const QVariantMap rest = {{"disabled", false}};
  const QColor dark_button =
      theme->textButtonLook(true, false, true, rest).value("background").value<QColor>();
  const QColor light_button =
      theme->textButtonLook(false, false, true, rest).value("background").value<QColor>();

  app_->settings()->SetThemeMode("light").waitForFinished();
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return !theme->dark(); }));
  clock.Advance(100);
  EXPECT_NEAR(theme->darkness(), 0.5, 0.05);
  EXPECT_TRUE(Between(theme->background(), dark.scaffold_background, light.scaffold_background));
  EXPECT_TRUE(Between(theme->onSurface(), dark.scheme.on_surface, light.scheme.on_surface));
  EXPECT_TRUE(Between(theme->glassLine(), theme::AtmosphereGlassTheme(theme::Brightness::kDark).line,
                      theme::AtmosphereGlassTheme(theme::Brightness::kLight).line));
  EXPECT_TRUE(Between(
      theme->textButtonLook(false, false, true, rest).value("background").value<QColor>(),
      dark_button.rgba(), light_button.rgba()));
  EXPECT_TRUE(Between(theme->tone(false, QColor(0xFF000000), QColor(0xFFFFFFFF)), 0xFF000000,
                      0xFFFFFFFF));
  EXPECT_TRUE(Between(label(), dark.scheme.on_surface_variant, light.scheme.on_surface_variant));

  clock.Advance(100);
  EXPECT_EQ(theme->background().rgba(), light.scaffold_background);
  EXPECT_EQ(label().rgba(), light.scheme.on_surface_variant);
  EXPECT_EQ(theme->darkness(), 0);

  app_->appearance()->SetReducedMotion(true);
  app_->settings()->SetThemeMode("dark").waitForFinished();
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return theme->dark(); }));
  EXPECT_EQ(theme->background().rgba(), dark.scaffold_background);
  EXPECT_EQ(label().rgba(), dark.scheme.on_surface_variant);
}

// The system's text scale reaches the window's text, held between 1 and 1.15 times: none set
// and 100 % keep the type scale's sizes, 110 % gives 1.1 times, 150 % and 200 % give 1.15 times,
// and a value below 100 % (which the system itself never offers) nothing smaller than 1.
TEST_F(ShellViewTest, TheSystemTextScaleReachesTheTextBetween1And115Times) {
  auto key = platform::CreateKey(platform::Hive::kCurrentUser, theme::kAccessibilityKey);
  ASSERT_TRUE(key);
  struct Case {
    std::optional<uint32_t> percent;
    double scale;
  };
  const double role_size = theme::FindTextStyle("topDestination")->size;
  for (Case c : {Case{std::nullopt, 1.0}, Case{100, 1.0}, Case{110, 1.1}, Case{150, 1.15},
                 Case{200, 1.15}, Case{50, 1.0}, Case{1, 1.0}, Case{0, 1.0}}) {
    SCOPED_TRACE(c.percent.value_or(0));
    if (c.percent) {
      ASSERT_TRUE(platform::SetValue(key->key, theme::kTextScaleFactor,
                                     platform::RegValue::Dword(*c.percent)));
    } else {
      (void)platform::DeleteValue(key->key, theme::kTextScaleFactor);
    }
    MakeApp();
    EXPECT_DOUBLE_EQ(app_->theme()->textScale(), c.scale);
    ASSERT_TRUE(Open(1120, 700));
    EXPECT_NEAR(theme::FontPixelSize(DestinationFont()), role_size * c.scale, 1e-6);
  }
}

// A text scale changed while the window runs is read again when the window comes back to the
// front (the appearance reads it there), and the text already shown takes the new size at once.
TEST_F(ShellViewTest, AChangedTextScaleShowsInTheOpenWindowOnceItIsReadAgain) {
  auto key = platform::CreateKey(platform::Hive::kCurrentUser, theme::kAccessibilityKey);
  ASSERT_TRUE(key);
  ASSERT_TRUE(platform::SetValue(key->key, theme::kTextScaleFactor, platform::RegValue::Dword(100)));
  MakeApp();
  ASSERT_TRUE(Open(1120, 700));
  const double role_size = theme::FindTextStyle("topDestination")->size;
  ASSERT_NEAR(theme::FontPixelSize(DestinationFont()), role_size, 1e-6);
  for (uint32_t percent : {110u, 200u, 100u}) {
    SCOPED_TRACE(percent);
    ASSERT_TRUE(
        platform::SetValue(key->key, theme::kTextScaleFactor, platform::RegValue::Dword(percent)));
    app_->appearance()->Refresh();
    const double scale = std::min(percent / 100.0, theme::ThemeController::kMaxTextScale);
    EXPECT_NEAR(theme::FontPixelSize(DestinationFont()), role_size * scale, 1e-6);
  }
}

TEST_F(ShellViewTest, DestinationsCarryTheirKeysAndSelect) {
  ASSERT_TRUE(Open(1120, 700));
  for (const char* key : {"app-destination-0", "app-destination-1", "app-destination-2",
                          "vuru-settings-button", "vuru-theme-toggle"}) {
    EXPECT_EQ(ui::testing::FindItems(view_->rootObject(), key).size(), 1u) << key;
  }
  EXPECT_EQ(Find("app-destination-3"), nullptr);
  QMetaObject::invokeMethod(Find("vuru-settings-button"), "clicked");
  EXPECT_EQ(Shell()->selectedIndex(), 3);
  EXPECT_NE(Find("settings-placeholder"), nullptr);

  // Keyboard: the destinations and the theme button take focus, show the focus ring, and Space,
  // Return and the keypad's Enter each press them.
  struct Press {
    const char* key;
    Qt::Key press;
    Qt::KeyboardModifiers modifiers;
    int selected;  // the destination then selected
  };
  for (Press p : {Press{"app-destination-2", Qt::Key_Space, Qt::NoModifier, 2},
                  Press{"app-destination-1", Qt::Key_Return, Qt::NoModifier, 1},
                  Press{"app-destination-0", Qt::Key_Enter, Qt::KeypadModifier, 0},
                  Press{"vuru-theme-toggle", Qt::Key_Return, Qt::NoModifier, 0}}) {
    SCOPED_TRACE(p.key);
    QQuickItem* item = Find(p.key);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->property("focusPolicy").toInt() & Qt::TabFocus);
    item->forceActiveFocus(Qt::TabFocusReason);
    QQuickItem* ring = Find((std::string(p.key) + "-focus-ring").c_str());
    ASSERT_NE(ring, nullptr);
    EXPECT_TRUE(ring->isVisible());
    const bool dark = app_->theme()->dark();
    QTest::keyClick(view_.get(), p.press, p.modifiers);
    EXPECT_EQ(Shell()->selectedIndex(), p.selected);
    if (std::string(p.key) == "vuru-theme-toggle") {
      EXPECT_TRUE(WaitUntil([&] { return app_->theme()->dark() != dark; }));
    }
  }
}

TEST_F(ShellViewTest, WidthDecidesHeaderOrBottomBar) {
  struct Case {
    int width;
    bool desktop;
    bool bottom_bar;
  };
  for (Case c : {Case{799, false, true}, Case{800, false, false}, Case{400, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.width << (c.desktop ? " desktop" : ""));
    ASSERT_TRUE(Open(c.width, 600, c.desktop));
    ASSERT_TRUE(WaitUntil([&] { return Shell()->width() == c.width || c.desktop; }));
    EXPECT_EQ(Find("shell-bottom-bar")->property("active").toBool(), c.bottom_bar);
    EXPECT_EQ(Find("shell-wide-header") != nullptr, !c.bottom_bar);
    EXPECT_EQ(Find("shell-narrow-header") != nullptr, c.bottom_bar);
    // The keys are on whichever carries the destinations, once.
    EXPECT_EQ(ui::testing::FindItems(view_->rootObject(), "app-destination-1").size(), 1u);
  }
}

TEST_F(ShellViewTest, SmallWindowsScrollAFixedCanvas) {
  struct Case {
    int w, h;
    double canvas_w, canvas_h;
  };
  for (Case c : {Case{300, 600, 320, 600}, Case{500, 200, 500, 480}, Case{320, 240, 320, 240}}) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
    ASSERT_TRUE(Open(c.w, c.h, /*desktop=*/false));
    QQuickItem* canvas = Find("shell-canvas");
    ASSERT_TRUE(WaitUntil([&] { return canvas->width() == c.w && canvas->height() == c.h; }));
    EXPECT_EQ(canvas->property("contentWidth").toDouble(), c.canvas_w);
    EXPECT_EQ(canvas->property("contentHeight").toDouble(), c.canvas_h);
  }
}

TEST_F(ShellViewTest, ReducedMotionSwitchesPagesAndScrimAtOnce) {
  app_->appearance()->SetReducedMotion(true);
  ASSERT_TRUE(Open(1120, 700));
  Shell()->select(1);
  EXPECT_EQ(Find("shell-page-1")->opacity(), 1);
  EXPECT_EQ(Find("shell-page-0")->opacity(), 0);
  EXPECT_EQ(Find("shell-scrim")->opacity(), 0.5);
  Shell()->select(0);
  EXPECT_EQ(Find("shell-scrim")->opacity(), 0);
}

// A page not shown stands still: its running animation holds its value and its timer stops,
// while the shell's own cross-fade still runs; shown again, both go on.
TEST_F(ShellViewTest, HiddenPagesArePaused) {
  ui::testing::ManualAnimationClock clock;
  ASSERT_TRUE(OpenQml(R"(import QtQuick
import Vantora.Ui
ApplicationShell {
  connectionPage: Component {
    Item {
      Rectangle {
        objectName: "spinner"
        width: 10; height: 10
        NumberAnimation on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite }
        SequentialAnimation on y {
          loops: Animation.Infinite
          NumberAnimation { from: 0; to: 100; duration: 500 }
          NumberAnimation { from: 100; to: 0; duration: 500 }
        }
      }
      Timer { objectName: "ticker"; interval: 30000; repeat: true; running: true }
    }
  }
  subscriptionPage: Component { Item {} }
  supportPage: Component { Item {} }
  settingsPage: Component { Item {} }
})",
                      1120, 700));
  QQuickItem* spinner = Find("spinner");
  ASSERT_NE(spinner, nullptr);
  QObject* ticker = spinner->parentItem()->findChild<QObject*>("ticker");
  ASSERT_NE(ticker, nullptr);
  clock.Advance(100);
  const double before = spinner->rotation();
  const double y_before = spinner->y();
  EXPECT_GT(before, 0);
  EXPECT_GT(y_before, 0);

  Shell()->select(1);
  clock.Advance(120);
  EXPECT_GT(Find("shell-page-0")->opacity(), 0) << "the fade is under way";
  clock.Advance(400);
  EXPECT_EQ(spinner->rotation(), before);
  EXPECT_EQ(spinner->y(), y_before) << "a group stands still with its parts";
  EXPECT_FALSE(ticker->property("running").toBool());
  EXPECT_EQ(Find("shell-page-0")->opacity(), 0);
  EXPECT_FALSE(Find("shell-page-0")->isVisible());

  Shell()->select(0);
  clock.Advance(100);
  EXPECT_GT(spinner->rotation(), before);
  EXPECT_TRUE(ticker->property("running").toBool());
}

TEST_F(ShellViewTest, BackReturnsToTheConnectionAndPassesOnFromThere) {
  ASSERT_TRUE(Open(1120, 700));
  Shell()->select(2);
  EXPECT_TRUE(Shell()->handleBack());
  EXPECT_EQ(Shell()->selectedIndex(), 0);
  EXPECT_FALSE(Shell()->handleBack());
}

TEST_F(ShellViewTest, PagesOpenDestinationsThroughTheShellAboveThem) {
  ASSERT_TRUE(Open(1120, 700));
  QObject* metrics =
      view_->engine()->singletonInstance<QObject*>(qmlTypeId("Vantora.Ui", 1, 0, "ShellMetrics"));
  ASSERT_NE(metrics, nullptr);
  QMetaObject::invokeMethod(metrics, "openSubscription", Q_ARG(QQuickItem*, PageItem(0)));
  EXPECT_EQ(Shell()->selectedIndex(), 1);
  QMetaObject::invokeMethod(metrics, "openSupport", Q_ARG(QQuickItem*, PageItem(1)));
  EXPECT_EQ(Shell()->selectedIndex(), 2);
  // Outside any shell nothing happens.
  QQuickItem stray;
  QMetaObject::invokeMethod(metrics, "openSubscription", Q_ARG(QQuickItem*, &stray));
  EXPECT_EQ(Shell()->selectedIndex(), 2);
}

// The contrast of a label against its button, read from the rendered pixels: the label's most
// contrasting pixel against the colour that covers most of the button.
double RenderedContrast(const QImage& image, const QRect& button, const QRect& label) {
  std::map<QRgb, int> counts;
  for (int y = button.top(); y <= button.bottom(); ++y) {
    for (int x = button.left(); x <= button.right(); ++x) ++counts[image.pixel(x, y)];
  }
  QRgb ground = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                  return a.second < b.second;
                })->first;
  double best = 1;
  for (int y = label.top(); y <= label.bottom(); ++y) {
    for (int x = label.left(); x <= label.right(); ++x) {
      best = std::max(best, theme::ContrastRatio(image.pixel(x, y) | 0xFF000000, ground));
    }
  }
  return best;
}

QRect SceneRect(QQuickItem* item) {
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
}

TEST_F(ShellViewTest, DisabledConnectLabelIsReadableInBothThemes) {
  // Without motion the surface shows its settled look at once.
  app_->appearance()->SetReducedMotion(true);
  ASSERT_TRUE(Open(1120, 700));
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    SetTheme(mode);
    QQuickItem* button = Find("home-placeholder-action");
    QQuickItem* label = Find("home-placeholder-action-label");
    ASSERT_NE(label, nullptr);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(label->property("text").toString(), "Подключить");
    QImage image = Grab();
    double ratio =
        RenderedContrast(image, SceneRect(button).adjusted(2, 2, -2, -2), SceneRect(label));
    EXPECT_GE(ratio, 3.0);
  }
}

TEST_F(ShellViewTest, ScreenshotsOfTheShellInLightAndDark) {
  // Settled pictures: theme changes and page switches show at once.
  app_->appearance()->SetReducedMotion(true);
  ASSERT_TRUE(Open(1120, 700));
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    SetTheme(mode);
    QImage home = Grab();
    ASSERT_FALSE(home.isNull());
    EXPECT_TRUE(ui::testing::SaveArtifact(home, std::string("shell-home-") + mode));
    Shell()->select(2);
    EXPECT_EQ(Find("shell-page-2")->opacity(), 1);
    EXPECT_TRUE(ui::testing::SaveArtifact(Grab(), std::string("shell-support-") + mode));
    Shell()->select(0);
  }
  ASSERT_TRUE(Open(420, 700, /*desktop=*/false));
  EXPECT_TRUE(ui::testing::SaveArtifact(Grab(), "shell-narrow-dark"));
}

// Every view of the module compiles and instantiates on its own.
TEST_F(ShellViewTest, EveryViewOfTheModuleLoads) {
  QQmlEngine engine;
  app_->Install(&engine);
  QDirIterator files(":/qt/qml/Vantora/Ui", {"*.qml"});
  int seen = 0;
  while (files.hasNext()) {
    QString path = files.next();
    SCOPED_TRACE(path.toStdString());
    ++seen;
    QQmlComponent component(&engine, QUrl("qrc" + path));
    std::unique_ptr<QObject> object(component.create());
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
  }
  EXPECT_GT(seen, 0);
}

// No view of the shell or of the home writes a font size of its own, and every role a view asks
// for exists, also where the role is chosen by a condition (a call of the theme, or the role of
// an AtmosphereText).
TEST(ShellViewSourceTest, ViewsTakeEveryFontFromTheTypeScale) {
  static const QRegularExpression kSize(R"((pixelSize|pointSize)\s*:)");
  static const QRegularExpression kCall(
      R"(Theme\.(font|lineHeight|linePixels)\(([^)]*)\)|(?<![.\w])(role):([^\n]*))");
  static const QRegularExpression kRole(R"re((?:^|\?|:)\s*"([A-Za-z]+)")re");
  for (const char* module : {"/ui/shell/qml", "/ui/home/qml", "/ui/settings_screen/qml"}) {
    const QString folder = QString(qgetenv("VANTORA_SOURCE_DIR")) + module;
    QDirIterator files(folder, {"*.qml"});
    int seen = 0;
    while (files.hasNext()) {
      QFile file(files.next());
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      const QString text = QString::fromUtf8(file.readAll());
      ++seen;
      EXPECT_FALSE(kSize.match(text).hasMatch()) << file.fileName().toStdString();
      for (auto call = kCall.globalMatch(text); call.hasNext();) {
        const QRegularExpressionMatch found = call.next();
        const QString arguments = found.captured(2) + found.captured(4);
        for (auto it = kRole.globalMatch(arguments); it.hasNext();) {
          QString role = it.next().captured(1);
          EXPECT_TRUE(theme::FindTextStyle(role.toStdString()))
              << file.fileName().toStdString() << ": " << role.toStdString();
        }
      }
    }
    EXPECT_GT(seen, 0) << "no views found in " << folder.toStdString();
  }
}

// Benchmark: from creating the window to its first frame, five runs; prints the median.
TEST_F(ShellViewTest, WindowToFirstFrame) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    QElapsedTimer timer;
    timer.start();
    QQuickView view;
    bool swapped = false;
    QObject::connect(&view, &QQuickWindow::frameSwapped, [&] { swapped = true; });
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    app_->Install(view.engine());
    view.setSource(App::RootView());
    ASSERT_EQ(view.status(), QQuickView::Ready);
    view.resize(1120, 700);
    view.show();
    ASSERT_TRUE(WaitUntil([&] { return swapped; }));
    runs.push_back(timer.nsecsElapsed() / 1e6);
  }
  std::sort(runs.begin(), runs.end());
  std::cout << "window to first frame: median " << runs[2] << " ms (min " << runs.front()
            << ", max " << runs.back() << ")\n";
  RecordProperty("first_frame_median_ms", std::to_string(runs[2]));
  // The resident size of this process (the test program with one window shown) for comparison.
  QFile status("/proc/self/status");
  if (status.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (line.startsWith("VmRSS:"))
        std::cout << "resident: " << line.mid(6).trimmed().data() << "\n";
    }
  }
}

}  // namespace
}  // namespace vantora::ui::shell
