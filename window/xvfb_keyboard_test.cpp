// The window program used from the keyboard on a real X server, over the stand-in core: where the
// keyboard goes when the control it was on goes away, that no field keeps it, that a notice never
// covers the control that has it and draws its action's focus ring plainly, that a focus ring is
// drawn whole inside the list that clips it, and that a report page's confirmation outlives the
// page it closes (its backend answered in a network namespace of the test's own); and the
// diagnostics console against the real host (console_test), which takes the keyboard from its
// gate and shows what the keyboard reaches whole. Controls are found through the program's
// accessibility tree and pressed with XTest keys; what the window draws is read from the X server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/certstore/emulated_roots.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/platform/systools/systools.h"
#include "client/runtime/update/test_support.h"
#include "testing/engines/private_loopback.h"
#include "testing/httpserver/http_server.h"
#include "testing/httpserver/test_ca.h"
#include "testing/support/scoped_env.h"
#include "testing/xdisplay/keyboard_user.h"
#include "testing/xdisplay/test_child.h"
#include "testing/xdisplay/test_desktop.h"
#include "testing/xdisplay/xvfb_window.h"
#include "ui/settings/settings_service.h"
#include "ui/settings/settings_storage.h"
#include "ui/support/domain_fallback.h"
#include "ui/support/feedback_service.h"
#include "ui/support/support_report_service.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/qt_wait.h"
#include "ui/theme/reredav_theme.h"
#include "ui/vuru/vuru_subscription_store.h"
#include "window/launch.h"
#include "window/placement.h"
#include "testing/window/xvfb_console_support.h"

// A namespace of its own: the window's other Xvfb tests share this file's unity batch.
namespace vantora::window::keyboard {
namespace {

using fs::TestTempDir;
using ui::testing::WaitUntil;
using vantora::testing::xdisplay::TestChild;
using vantora::testing::xdisplay::TestDesktop;
using xtest::U;
using xtest::XvfbWindow;
using Node = xtest::AccessibilityRegistry::Node;
using Registry = xtest::AccessibilityRegistry;

using xtest::KeyboardUser;
using xtest::RingSides;
constexpr int kStepMs = XvfbWindow::kStepLimitMs;
// The window's design size: the page is drawn at its own size, where the tree says it is.
constexpr int kWidth = 1120;
constexpr int kHeight = 700;

// vantora_client on a desktop of its own over the stand-in core (window/xvfb_stand_in_core.cpp),
// at the design size, driven from the keyboard.
class XvfbKeyboardTest : public xtest::ClientDesktopTest {
 protected:
  void TearDown() override {
    user_.reset();
    ClientDesktopTest::TearDown();
  }

  std::filesystem::path machine() const { return dir_ / "machine"; }

  // The program in the theme and interface mode the user chose, with a stored subscription.
  void Start(bool dark, bool advanced) {
    {
      vantora::testing::ScopedEnv machine_env(platform::kMachineRootEnv, machine().string());
      vantora::testing::ScopedEnv local("LOCALAPPDATA", (dir_ / "local").string());
      vantora::testing::ScopedEnv roaming("APPDATA", (dir_ / "roaming").string());
      Result<std::filesystem::path> file = ui::settings::FileSettingsStorage::ResolveDefaultFile();
      ASSERT_TRUE(file) << file.error().Text();
      ui::settings::SettingsService settings(
          std::make_unique<ui::settings::FileSettingsStorage>(*file));
      settings.Load();
      settings.SetThemeMode(dark ? "dark" : "light").waitForFinished();
      if (advanced) settings.SetClientMode(ui::settings::ClientMode::kAdvanced).waitForFinished();
      WindowPlacement placement;
      placement.left = 40;
      placement.top = 40;
      placement.right = 40 + kWidth;
      placement.bottom = 40 + kHeight;
      WriteSavedPlacement(placement);
      ui::vuru::VuruSubscriptionStore store(ui::vuru::VuruSubscriptionStore::DefaultStorageFile());
      ASSERT_TRUE(store.saveSubscription(U("https://sub.vantora.app/sub/xvfb")));
    }
    TestChild::Options options;
    options.argv = program_;
    if (options.argv.empty()) {
      options.argv = {(QCoreApplication::applicationDirPath() + "/vantora_client").toStdString()};
    }
    options.environment = desktop_->ProgramEnvironment(
        {"QT_QUICK_BACKEND=software", "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
         "HOME=" + (dir_ / "home").string(), "LOCALAPPDATA=" + (dir_ / "local").string(),
         "APPDATA=" + (dir_ / "roaming").string(),
         std::string(platform::kMachineRootEnv) + "=" + machine().string(),
         "VANTORA_HOST_TOKEN_FILE=" + CoreFile("host.token").string(),
         std::string("VANTORA_CORE_EXECUTABLE=") + VANTORA_XVFB_STAND_IN_CORE});
    options.log = dir_ / "client.log";
    window_ = std::make_unique<XvfbWindow>(*desktop_);
    client_ = std::make_unique<TestChild>(options);
    ASSERT_TRUE(client_->started()) << client_->error();
    std::optional<std::string> missing = window_->Find([&] { return client_->Running(); });
    ASSERT_FALSE(missing) << *missing << "\n" << Logs();
    ASSERT_EQ(window_->frame().size(), QSize(kWidth, kHeight));
    user_ = std::make_unique<KeyboardUser>(
        *desktop_, *window_,
        ui::theme::ReredavTheme(dark ? ui::theme::Brightness::kDark : ui::theme::Brightness::kLight)
            .scheme.primary);
  }

  // What the stand-in core and the machine need for a report the host saves.
  void HostSavesReports() {
    {
      vantora::testing::ScopedEnv machine_env(platform::kMachineRootEnv, machine().string());
      ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
    }
    std::filesystem::create_directories(dir_ / "reports");
    const std::filesystem::path report = dir_ / "reports" / "Vantora-report-keyboard.zip";
    TestTempDir::Write(report, "PK keyboard report");
    TestTempDir::Write(CoreFile("report"), report.string() + "\n");
  }

  // The persistent notice of a report saved to the downloads folder, on the support page: the
  // host's report cannot be uploaded (there is no backend), and its dialog saves it. Leaves the
  // keyboard on the entry that sent it.
  void SaveReportFromTheSupportPage() {
    ASSERT_TRUE(window_->ClickControl("Поддержка")) << Logs();
    ASSERT_TRUE(user_->TabTo("Отправить диагностику")) << Tree();
    ASSERT_TRUE(user_->Press());
    ASSERT_TRUE(WaitUntil(
        [&] {
          return a11y().FindRole(window_->app(), "dialog", U("Отчёт не отправлен")).has_value();
        },
        kStepMs))
        << Tree() << Logs();
    ASSERT_TRUE(user_->TabTo("Сохранить файл", 6)) << Tree();
    ASSERT_TRUE(user_->Press());
    ASSERT_TRUE(user_->Notice(kSaved)) << Tree() << Logs();
  }

  static constexpr char kSaved[] =
      "Отчёт сохранён в папку «Загрузки». Отправьте этот файл в поддержку в боте";

  // Tab from the control that has the keyboard on to the action `action` of the notice saying
  // `notice`, at most `presses` times: the notice lies clear of each control on the way, once
  // the keyboard's move has scrolled the page and the notice has moved; and each of `controls`
  // is among them.
  void TabUnderTheNotice(const char* notice, const char* action, int presses,
                         const std::vector<const char*>& controls) {
    std::vector<QString> reached;
    for (int press = 0; press < presses; ++press) {
      ASSERT_TRUE(user_->Tab()) << Tree();
      const QString name = user_->FocusedName();
      if (name == U(action)) break;
      reached.push_back(name);
      std::optional<Node> focused = user_->Focused();
      ASSERT_TRUE(focused);
      bool clear = false;
      QRect control;
      QRect bubble;
      WaitUntil(
          [&] {
            std::optional<QRect> at = user_->Place(*focused);
            std::optional<Node> shown = user_->Notice(notice, 0);
            std::optional<QRect> over = shown ? user_->Place(*shown) : std::nullopt;
            if (!at || !over) return false;
            control = *at;
            bubble = *over;
            clear = !control.intersects(bubble);
            return clear;
          },
          kStepMs);
      EXPECT_TRUE(clear) << "the notice at " << bubble.y() << "-" << bubble.bottom()
                         << " covers '" << name.toStdString() << "' at " << control.y() << "-"
                         << control.bottom();
    }
    for (const char* control : controls) {
      EXPECT_NE(std::find(reached.begin(), reached.end(), U(control)), reached.end())
          << control << " was never reached\n"
          << Tree();
    }
  }

  Registry& a11y() { return window_->a11y(); }
  std::string Tree() { return user_ ? user_->Tree() : std::string(); }
  // The program and its arguments, when not the window program itself.
  std::vector<std::string> program_;
  std::unique_ptr<KeyboardUser> user_;
};

// A control the user presses from the keyboard goes away, and what takes its place takes the
// keyboard, its ring showing, so the next Tab goes on from there: the support entries and the
// embedded form each give way to the other, the simple mode's report entry in the settings
// brings the form on the support page, the home's subscription tile its destination's page,
// and the card's link editor replaces its buttons.
struct Replaced {
  const char* name;
  bool advanced;
  // The destination the control lies on (empty: the home), and the controls pressed on the way
  // to it from the keyboard, the last of them the one that goes away.
  const char* destination;
  std::vector<const char*> presses;
  // The control that then has the keyboard.
  const char* now;
};

void PrintTo(const Replaced& c, std::ostream* out) { *out << c.name; }

class XvfbReplacedTest : public XvfbKeyboardTest, public ::testing::WithParamInterface<Replaced> {};

TEST_P(XvfbReplacedTest, TheKeyboardGoesToWhatReplacedThePressedControl) {
  const Replaced& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(/*dark=*/false, c.advanced));
  if (std::string(c.destination).size() > 0) {
    ASSERT_TRUE(window_->ClickControl(c.destination)) << Tree() << Logs();
  }
  for (const char* control : c.presses) {
    ASSERT_TRUE(user_->TabTo(control)) << "Tab never reached " << control << "\n" << Tree();
    ASSERT_TRUE(user_->Press());
  }
  EXPECT_TRUE(user_->OnWithRing(c.now)) << Logs();
  // The next Tab goes on from there, not from the window's header.
  ASSERT_TRUE(user_->Tab());
  EXPECT_NE(user_->FocusedName().toStdString(), "Подключение") << Tree();
}

INSTANTIATE_TEST_SUITE_P(
    Controls, XvfbReplacedTest,
    ::testing::Values(
        Replaced{"WriteToSupport", false, "Поддержка", {"Написать в поддержку"}, "Назад"},
        Replaced{"TheFormsWayBack",
                 false,
                 "Поддержка",
                 {"Написать в поддержку", "Назад"},
                 "Написать в поддержку"},
        Replaced{"TheSimpleSettingsReport", false, "Настройки", {"Сообщить о проблеме"}, "Назад"},
        Replaced{"TheSubscriptionTile", false, "", {"Подписка активна"}, "Обновить подписку"},
        Replaced{"ChangeTheLink", false, "Подписка", {"Изменить ссылку"}, "Войти через Telegram"}),
    [](const ::testing::TestParamInfo<Replaced>& info) { return std::string(info.param.name); });

// Tab in the embedded form's description moves on to the control after it, and Shift+Tab back
// past it: neither key stays in the field.
TEST_F(XvfbKeyboardTest, TabLeavesTheEmbeddedFormsDescription) {
  ASSERT_NO_FATAL_FAILURE(Start(/*dark=*/false, /*advanced=*/false));
  ASSERT_TRUE(window_->ClickControl("Поддержка")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Написать в поддержку")) << Tree() << Logs();
  ASSERT_TRUE(window_->ClickControl("Описание проблемы")) << Tree();
  ASSERT_TRUE(user_->Type("ab"));
  ASSERT_TRUE(user_->Tab()) << "Tab kept the keyboard in the description\n" << Tree();
  EXPECT_TRUE(user_->OnWithRing("Приложить журнал"));
  ASSERT_TRUE(user_->Tab(/*back=*/true)) << Tree();
  EXPECT_EQ(user_->FocusedName(), U("Описание проблемы"));
  ASSERT_TRUE(user_->Tab(/*back=*/true)) << "Shift+Tab kept the keyboard in the description\n"
                                         << Tree();
  EXPECT_TRUE(user_->OnWithRing("Назад"));
}

// A focus ring is drawn whole: the own sites' "×" at the right edge of the dialog's list, which
// clips what it scrolls, shows its ring on all four sides.
TEST_F(XvfbKeyboardTest, TheOwnSitesRemoveButtonShowsItsWholeRing) {
  ASSERT_NO_FATAL_FAILURE(Start(/*dark=*/false, /*advanced=*/true));
  ASSERT_TRUE(window_->ClickControl("Настройки")) << Logs();
  ASSERT_TRUE(window_->Reveal("Свои сайты и домены")) << Tree();
  ASSERT_TRUE(window_->ClickControl("Свои сайты и домены")) << Tree();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return a11y().FindRole(window_->app(), "dialog", U("Свои сайты и домены")).has_value();
      },
      kStepMs))
      << Tree();
  // The dialog opens in its field: a site typed and added with Enter.
  const std::optional<Node> dialog =
      a11y().FindRole(window_->app(), "dialog", U("Свои сайты и домены"));
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(WaitUntil(
      [&] { return user_->Focused() && a11y().Contains(*dialog, *user_->Focused()); }, kStepMs))
      << Tree();
  ASSERT_TRUE(user_->Type("example.com"));
  ASSERT_TRUE(desktop_->x().Key(0xff0d));
  ASSERT_TRUE(WaitUntil([&] { return a11y().Find(*dialog, U("Удалить")).has_value(); }, kStepMs))
      << "the site was not added\n"
      << Tree();
  ASSERT_TRUE(user_->TabTo("Удалить", 6)) << Tree();
  QRect at;
  const RingSides sides = user_->RingOnFocused(&at);
  EXPECT_TRUE(sides.Whole()) << "the ring around \"×\" at " << at.x() << "," << at.y() << ": "
                             << xtest::SidesText(sides);
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(), "xvfb-keyboard-own-sites-ring"));
}

// The notices are the theme's snack bars in both themes: the dialogs' light or dark card, with
// the focus ring of their action plainly visible on it (at least 3:1 against the card, as a
// control's outline must be).
class XvfbNoticeLookTest : public XvfbKeyboardTest, public ::testing::WithParamInterface<bool> {};

TEST_P(XvfbNoticeLookTest, TheNoticeIsTheThemesSnackBarAndItsActionsRingShows) {
  ASSERT_NO_FATAL_FAILURE(HostSavesReports());
  ASSERT_NO_FATAL_FAILURE(Start(/*dark=*/GetParam(), /*advanced=*/false));
  ASSERT_NO_FATAL_FAILURE(SaveReportFromTheSupportPage());
  ASSERT_TRUE(user_->TabTo("Понятно")) << Tree();
  QRect action;
  const RingSides sides = user_->RingOnFocused(&action);
  const std::optional<Node> notice = user_->Notice(kSaved);
  ASSERT_TRUE(notice) << Tree();
  const std::optional<QRect> bubble = user_->Place(*notice);
  ASSERT_TRUE(bubble) << Tree();
  const QImage picture = window_->Grab();
  EXPECT_TRUE(ui::testing::SaveArtifact(
      picture, std::string("xvfb-keyboard-notice-") + (GetParam() ? "dark" : "light")));

  // The card's ground, left of the text, as the theme's dialog card over the page.
  const ui::theme::ThemePalette& palette = ui::theme::ReredavTheme(
      GetParam() ? ui::theme::Brightness::kDark : ui::theme::Brightness::kLight);
  const QRgb ground = picture.pixel(bubble->left() + 8, bubble->center().y());
  const QRgb card = palette.dialog_background;
  EXPECT_LT(std::abs(qRed(ground) - qRed(card)) + std::abs(qGreen(ground) - qGreen(card)) +
                std::abs(qBlue(ground) - qBlue(card)),
            30)
      << "the notice's ground is (" << qRed(ground) << "," << qGreen(ground) << "," << qBlue(ground)
      << "), not the dialogs' card";

  EXPECT_TRUE(sides.top && sides.bottom)
      << "no ring around \"Понятно\": " << xtest::SidesText(sides);
  const double contrast =
      ui::theme::ContrastRatio(user_->ring() | 0xFF000000u, ground | 0xFF000000u);
  EXPECT_GE(contrast, 3.0) << "the ring shows at " << contrast << ":1 against the notice";
}

INSTANTIATE_TEST_SUITE_P(Themes, XvfbNoticeLookTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Dark" : "Light");
                         });

// A notice that stays never covers the control that has the keyboard: as Tab goes down the
// embedded form under the saved report's notice, the notice moves out of the way of each
// control it reaches, "Отправить" and the one-click diagnostics among them.
TEST_F(XvfbKeyboardTest, ANoticeMovesOutOfTheWayOfTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(HostSavesReports());
  ASSERT_NO_FATAL_FAILURE(Start(/*dark=*/false, /*advanced=*/false));
  ASSERT_NO_FATAL_FAILURE(SaveReportFromTheSupportPage());
  ASSERT_TRUE(user_->TabTo("Написать в поддержку")) << Tree();
  ASSERT_TRUE(user_->Press());
  ASSERT_TRUE(window_->Shows("Описание проблемы")) << Tree();
  ASSERT_NO_FATAL_FAILURE(TabUnderTheNotice(kSaved, "Понятно", 12,
                                            {"Отправить", "Отправить диагностику в один клик"}));
}

// The window program's report pages against their backend: the service's two domains answered
// on port 443 of a network namespace of this test's own, as the program's emulated machine
// resolves and trusts them.
class XvfbReportPageTest : public XvfbKeyboardTest {
 protected:
  void SetUp() override {
    // First, so that the X server, the buses, the backend and the program all share it.
    if (!vantora::testing::HasPrivateLoopback()) {
      if (std::getenv("CI") != nullptr) FAIL() << "no network namespace of the test's own";
      GTEST_SKIP() << "needs a network namespace of its own (root) for the backend's port 443";
    }
    XvfbKeyboardTest::SetUp();
    if (HasFatalFailure()) return;
    Result<xtest::ServiceBackend> backend = xtest::StartServiceBackend();
    ASSERT_TRUE(backend) << backend.error().Text();
    backend_ = std::move(backend->server);
    ca_pem_ = backend->ca_pem;
    backend_->Handle("POST", ui::support::kFeedbackEndpointPath,
                     vantora::testing::Reply::Text(201, "{}"));
    backend_->Handle("POST", ui::support::kSupportReportEndpointPath,
                     vantora::testing::Reply::Text(201, R"({"ok":true,"id":77})"));
    ASSERT_NO_FATAL_FAILURE(
        xtest::PointMachineAtServiceBackend(machine(), ca_pem_, "keyboard-test-ca"));
  }

  std::unique_ptr<vantora::testing::HttpServer> backend_;
  std::string ca_pem_;  // of the backend's CA
};

// The feedback page the advanced settings push closes once its report has arrived, and the
// report's confirmation outlives it: it shows on the settings page the page uncovers, for its
// whole time. So for a description sent and for the one-click diagnostics.
TEST_F(XvfbReportPageTest, TheFeedbackPagesConfirmationOutlivesThePage) {
  ASSERT_NO_FATAL_FAILURE(HostSavesReports());
  ASSERT_NO_FATAL_FAILURE(Start(/*dark=*/false, /*advanced=*/true));
  ASSERT_TRUE(a11y().RecordAlerts());
  ASSERT_TRUE(window_->ClickControl("Настройки")) << Logs();
  struct Sent {
    const char* how;
    const char* confirmation;
  };
  for (const Sent& sent :
       {Sent{"Отправить", "Отчёт успешно отправлен. Спасибо!"},
        Sent{"Отправить диагностику в один клик", "Отчёт №77 отправлен — мы посмотрим"}}) {
    SCOPED_TRACE(sent.how);
    ASSERT_TRUE(window_->Reveal("Сообщить о проблеме")) << Tree();
    ASSERT_TRUE(window_->ClickControl("Сообщить о проблеме")) << Tree() << Logs();
    ASSERT_TRUE(window_->Shows("Описание проблемы")) << Tree() << Logs();
    ASSERT_TRUE(window_->ClickControl("Описание проблемы")) << Tree();
    // What holds the page's objects, and what it lies in.
    const std::optional<Node> field = a11y().Find(window_->app(), U("Описание проблемы"));
    ASSERT_TRUE(field) << Tree();
    const std::vector<Node> around = a11y().Ancestors(*field);
    ASSERT_TRUE(user_->Type("keyboard page report"));
    ASSERT_TRUE(user_->TabTo(sent.how, 8)) << Tree();
    // The confirmation shows for a few seconds: it is read while it shows.
    const size_t earlier = a11y().ShownAlerts().size();
    ASSERT_TRUE(user_->Press());
    // The page has closed: what it held is gone from the window.
    ASSERT_TRUE(user_->Gone("Описание проблемы")) << "the page stayed\n" << Tree() << Logs();
    std::vector<Node> page;
    for (const Node& node : around) {
      if (!a11y().HasState(node, Registry::kStateShowing)) page.push_back(node);
    }
    ASSERT_FALSE(page.empty()) << "nothing of the page is gone\n" << Tree();
    // Shown by a notice outside the closed page (the page's own notice, told to show it as the
    // page went, never showed in the window).
    const std::optional<xtest::ShownAlert> notice =
        window_->ShownNotice(sent.confirmation, earlier, [&](const xtest::ShownAlert& alert) {
          return !alert.place.isEmpty() &&
                 std::none_of(page.begin(), page.end(), [&](const Node& part) {
                   return std::any_of(alert.ancestors.begin(), alert.ancestors.end(),
                                      [&](const Node& above) { return above.path == part.path; });
                 });
        });
    ASSERT_TRUE(notice) << "no confirmation once the page closed\n" << Tree() << Logs();
    const QRect at = notice->place.translated(-window_->frame().topLeft());
    EXPECT_TRUE(QRect(0, 0, kWidth, kHeight).contains(at))
        << "the confirmation lies outside, at " << at.x() << "," << at.y() << " " << at.width()
        << "x" << at.height();
    EXPECT_TRUE(window_->Shows("Сообщить о проблеме")) << "not over the settings page\n" << Tree();
    EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(), "xvfb-keyboard-page-confirmation"));
    // It goes once its time has passed.
    EXPECT_TRUE(WaitUntil(
        [&] { return !a11y().FindRole(window_->app(), "alert message", U(sent.confirmation)); },
        kStepMs));
  }
  EXPECT_EQ(backend_->RequestsTo(ui::support::kFeedbackEndpointPath).size(), 1u);
  EXPECT_EQ(backend_->RequestsTo(ui::support::kSupportReportEndpointPath).size(), 1u);
}

// A form sent from the support page closes, and the keyboard goes to the support entries that
// take its place, with its ring.
TEST_F(XvfbReportPageTest, TheKeyboardGoesBackToTheEntriesOnceTheFormIsSent) {
  ASSERT_NO_FATAL_FAILURE(Start(/*dark=*/false, /*advanced=*/false));
  ASSERT_TRUE(window_->ClickControl("Поддержка")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Написать в поддержку")) << Tree() << Logs();
  ASSERT_TRUE(window_->ClickControl("Описание проблемы")) << Tree();
  ASSERT_TRUE(user_->Type("keyboard embedded report"));
  ASSERT_TRUE(user_->TabTo("Отправить", 8)) << Tree();
  ASSERT_TRUE(user_->Press());
  ASSERT_TRUE(user_->Notice("Отчёт успешно отправлен. Спасибо!")) << Tree() << Logs();
  EXPECT_TRUE(user_->OnWithRing("Написать в поддержку"));
}

// The test build of the window that trusts the update keys this test made
// (testing/updatewindow), running 1.2.3, with the signed update 1.2.4 on its backend: the home's
// update card and the settings' update notice offer it. The installer the update names is not
// served, so an update started ends in the card's failure with its retry.
class XvfbUpdateOfferTest : public XvfbReportPageTest {
 protected:
  void SetUp() override {
    XvfbReportPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const nlohmann::ordered_json payload = update::testing::ValidPayload(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    backend_->Handle("GET", "/client/windows/updates/v1/vuru.json",
                     vantora::testing::Reply::Text(200, update::testing::Envelope(key_, payload),
                                                   "application/json"));
    const nlohmann::json changelog = {
        {"versions", {{{"version", "1.2.4"}, {"changes", {"Быстрее подключение"}}}}}};
    backend_->Handle("GET", "/client/windows/changelog.json",
                     vantora::testing::Reply::Text(200, changelog.dump(), "application/json"));
    const nlohmann::json settings = {
        {"caPem", ca_pem_},
        {"port", 443},
        {"version", "1.2.3"},
        {"keys", {{{"keyId", key_.key_id}, {"publicKey", key_.public_base64}}}}};
    TestTempDir::Write(dir_ / "window.json", settings.dump());
    program_ = {VANTORA_UPDATE_TEST_WINDOW, (dir_ / "window.json").string()};
  }

  // The update check starts 3 s after the first frame and verifies the manifest it fetches; a
  // software-rendered window on a loaded machine takes its time to get there.
  static constexpr int kUpdateMs = 180000;
  update::testing::ManifestKey key_ = update::testing::MakeManifestKey("release-2026-1");
};

// The card's "Обновить" pressed from the keyboard gives way to the update's progress, then to its
// failure: the keyboard goes to the retry that took its place, its ring showing, and the next Tab
// goes on from there, not from the window's header.
TEST_F(XvfbUpdateOfferTest, TheKeyboardGoesToWhatReplacedTheCardsUpdate) {
  ASSERT_NO_FATAL_FAILURE(Start(/*dark=*/false, /*advanced=*/false));
  ASSERT_TRUE(window_->Shows("Доступно обновление 1.2.4", kUpdateMs)) << Logs();
  ASSERT_TRUE(user_->TabTo("⟳ Обновить")) << Tree();
  ASSERT_TRUE(user_->Press());
  ASSERT_TRUE(window_->Shows("Повторить")) << Tree() << Logs();
  EXPECT_TRUE(user_->OnWithRing("Повторить")) << Logs();
  ASSERT_TRUE(user_->Tab()) << Tree();
  EXPECT_NE(user_->FocusedName().toStdString(), "Подключение") << Tree();
  EXPECT_EQ(backend_->RequestsTo("/client/windows/setup.exe").size(), 1u);
}

// The settings' update notice, offered by their check and waiting for its "Обновить", never
// covers the control that has the keyboard: as Tab goes down the settings to the notice's
// action, the notice moves out of the way of each control it reaches, the report entry and the
// reset at the page's end among them.
TEST_F(XvfbUpdateOfferTest, TheSettingsUpdateNoticeMovesOutOfTheWayOfTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(Start(/*dark=*/false, /*advanced=*/false));
  ASSERT_TRUE(window_->ClickControl("Настройки")) << Logs();
  ASSERT_TRUE(user_->TabTo("Проверить обновления")) << Tree();
  ASSERT_TRUE(user_->Press());
  ASSERT_TRUE(user_->Notice("Доступно обновление: v1.2.4", kUpdateMs)) << Tree() << Logs();
  ASSERT_NO_FATAL_FAILURE(TabUnderTheNotice(
      "Доступно обновление: v1.2.4", "Обновить", 30,
      {"Сообщить о проблеме", "Сбросить настройки к рекомендованным"}));
}

// The diagnostics console opened from the keyboard: the console that replaces its gate page
// takes the keyboard, its first control ringed; its JSON editor, reached by Tab, shows whole
// below the page's bar; once the Nimbar dialog has saved its profile, "Добавить Nimbar" has the
// keyboard back, ringed and whole in view; and the editor shown again and reached at once shows
// its whole frame, with the profile in it.
class XvfbConsoleKeyboardTest : public console_test::XvfbConsoleTest {
 protected:
  // Whether the control that has the keyboard (with `frame`: the frame it shows in, the object
  // that holds it) lies whole between the page's bar (below `bar`) and the window's bottom edge.
  ::testing::AssertionResult FocusedInView(KeyboardUser& user, const QRect& bar,
                                           bool frame = false) {
    QRect at;
    const bool shown = WaitUntil(
        [&] {
          std::optional<Node> node = user.Focused();
          if (node && frame) node = Holder(user, *node);
          std::optional<QRect> place = node ? user.Place(*node) : std::nullopt;
          if (!place) return false;
          at = *place;
          return at.top() >= bar.bottom() && at.bottom() < window_->frame().height();
        },
        kStepMs);
    if (shown) return ::testing::AssertionSuccess();
    (void)ui::testing::SaveArtifact(window_->Grab(), "xvfb-keyboard-console-out-of-view");
    return ::testing::AssertionFailure() << "'" << user.FocusedName().toStdString() << "' lies at "
                                         << at.top() << "-" << at.bottom() << ", the page between "
                                         << bar.bottom() << " and " << window_->frame().height();
  }
  KeyboardUser User() {
    return KeyboardUser(*desktop_, *window_,
                        ui::theme::ReredavTheme(GetParam() ? ui::theme::Brightness::kDark
                                                           : ui::theme::Brightness::kLight)
                            .scheme.primary);
  }
  // Opens the console from the support page's entry by the keyboard; once the gate's page has
  // gone, the console's own way back has the keyboard, its ring showing, and lies in the page's
  // bar (where, in `bar`).
  void OpenFromTheKeyboard(KeyboardUser& user, std::optional<QRect>* bar) {
    ASSERT_TRUE(window_->ClickControl("Поддержка")) << Logs();
    ASSERT_TRUE(user.TabTo("Открыть диагностику")) << user.Tree();
    ASSERT_TRUE(user.Press());
    ASSERT_TRUE(WaitUntil([&] { return Showing(console_test::kTrackedNote); },
                          console_test::kTrackedHostLimitMs))
        << user.Tree() << Logs();
    EXPECT_TRUE(user.OnWithRing("Назад")) << Logs();
    const std::optional<Node> back = user.Focused();
    ASSERT_TRUE(back);
    *bar = user.Place(*back);
    ASSERT_TRUE(*bar);
    EXPECT_TRUE(user.a11y().HasState(*back, Registry::kStateShowing)) << user.Tree();
  }
  // The object whose child `node` is.
  std::optional<Node> Holder(KeyboardUser& user, const Node& node) {
    std::vector<Node> queue{window_->app()};
    for (size_t i = 0; i < queue.size(); ++i) {
      for (const Node& child : user.a11y().Children(queue[i])) {
        if (child.path == node.path) return queue[i];
        queue.push_back(child);
      }
    }
    return std::nullopt;
  }
};

TEST_P(XvfbConsoleKeyboardTest, TheConsoleTakesTheKeyboardAndShowsWhatItReachesWhole) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(StartWindow());
  KeyboardUser user = User();
  std::optional<QRect> bar;
  ASSERT_NO_FATAL_FAILURE(OpenFromTheKeyboard(user, &bar));

  // Backwards from the page's first control: round to its end, where the profile's card is.
  ASSERT_TRUE(user.TabTo("JSON-профиль", 12, /*back=*/true)) << user.Tree();
  EXPECT_TRUE(FocusedInView(user, *bar));

  ASSERT_TRUE(user.TabTo("Добавить Nimbar", 6, /*back=*/true)) << user.Tree();
  ASSERT_TRUE(user.Press());
  ASSERT_TRUE(WaitUntil(
      [&] {
        return user.a11y().FindRole(window_->app(), "dialog", U("Добавить Nimbar")).has_value();
      },
      kStepMs))
      << user.Tree();
  ASSERT_TRUE(user.TabTo("Сервер (IPv4 или домен)", 8)) << user.Tree();
  ASSERT_TRUE(user.Type("127.0.0.1"));
  // The key's masked field is not offered by name: Tab leads there past the port.
  ASSERT_TRUE(user.Tab() && user.Tab());
  ASSERT_TRUE(user.Type(console_test::kTypedKey));
  ASSERT_TRUE(user.TabTo("Сохранить профиль", 8)) << user.Tree();
  ASSERT_TRUE(user.Press());
  ASSERT_TRUE(WaitUntil([&] { return Showing("Сохранённых профилей: 1"); },
                        console_test::kTrackedHostLimitMs))
      << user.Tree() << Logs();
  EXPECT_TRUE(user.OnWithRing("Добавить Nimbar"));
  EXPECT_TRUE(FocusedInView(user, *bar));

  // The saved profile's JSON, shown and reached at once: the editor's whole frame comes into
  // view, however it grows as it takes in the profile.
  ASSERT_TRUE(user.TabTo("Показать JSON (с секретами)", 2)) << user.Tree();
  ASSERT_TRUE(user.Press());
  ASSERT_TRUE(user.TabTo("JSON-профиль", 2)) << user.Tree();
  EXPECT_TRUE(FocusedInView(user, *bar, /*frame=*/true));
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(), "xvfb-keyboard-console-nimbar"));
}

// At the window's own first size, a profile typed into the JSON editor that is taller than the
// editor and than the page: the editor reached by Tab from above and by Shift+Tab from below
// shows its whole frame below the page's bar, not its first line at the window's bottom edge.
TEST_P(XvfbConsoleKeyboardTest, ATallJsonEditorShowsWholeWhenTheKeyboardReachesIt) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(StartWindow());
  // No placement was saved: the window opens at its own first size on this desktop.
  const window::Frame first = window::InitialFrame(
      window::WorkArea{.left = 0, .top = 0, .width = 1920, .height = 1200}, 96);
  ASSERT_EQ(window_->frame().size(), QSize(first.width, first.height));
  KeyboardUser user = User();
  std::optional<QRect> bar;
  ASSERT_NO_FATAL_FAILURE(OpenFromTheKeyboard(user, &bar));

  // Backwards from the page's first control: round to its end, where the profile's card is.
  ASSERT_TRUE(user.TabTo("JSON-профиль", 12, /*back=*/true)) << user.Tree();
  // Forty lines, the cursor left at their end.
  for (int line = 0; line < 40; ++line) {
    ASSERT_TRUE(user.Type("line " + std::to_string(line)));
    ASSERT_TRUE(desktop_->x().Key(0xff0d));
  }
  // Reached from below, then from above.
  ASSERT_TRUE(user.Tab());
  ASSERT_TRUE(user.Tab(/*back=*/true));
  ASSERT_TRUE(user.On("JSON-профиль")) << user.Tree();
  EXPECT_TRUE(FocusedInView(user, *bar, /*frame=*/true)) << "reached from below";
  ASSERT_TRUE(user.Tab(/*back=*/true));
  ASSERT_TRUE(user.Tab());
  ASSERT_TRUE(user.On("JSON-профиль")) << user.Tree();
  EXPECT_TRUE(FocusedInView(user, *bar, /*frame=*/true)) << "reached from above";
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(), "xvfb-keyboard-console-tall-editor"));
}

INSTANTIATE_TEST_SUITE_P(Light, XvfbConsoleKeyboardTest, ::testing::Values(false));

}  // namespace
}  // namespace vantora::window::keyboard
