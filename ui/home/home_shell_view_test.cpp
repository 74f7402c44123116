// The home as the window shows it: the root view with its animated background, desktop zoom and
// shell, the home view as the connection page over a scripted session client, rendered
// offscreen with the software renderer. What is checked here is what a user sees and does:
// the lit scene behind the panel, the keyboard's way to the connect control, the subscription
// page, the dialogs and the spinner.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QFile>
#include <QFontMetricsF>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQuickControls2/QQuickStyle>
#include <functional>
#include <set>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/support/scoped_env.h"
#include "ui/home/home_screen_controller.h"
#include "ui/home/home_test_support.h"
#include "ui/settings/settings_service.h"
#include "ui/settings/settings_storage.h"
#include "ui/shell/app.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/manual_animation_clock.h"
#include "ui/testing/qt_wait.h"
#include "ui/testing/quick_find.h"
#include "ui/theme/platform_appearance.h"
#include "ui/theme/reredav_theme.h"
#include "ui/theme/theme_controller.h"

namespace vantora::ui::home {
namespace {

using testing::ClockNow;
using testing::kLink;
using testing::Q;
using testing::ScriptedSessionClient;
using testing::StatusOf;
using testing::TestSettings;
using State = vuru::VuruConnectionStatus;

// The connection page as the window program's start-up gives it, over the test's controller.
constexpr char kHomePage[] = R"(import QtQuick
import Vantora.Ui
import Vantora.Home
HomeView {
    id: home
    controller: testHomeController
    homeStyle: HomeStyle { dark: Theme.dark; reducedMotion: Theme.reducedMotion }
}
)";

class HomeShellViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Basic")); }

  // The window's view at `width` × `height` with the home showing `state`.
  void Start(int width = 1120, int height = 700, bool subscribed = true) {
    if (subscribed) client_.stored = vuru::VuruSubscription{.url = Q(kLink)};
    controller_ = std::make_unique<HomeScreenController>(HomeScreenController::Options{
        .client = &client_,
        .settings = &settings_.service,
        .clock = &clock_,
        .readClipboard = [] { return QString(); },
        .openUrl = [](const QUrl&) {},
    });
    controller_->initData();
    app_ = std::make_unique<shell::App>(
        QStringList{"--app-version=1.0.0"},
        std::make_unique<settings::SettingsService>(
            std::make_unique<settings::FileSettingsStorage>(dir_ / "settings.json")));
    // The scene switches at once, so what a picture shows does not depend on timing.
    app_->appearance()->SetReducedMotion(true);
    HomeScreenController* controller = controller_.get();
    app_->SetEngineSetup([controller](QQmlEngine* engine) {
      engine->addImportPath(QStringLiteral(VANTORA_QML_IMPORT_DIR));
      engine->rootContext()->setContextProperty(QStringLiteral("testHomeController"), controller);
    });
    const QString page = QString::fromStdString((dir_ / "HomePage.qml").string());
    QFile file(page);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(kHomePage);
    file.close();
    app_->SetHomeSource(QUrl::fromLocalFile(page));

    view_ = std::make_unique<QQuickView>();
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->setColor(app_->theme()->background());
    app_->Install(view_->engine());
    view_->setSource(shell::App::RootView());
    ASSERT_EQ(view_->status(), QQuickView::Ready) << Errors();
    view_->resize(width, height);
    view_->show();
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return view_->isExposed() && Key("vuru-home"); }));
    ASSERT_TRUE(ui::testing::WaitUntil(
        [&] { return int(view_->rootObject()->width()) == width; }));
  }

  void SetDark(bool dark) {
    app_->settings()->SetThemeMode(dark ? "dark" : "light").waitForFinished();
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return app_->theme()->dark() == dark; }));
    view_->setColor(app_->theme()->background());
  }

  std::string Errors() const {
    std::string out;
    for (const QQmlError& e : view_->errors()) out += e.toString().toStdString() + "\n";
    return out;
  }

  // The shown item with the key (the window's overlay, where dialogs open, included), else the
  // first one.
  QQuickItem* Key(const char* key) const {
    std::vector<QQuickItem*> items =
        ui::testing::FindItems(view_->contentItem(), QString::fromUtf8(key));
    for (QQuickItem* item : items) {
      if (item->isVisible()) return item;
    }
    return items.empty() ? nullptr : items.front();
  }
  bool Shown(const char* key) const {
    QQuickItem* item = Key(key);
    return item != nullptr && item->isVisible();
  }
  QRectF SceneRect(QQuickItem* item) const {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  }

  void Publish(State state) { client_.Publish(testing::ShownStatus(state, clock_)); }

  QImage Grab() {
    QCoreApplication::processEvents();
    return view_->grabWindow();
  }

  void Click(const char* key) {
    QQuickItem* item = Key(key);
    ASSERT_NE(item, nullptr) << key;
    QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centre.toPoint());
  }

  ManualClock clock_;
  ScriptedSessionClient client_;
  TestSettings settings_;
  fs::TestTempDir dir_;
  vantora::testing::ScopedEnv machine_{"VANTORA_MACHINE_ROOT", (dir_ / "machine").string()};
  vantora::testing::ScopedEnv local_{"LOCALAPPDATA", (dir_ / "local").string()};
  vantora::testing::ScopedEnv fonts_{
      "VANTORA_FONT_DIR", std::string(VANTORA_TEST_BINARY_DIR) + "/window/fonts"};
  std::unique_ptr<HomeScreenController> controller_;
  std::unique_ptr<shell::App> app_;
  std::unique_ptr<QQuickView> view_;
};

// Points of the panel no control covers: beside the connect control (which takes 240 px of the
// 520 px wide panel) and in the gap above it.
std::vector<QPoint> BehindThePanel(const QRectF& panel, const QRectF& button) {
  std::vector<QPoint> points;
  for (double x = button.right() + 24; x < panel.right() - 8; x += 17) {
    for (double y = button.top() + 6; y < button.bottom() - 6; y += 9) {
      points.emplace_back(int(x), int(y));
    }
  }
  return points;
}

TEST_F(HomeShellViewTest, TheLitSceneShowsBehindTheConnectionPanel) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    ASSERT_NO_FATAL_FAILURE(SetDark(dark));
    Publish(State::kDisconnected);
    QQuickItem* panel = Key("reredav-connection-panel");
    QQuickItem* button = Key("vuru-connect-button");
    ASSERT_TRUE(panel && button);
    const std::vector<QPoint> points = BehindThePanel(SceneRect(panel), SceneRect(button));
    ASSERT_GT(points.size(), 20u);
    // The pictures load on a worker thread: the off scene is there once the panel's ground is
    // no longer the plain window colour.
    QImage off;
    ASSERT_TRUE(ui::testing::WaitUntil([&] {
      off = Grab();
      return off.pixel(points.front()) != app_->theme()->background().rgba();
    })) << "the background never shows behind the panel";
    ui::testing::SaveArtifact(off, std::string("home-shell-disconnected-") + (dark ? "dark" : "light"));

    Publish(State::kConnected);
    QImage on;
    size_t lit = 0;
    ASSERT_TRUE(ui::testing::WaitUntil([&] {
      on = Grab();
      lit = 0;
      for (QPoint p : points) lit += on.pixel(p) != off.pixel(p);
      return lit == points.size();
    })) << lit << " of " << points.size() << " points behind the panel changed";
    ui::testing::SaveArtifact(on, std::string("home-shell-connected-") + (dark ? "dark" : "light"));

    // Disconnected again, the scene is off again.
    Publish(State::kDisconnected);
    EXPECT_TRUE(ui::testing::WaitUntil(
        [&] { return Grab().pixel(points.front()) == off.pixel(points.front()); }));
  }
}

// From the window's start, Tab walks the header's items and reaches the connect control, each
// stop showing its ring; Enter, the keypad's Enter and Space each press it.
TEST_F(HomeShellViewTest, TabThenEnterOnTheConnectControlSendsTheConnect) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(SetDark(true));
  Publish(State::kDisconnected);
  QQuickItem* button = Key("vuru-connect-button");
  ASSERT_NE(button, nullptr);
  const QImage unfocused = Grab();
  int stops = 0;
  while (!button->hasActiveFocus() && stops < 12) {
    QTest::keyClick(view_.get(), Qt::Key_Tab);
    ++stops;
    QQuickItem* focused = view_->activeFocusItem();
    ASSERT_NE(focused, nullptr) << "Tab " << stops << " focused nothing";
    QQuickItem* ring = ui::testing::FindItem(focused, focused->objectName() + "-focus-ring");
    if (focused->objectName().isEmpty()) continue;
    EXPECT_TRUE(ring != nullptr && ring->isVisible())
        << focused->objectName().toStdString() << " shows no focus ring";
  }
  ASSERT_TRUE(button->hasActiveFocus()) << "the connect control was not reached by Tab";
  EXPECT_GT(stops, 4) << "the header's destinations and the theme button come first";

  // The ring stands out in the dark theme, where the control's own fill is near the primary
  // colour: left of the control, against what was there before.
  const QImage focused = Grab();
  ui::testing::SaveArtifact(focused, "home-shell-focused-connect-dark");
  QRectF rect = SceneRect(button);
  const QPoint ring(int(rect.left()) - 3, int(rect.center().y()));
  EXPECT_GE(theme::ContrastRatio(focused.pixel(ring) | 0xFF000000u,
                                 unfocused.pixel(ring) | 0xFF000000u),
            3.0);

  struct Press {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  for (Press press : {Press{Qt::Key_Return, Qt::NoModifier}, Press{Qt::Key_Enter, Qt::KeypadModifier},
                      Press{Qt::Key_Space, Qt::NoModifier}}) {
    SCOPED_TRACE(press.key);
    const int before = client_.CountOf("connect");
    QTest::keyClick(view_.get(), press.key, press.modifiers);
    EXPECT_EQ(client_.CountOf("connect"), before + 1);
    // The connect ends; the control is usable again.
    ASSERT_TRUE(client_.FinishNext());
    ASSERT_TRUE(button->hasActiveFocus());
  }
  // Enter with a modifier held is not a press.
  QTest::keyClick(view_.get(), Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(client_.CountOf("connect"), 3);
}

TEST_F(HomeShellViewTest, TheSubscriptionTileOpensTheSubscriptionPage) {
  ASSERT_NO_FATAL_FAILURE(Start());
  client_.stored->expiresAt = ClockNow(clock_).addDays(30);
  controller_->refreshSubscription();
  Publish(State::kDisconnected);
  ASSERT_TRUE(Shown("vuru-subscription-card")) << "the tile under the control";
  QQuickItem* shell = Key("application-shell");
  EXPECT_EQ(shell->property("selectedIndex").toInt(), 0);
  ASSERT_NO_FATAL_FAILURE(Click("vuru-subscription-card"));
  ASSERT_EQ(shell->property("selectedIndex").toInt(), 1);
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("vuru-subscription-renew"); }));
  EXPECT_EQ(Key("subscription-placeholder"), nullptr);
  // The page form: the card's own title outside the panel, with the expiry and the renewal.
  QQuickItem* title = Key("vuru-subscription-card-title");
  EXPECT_EQ(title->property("text").toString(), Q("Активна"));
  EXPECT_EQ(title->property("font").value<QFont>().pixelSize(), 30);
  EXPECT_TRUE(Key("vuru-subscription-expiry")->property("text").toString().endsWith(
      Q(" · ещё 30 дней")));
  for (bool dark : {false, true}) {
    ASSERT_NO_FATAL_FAILURE(SetDark(dark));
    ui::testing::SaveArtifact(Grab(), std::string("home-shell-subscription-page-") +
                                          (dark ? "dark" : "light"));
  }

  // From the keyboard: the focused tile shows its ring and Return opens the page. (The click
  // above left the focus on the tile, taken by the mouse: the keyboard comes back to it.)
  QQuickItem* connection = Key("app-destination-0");
  QMetaObject::invokeMethod(connection, "clicked");
  ASSERT_EQ(shell->property("selectedIndex").toInt(), 0);
  connection->forceActiveFocus(Qt::TabFocusReason);
  // The tile, not the page's card of the same key.
  QQuickItem* tile = nullptr;
  for (QQuickItem* item : ui::testing::FindItems(view_->contentItem(), "vuru-subscription-card")) {
    if (QString(item->metaObject()->className()).startsWith("ReredavSubscriptionTile")) tile = item;
  }
  ASSERT_NE(tile, nullptr);
  tile->forceActiveFocus(Qt::TabFocusReason);
  EXPECT_TRUE(Shown("vuru-subscription-card-focus-ring"));
  QTest::keyClick(view_.get(), Qt::Key_Return);
  EXPECT_EQ(shell->property("selectedIndex").toInt(), 1);
}

// The heading's lines are as tall as the type scale says (1.05 of the size in the panel), so a
// long error heading does not push the control out of the window.
TEST_F(HomeShellViewTest, ALongHeadingKeepsTheScaleLineHeight) {
  ASSERT_NO_FATAL_FAILURE(Start());
  vuru::VuruVpnStatus s = StatusOf(State::kError);
  s.errorMessage = Q("Не удалось установить защищённое подключение: сервер не ответил вовремя");
  client_.Publish(s);
  QQuickItem* title = Key("vuru-status-title");
  ASSERT_EQ(title->property("text").toString(), Q("Защищённое подключение недоступно"));
  const int lines = title->property("lineCount").toInt();
  ASSERT_GE(lines, 2);
  // Lines follow each other at 1.05 of the size; the last keeps the font's own height.
  const QFont font = title->property("font").value<QFont>();
  const double pitch = (title->height() - QFontMetricsF(font).height()) / (lines - 1);
  EXPECT_NEAR(pitch, font.pixelSize() * 1.05, 0.5);
  // The whole panel, control included, fits the design size without scrolling.
  QRectF button = SceneRect(Key("vuru-connect-button"));
  EXPECT_LE(button.bottom(), view_->height());
  EXPECT_FALSE(Shown("vuru-home-scroll-bar"));
  ui::testing::SaveArtifact(Grab(), "home-shell-error-long-heading-light");
}

// At the smallest window a tall panel scrolls as a whole: the scroll bar shows, and scrolled to
// its end the panel's last control lies inside the window, nothing cut off above the window's
// bottom edge.
TEST_F(HomeShellViewTest, AtTheSmallestWindowATallPanelScrollsIntoView) {
  ASSERT_NO_FATAL_FAILURE(Start(760, 540));
  Publish(State::kConnected);
  // The full card with its link editor under the status and the control.
  controller_->toggleEditingSub();
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("vuru-subscription-save"); }));
  QQuickItem* scroll = Key("vuru-home-scroll");
  ASSERT_NE(scroll, nullptr);
  // The panel is laid out at the next polish.
  double overflow = 0;
  ASSERT_TRUE(ui::testing::WaitUntil([&] {
    overflow = scroll->property("contentHeight").toDouble() - scroll->height();
    return overflow > 0;
  })) << "the open editor is not taller than the page at 760 × 540";
  EXPECT_TRUE(Shown("vuru-home-scroll-bar"));
  EXPECT_EQ(SceneRect(scroll).bottom(), view_->height()) << "the page scrolls to the window's edge";
  ui::testing::SaveArtifact(Grab(), "home-shell-760x540-top-light");
  scroll->setProperty("contentY", overflow);
  QRectF collapse = SceneRect(Key("vuru-collapse-editor-button"));
  EXPECT_GE(collapse.top(), 0);
  EXPECT_LE(collapse.bottom(), view_->height());
  ui::testing::SaveArtifact(Grab(), "home-shell-760x540-end-light");
}

// The connection timer carries its clock and says what it counts.
TEST_F(HomeShellViewTest, TheConnectionTimerShowsAClockAndNamesItself) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Publish(State::kConnected);
  ASSERT_TRUE(Shown("connection-timer"));
  EXPECT_TRUE(Shown("connection-timer-icon"));
  const QString text = Key("connection-timer-text")->property("text").toString();
  EXPECT_EQ(text, Q("00:01:15"));
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(Key("connection-timer"));
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->text(QAccessible::Name), Q("Время подключения: ") + text);
}

// While busy the connect control draws the design system's spinner, and it turns.
TEST_F(HomeShellViewTest, TheBusyConnectControlDrawsATurningSpinner) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ui::testing::ManualAnimationClock animations;
  app_->appearance()->SetReducedMotion(false);
  Publish(State::kConnecting);
  QQuickItem* spinner = Key("connect-busy-spinner");
  ASSERT_NE(spinner, nullptr);
  animations.Advance(400);
  ASSERT_TRUE(spinner->isVisible());
  const QRect box = SceneRect(spinner).toAlignedRect();
  const QColor content = Key("vuru-connect-button")->property("contentColour").value<QColor>();
  auto inked = [&](const QImage& image) {
    int count = 0;
    for (int y = box.top(); y <= box.bottom(); ++y) {
      for (int x = box.left(); x <= box.right(); ++x) {
        QColor c = image.pixelColor(x, y);
        count += std::abs(c.red() - content.red()) + std::abs(c.green() - content.green()) +
                     std::abs(c.blue() - content.blue()) <
                 60;
      }
    }
    return count;
  };
  const QImage first = Grab();
  EXPECT_GT(inked(first), 20) << "no arc in the spinner's box";
  animations.Advance(250);
  const QImage later = Grab();
  EXPECT_NE(first.copy(box), later.copy(box)) << "the arc does not turn";
  ui::testing::SaveArtifact(later, "home-shell-connecting-light");
}

// The home's dialogs are the design system's: the theme's dialog card and title colour, and a
// confirm button readable on its fill in both themes.
TEST_F(HomeShellViewTest, TheHomeDialogsAreDesignSystemDialogs) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const std::string theme = dark ? "dark" : "light";
    ASSERT_NO_FATAL_FAILURE(SetDark(dark));
    const theme::ThemePalette& palette =
        theme::ReredavTheme(dark ? theme::Brightness::kDark : theme::Brightness::kLight);

    controller_->handleDeepLinkImport(Q("vantora://https://sub.vantora.app/sub/imported"));
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("vuru-dialog-confirm-import-button"); }));
    QQuickItem* title = Key("vuru-add-subscription-dialog-title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->property("color").value<QColor>().rgba(), palette.dialog_title_text);
    QImage image = Grab();
    QQuickItem* confirm = Key("vuru-dialog-confirm-import-button");
    const QRectF rect = SceneRect(confirm);
    const QRgb fill = image.pixel(QPoint(int(rect.left()) + 5, int(rect.center().y())));
    const QRgb label = confirm->property("contentColor").value<QColor>().rgba();
    EXPECT_GE(theme::ContrastRatio(label, fill | 0xFF000000u), 4.5);
    // The card: the dialog colour, nearly opaque, over the dimmed page.
    QQuickItem* card = Key("vuru-add-subscription-dialog-card");
    ASSERT_NE(card, nullptr);
    const QRectF box = SceneRect(card);
    const QColor inside = image.pixelColor(QPoint(int(box.left()) + 12, int(box.bottom()) - 12));
    const QColor expected = QColor::fromRgba(palette.dialog_background);
    EXPECT_LE(std::abs(inside.red() - expected.red()), 16);
    EXPECT_LE(std::abs(inside.blue() - expected.blue()), 16);
    ui::testing::SaveArtifact(image, "home-shell-import-dialog-" + theme);
    Click("vuru-dialog-cancel-import-button");
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return !controller_->importDialogOpen(); }));

    Publish(State::kProtected);
    ASSERT_NO_FATAL_FAILURE(Click("vuru-release-protection-button"));
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("vuru-release-confirm-button"); }));
    ui::testing::SaveArtifact(Grab(), "home-shell-release-dialog-" + theme);
    Click("vuru-release-cancel-button");
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return !Shown("vuru-release-confirm-button"); }));
    EXPECT_EQ(client_.CountOf("releaseProtection"), 0);

    vuru::VuruVpnStatus conflict = StatusOf(State::kError);
    conflict.wfpConflict = vuru::VuruWfpConflict::fromCompetingFilter();
    client_.Publish(conflict);
    ASSERT_TRUE(Shown("vuru-wfp-details-button-icon"));
    EXPECT_EQ(Key("vuru-wfp-details-button-icon")->property("name").toString(), Q("info"));
    ASSERT_NO_FATAL_FAILURE(Click("vuru-wfp-details-button"));
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("vuru-wfp-details-close-button"); }));
    EXPECT_FALSE(Key("vuru-wfp-details-text")->property("text").toString().isEmpty());
    ui::testing::SaveArtifact(Grab(), "home-shell-details-dialog-" + theme);
    Click("vuru-wfp-details-close-button");
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return !Shown("vuru-wfp-details-close-button"); }));
  }
}

// Whether `item` lies inside the open dialog whose card is `card` (the dialog's own item holds
// the card as its background).
bool InsideDialog(const QQuickItem* item, const QQuickItem* card) {
  const QQuickItem* dialog = card != nullptr ? card->parentItem() : nullptr;
  for (const QQuickItem* at = item; at != nullptr && dialog != nullptr; at = at->parentItem()) {
    if (at == dialog) return true;
  }
  return false;
}

// Each of the home's dialogs holds the keyboard while it is open: Tab goes round its own controls
// and never reaches the page behind, Return there presses the dialog's button, not a header
// destination; and once it closes, the keyboard is back on the control that opened it, as it
// had come there (its ring showing as before).
TEST_F(HomeShellViewTest, EachHomeDialogHoldsTheKeyboardAndGivesItBack) {
  ASSERT_NO_FATAL_FAILURE(Start());
  QQuickItem* shell = Key("application-shell");
  struct Tour {
    const char* name;
    std::function<void()> state;  // the state that offers the dialog
    const char* opener;           // the control that opens it (none: a delivered link does)
    const char* card;
    std::vector<const char*> controls;  // the dialog's controls Tab goes round
    const char* cancel;
  };
  const Tour tours[] = {
      {"release",
       [&] { Publish(State::kProtected); },
       "vuru-release-protection-button",
       "vuru-release-confirm-dialog-card",
       {"vuru-release-cancel-button", "vuru-release-confirm-button"},
       "vuru-release-cancel-button"},
      {"details",
       [&] {
         vuru::VuruVpnStatus conflict = StatusOf(State::kError);
         conflict.wfpConflict = vuru::VuruWfpConflict::fromCompetingFilter();
         client_.Publish(conflict);
       },
       // The explanation takes the keyboard too, to be selected and copied.
       "vuru-wfp-details-button",
       "vuru-wfp-details-dialog-card",
       {"vuru-wfp-details-text", "vuru-wfp-details-close-button"},
       "vuru-wfp-details-close-button"},
      {"import",
       [&] { Publish(State::kDisconnected); },
       nullptr,
       "vuru-add-subscription-dialog-card",
       {"vuru-dialog-cancel-import-button", "vuru-dialog-confirm-import-button"},
       "vuru-dialog-cancel-import-button"},
  };
  for (const Tour& tour : tours) {
    SCOPED_TRACE(tour.name);
    tour.state();
    // The keyboard on the opener (or, for the link, on the connect control), as Tab leaves it.
    QQuickItem* before = Key(tour.opener != nullptr ? tour.opener : "vuru-connect-button");
    ASSERT_TRUE(before != nullptr && before->isVisible());
    before->forceActiveFocus(Qt::TabFocusReason);
    if (tour.opener != nullptr) {
      QTest::keyClick(view_.get(), Qt::Key_Return);
    } else {
      controller_->handleDeepLinkImport(Q("vantora://https://sub.vantora.app/sub/imported"));
    }
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown(tour.card); }));
    QQuickItem* card = Key(tour.card);
    ASSERT_TRUE(InsideDialog(view_->activeFocusItem(), card)) << "the dialog took no keyboard";

    std::set<QString> reached;
    for (size_t press = 0; press < 2 * tour.controls.size() + 2; ++press) {
      QTest::keyClick(view_.get(), Qt::Key_Tab);
      QQuickItem* focused = view_->activeFocusItem();
      ASSERT_TRUE(InsideDialog(focused, card))
          << "Tab " << press + 1 << " left the dialog for "
          << (focused ? focused->objectName().toStdString() : "nothing");
      if (!focused->objectName().isEmpty()) reached.insert(focused->objectName());
    }
    std::set<QString> controls;
    for (const char* control : tour.controls) controls.insert(Q(control));
    EXPECT_EQ(reached, controls);

    // Return goes to the focused button of the dialog, whatever the page behind holds.
    while (view_->activeFocusItem()->objectName() != Q(tour.cancel)) {
      QTest::keyClick(view_.get(), Qt::Key_Tab);
    }
    QTest::keyClick(view_.get(), Qt::Key_Return);
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return !Shown(tour.card); }));
    EXPECT_EQ(shell->property("selectedIndex").toInt(), 0);
    EXPECT_EQ(view_->activeFocusItem(), before) << "the keyboard did not come back";
    EXPECT_EQ(before->property("focusReason").toInt(), int(Qt::TabFocusReason));
  }
  EXPECT_EQ(client_.CountOf("releaseProtection"), 0);
  EXPECT_FALSE(controller_->importDialogOpen());
}

// The home's notice lies at the bottom of the window and is read out as an alert with its text.
TEST_F(HomeShellViewTest, TheHomesNoticeIsReadOutAtTheBottomOfTheWindow) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Publish(State::kDegraded);
  Publish(State::kConnected);
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("vuru-reconnected-snack"); }));
  QQuickItem* notice = Key("vuru-reconnected-snack");
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(notice);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->role(), QAccessible::AlertMessage);
  EXPECT_EQ(read->text(QAccessible::Name), Q("Подключение восстановлено — интернет защищён"));
  const QRectF at = SceneRect(notice);
  EXPECT_LE(at.bottom(), view_->height());
  EXPECT_GT(at.top(), view_->height() * 3 / 4);
}

// Where a zoomed card's rounded corners meet its straight edges, the card is drawn in one piece:
// across the bands under its top edge and above its bottom edge (clear of the title and the
// actions), the points beside each corner have the card's colour at the middle of the same row
// (no seam, no stretched corner).
void ExpectNoSeamsBesideTheCorners(const QImage& image, const QRectF& card, double radius) {
  auto near = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
               std::abs(a.blue() - b.blue()) <=
           18;
  };
  int seams = 0;
  struct Band {
    double top;
    double bottom;
  };
  for (Band band : {Band{card.top() + 4, card.top() + radius}, Band{card.bottom() - 18, card.bottom() - 4}}) {
    for (int y = int(band.top); y < int(band.bottom); ++y) {
      const QColor middle = image.pixelColor(int(card.center().x()), y);
      for (double edge : {card.left() + radius, card.right() - radius}) {
        for (int x = int(edge) - 3; x <= int(edge) + 3; ++x) {
          if (!near(image.pixelColor(x, y), middle)) {
            ++seams;
            ADD_FAILURE() << "at " << x << ", " << y;
          }
        }
      }
    }
  }
  EXPECT_EQ(seams, 0) << "points beside the corners differ from the card";
}

// At a window larger than the design size the page is zoomed, and a dialog with it, still
// centred over the window, its card drawn whole at that size.
TEST_F(HomeShellViewTest, ADialogIsZoomedWithThePageAndCentred) {
  ASSERT_NO_FATAL_FAILURE(Start(1600, 1000));
  const double zoom = 1600.0 / 1120.0;
  controller_->handleDeepLinkImport(Q("vantora://https://sub.vantora.app/sub/imported"));
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("vuru-add-subscription-dialog-card"); }));
  QCoreApplication::processEvents();
  const QRectF card = SceneRect(Key("vuru-add-subscription-dialog-card"));
  EXPECT_NEAR(card.width(), 440 * zoom, 1);
  EXPECT_NEAR(card.center().x(), 800, 1);
  EXPECT_NEAR(card.center().y(), 500, 1);
  const QImage image = Grab();
  ExpectNoSeamsBesideTheCorners(image, card, 22 * zoom);
  ui::testing::SaveArtifact(image, "home-shell-import-dialog-1600x1000-light");
  Click("vuru-dialog-cancel-import-button");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return !controller_->importDialogOpen(); }));

  // A taller one.
  vuru::VuruVpnStatus conflict = StatusOf(State::kError);
  conflict.wfpConflict = vuru::VuruWfpConflict::fromCompetingFilter();
  client_.Publish(conflict);
  ASSERT_NO_FATAL_FAILURE(Click("vuru-wfp-details-button"));
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("vuru-wfp-details-close-button"); }));
  QCoreApplication::processEvents();
  const QRectF details = SceneRect(Key("vuru-wfp-details-dialog-card"));
  const QImage tall = Grab();
  ExpectNoSeamsBesideTheCorners(tall, details, 22 * zoom);
  ui::testing::SaveArtifact(tall, "home-shell-details-dialog-1600x1000-light");
}

}  // namespace
}  // namespace vantora::ui::home
