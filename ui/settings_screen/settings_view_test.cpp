// The settings view rendered offscreen: the controls found by their keys in the simple and the
// advanced layout, a reset confirmed through the dialog, and screenshots in both themes.
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QtQuickControls2/QQuickStyle>
#include <cstdlib>
#include <filesystem>

#include "ui/settings_screen/settings_screen_controller.h"
#include "ui/settings_screen/settings_screen_test_support.h"
#include "ui/shell/shell_layout.h"
#include "ui/testing/shell_view_fixture.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/quick_find.h"
#include "ui/theme/reredav_theme.h"

namespace vantora::ui::settings_screen {
namespace {

using testing::Q;
using testing::ScriptedSettingsSession;
using State = vuru::VuruConnectionStatus;

// Expected in both layouts: the simple and the advanced test each walk this list, so a key belongs
// here only if switching the mode leaves its control on screen.
const char* const kSimpleKeys[] = {
    "settings-screen",
    "settings-version-text",
    "settings-check-update-tile",
    "client-mode-selector",
    "settings-theme-selector",
    "settings-report-problem-tile",
    "settings-reset-defaults-button",
    "settings-build-version-footer",
};
// Controls of the advanced layout alone. In the simple layout the tests want the lookup to give
// nullptr, so these must not be created at all there; hiding them would not pass.
const char* const kAdvancedKeys[] = {
    "settings-jump-Транспорт",        "settings-jump-Исключения",
    "settings-jump-Защита",           "settings-jump-Сеть",
    "settings-jump-Система",          "settings-protocol-selector",
    "settings-lan-bypass-tile",       "settings-custom-bypass-tile",
    "settings-windows-wfp-notice",    "settings-strict-kill-switch-tile",
    "settings-block-ipv6-tile",       "settings-auto-connect-tile",
    "settings-auto-launch-tile",      "settings-close-to-tray-tile",
    "settings-update-channel-tile",   "settings-crash-reports-switch",
    "settings-open-diagnostics-tile", "settings-test-crash-tile",
    "send-test-crash-button",
};

// Shows the settings view on a real app and controller with a scripted host. Each test calls Open,
// works the controls by their keys, then reads the screen, the stored settings or session_.calls.
// Host requests stay pending until FinishAll, so a test can look at the screen while one is still
// under way.
class SettingsViewTest : public shell::AppViewTest {
 protected:
  // Qt Quick Controls takes its style when the first QML importing it loads, so the style is set
  // once, before any test makes a view.
  static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Basic")); }
  // The view goes before the controller it shows.
  ~SettingsViewTest() override { view_.reset(); }

  // The settings file holds `file` (when given) before the app starts.
  // `source` is the view, or a wrapper around it whose root takes the controller.
  void Open(std::optional<std::string> file, bool embedded,
            QUrl source = QUrl(QStringLiteral("qrc:/Vantora/Settings/SettingsView.qml"))) {
    // The file has to be in place before MakeApp, because the new app reads its settings from it.
    // With no file given, the fixture's app is used as it stands.
    if (file) {
      std::filesystem::create_directories(dir_ / "local");
      fs::TestTempDir::Write(dir_ / "local" / "settings.json", *file);
      MakeApp();
    }
    // check_ is read here, so a test that wants an update check has to set it before calling Open.
    // The controller also keeps a pointer to session_, through which later changes to the scripted
    // status reach it.
    controller_ = std::make_unique<SettingsScreenController>(SettingsScreenController::Options{
        .settings = app_->settings(),
        .session = &session_,
        .embedded = embedded,
        .version = QStringLiteral("2.4.1"),
        .buildNumber = QStringLiteral("118"),
        .onOpenDiagnostics = [] {},
        .checkForUpdates = check_,
    });
    session_.FinishAll();  // the host's strict mode asked for at the start
    // The startup query is dropped from the record, so tests can compare calls with exactly what
    // their own clicks caused, such as a single "reconnect".
    session_.calls.clear();
    view_ = std::make_unique<QQuickView>();
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    app_->Install(view_->engine());
    view_->engine()->addImportPath(QStringLiteral(VANTORA_QML_IMPORT_DIR));
    // Initial properties only count when given before setSource, which creates the root object; a
    // root that declares the controller as required, like the glass wrapper below, could not be
    // created without it.
    view_->setInitialProperties({{"controller", QVariant::fromValue(controller_.get())}});
    view_->setSource(source);
    ASSERT_EQ(view_->status(), QQuickView::Ready) << ErrorsOf(*view_);
    view_->resize(900, 2400);  // tall enough that every control of a layout is on screen
    view_->show();
    // Clicks and grabs need a window that is really exposed, and show() alone does not promise
    // that on return.
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return view_->isExposed(); }));
  }

  // Embedded, the screen is transparent over the shell's ground, which the window stands in for.
  void Shot(const std::string& name, bool dark) {
    // An embedded screen paints no ground of its own, so the window colour has to follow the theme
    // for the picture to look as it does in the shell.
    view_->setColor(QColor(dark ? 0xFF1B2030u : 0xFFE6E9F4u));
    view_->resize(900, 1400);
    QImage image = Grab();
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(ui::testing::SaveArtifact(image, name));
    // Back to the tall window, so that controls further down are again on screen for whatever the
    // test does next.
    view_->resize(900, 2400);
  }
  ScriptedSettingsSession session_;
  // The screen's update check; none: none.
  std::function<void(std::function<void(UpdateCheckOutcome)>)> check_;
  // Declared after session_, so it is destroyed first and its pointer to the session stays valid
  // to the end.
  std::unique_ptr<SettingsScreenController> controller_;
};

TEST_F(SettingsViewTest, SimpleLayoutShowsOnlyTheEverydayControls) {
  // The list key of the wrong type makes the whole file the defaults: the simple layout.
  Open(R"({"mode":"advanced","app_bypass_list":"x"})", /*embedded=*/true);
  for (const char* key : kSimpleKeys) EXPECT_TRUE(Shown(key)) << key;
  // Checks for nullptr instead of "not shown": the file does say "advanced", so any of these keys
  // turning up would mean that part of the rejected file was used.
  for (const char* key : kAdvancedKeys) EXPECT_EQ(Key(key), nullptr) << key;
  EXPECT_FALSE(Shown("settings-appbar-check-update-button")) << "embedded: no app bar";
  EXPECT_FALSE(Shown("settings-back-button"));
  // The footer is put together from the version and build number passed in Open, 2.4.1 and 118.
  EXPECT_EQ(Key("settings-build-version-footer")->property("text").toString(),
            Q("Vantora 2.4.1 (сборка 118)"));
  for (const char* theme : {"light", "dark"}) {
    SetTheme(theme);
    Shot(std::string("settings-simple-") + theme, std::string(theme) == "dark");
  }
}

// Embedded in the shell, the screen keeps the margins of the shell's other pages (the titled
// sections): its title and cards start where theirs do, wide and narrow.
TEST_F(SettingsViewTest, EmbeddedTheColumnStartsWhereTheOtherPagesDo) {
  Open(std::nullopt, /*embedded=*/true);
  for (int width : {1120, 719}) {
    SCOPED_TRACE(width);
    view_->resize(width, 1400);
    // The root follows the window's size only after the resize is handled; measuring earlier would
    // read the layout of the previous width.
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return int(view_->rootObject()->width()) == width; }));
    // The expected margins come from the function that lays out the shell's sections, not from
    // numbers written here, so the test still holds when those margins change.
    const shell::SectionMetrics section = shell::ApplicationSectionMetrics(width);
    QQuickItem* title = Key("settings-embedded-title");
    ASSERT_NE(title, nullptr);
    const QPointF at = title->mapToScene(QPointF(0, 0));
    EXPECT_EQ(at.x(), section.padding_left);
    EXPECT_EQ(at.y(), section.padding_top);
    QQuickItem* card = Key("settings-about-card");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->mapToScene(QPointF(0, 0)).x(), section.padding_left);
    // The card's width is capped: in the 1120 wide window it may not stretch past 640, while its
    // left edge stays at the section's padding.
    EXPECT_LE(card->width(), 640);
  }
}

TEST_F(SettingsViewTest, AdvancedLayoutShowsEveryControl) {
  Open(R"({"mode":"advanced","custom_bypass_domains":["a.ru","b.ru","c.ru"]})",
       /*embedded=*/false);
  for (const char* key : kSimpleKeys) EXPECT_TRUE(Shown(key)) << key;
  for (const char* key : kAdvancedKeys) EXPECT_TRUE(Shown(key)) << key;
  EXPECT_TRUE(Shown("settings-appbar-check-update-button")) << "a page has its app bar";
  // The spy must be attached before the click, since it counts only signals sent after its
  // creation.
  QSignalSpy back(view_->rootObject(), SIGNAL(backRequested()));
  Click("settings-back-button");
  EXPECT_EQ(back.count(), 1);
  // The subtitle gives the full count but names just the first two sites: of a.ru, b.ru and c.ru
  // the last one becomes the dots.
  EXPECT_EQ(Key("settings-custom-bypass-tile-subtitle")->property("text").toString(),
            Q("3 исключений: a.ru, b.ru..."));
  for (const char* theme : {"light", "dark"}) {
    SetTheme(theme);
    Shot(std::string("settings-advanced-") + theme, std::string(theme) == "dark");
  }
}

// The page surface's local theme on the screen, read from the rendered window: embedded in the
// shell the tiles lose their side padding and the chips and card grounds are clear, so the
// shell's ground shows; as a page the chips take the secondary container and the cards the
// surface colour.
TEST_F(SettingsViewTest, EmbeddedOrPageTakesTheSurfacesLocalTheme) {
  // An opaque colour used as the window's ground. Where a chip or card is clear, the grabbed pixel
  // is exactly this value, which is why the embedded case expects it for both.
  constexpr QRgb kShellGround = 0xFF2060A0;
  struct Case {
    bool embedded;
    double tile_inset;
    QRgb chip, card;
  };
  for (Case c :
       {Case{true, 0, kShellGround, kShellGround}, Case{false, 16, 0xFF363E59, 0xFF252E44}}) {
    SCOPED_TRACE(c.embedded ? "embedded" : "page");
    Open(R"({"mode":"advanced"})", c.embedded);
    SetTheme("dark");
    view_->setColor(QColor::fromRgba(kShellGround));
    QQuickItem* tile = Key("settings-report-problem-tile");
    QQuickItem* title = Key("settings-report-problem-tile-title");
    ASSERT_NE(title, nullptr);
    // The title's x in the tile's own coordinates is the side padding: 0 when embedded, 16 on a
    // page.
    EXPECT_EQ(title->mapToItem(tile, QPointF(0, 0)).x(), c.tile_inset);

    QImage image = Grab();
    // Reads the grabbed image at a point given in the item's coordinates. Alpha is forced to 0xFF
    // so that the result compares directly with the opaque constants above.
    auto pixel = [&](const char* key, QPointF at) {
      QPointF p = Key(key)->mapToScene(at);
      return image.pixel(int(p.x()), int(p.y())) | 0xFF000000;
    };
    QQuickItem* chip = Key("settings-jump-Сеть");
    // Four pixels in from the left at half height, the sample lies on the chip's ground and away
    // from its corners.
    EXPECT_EQ(pixel("settings-jump-Сеть", QPointF(4, chip->height() / 2)), c.chip);
    QQuickItem* card = Key("settings-about-card");
    EXPECT_EQ(pixel("settings-about-card", QPointF(4, card->height() / 2)), c.card);
  }
}

// As the shell's settings destination the screen lies in glass: the chosen segment is tinted
// with the glass ink over the shell's ground instead of the opaque secondary container.
TEST_F(SettingsViewTest, InTheShellsGlassTheChoicesAreGlass) {
  constexpr QRgb kShellGround = 0xFF2060A0;
  const QString wrapper = QString::fromStdString((dir_ / "InGlass.qml").string());
  // The wrapper puts the view inside the glass scope and hands the controller down, because Open
  // sets initial properties on the root only.
  fs::TestTempDir::Write(dir_ / "InGlass.qml", R"(import QtQuick
import Vantora.Ui
import Vantora.Settings
AtmosphereGlassScope {
  required property var controller
  SettingsView { anchors.fill: parent; controller: parent.controller }
})");
  Open(R"({"theme_mode":"dark"})", /*embedded=*/true, QUrl::fromLocalFile(wrapper));
  for (const char* mode : {"dark", "light"}) {
    SCOPED_TRACE(mode);
    SetTheme(mode);
    const bool dark = std::string(mode) == "dark";
    view_->setColor(QColor::fromRgba(kShellGround));
    // The search starts at the theme selector, so a segment of another selector cannot be picked
    // up; for "dark" it looks for "choice-segment-dark".
    QQuickItem* segment = ui::testing::FindItem(Key("settings-theme-selector"),
                                                QStringLiteral("choice-segment-") + mode);
    ASSERT_NE(segment, nullptr);
    // Only the chosen segment carries the tint, so a segment left unchecked would make the colour
    // comparison below meaningless.
    ASSERT_TRUE(segment->property("checked").toBool());
    QImage image = Grab();
    QPointF at = segment->mapToScene(QPointF(6, segment->height() / 2));
    const theme::Argb tint = dark ? 0x24FFFFFF : 0x1A172234;  // the ink at 14 % / 10 %
    const QRgb shown = image.pixel(int(at.x()), int(at.y()));
    // For the dark theme, white at 0x24 (36 of 255) over the ground lifts red from 32 to about 63,
    // green from 96 to about 118 and blue from 160 to about 173.
    const QRgb expected = theme::Composite(tint, kShellGround);
    // Blending rounds by a step at most.
    EXPECT_LE(std::abs(qRed(shown) - qRed(expected)), 1);
    EXPECT_LE(std::abs(qGreen(shown) - qGreen(expected)), 1);
    EXPECT_LE(std::abs(qBlue(shown) - qBlue(expected)), 1);
    Shot(std::string("settings-in-glass-") + mode, dark);
  }
}

// The about tile's check offers an update it found with the notice's "Обновить", which starts it
// and closes the notice.
TEST_F(SettingsViewTest, AnUpdateFoundIsOfferedWithItsAction) {
  int installs = 0;
  // Answers at once, inside the click, with an available update whose install only counts its
  // calls.
  check_ = [&](std::function<void(UpdateCheckOutcome)> done) {
    done({.kind = UpdateCheckOutcome::Kind::kAvailable,
          .version = QStringLiteral("2.5.0"),
          .install = [&] { ++installs; }});
  };
  Open(std::nullopt, /*embedded=*/true);
  Click("settings-check-update-tile");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("settings-update-available-snack"); }));
  EXPECT_EQ(Key("settings-update-available-snack")->property("text").toString(),
            Q("Доступно обновление: v2.5.0"));
  ASSERT_TRUE(Shown("settings-update-available-snack-action"));
  EXPECT_EQ(Key("settings-update-available-snack-action")->property("text").toString(), Q("Обновить"));
  Click("settings-update-available-snack-action");
  // No wait is needed: the action has to run the install and take the notice down by the time the
  // click returns.
  EXPECT_EQ(installs, 1);
  EXPECT_FALSE(Shown("settings-update-available-snack"));
}

TEST_F(SettingsViewTest, ResetConfirmedInTheDialogShowsTheMessageAndTheSimpleLayout) {
  Open(R"({"mode":"advanced","block_ipv6":false})", /*embedded=*/true);
  ASSERT_TRUE(Shown("settings-block-ipv6-tile"));
  Click("settings-reset-defaults-button");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("confirm-reset-defaults-button"); }));
  Click("confirm-reset-defaults-button");
  // The click only puts the request to the host in the queue. Waiting until it is recorded makes
  // sure FinishAll has something to answer; the reset message is looked for after that answer.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return !session_.calls.empty(); }));
  session_.FinishAll();
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("settings-reset-snack"); }));
  EXPECT_EQ(Key("settings-reset-snack")->property("text").toString(), Q(kSnackReset));
  EXPECT_EQ(Key("settings-block-ipv6-tile"), nullptr) << "the defaults are the simple layout";
  // The whole record is compared: block_ipv6 goes from false back to its default of true, yet with
  // no connected status set the reset asks for no reconnect.
  EXPECT_EQ(session_.calls, std::vector<std::string>{"setStrictMode false"});
}

TEST_F(SettingsViewTest, DismissedAdvancedDialogKeepsTheSimpleMode) {
  Open(std::nullopt, /*embedded=*/true);
  Click("choice-segment-advanced");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("confirm-advanced-mode-button"); }));
  view_->resize(900, 800);
  ui::testing::SaveArtifact(Grab(), "settings-advanced-mode-dialog-light");
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return !Shown("confirm-advanced-mode-button"); }));
  // Choosing the segment merely opens the question; the mode may change only on confirmation, so
  // after Escape the controller still reports the simple one.
  EXPECT_FALSE(controller_->advanced());
  EXPECT_EQ(Key("settings-lan-bypass-tile"), nullptr);
  // The second round shows that a dismissed dialog can be opened again and that confirming it does
  // bring the advanced controls.
  Click("choice-segment-advanced");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("confirm-advanced-mode-button"); }));
  Click("confirm-advanced-mode-button");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("settings-lan-bypass-tile"); }));
}

TEST_F(SettingsViewTest, OwnSitesDialogTrimsAddsOnceAndStoresOnlyOnDone) {
  Open(R"({"mode":"advanced","custom_bypass_domains":["a.example"]})", /*embedded=*/true);
  // Set after Open, which works because the scripted session returns this field as it is at each
  // getStatus call. A connected status is what makes storing the list lead to a reconnect.
  session_.status.status = State::kConnected;
  auto type_and_add = [&](const char* text) {
    QQuickItem* input = Key("custom-domain-input");
    ASSERT_NE(input, nullptr);
    input->setProperty("text", Q(text));
    Click("add-custom-domain-button");
  };
  // The dialog's working copy, as its list shows it.
  auto draft = [&] {
    // The list exists only along with the dialog, so a missing one reads as an empty draft.
    QQuickItem* list = Key("custom-domains-list");
    return list == nullptr ? QStringList() : list->property("model").toStringList();
  };

  Click("settings-custom-bypass-tile");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("custom-domain-input"); }));
  type_and_add("  b.example  ");
  type_and_add("b.example");
  type_and_add("B.example");
  // The spaces around the first entry are trimmed, which makes the second a duplicate that is
  // dropped. "B.example" stays, so the comparison is case-sensitive.
  EXPECT_EQ(draft(), (QStringList{Q("a.example"), Q("b.example"), Q("B.example")}));
  // Closed without "Готово": nothing is stored.
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return !Shown("custom-domain-input"); }));
  EXPECT_EQ(app_->settings()->settings().custom_bypass_domains(),
            std::vector<std::string>{"a.example"});

  Click("settings-custom-bypass-tile");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("custom-domain-input"); }));
  EXPECT_EQ(draft(), QStringList{Q("a.example")}) << "a fresh copy of the stored list";
  Click("remove-custom-domain-0");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return draft().isEmpty(); }));
  type_and_add(" c.example ");
  Click("custom-domains-done-button");
  // The request is recorded when made and never answered here, so the reconnecting notice below
  // has to appear while the reconnect is still pending.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return session_.calls.size() == 1; }));
  EXPECT_EQ(app_->settings()->settings().custom_bypass_domains(),
            std::vector<std::string>{"c.example"});
  EXPECT_EQ(session_.calls, std::vector<std::string>{"reconnect"});
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("reconnecting-settings-snack"); }));
}

TEST_F(SettingsViewTest, UpdateChannelDialogMarksOnlyAKnownChannel) {
  struct Case {
    const char* channel;
    bool vuru_marked;
    bool stable_marked;
  };
  // "nightly" stands for a stored value the dialog does not offer: neither option may be marked,
  // and choosing one must still work.
  const Case cases[] = {{"vuru", true, false}, {"stable", false, true}, {"nightly", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    // The raw string stops right after the opening quote of the value; the channel and the closing
    // quote and brace complete it, as in "update_channel":"vuru"}.
    Open(std::string(R"({"mode":"advanced","update_channel":")") + c.channel + "\"}",
         /*embedded=*/true);
    Click("settings-update-channel-tile");
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("update-channel-option-stable"); }));
    EXPECT_EQ(Key("update-channel-mark-vuru")->property("marked").toBool(), c.vuru_marked);
    EXPECT_EQ(Key("update-channel-mark-stable")->property("marked").toBool(), c.stable_marked);
    Click("update-channel-option-stable");
    ASSERT_TRUE(ui::testing::WaitUntil(
        [&] { return app_->settings()->settings().update_channel() == "stable"; }));
    // The channel is a setting of the client alone, so storing it asks nothing of the host.
    EXPECT_TRUE(session_.calls.empty());
  }
}

TEST_F(SettingsViewTest, DarkThemeChosenOnScreenIsStoredAsTheWholeDocument) {
  Open(std::nullopt, /*embedded=*/true);
  Click("choice-segment-dark");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return app_->theme()->dark(); }));
  // Saving runs in the background; the file may be compared only once the returned future has
  // finished.
  app_->settings()->Save().waitForFinished();
  // The expected text is the defaults with one field changed, so the fields the user never touched
  // have to be written too.
  EXPECT_EQ(fs::TestTempDir::Read(dir_ / "local" / "settings.json"),
            settings::ClientSettings().CopyWith({.theme_mode = "dark"}).ToRawJson());
}

TEST_F(SettingsViewTest, JumpChipBringsItsSectionIntoView) {
  Open(R"({"mode":"advanced"})", /*embedded=*/true);
  // The window is made shorter than the content, so that the section starts out of reach and the
  // chip has to scroll.
  view_->resize(900, 700);
  QQuickItem* scroll = Key("settings-scroll");
  ASSERT_NE(scroll, nullptr);
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return scroll->height() == 700; }));
  EXPECT_EQ(scroll->property("contentY").toReal(), 0);
  Click("settings-jump-Система");
  // Polled because the scrolling may take several frames. The position is relative to the
  // viewport, and the whole tile has to fit: at y 300 with a height of 72 it ends at 372, within
  // 700.
  ASSERT_TRUE(ui::testing::WaitUntil([&] {
    QQuickItem* tile = Key("settings-auto-connect-tile");
    QPointF at = tile->mapToItem(scroll, QPointF(0, 0));
    return at.y() > 0 && at.y() + tile->height() <= scroll->height();
  }));
}

TEST_F(SettingsViewTest, Ipv6SwitchWhileConnectedShowsTheReconnectMessage) {
  Open(R"({"mode":"advanced"})", /*embedded=*/true);
  session_.status.status = State::kConnected;
  // The file leaves block_ipv6 out, so this also pins its default to on; the click below therefore
  // turns it off.
  ASSERT_TRUE(Key("settings-block-ipv6-tile")->property("checked").toBool());
  Click("settings-block-ipv6-tile");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Shown("reconnecting-settings-snack"); }));
  EXPECT_EQ(Key("reconnecting-settings-snack")->property("text").toString(), Q(kSnackReconnecting));
  // The switch shows the new value though the host has not answered yet.
  EXPECT_FALSE(Key("settings-block-ipv6-tile")->property("checked").toBool());
  EXPECT_EQ(session_.calls, std::vector<std::string>{"reconnect"});
}

}  // namespace
}  // namespace vantora::ui::settings_screen
