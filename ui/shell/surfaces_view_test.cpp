// The design system's surfaces and controls, and the connection page's slot for the home
// screen, rendered offscreen from the module Vantora.Ui.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QPainter>
#include <QQuickItem>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "ui/testing/shell_view_fixture.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/manual_animation_clock.h"
#include "ui/testing/quick_find.h"
#include "ui/theme/atmosphere_artwork.h"
#include "ui/theme/atmosphere_background.h"
#include "ui/theme/atmosphere_fading_text.h"
#include "ui/theme/reredav_theme.h"

namespace vantora::ui::shell {
namespace {

// How far the background has turned on (0 off, 1 on), as it paints itself.
double ValueOf(QQuickItem* scene) {
  // The cast gives null for an item of another type and for a null pointer, and both then read as
  // -1. That lies outside the 0 to 1 range, so a lookup that found the wrong item fails the
  // comparisons with 0 and 1 instead of passing as "off".
  auto* background = qobject_cast<theme::AtmosphereTransitionBackground*>(scene);
  return background != nullptr ? background->value() : -1;
}

using ui::testing::FindItem;

// The tests here share one path: build a scene with Open or OpenQml, look its items up by
// objectName, then check either their properties or the pixels of a Grab(). Googletest makes a new
// fixture object for every test, so a theme or size set through its members has to be set again by
// the next test.
class SurfacesViewTest : public AppViewTest {
 protected:
  // The pixel that covers `at` in `item`'s coordinates.
  static QRgb PixelOf(const QImage& image, QQuickItem* item, QPointF at) {
    // The grabbed image is indexed directly with scene coordinates, so it must hold one pixel per
    // scene unit and the point must lie inside it.
    QPointF p = item->mapToScene(at);
    // Flooring picks the pixel that contains the point, where rounding could pick its neighbour:
    // an item at x = 20 sampled at 0.5 maps to 20.5 and reads column 20, its outermost one. The
    // checks of one-pixel lines rely on this.
    return image.pixel(int(std::floor(p.x())), int(std::floor(p.y())));
  }
};

// Whether two colours differ by at most `tolerance` in every channel (rendering rounds).
::testing::AssertionResult Near(QRgb actual, theme::Argb expected, int tolerance = 3) {
  // The shift of 24 compares alpha as well, so an expected colour must carry its alpha byte; a
  // value without 0xFF on top fails against an opaque pixel even when red, green and blue match.
  for (int shift : {24, 16, 8, 0}) {
    // The channels are turned into int before subtracting, because an unsigned difference would
    // wrap when the actual value is the smaller one. With the default tolerance, 0x20 against 0x23
    // passes and 0x20 against 0x24 fails.
    int a = int((actual >> shift) & 0xFF);
    int e = int((expected >> shift) & 0xFF);
    if (std::abs(a - e) > tolerance) {
      return ::testing::AssertionFailure()
             << std::hex << "pixel 0x" << actual << ", expected 0x" << expected;
    }
  }
  return ::testing::AssertionSuccess();
}

// The same colour as the "#2060A0" rectangles in the QML scenes below, written with full alpha.
// The two have to change together, since expected pixels are computed by blending over this
// constant.
constexpr theme::Argb kGround = 0xFF2060A0;

TEST_F(SurfacesViewTest, ConnectionPageShowsTheHomeViewAndTheBackgroundFollowsIt) {
  QString home = QString::fromStdString((dir_ / "Home.qml").string());
  QFile file(home);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"(import QtQuick
Item { objectName: "test-home"; property bool connected: false; property bool connecting: true })");
  // Closing flushes the buffered text to disk, so the QML engine reads the whole component when it
  // loads the file.
  file.close();
  // The source is set before the window opens, so the page is built with the home screen in its
  // slot and the placeholder is expected to be absent.
  app_->SetHomeSource(QUrl::fromLocalFile(home));
  ASSERT_TRUE(Open(1120, 700));
  QQuickItem* view = Find("test-home");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(Find("home-placeholder"), nullptr);
  QQuickItem* background = Find("atmosphere-background");
  EXPECT_TRUE(background->property("connecting").toBool());
  EXPECT_FALSE(background->property("connected").toBool());
  // Changing the property after loading shows that the background is bound to the view; a value
  // copied once at load would stay false.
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
  // The label widths are measured with the theme's own font, so the expected breakpoint moves with
  // whatever font the machine provides instead of being a fixed number.
  QFontMetricsF metrics(app_->theme()->fontOf("choiceLabel"));
  double widest = 0;
  for (const char* label : {"Авто", "Основной", "Резервный вариант"}) {
    widest = std::max(widest, metrics.horizontalAdvance(QString::fromUtf8(label)));
  }
  // Three equal segments must each hold the widest label plus 64 px. If the widest label measured
  // 100 px, the limit would be 3 * 164 = 492: segmented at 492, a list at 491. The two widths set
  // below test both sides of that limit.
  const double needed = 3 * (widest + 64);
  selector->setWidth(needed);
  EXPECT_TRUE(selector->property("segmented").toBool());
  EXPECT_TRUE(Find("choice-segmented")->isVisible());
  selector->setWidth(needed - 1);
  EXPECT_FALSE(selector->property("segmented").toBool());
  EXPECT_TRUE(Find("choice-list")->isVisible());

  // Pressing the selected item reports it again, alone.
  QMetaObject::invokeMethod(Find("choice-item-auto"), "clicked");
  // The selector is in its list form at this point, so the choice-item objects are the ones
  // pressed. Invoking "clicked" emits the signal directly, without a pointer event.
  QQuickItem* root = view_->rootObject();
  EXPECT_EQ(root->property("calls").toInt(), 1);
  EXPECT_EQ(root->property("picked").toStringList(), QStringList{"auto"});
  // The root's handler records the values but never writes `selected` back, so the selection is
  // still "auto" here. The report must hold "spare" alone, not "spare" added to the old choice.
  QMetaObject::invokeMethod(Find("choice-item-spare"), "clicked");
  EXPECT_EQ(root->property("picked").toStringList(), QStringList{"spare"});
}

// A press reports the choice; what a segment shows comes from `selected` alone, so a refused
// choice leaves the selection shown as it was, and pressing the selected one keeps it shown.
TEST_F(SurfacesViewTest, SegmentsShowOnlyTheSelection) {
  // The handler only counts calls and leaves `selected` untouched, which plays the part of an
  // owner that refuses the choice.
  ASSERT_TRUE(OpenQml(R"(import QtQuick
import Vantora.Ui
Item {
  property int calls: 0
  AtmosphereChoiceSelector {
    objectName: "selector"; width: 400
    segments: [{value: "a", label: "Один"}, {value: "b", label: "Два"}]
    selected: ["a"]
    onSelectionChanged: parent.calls++
  }
})",
                      500, 200));
  QQuickItem* selector = Find("selector");
  // The clicks below need the segment items, so the test stops here if 400 px turned out too
  // narrow for the segmented form.
  ASSERT_TRUE(selector->property("segmented").toBool());
  // These are real mouse events sent to the window at the item's centre, unlike the direct signal
  // calls in the previous test. They go through hit testing and the control's own press handling,
  // which is where a button could check itself.
  auto click = [&](const char* key) {
    QQuickItem* item = Find(key);
    QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centre.toPoint());
  };
  auto checked = [&](const char* key) { return Find(key)->property("checked").toBool(); };
  // The unselected segment is pressed first and the selected one second. Both presses must be
  // counted, and neither may change which segment is checked.
  click("choice-segment-b");
  click("choice-segment-a");
  EXPECT_EQ(view_->rootObject()->property("calls").toInt(), 2);
  EXPECT_TRUE(checked("choice-segment-a"));
  EXPECT_FALSE(checked("choice-segment-b"));
  // Writing the property from outside is what finally moves the check mark, and it has to clear
  // the old segment as well as set the new one.
  selector->setProperty("selected", QStringList{"b"});
  EXPECT_FALSE(checked("choice-segment-a"));
  EXPECT_TRUE(checked("choice-segment-b"));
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
  // The lookup of "value" starts from the row, because the transport row and the drop row both
  // contain an item of that name and a search of the whole window could not tell them apart.
  auto value_of = [&](const char* row) {
    return FindItem(Find(row), "value")->property("text").toString().toStdString();
  };
  struct Case {
    const char* setting;
    const char* shown;
  };
  // Only the exact lower-case names select a fixed transport. "Hysteria2" with a capital, the
  // empty string and "auto" all show the automatic label, so matching is case-sensitive and an
  // unknown value falls back to automatic.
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

  // The two rows and the shortcut each raise the same openSettings signal once, so the counter
  // goes from 0 to 3; a row that was not wired would leave it short.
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
  // The window's size reaches the QML items through the event loop, so the test waits for the
  // content's width before reading the column's geometry. Reading earlier could see the size from
  // before the layout.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Find("content")->width() == 1000; }));
  EXPECT_EQ(column->width(), 720);
  // The column is capped at 720 and the remaining width is split evenly: (1000 - 720) / 2 = 140.
  EXPECT_EQ(column->x(), 140);
  view_->resize(500, 300);
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Find("content")->width() == 500; }));
  // Below the cap the column takes the full width, so at 500 it is 500 wide with no side margin.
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
  // The switch is made on the living surface, so the visibility of both layers has to follow the
  // property and not just its value at creation.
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
  // The two widths are one pixel apart on either side of the breakpoint: 719 keeps the 28 px title
  // at x = 22, and 720 gives the 34 px title at x = 48.
  for (Case c : {Case{719, 28, 22}, Case{720, 34, 48}}) {
    view_->resize(c.width, 500);
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return Find("section")->width() == c.width; }));
    EXPECT_EQ(title->property("font").value<QFont>().pixelSize(), c.size);
    // Mapping to the scene adds up the offsets of every item above the title, so the check covers
    // the final inset on screen and not which container supplies it.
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
  // Moved into a glass subtree, a button takes the glass look.
  QQuickItem* plain = Find("plain");
  // setParentItem changes the visual parent and leaves the QObject parent alone, so the button has
  // to find its scope through the item tree and notice when that tree changes.
  plain->setParentItem(Find("glassy")->parentItem());
  EXPECT_TRUE(plain->property("glass").toBool());
  // Moving it back out must drop the glass look again; the state is not a one-way latch.
  plain->setParentItem(view_->rootObject());
  EXPECT_FALSE(plain->property("glass").toBool());
  QQuickItem* glassy = Find("glassy");
  ASSERT_TRUE(glassy->property("glass").toBool());
  QQuickItem* surface = Find("glassy-glass");
  ASSERT_NE(surface, nullptr);
  EXPECT_TRUE(surface->isVisible());
  // Filled glass at rest: white at 7 % in the dark theme, the glass text colour on it.
  EXPECT_EQ(surface->property("color").value<QColor>().rgba(),
            theme::AtmosphereGlassTheme(theme::Brightness::kDark).fill);
  EXPECT_EQ(Find("glassy-label")->property("color").value<QColor>().rgba(), 0xFFEDEFFAu);
  // A change of theme alone repaints the glass in the new theme's values.
  SetTheme("light");
  EXPECT_EQ(surface->property("color").value<QColor>().rgba(),
            theme::AtmosphereGlassTheme(theme::Brightness::kLight).fill);
  EXPECT_EQ(Find("glassy-label")->property("color").value<QColor>().rgba(), 0xFF172234u);
  glassy->setEnabled(false);
  EXPECT_EQ(surface->property("color").value<QColor>().alpha(), 0);  // no fill when disabled
}

// A button made while the view is already shown (a page built on first selection, a dialog's
// content) shows its look in its first frame: its properties arriving one by one are not
// changes to animate. The animation clock stands still, so an animation would show its start.
TEST_F(SurfacesViewTest, AButtonShowsItsLookInItsFirstFrame) {
  SetTheme("dark");
  ASSERT_TRUE(OpenQml(R"(import QtQuick
import Vantora.Ui
Item {
  Loader {
    objectName: "later"; active: false
    sourceComponent: AtmosphereButton { objectName: "filled"; text: "Включить"; filled: true }
  }
})",
                      300, 120));
  // The clock is taken over before the loader is activated, so an animation started while the
  // button is being built would stay at its first value and show up in the grab.
  ui::testing::ManualAnimationClock clock;
  Find("later")->setProperty("active", true);
  QQuickItem* button = Find("filled");
  ASSERT_NE(button, nullptr);
  const QImage image = Grab();
  // The sample lies 6 px in from the left edge at half height, on the button's fill. A colour
  // still on its way from the unfilled look would miss the expected value by more than the
  // tolerance.
  EXPECT_TRUE(Near(PixelOf(image, button, QPointF(6, button->height() / 2)), 0xFFC0C4E7u));
  EXPECT_EQ(button->property("contentColor").value<QColor>().rgba(), 0xFF282D48u);
}

// A field and a segmented button in a glass scope let the ground show through their fills and
// draw the glass lines; the same field outside glass is opaque.
TEST_F(SurfacesViewTest, GlassFieldsAndSegmentsShowTheGroundThrough) {
  for (const char* mode : {"dark", "light"}) {
    SCOPED_TRACE(mode);
    SetTheme(mode);
    const theme::Brightness brightness =
        std::string(mode) == "dark" ? theme::Brightness::kDark : theme::Brightness::kLight;
    const theme::GlassPalette glass = theme::AtmosphereGlassTheme(brightness);
    // A new scene is opened for each mode, so item pointers are looked up again inside the loop
    // and not carried over from the previous pass.
    ASSERT_TRUE(OpenQml(R"(import QtQuick
import Vantora.Ui
Rectangle {
  color: "#2060A0"
  AtmosphereGlassScope {
    anchors.fill: parent
    Column {
      x: 20; y: 20; spacing: 20
      AtmosphereTextField { objectName: "glass-field"; width: 300 }
      AtmosphereChoiceSelector {
        objectName: "glass-choice"; width: 460
        segments: [{value: "a", label: "Один"}, {value: "b", label: "Два"}]
        selected: ["a"]
      }
    }
  }
  AtmosphereTextField { objectName: "plain-field"; x: 20; y: 220; width: 300 }
})",
                        500, 300));
    QQuickItem* field = Find("glass-field");
    ASSERT_TRUE(field->property("glass").toBool());
    EXPECT_FALSE(Find("plain-field")->property("glass").toBool());
    QImage image = Grab();
    const double mid = field->height() / 2;
    // The glass fill is translucent, so the pixel on screen is the fill blended over the ground
    // and not the palette value itself.
    const theme::Argb fill_over_ground = theme::Composite(glass.field_fill, kGround);
    EXPECT_TRUE(Near(PixelOf(image, field, {field->width() * 0.75, mid}), fill_over_ground));
    // The line lies beside the fill, on the ground.
    EXPECT_TRUE(Near(PixelOf(image, field, {0.5, mid}), theme::Composite(glass.line, kGround)));
    QQuickItem* plain = Find("plain-field");
    // Outside the scope the expected colour is the theme's input fill with no blending. If the
    // field let the ground through, this pixel would shift towards it.
    EXPECT_TRUE(Near(PixelOf(image, plain, {plain->width() * 0.75, plain->height() / 2}),
                     theme::ReredavTheme(brightness).input_fill));

    // The selected segment is tinted with the ink, the other is clear; both carry the line.
    QQuickItem* on = Find("choice-segment-a");
    QQuickItem* off = Find("choice-segment-b");
    ASSERT_TRUE(Find("glass-choice")->property("segmented").toBool());
    EXPECT_TRUE(Near(PixelOf(image, on, {6, on->height() / 2}),
                     theme::Composite(glass.segment_selected, kGround)));
    EXPECT_TRUE(Near(PixelOf(image, off, {6, off->height() / 2}), kGround));
    // Half a pixel down from the top edge, in the middle of the segment, lands on its outline. The
    // unselected segment has a clear inside, so the line is seen there directly over the ground.
    EXPECT_TRUE(
        Near(PixelOf(image, off, {off->width() / 2, 0.5}), theme::Composite(glass.line, kGround)));

    // Focus draws the focus line.
    field->forceActiveFocus();
    // The earlier image is a snapshot taken before the focus moved, so a new grab is needed to see
    // the focus line at the same point.
    image = Grab();
    EXPECT_TRUE(
        Near(PixelOf(image, field, {0.5, mid}), theme::Composite(glass.focus_line, kGround)));
    EXPECT_TRUE(ui::testing::SaveArtifact(image, std::string("glass-controls-") + mode));
  }
}

// The page surface's local theme on rendered pixels: embedded, nothing is drawn behind the
// screen and chips are clear with a faint line; on its own page the tint covers the background
// (70 % in the dark theme, 40 % in the light one) and chips are filled with the secondary
// container.
TEST_F(SurfacesViewTest, PageSurfaceChipsAndTintEmbeddedOrNot) {
  struct Case {
    const char* mode;
    theme::Brightness brightness;
    double tint_percent;
  };
  for (Case c :
       {Case{"dark", theme::Brightness::kDark, 70}, Case{"light", theme::Brightness::kLight, 40}}) {
    SCOPED_TRACE(c.mode);
    SetTheme(c.mode);
    const theme::ColorScheme& scheme = theme::ReredavTheme(c.brightness).scheme;
    ASSERT_TRUE(OpenQml(R"(import QtQuick
import Vantora.Ui
Rectangle {
  color: "#2060A0"
  AtmospherePageSurface {
    objectName: "surface"; anchors.fill: parent; embedded: true
    AtmosphereChip { objectName: "chip"; x: 40; y: 40; text: "Сеть" }
  }
})",
                        400, 300));
    QQuickItem* surface = Find("surface");
    QQuickItem* chip = Find("chip");
    const double mid = chip->height() / 2;
    QImage image = Grab();
    EXPECT_TRUE(Near(PixelOf(image, surface, {10, 10}), kGround));
    EXPECT_TRUE(Near(PixelOf(image, chip, {4, mid}), kGround));
    // WithOpacity takes a percentage here, as it does for the tint below, so the chip's line is
    // the text colour at 24 % blended over the ground.
    EXPECT_TRUE(Near(PixelOf(image, chip, {0.5, mid}),
                     theme::Composite(theme::WithOpacity(scheme.on_surface, 24), kGround)));
    EXPECT_TRUE(ui::testing::SaveArtifact(image, std::string("page-surface-embedded-") + c.mode));

    surface->setProperty("embedded", false);
    image = Grab();
    EXPECT_TRUE(Near(PixelOf(image, chip, {4, mid}), scheme.secondary_container));
    EXPECT_TRUE(ui::testing::SaveArtifact(image, std::string("page-surface-") + c.mode));
    // The tinted pixel must be read before the tint is hidden. The next grab then gives the
    // background alone at the same point, and the test can compute what the tint over it should
    // give. Both grabs have to show the same background for this to hold.
    const QRgb tinted = PixelOf(image, surface, {10, 10});
    Find("page-surface-tint")->setVisible(false);
    const QRgb background = PixelOf(Grab(), surface, {10, 10});
    // With a tolerance of 0, a difference of a single step in one channel is enough to show that
    // something was painted over the plain ground.
    EXPECT_FALSE(Near(background, kGround, 0)) << "the background is painted";
    EXPECT_TRUE(Near(
        tinted, theme::Composite(theme::WithOpacity(scheme.surface_container_low, c.tint_percent),
                                 background | 0xFF000000)));
  }
}

TEST_F(SurfacesViewTest, WordmarkFadesItsNameInsteadOfWrapping) {
  ASSERT_TRUE(OpenQml(R"(import QtQuick
import Vantora.Ui
Item { AtmosphereWordmark { objectName: "mark" } })",
                      400, 100));
  QQuickItem* mark = Find("mark");
  QQuickItem* name = Find("atmosphere-wordmark-name");
  auto* fading = qobject_cast<theme::AtmosphereFadingText*>(name);
  ASSERT_NE(fading, nullptr);
  EXPECT_FALSE(fading->fading());
  // The height is taken while the name still fits, as the measure of one line; after the mark is
  // narrowed to 60 px, a wrapped name would make it taller.
  double full_height = mark->height();
  mark->setWidth(60);
  EXPECT_TRUE(fading->fading());
  EXPECT_EQ(mark->height(), full_height) << "one line, never wrapped";
}

// The mark is the application's brand image, made at 84 px and shown at 28.
TEST_F(SurfacesViewTest, WordmarkShowsTheBrandMarkImage) {
  ASSERT_TRUE(OpenQml(R"(import QtQuick
import Vantora.Ui
Item { AtmosphereWordmark { objectName: "mark" } })",
                      400, 100));
  QQuickItem* image = Find("atmosphere-wordmark-mark");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->property("source").toUrl(), QUrl("image://brand/mark"));
  // The value 1 is Image.Ready. The source size and the pixels mean nothing until the picture has
  // loaded, so the test stops if it never gets there.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return image->property("status").toInt() == 1; }));
  EXPECT_EQ(image->property("sourceSize").toSize(), QSize(84, 84));
  EXPECT_EQ(image->width(), 28);
  EXPECT_EQ(image->height(), 28);
  // On screen: the tile's colour where the asset has it, the page's where its corner is clear.
  QImage asset = theme::ReadBrandImage("assets/brand/mark.webp");
  ASSERT_FALSE(asset.isNull());
  QImage shown = Grab();
  // The asset is three times the shown size, so (14, 4) on screen corresponds to (42, 12) in the
  // file. Scaling down blends neighbouring pixels, hence the wide tolerance of 24; the alpha bits
  // are forced on because the grabbed pixel is opaque.
  EXPECT_TRUE(Near(PixelOf(shown, image, {14, 4}), asset.pixel(42, 12) | 0xFF000000u, 24));
  // The last pixel of the 400 x 100 window lies far from the mark and gives the bare page colour.
  // The match is exact because nothing of the mark should be blended into its corner.
  EXPECT_EQ(PixelOf(shown, image, {0.5, 0.5}), shown.pixel(399, 99)) << "clear corner";
}

TEST_F(SurfacesViewTest, ThemeButtonOffersTheOtherTheme) {
  ASSERT_TRUE(Open(1120, 700));
  QQuickItem* toggle = Find("vuru-theme-toggle");
  // The tip and the icon name the theme a press would bring, not the current one: dark offers the
  // light theme with a sun, light offers the dark one with a moon.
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
  // With reduced motion there is no turn-on to wait for, so the value can be compared with 0 or 1
  // straight after each property change.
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
  EXPECT_EQ(ValueOf(scene), 1);
  scope->setProperty("connected", false);
  EXPECT_EQ(ValueOf(scene), 0);
  // Connecting still reaches the scene through the scope, but the value stays at 0. Without
  // reduced motion, connecting alone starts the turn-on, as the next test shows.
  scope->setProperty("connecting", true);
  EXPECT_TRUE(scene->property("connecting").toBool());
  EXPECT_EQ(ValueOf(scene), 0);  // reduced motion: only connected is on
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
    // The clock moves only by these calls, so the same moment is caught on every run: 800 ms is
    // near the peak of the flash, and 900 ms more, 1700 in total, is past the end, where the value
    // is exactly 1.
    clock.Advance(800);
    EXPECT_GT(scene->property("flashIntensity").toDouble(), 0.85);
    EXPECT_TRUE(ui::testing::SaveArtifact(Grab(), std::string("background-") + mode + "-flash"));
    clock.Advance(900);
    EXPECT_EQ(ValueOf(scene), 1);
    EXPECT_TRUE(ui::testing::SaveArtifact(Grab(), std::string("background-") + mode + "-on"));
  }
}

// At rest the background is drawn from the pictures themselves, cropped by the scene graph, and
// only the frames with the flash by a painted item, which goes when the flash is over; either
// way the window shows the frame paint() paints, at every size and alignment.
TEST_F(SurfacesViewTest, BackgroundShowsItsPaintedFrameAndPaintsOnlyTheFlash) {
  ui::testing::ManualAnimationClock clock;
  // The alignment is kept as text because it is pasted into the QML source, where it sets both the
  // horizontal and the vertical alignment.
  struct Case {
    const char* mode;
    int width;
    int height;
    const char* alignment;
  };
  for (Case c : {Case{"dark", 960, 600, "0"}, Case{"light", 500, 700, "-1"},
                 Case{"light", 760, 720, "0.6"}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    SetTheme(c.mode);
    ASSERT_TRUE(OpenQml(QByteArray(R"(import QtQuick
import Vantora.Ui
AtmosphereTransitionBackground {
  objectName: "scene"; dark: Theme.dark; alignmentX: )") + c.alignment +
                            "; alignmentY: " + c.alignment + " }",
                        c.width, c.height));
    auto* scene = Find<theme::AtmosphereTransitionBackground>("scene");
    ASSERT_NE(scene, nullptr);
    // Compares the window with a direct call of paint() for the state the scene is in now, and
    // counts the scene's visible children to tell whether the painted item is in use. A failed
    // ASSERT in here leaves only this lambda, so the remaining states are still checked.
    auto expect_painted_frame = [&](const char* state, bool painter_shown) {
      SCOPED_TRACE(state);
      const QImage shown = Grab().convertToFormat(QImage::Format_RGB32);
      ASSERT_EQ(shown.size(), QSize(c.width, c.height));
      int painters = 0;
      for (QQuickItem* child : scene->childItems()) painters += child->isVisible() ? 1 : 0;
      EXPECT_EQ(painters, painter_shown ? 1 : 0);
      // Both images use RGB32, so alpha plays no part and the channels can be compared directly.
      // The black fill gives pixels that paint() does not cover a defined value.
      QImage painted(shown.size(), QImage::Format_RGB32);
      painted.fill(Qt::black);
      QPainter painter(&painted);
      // The manual clock stands still between the grab and this call, so both show the same moment
      // of the animation.
      scene->paint(&painter);
      painter.end();
      int worst = 0;
      for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
          const QRgb a = shown.pixel(x, y);
          const QRgb b = painted.pixel(x, y);
          // Keeps the largest difference found in any channel of any pixel, so one misplaced edge
          // fails the check where an average would hide it. The allowed 2 steps leave room for
          // rounding between the two ways of drawing.
          worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                            std::abs(qBlue(a) - qBlue(b))});
        }
      }
      EXPECT_LE(worst, 2);
    };
    expect_painted_frame("off", false);
    scene->setProperty("connecting", true);
    clock.Advance(800);
    // The comparison for the flash is only meaningful while the flash is on, so the test stops if
    // the clock did not bring it there.
    ASSERT_GT(scene->property("flashIntensity").toDouble(), 0.85);
    expect_painted_frame("flash", true);
    clock.Advance(900);
    ASSERT_EQ(ValueOf(scene), 1);
    expect_painted_frame("on", false);
  }
}

}  // namespace
}  // namespace vantora::ui::shell
