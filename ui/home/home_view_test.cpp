// The home view rendered offscreen with the software renderer: the controls found by their
// keys, screenshots of the main states in both themes, and how quickly a state change shows.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QtQuickControls2/QQuickStyle>
#include <algorithm>
#include <fstream>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/support/scoped_env.h"
#include "ui/home/home_style.h"
#include "ui/home/home_test_support.h"
#include "ui/shell/app.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/manual_animation_clock.h"
#include "ui/testing/qt_wait.h"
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

// VmRSS of this process in KiB, 0 when unknown.
long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
  }
  return 0;
}

class HomeViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("VANTORA_FONT_DIR", QByteArray(VANTORA_TEST_BINARY_DIR) + "/window/fonts");
    QQuickStyle::setStyle(QStringLiteral("Basic"));
  }

  void Start(QStringList arguments = {}, bool subscribed = true) {
    font_family_ = shell::LoadAppFonts();
    if (subscribed) client_.stored = vuru::VuruSubscription{.url = Q(kLink)};
    controller_ = std::make_unique<HomeScreenController>(HomeScreenController::Options{
        .client = &client_,
        .settings = &settings_.service,
        .startArguments = std::move(arguments),
        .clock = &clock_,
        .readClipboard = [] { return QString(); },
        .openUrl = [this](const QUrl& url) { opened_.push_back(url.toString()); },
        .openDateAndTimeSettings = [this] { opened_.push_back(Q("date and time settings")); },
    });
    controller_->initData();
    style_.setReducedMotion(true);  // a still spinner gives the same picture every time

    QElapsedTimer first_frame;
    first_frame.start();
    // The application's theme, as the shell gives it to the home: the type scale and the
    // singletons of Vantora.Ui.
    view_.reset();
    app_ = std::make_unique<shell::App>(
        QStringList{"--app-version=1.0.0"},
        std::make_unique<settings::SettingsService>(
            std::make_unique<settings::FileSettingsStorage>(app_dir_ / "settings.json")));
    // Each theme as it is, not the change between them.
    app_->theme()->SetChangeDuration(0);
    view_ = std::make_unique<QQuickView>();
    // The home draws nothing opaque under its panel: what lies behind it here is the window's
    // own colour, the theme's ground, as in the window program.
    view_->setColor(app_->theme()->background());
    QObject::connect(app_->theme(), &theme::ThemeController::changed, view_.get(),
                     [this] { view_->setColor(app_->theme()->background()); });
    app_->Install(view_->engine());
    view_->engine()->addImportPath(QStringLiteral(VANTORA_QML_IMPORT_DIR));
    view_->setInitialProperties({{"controller", QVariant::fromValue(controller_.get())},
                                 {"homeStyle", QVariant::fromValue(&style_)}});
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->setSource(QUrl(QStringLiteral("qrc:/Vantora/Home/HomeView.qml")));
    ASSERT_EQ(view_->status(), QQuickView::Ready) << Errors();
    view_->resize(1120, 700);
    // The flag lives on this stack frame: the connection must not outlive it, or a later
    // frame writes into whatever has taken its place.
    bool swapped = false;
    QMetaObject::Connection first =
        QObject::connect(view_.get(), &QQuickWindow::frameSwapped, [&] { swapped = true; });
    view_->show();
    const bool shown = ui::testing::WaitUntil([&] { return swapped; });
    QObject::disconnect(first);
    ASSERT_TRUE(shown);
    first_frame_ms_ = first_frame.elapsed();
  }

  std::string Errors() const {
    std::string out;
    for (const QQmlError& e : view_->errors()) out += e.toString().toStdString() + "\n";
    return out;
  }

  // The shown item with the key, else the first one: the forms of a card share their keys.
  QQuickItem* Key(const char* key) const {
    const QList<QQuickItem*> items =
        view_->rootObject()->findChildren<QQuickItem*>(QString::fromUtf8(key));
    for (QQuickItem* item : items) {
      if (item->isVisible()) return item;
    }
    return items.isEmpty() ? nullptr : items.front();
  }
  bool Shown(const char* key) const {
    QQuickItem* item = Key(key);
    return item != nullptr && item->isVisible();
  }
  // The pixel of `image` at `at` in the coordinates of the item with the key.
  QRgb PixelAt(const QImage& image, const char* key, QPointF at) const {
    QPointF p = Key(key)->mapToScene(at);
    return image.pixel(int(p.x()), int(p.y()));
  }
  QString TextOf(const char* key) const {
    QQuickItem* item = Key(key);
    return item != nullptr ? item->property("text").toString() : QString();
  }

  void Publish(State state) { client_.Publish(testing::ShownStatus(state, clock_)); }

  ManualClock clock_;
  ScriptedSessionClient client_;
  TestSettings settings_;
  HomeStyle style_;
  QString font_family_;
  std::unique_ptr<HomeScreenController> controller_;
  fs::TestTempDir app_dir_;
  vantora::testing::ScopedEnv machine_{"VANTORA_MACHINE_ROOT", (app_dir_ / "machine").string()};
  vantora::testing::ScopedEnv local_{"LOCALAPPDATA", (app_dir_ / "local").string()};
  std::unique_ptr<shell::App> app_;
  std::unique_ptr<QQuickView> view_;
  qint64 first_frame_ms_ = 0;
  QStringList opened_;
};

TEST_F(HomeViewTest, ScreenshotsOfTheMainStatesInLightAndDark) {
  Start();
  ASSERT_EQ(font_family_, Q("Onest")) << "the Onest font files were not found";
  struct Shot {
    State state;
    const char* name;
    const char* title;
    const char* label;
  };
  const Shot shots[] = {
      {State::kDisconnected, "disconnected", "Отключено", "Подключить"},
      {State::kConnecting, "connecting", "Подключение…", "Отменить"},
      {State::kConnected, "connected", "Подключено", "Отключить"},
      {State::kProtected, "protected", "Защита активна", "Подключить снова"},
  };
  for (bool dark : {false, true}) {
    style_.setDark(dark);
    app_->settings()->SetThemeMode(dark ? "dark" : "light").waitForFinished();
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return app_->theme()->dark() == dark; }));
    for (const Shot& shot : shots) {
      SCOPED_TRACE(std::string(shot.name) + (dark ? " dark" : " light"));
      Publish(shot.state);
      EXPECT_EQ(TextOf("vuru-status-title"), Q(shot.title));
      EXPECT_EQ(TextOf("vuru-connect-button"), Q(shot.label));
      EXPECT_TRUE(Shown("vuru-status-card"));
      EXPECT_TRUE(Shown("reredav-connection-panel"));
      EXPECT_TRUE(Shown("vuru-home-scroll"));
      EXPECT_EQ(Key("vuru-status-title")->property("font").value<QFont>().family(), Q("Onest"));
      QImage image = view_->grabWindow();
      ASSERT_FALSE(image.isNull());
      EXPECT_EQ(image.pixel(2, 2), dark ? 0xFF1B2030u : 0xFFE6E9F4u);
      // The title's words are painted: its box holds pixels other than the ground.
      QQuickItem* title = Key("vuru-status-title");
      QRectF box = title->mapRectToScene(QRectF(0, 0, title->width(), title->height()));
      QImage words = image.copy(box.toRect());
      int inked = 0;
      for (int y = 0; y < words.height(); ++y) {
        for (int x = 0; x < words.width(); ++x) inked += words.pixel(x, y) != image.pixel(2, 2);
      }
      EXPECT_GT(inked, 200);
      EXPECT_TRUE(ui::testing::SaveArtifact(
          image, std::string("home-") + shot.name + (dark ? "-dark" : "-light")));
    }
  }
  // The healthy connection shows its ping and the power mark that disconnects.
  Publish(State::kConnected);
  EXPECT_EQ(TextOf("vuru-ping-badge"), Q("38 мс"));
  EXPECT_TRUE(Shown("disconnect"));
  EXPECT_TRUE(Shown("vuru-subscription-card")) << "the tile under the control";
}

TEST_F(HomeViewTest, NoSubscriptionInSimpleModeShowsOnlyTheAddSubscriptionCard) {
  Start({}, /*subscribed=*/false);
  EXPECT_TRUE(Shown("vuru-subscription-card"));
  EXPECT_EQ(TextOf("vuru-subscription-card-title"), Q("Добавьте подписку"));
  EXPECT_TRUE(Shown("vuru-subscription-input"));
  EXPECT_TRUE(Shown("vuru-subscription-save"));
  EXPECT_TRUE(Shown("vuru-subscription-telegram-login-button"));
  EXPECT_FALSE(Shown("vuru-status-card"));
  EXPECT_FALSE(Shown("vuru-connect-button"));
  EXPECT_FALSE(Shown("reredav-prompt-title"));
  QImage image = view_->grabWindow();
  ui::testing::SaveArtifact(image, "home-no-subscription-light");
}

// The home's buttons and field are the design system's, read from the rendered window: the
// prompt card is a glass scope, so its field lets the ground through and its text buttons take
// the glass text colour and height; its main button, the messenger login while no subscription
// is held, keeps the connect control's filled look.
TEST_F(HomeViewTest, ThePromptCardIsDrawnInGlass) {
  constexpr QRgb kGround = 0xFFE6E9F4;
  Start({}, /*subscribed=*/false);
  QImage image = view_->grabWindow();
  QQuickItem* field = Key("vuru-subscription-input");
  ASSERT_TRUE(field->property("glass").toBool());
  EXPECT_EQ(PixelAt(image, "vuru-subscription-input", {field->width() * 0.8, field->height() / 2}),
            theme::Composite(0x80FFFFFF, kGround));  // white at 50 % over the ground
  QQuickItem* login = Key("vuru-subscription-telegram-login-button");
  EXPECT_FALSE(login->property("glass").toBool());
  EXPECT_EQ(PixelAt(image, "vuru-subscription-telegram-login-button", {8, login->height() / 2}),
            0xFF3D456Au);  // the connect control's fill
  EXPECT_EQ(login->property("contentColor").value<QColor>().rgba(), 0xFFFFFFFFu);
  EXPECT_GE(login->height(), 56);
  QQuickItem* paste = Key("vuru-subscription-paste-button");
  EXPECT_EQ(paste->property("contentColor").value<QColor>().rgba(), 0xD1172234u);  // T at 82 %
  EXPECT_EQ(paste->property("implicitHeight").toDouble(), 44);
}

TEST_F(HomeViewTest, TheFullCardHasATonalButtonAndAPlainField) {
  Start();
  controller_->toggleEditingSub();
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("vuru-subscription-renew"); }));
  ASSERT_TRUE(Shown("vuru-subscription-card-icon"));
  EXPECT_EQ(Key("vuru-subscription-card-icon")->property("name").toString(), Q("key"));
  QImage image = view_->grabWindow();
  QQuickItem* renew = Key("vuru-subscription-renew");
  EXPECT_FALSE(renew->property("glass").toBool());
  EXPECT_EQ(PixelAt(image, "vuru-subscription-renew", {6, renew->height() / 2}), 0xFFD3D9E8u);
  QQuickItem* field = Key("vuru-subscription-input");
  EXPECT_FALSE(field->property("glass").toBool());
  EXPECT_EQ(PixelAt(image, "vuru-subscription-input", {field->width() * 0.8, field->height() / 2}),
            0xFFF2F4FAu);  // the theme's opaque field fill
  EXPECT_TRUE(ui::testing::SaveArtifact(image, "home-editor-light"));
}

TEST_F(HomeViewTest, StartLinkOpensTheConfirmationAfterTheFirstFrame) {
  struct Case {
    const char* argument;
    bool dialog;
  };
  for (Case c : {Case{"vantora://https://sub.vantora.app/sub/new", true},
                 Case{"Vantora://https://sub.vantora.app/sub/new", false}}) {
    SCOPED_TRACE(c.argument);
    Start({Q(c.argument)});
    // The dialog is made the first time it opens: a start without a link has none.
    QObject* dialog =
        view_->rootObject()->findChild<QObject*>(QStringLiteral("vuru-add-subscription-dialog"));
    EXPECT_EQ(dialog != nullptr, c.dialog);
    if (c.dialog) {
      ASSERT_NE(dialog, nullptr);
      EXPECT_TRUE(dialog->property("visible").toBool());
      EXPECT_EQ(dialog->property("title").toString(), Q("Добавить подписку?"));
      QObject* add = view_->rootObject()->findChild<QObject*>(
          QStringLiteral("vuru-dialog-confirm-import-button"));
      ASSERT_NE(add, nullptr);
      QMetaObject::invokeMethod(add, "clicked");
      EXPECT_FALSE(dialog->property("visible").toBool());
      ASSERT_TRUE(client_.stored.has_value());
      EXPECT_EQ(client_.stored->url, Q("https://sub.vantora.app/sub/new"));
    }
    view_.reset();
    controller_.reset();
  }
}

// The connect control is painted by the design system's surface: the filled look in each
// theme, and the disconnect look once the tunnel is up and healthy.
TEST_F(HomeViewTest, TheConnectControlIsPaintedByTheAtmosphereSurface) {
  Start();
  struct Case {
    State state;
    bool dark;
    bool disconnect;
    QRgb content;
    QRgb fill;  // 0: not a fixed colour (the disconnect fill lets the ground through)
  };
  const Case cases[] = {
      {State::kDisconnected, false, false, 0xFFFFFFFFu, 0xFF3D456Au},
      {State::kDisconnected, true, false, 0xFF282D48u, 0xFFC0C4E7u},
      {State::kConnected, false, true, 0xFF172234u, 0},
      {State::kConnected, true, true, 0xFFE8E9F6u, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dark ? "dark " : "light ") + (c.disconnect ? "healthy" : "idle"));
    style_.setDark(c.dark);
    Publish(c.state);
    QQuickItem* surface = Key("vuru-connect-surface");
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->property("disconnect").toBool(), c.disconnect);
    QQuickItem* button = Key("vuru-connect-button");
    // Switching the theme alone repaints the label too, readable on the new fill.
    EXPECT_EQ(button->property("contentColour").value<QColor>().rgba(), c.content);
    // Inside the body, clear of the corners, the outline, the icon and the label.
    QPointF inside = button->mapToScene(QPointF(8, button->height() / 2));
    QRgb pixel = view_->grabWindow().pixel(inside.toPoint());
    if (c.fill != 0) {
      EXPECT_EQ(pixel, c.fill);
      // Corners of 14 px leave this point outside the body; the surface's own 8 px would not.
      QPointF corner = button->mapToScene(QPointF(3, 3));
      EXPECT_NE(view_->grabWindow().pixel(corner.toPoint()), c.fill);
    } else {
      EXPECT_NE(pixel, c.dark ? 0xFFC0C4E7u : 0xFF3D456Au);
    }
  }
}

TEST_F(HomeViewTest, ThePanelWidensAt720) {
  Start();
  struct Case {
    int window_width;  // the page fills the window
    double title_size;
    bool full_width_button;
  };
  for (Case c : {Case{719, 44, true}, Case{720, 60, false}}) {
    SCOPED_TRACE(c.window_width);
    view_->resize(c.window_width, 700);
    ASSERT_TRUE(ui::testing::WaitUntil(
        [&] { return static_cast<int>(view_->rootObject()->width()) == c.window_width; }));
    QQuickItem* panel = Key("reredav-connection-panel");
    QQuickItem* button = Key("vuru-connect-button");
    EXPECT_EQ(panel->mapToScene(QPointF()).x(), c.full_width_button ? 22 : 48);
    EXPECT_EQ(Key("vuru-status-title")->property("font").value<QFont>().pixelSize(), c.title_size);
    if (c.full_width_button) {
      EXPECT_EQ(button->width(), panel->width());
    } else {
      EXPECT_GE(button->width(), 240);
      EXPECT_LT(button->width(), panel->width());
    }
  }
}

TEST_F(HomeViewTest, ClockSkewOffersTheTimeSettings) {
  Start();
  vuru::VuruVpnStatus s = StatusOf(State::kError);
  s.errorCode = Q("vuru_clock_skew");
  s.errorMessage = Q("Не удалось подключиться");
  client_.Publish(s);
  EXPECT_EQ(TextOf("vuru-status-subtitle"),
            Q("Время на компьютере отличается от точного на 2 мин. Включите автоматическую "
              "установку времени: Параметры → Время и язык → Синхронизировать"));
  ASSERT_TRUE(Shown("vuru-open-dateandtime-button"));
  ASSERT_TRUE(Shown("vuru-open-dateandtime-button-icon"));
  EXPECT_EQ(Key("vuru-open-dateandtime-button-icon")->property("name").toString(), Q("clock"));
  QMetaObject::invokeMethod(Key("vuru-open-dateandtime-button"), "clicked");
  EXPECT_EQ(opened_, QStringList{Q("date and time settings")});
}

TEST_F(HomeViewTest, TheConnectIconCrossFadesUnlessMotionIsReduced) {
  Start();
  // Installed after the window's own driver, so that it drives the view's animations.
  ui::testing::ManualAnimationClock animations;
  style_.setReducedMotion(false);
  Publish(State::kConnecting);
  QQuickItem* spinner = Key("connect-busy-spinner");
  QQuickItem* power = Key("connect-power-mark");
  ASSERT_NE(spinner, nullptr);
  ASSERT_NE(power, nullptr);
  // The driver already runs for the spinner's own animation: the fades join it through posted
  // events first.
  QCoreApplication::processEvents();
  animations.Advance(80);
  EXPECT_GT(spinner->opacity(), 0);
  EXPECT_LT(spinner->opacity(), 1);
  EXPECT_GT(power->opacity(), 0);
  EXPECT_LT(power->opacity(), 1);
  animations.Advance(80);
  EXPECT_EQ(spinner->opacity(), 1);
  EXPECT_FALSE(power->isVisible());

  // With reduced motion the icon changes at once.
  style_.setReducedMotion(true);
  Publish(State::kDisconnected);
  EXPECT_EQ(power->opacity(), 1);
  EXPECT_FALSE(spinner->isVisible());
  Publish(State::kConnecting);
  EXPECT_TRUE(Shown("connect-busy-dots"));
  EXPECT_FALSE(power->isVisible());
  EXPECT_FALSE(spinner->isVisible()) << "never a spinner with reduced motion";
}

TEST_F(HomeViewTest, TheTileHidesTheOpenSubscriptionLine) {
  Start();  // a subscription without an expiry
  ASSERT_TRUE(Shown("vuru-subscription-card"));
  EXPECT_FALSE(Shown("vuru-subscription-expiry"));
  client_.stored->expiresAt = ClockNow(clock_).addDays(3);
  controller_->refreshSubscription();
  ASSERT_TRUE(Shown("vuru-subscription-expiry"));
  EXPECT_TRUE(TextOf("vuru-subscription-expiry").endsWith(Q(" · ещё 3 дня")));
}

// The advanced mode's connection options show what the settings hold, follow a change, and
// every row and the shortcut ask the window for the settings page.
TEST_F(HomeViewTest, AdvancedModeShowsTheConnectionOptionsOfTheSettings) {
  Start();
  EXPECT_FALSE(Shown("vuru-connection-options")) << "the simple mode has none";
  settings_.service.SetClientMode(settings::ClientMode::kAdvanced).waitForFinished();
  settings_.service.SetTransportProtocol("xhttp").waitForFinished();
  ASSERT_TRUE(Shown("vuru-connection-options"));
  EXPECT_EQ(Key("connection-options-transport")->property("value").toString(), Q("Резервный"));
  EXPECT_EQ(Key("connection-options-drop")->property("value").toString(),
            Q("Восстановление подключения"));
  settings_.service.SetStrictKillSwitch(true).waitForFinished();
  EXPECT_EQ(Key("connection-options-drop")->property("value").toString(), Q("Строгая защита"));

  QSignalSpy asked(view_->rootObject(), SIGNAL(openSettings()));
  for (const char* key :
       {"connection-options-transport", "connection-options-drop", "advanced-settings-shortcut"}) {
    SCOPED_TRACE(key);
    const int before = asked.count();
    ASSERT_TRUE(QMetaObject::invokeMethod(Key(key), "clicked"));
    EXPECT_EQ(asked.count(), before + 1);
  }
}

TEST_F(HomeViewTest, AdvancedModeShowsTheSubscriptionSectionUnderTheControl) {
  Start();
  settings_.service.SetClientMode(settings::ClientMode::kAdvanced).waitForFinished();
  EXPECT_TRUE(Shown("vuru-status-card"));
  EXPECT_TRUE(Shown("vuru-connect-button"));
  EXPECT_TRUE(Shown("vuru-subscription-section"));
  EXPECT_EQ(TextOf("vuru-subscription-card-title"), Q("Активна"));
  EXPECT_TRUE(Shown("vuru-subscription-renew"));
  EXPECT_FALSE(Shown("vuru-subscription-input")) << "the editor is closed";
  EXPECT_FALSE(Shown("vuru-support-link"));
  EXPECT_FALSE(Shown("vuru-advanced-settings-notice"));
  ui::testing::SaveArtifact(view_->grabWindow(), "home-advanced-light");
}

// From creating the home view to its first frame on screen, five times; the figures go to the
// artifacts (the first run also pays for loading the module).
TEST_F(HomeViewTest, FirstFrameTimes) {
  std::vector<qint64> runs;
  for (int run = 0; run < 5; ++run) {
    Start();
    runs.push_back(first_frame_ms_);
    view_.reset();
    controller_.reset();
  }
  std::vector<qint64> sorted = runs;
  std::sort(sorted.begin(), sorted.end());
  std::filesystem::create_directories(ui::testing::ArtifactDir());
  std::ofstream out(ui::testing::ArtifactDir() / "home-first-frame.txt");
  out << "home view to first frame, median of " << runs.size() << ": " << sorted[runs.size() / 2]
      << " ms; runs:";
  for (qint64 ms : runs) out << " " << ms;
  out << "\n";
}

// A state change is on screen in the very next frame; the figures go to the artifacts.
TEST_F(HomeViewTest, AStateChangeRepaintsWithinOneFrame) {
  Start();
  std::vector<double> change_ms;
  const State states[] = {State::kConnecting, State::kConnected, State::kProtected,
                          State::kDisconnected};
  QImage before = view_->grabWindow();
  for (int round = 0; round < 5; ++round) {
    for (State state : states) {
      QElapsedTimer timer;
      timer.start();
      Publish(state);
      QImage after = view_->grabWindow();  // one polish, sync and render
      change_ms.push_back(timer.nsecsElapsed() / 1e6);
      EXPECT_EQ(TextOf("vuru-status-title"), controller_->content().heading.title);
      EXPECT_NE(after, before) << "the frame after the change shows the change";
      before = after;
    }
  }
  std::sort(change_ms.begin(), change_ms.end());
  const double median = change_ms[change_ms.size() / 2];
  std::filesystem::create_directories(ui::testing::ArtifactDir());
  std::ofstream(ui::testing::ArtifactDir() / "home-benchmark.txt")
      << "home view to first frame: " << first_frame_ms_ << " ms\n"
      << "state change to painted frame, median of " << change_ms.size() << ": " << median
      << " ms, worst " << change_ms.back() << " ms\n"
      << "resident memory of the test process with the home shown: " << ResidentKib() / 1024
      << " MiB\n";
  // Generous: the frame budget is about 16 ms, and a loaded test machine is slower.
  EXPECT_LT(median, 250);
}

}  // namespace
}  // namespace vantora::ui::home
