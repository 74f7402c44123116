// The Android home, subscription details and bypass screens drawn by Qt's X platform on a
// private Xvfb at phone size (412×915), in the light and the dark theme: what they show for the
// model's states, what their controls do, and pictures read back from the X server.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <atomic>
#include <fstream>
#include <iostream>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <map>
#include <optional>

#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/crypto/bytes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/profile/protectedfile/protected_file.h"
#include "mobile/screens/app_bypass.h"
#include "mobile/update/android_update_controller.h"
#include "mobile/views/android_update_banner_model.h"
#include "mobile/views/bypass_models.h"
#include "mobile/views/mobile_home_model.h"
#include "testing/httpserver/http_server.h"
#include "testing/identity/identity_test_support.h"
#include "testing/mobile/android_host_double.h"
#include "testing/support/due_time_clock.h"
#include "testing/support/root.h"
#include "testing/xdisplay/x_display.h"
#include "ui/home/home_style.h"
#include "ui/settings/settings_service.h"
#include "ui/settings/settings_storage.h"
#include "ui/support/domain_fallback.h"
#include "ui/support/telegram_auth_service.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/profile/subscription/link_policy.h"
#include "ui/shell/app.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/qt_wait.h"
#include "ui/testing/quick_find.h"
#include "ui/theme/theme_controller.h"
#include "ui/update/semver.h"

// Texts in failure messages as text, not as lists of UTF-16 units.
inline void PrintTo(const QString& text, std::ostream* out) { *out << text.toStdString(); }

namespace vantora::mobile::views {
namespace {

using S = MobileConnectionStatus;
using ui::testing::WaitUntil;

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

constexpr char kLink[] = "https://sub.vantora.app/sub/secret-token";
const WallTime kNow = WallTime(std::chrono::seconds(1'800'000'000));

// Set by main: why the screens cannot be drawn on an X server here.
std::optional<std::string> g_no_display;

MobileVpnState Subscribed(S status) {
  MobileVpnState state;
  state.status = status;
  state.subscriptionUrl = kLink;
  state.subscriptionExpiresAt = kNow + std::chrono::hours(24 * 40);
  return state;
}

// Distinct colours of a picture: a drawn screen has its ground, cards, texts and marks.
int Colours(const QImage& image) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
  }
  return static_cast<int>(colours.size());
}

class MobileViewsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("VANTORA_FONT_DIR", QByteArray(VANTORA_TEST_BINARY_DIR) + "/window/fonts");
    QQuickStyle::setStyle(QStringLiteral("Basic"));
  }

  void SetUp() override {
    if (g_no_display) {
      if (std::getenv("CI") != nullptr) FAIL() << *g_no_display;
      GTEST_SKIP() << *g_no_display;
    }
    ui::shell::LoadAppFonts();
    // What an earlier test copied is not this test's clipboard.
    QGuiApplication::clipboard()->clear();
    app_ = std::make_unique<ui::shell::App>(
        QStringList{"--app-version=1.0.0"},
        std::make_unique<ui::settings::SettingsService>(
            std::make_unique<ui::settings::FileSettingsStorage>(dir_.path() / "settings.json")));
    // Each theme as it is, not the change between them.
    app_->theme()->SetChangeDuration(0);
    style_.setReducedMotion(true);
    home_.SetClock(clock_);
    home_.SetUrlOpener([this](const QString& url) {
      Log("open " + url.toStdString());
      return true;
    });
    home_.SetActions({
        .connect = [this](ConnectAction action) { Log("connect " + std::to_string(int(action))); },
        .save = [this](const std::string& link) -> std::optional<std::string> {
          Log("save " + link);
          std::optional<std::string> failure;
          std::optional<std::shared_future<void>> hold;
          {
            std::lock_guard lock(mu_);
            failure = save_failure_;
            hold = hold_save_;
          }
          if (hold) hold->wait();  // released by the test
          if (failure) return failure;
          // The controller's new state, published to the UI thread before the save returns.
          QMetaObject::invokeMethod(&home_, [this, link] {
            MobileVpnState next = home_.state();
            next.subscriptionUrl = link;
            home_.SetState(next);
          }, Qt::QueuedConnection);
          return std::nullopt;
        },
        .confirmImport = [this] { Log("confirm"); },
        .cancelImport = [this] { Log("cancel"); },
        .openNetworkSettings = [this] { Log("network settings"); },
        .renew = {},
        .selectNode = [this](const std::string& id, const std::string& name) {
          Log("select " + id + " " + name);
        },
        .setStrictMode = [this](bool strict) { Log(strict ? "strict on" : "strict off"); },
        .openSystemSettings = [this](const std::string& method) { Log(method); },
        .refresh = [this] { Log("refresh"); },
    });
  }

  void Theme(bool dark) {
    app_->settings()->SetThemeMode(dark ? "dark" : "light").waitForFinished();
    style_.setDark(dark);
    if (view_) view_->setColor(app_->theme()->background());
  }

  // Shows `file` of the module with the initial properties at phone size and waits for a frame.
  void Show(const char* file, const QVariantMap& properties, QSize size = {412, 915}) {
    view_ = std::make_unique<QQuickView>();
    view_->setColor(app_->theme()->background());
    app_->Install(view_->engine());
    view_->engine()->addImportPath(QStringLiteral(VANTORA_QML_IMPORT_DIR));
    view_->engine()->setOutputWarningsToStandardError(false);
    QObject::connect(view_->engine(), &QQmlEngine::warnings, [](const QList<QQmlError>& warnings) {
      for (const QQmlError& w : warnings) std::cerr << "QML: " << w.toString().toStdString() << "\n";
    });
    view_->setInitialProperties(properties);
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->setSource(QUrl(QStringLiteral("qrc:/Vantora/Mobile/") + QString::fromUtf8(file)));
    ASSERT_EQ(view_->status(), QQuickView::Ready) << Errors();
    view_->resize(size);
    Frame();
    ASSERT_TRUE(WaitUntil([&] { return view_->isExposed(); }));
  }

  void ShowHome() {
    Show("AndroidHomeView.qml", {{"model", QVariant::fromValue(&home_)},
                                 {"homeStyle", QVariant::fromValue(&style_)}});
  }

  // Waits for the next frame drawn on the X server.
  void Frame() {
    bool swapped = false;
    QMetaObject::Connection c =
        QObject::connect(view_.get(), &QQuickWindow::frameSwapped, [&] { swapped = true; });
    view_->show();
    view_->update();
    EXPECT_TRUE(WaitUntil([&] { return swapped; }));
    QObject::disconnect(c);
  }

  std::string Errors() const {
    std::string out;
    for (const QQmlError& e : view_->errors()) out += e.toString().toStdString() + "\n";
    return out;
  }

  // Every shown item of the window, popups included.
  QList<QQuickItem*> ShownItems() const {
    QList<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (!item->isVisible() || item->opacity() == 0) return;
      out.push_back(item);
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(view_->contentItem());
    return out;
  }

  QQuickItem* Key(const QString& key) const {
    for (QQuickItem* item : ShownItems()) {
      if (item->objectName() == key) return item;
    }
    return nullptr;
  }
  QQuickItem* Key(const char* key) const { return Key(U(key)); }

  // Whether the dialog or sheet with the key is open.
  bool Opened(const char* key) const {
    for (QObject* popup : view_->rootObject()->findChildren<QObject*>(U(key))) {
      if (popup->property("opened").toBool()) return true;
    }
    return false;
  }

  // A screen's model, living longer than the view that binds to it.
  template <typename T>
  T& Own(std::unique_ptr<T> model) {
    T& kept = *model;
    models_.push_back(std::move(model));
    return kept;
  }

  // The texts a user sees or hears: the text of every shown item and every accessible name.
  QStringList Texts() const {
    QStringList texts;
    for (QQuickItem* item : ShownItems()) {
      QVariant text = item->property("text");
      if (text.isValid() && !text.toString().isEmpty()) texts << text.toString();
      if (QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(item)) {
        QString name = a11y->text(QAccessible::Name);
        if (!name.isEmpty()) texts << name;
      }
    }
    return texts;
  }
  bool Says(const char* text) const { return Texts().contains(U(text)); }

  // Scrolls the nearest flickable around `item` so that all of it is in view, as a user would.
  void Reveal(QQuickItem* item) {
    for (QQuickItem* p = item->parentItem(); p != nullptr; p = p->parentItem()) {
      if (!p->inherits("QQuickFlickable")) continue;
      auto* content = p->property("contentItem").value<QQuickItem*>();
      double top = item->mapToItem(content, QPointF(0, 0)).y();
      double y = p->property("contentY").toDouble();
      if (top < y) {
        p->setProperty("contentY", top);
      } else if (top + item->height() > y + p->height()) {
        p->setProperty("contentY", top + item->height() - p->height());
      }
      return;
    }
  }

  void Click(const char* key) {
    QQuickItem* item = Key(key);
    ASSERT_NE(item, nullptr) << key;
    ASSERT_TRUE(item->isEnabled()) << key;
    Reveal(item);
    Frame();
    QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    ASSERT_TRUE(QRectF(QPointF(0, 0), view_->size()).contains(centre)) << key << " is out of reach";
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centre.toPoint());
    Frame();
  }

  // The notices `model` shows from now on, by text (short ones may be gone before a test looks).
  void RecordNotices(MobileHomeModel& model) {
    QObject::connect(&model, &MobileHomeModel::notice,
                     [this](const QString&, const QString& text, int, const QString&) { notices_ << text; });
  }
  bool Noticed(const char* text) {
    return WaitUntil([&] { return notices_.contains(U(text)); });
  }

  // Selects a destination of the shell and waits until its page alone is shown, fully.
  void Destination(const char* key) {
    Click(key);
    SettlePages();
  }
  void SettlePages() {
    QQuickItem* shell = ui::testing::FindItem(view_->contentItem(), U("application-shell"));
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(WaitUntil([&] {
      const int selected = shell->property("selectedIndex").toInt();
      for (int i = 0; i < 4; ++i) {
        QQuickItem* page = ui::testing::FindItem(view_->contentItem(), QStringLiteral("shell-page-%1").arg(i));
        const double wanted = i == selected ? 1 : 0;
        if (page == nullptr ? i == selected : page->opacity() != wanted) return false;
      }
      return true;
    }));
    Frame();
  }

  void Type(const char* key, const char* text) {
    QQuickItem* item = Key(key);
    ASSERT_NE(item, nullptr) << key;
    item->setProperty("text", U(text));
  }

  // The window's pixels as the X server holds them, kept as a test output.
  QImage Picture(const std::string& name) {
    Frame();
    QImage image = view_->screen()->grabWindow(view_->winId()).toImage();
    EXPECT_EQ(image.size(), QSize(412, 915)) << name;
    // Non-blank: far more than a ground and one line of text.
    EXPECT_GT(Colours(image), 40) << name;
    EXPECT_TRUE(ui::testing::SaveArtifact(image, name)) << name;
    return image;
  }

  fs::TestTempDir dir_;
  ManualClock clock_{kNow};
  std::unique_ptr<ui::shell::App> app_;
  ui::home::HomeStyle style_;
  MobileHomeModel home_;
  // A real controller over the Android host's side of the channels, for the tests that attach one.
  vantora::testing::AndroidHostDouble host_;
  MethodChannelMobilePlatformBridge bridge_{host_, host_};
  std::unique_ptr<MobileVpnController> controller_;
  const Context ctx_ = Context::Background();
  std::vector<std::unique_ptr<QObject>> models_;
  std::unique_ptr<QQuickView> view_;
  // What the actions were asked, in order; they run on the model's worker thread.
  void Log(std::string entry) {
    std::lock_guard lock(log_mu_);
    log_.push_back(std::move(entry));
  }
  std::vector<std::string> LogSoFar() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  // Waits until `entry` was asked `times` times.
  bool Asked(const std::string& entry, long times = 1) {
    return WaitUntil([&] { return std::ranges::count(LogSoFar(), entry) >= times; });
  }
  void SetSaveFailure(std::optional<std::string> failure) {
    std::lock_guard lock(mu_);
    save_failure_ = std::move(failure);
  }
  static std::string Connect(ConnectAction action) { return "connect " + std::to_string(int(action)); }

  std::mutex log_mu_;
  std::vector<std::string> log_;
  QStringList notices_;
  std::mutex mu_;
  std::optional<std::string> save_failure_;
  std::optional<std::shared_future<void>> hold_save_;
};

TEST_F(MobileViewsTest, StatusCardTable) {
  MobileVpnState healthy = Subscribed(S::connected);
  healthy.healthy = true;
  MobileVpnState lockdown = Subscribed(S::degraded);
  lockdown.isLockdownEnabled = true;
  MobileVpnState failed = Subscribed(S::error);
  failed.errorMessage = "error: tun";
  MobileVpnState expired = Subscribed(S::error);
  expired.subscriptionExpiresAt = kNow - std::chrono::hours(1);
  struct Case {
    MobileVpnState state;
    const char* title;
    const char* subtitle;
    const char* control;
    bool network_settings;
  };
  Case cases[] = {
      {Subscribed(S::disconnected), "Отключено", "Интернет работает напрямую без защиты Vantora", "Подключить", false},
      {Subscribed(S::connecting), "Подключение…", "Устанавливаем защищённое соединение…", "Отменить", false},
      {healthy, "Подключено", "Соединение проверено", "Отключить", false},
      {Subscribed(S::degraded), "Защищённое подключение недоступно", "Трафик идёт напрямую. Повторные попытки выполняются автоматически", "Повторить", false},
      {lockdown, "Защищённое подключение недоступно", "Системная защита блокирует прямое соединение", "Повторить", true},
      {failed, "Защищённое подключение недоступно", "error: tun", "Повторить", false},
      {expired, "Подписка истекла", "Срок действия подписки закончился. Продлите её в Telegram-боте Vantora", "Продлить в боте", false},
  };
  home_.SetState(cases[0].state);
  ShowHome();
  for (const Case& c : cases) {
    home_.SetState(c.state);
    Frame();
    SCOPED_TRACE(c.title);
    EXPECT_EQ(Key("mobile-status-title-text")->property("text").toString(), U(c.title));
    EXPECT_EQ(Key("mobile-status-subtitle")->property("text").toString(), U(c.subtitle));
    EXPECT_EQ(Key("mobile-connect-button")->property("text").toString(), U(c.control));
    EXPECT_EQ(Key("mobile-open-lockdown-settings-btn") != nullptr, c.network_settings);
  }
}

TEST_F(MobileViewsTest, ElapsedTimeOnlyForAHealthyConnectionWithAKnownStart) {
  MobileVpnState healthy = Subscribed(S::connected);
  healthy.healthy = true;
  healthy.connectedSince = kNow - std::chrono::seconds(75);
  home_.SetState(healthy);
  ShowHome();
  ASSERT_NE(Key("mobile-connection-timer"), nullptr);
  EXPECT_EQ(Key("mobile-connection-timer")->property("text").toString(), U("00:01:15"));
  MobileVpnState checking = healthy;
  checking.healthy = false;
  MobileVpnState unknown_start = healthy;
  unknown_start.connectedSince.reset();
  for (const MobileVpnState& state : {checking, unknown_start}) {
    home_.SetState(state);
    Frame();
    EXPECT_EQ(Key("mobile-connection-timer"), nullptr);
  }
}

TEST_F(MobileViewsTest, DegradedUnderLockdownInBothThemes) {
  MobileVpnState lockdown = Subscribed(S::degraded);
  lockdown.isLockdownEnabled = true;
  home_.SetState(lockdown);
  for (bool dark : {false, true}) {
    Theme(dark);
    ShowHome();
    EXPECT_TRUE(Says("Системная защита блокирует прямое соединение"));
    EXPECT_TRUE(Says("Настройки сети"));
    EXPECT_TRUE(Says("Подписка активна"));
    QImage image = Picture(std::string("mobile-home-degraded-lockdown-") + (dark ? "dark" : "light"));
    // The theme's ground shows at the top left corner.
    EXPECT_EQ(QColor(image.pixel(2, 2)).lightness() < 128, dark);
  }
  Click("mobile-open-lockdown-settings-btn");
  EXPECT_TRUE(Asked("network settings"));
  Click("mobile-connect-button");
  EXPECT_TRUE(Asked(Connect(ConnectAction::retry)));
}

TEST_F(MobileViewsTest, NoSubscriptionShowsTheProminentCardAlone) {
  for (bool dark : {false, true}) {
    Theme(dark);
    ShowHome();
    EXPECT_NE(Key("android-gate-card"), nullptr);
    EXPECT_EQ(Key("mobile-status-card"), nullptr);
    EXPECT_EQ(Key("mobile-connect-button"), nullptr);
    EXPECT_TRUE(Says("Добавьте подписку"));
    EXPECT_TRUE(Says("Нажмите «Приложение Vantora» в боте или вставьте ссылку"));
    EXPECT_TRUE(Says("Сохранить подписку"));
    Picture(std::string("mobile-home-no-subscription-") + (dark ? "dark" : "light"));
  }
}

TEST_F(MobileViewsTest, PermissionRefusedWithoutSubscriptionShowsNoticeStatusAndCard) {
  MobileVpnState state;
  state.status = S::needsPermission;
  state.wasPermissionDenied = true;
  home_.SetState(state);
  ShowHome();
  EXPECT_EQ(Key("android-gate-card"), nullptr);
  EXPECT_NE(Key("android-permission-banner"), nullptr);
  EXPECT_NE(Key("android-subscription-card"), nullptr);
  EXPECT_TRUE(Says("Требуется разрешение"));
  Click("android-confirm-permission-button");
  EXPECT_TRUE(Asked(Connect(ConnectAction::requestPermission)));
}

TEST_F(MobileViewsTest, PendingLinkWithExpiredSubscriptionShowsOnlyTheImportCard) {
  MobileVpnState state = Subscribed(S::disconnected);
  state.subscriptionExpiresAt = kNow - std::chrono::hours(1);
  state.pendingSubscriptionUrl = "https://sub.vantora.app/sub/other";
  home_.SetState(state);
  ShowHome();
  EXPECT_NE(Key("subscription-confirm-card"), nullptr);
  EXPECT_EQ(Key("mobile-status-card"), nullptr);
  EXPECT_EQ(Key("android-gate-card"), nullptr);
  state.subscriptionExpiresAt = kNow + std::chrono::hours(48);
  home_.SetState(state);
  Frame();
  EXPECT_NE(Key("subscription-confirm-card"), nullptr);
  EXPECT_NE(Key("mobile-status-card"), nullptr);
}

TEST_F(MobileViewsTest, TwoStatesWithAPendingLinkBringUpOneDialog) {
  home_.SetState(Subscribed(S::disconnected));
  ShowHome();
  int requested = 0;
  QObject::connect(&home_, &MobileHomeModel::importDialogRequested, [&] { ++requested; });
  MobileVpnState pending = Subscribed(S::disconnected);
  pending.pendingSubscriptionUrl = "https://sub.vantora.app/sub/other";
  home_.SetState(pending);
  home_.SetState(pending);
  ASSERT_TRUE(WaitUntil([&] { return Opened("add-subscription-dialog"); }));
  Frame();
  EXPECT_EQ(requested, 1);
  EXPECT_TRUE(Says("Обнаружена ссылка на подписку Vantora. Добавить её в приложение?"));
  Click("dialog-cancel-import-button");
  EXPECT_FALSE(Opened("add-subscription-dialog"));
  EXPECT_TRUE(Asked("cancel"));
  // Once closed, the next pending link asks again; confirming hands it to the controller.
  home_.SetState(pending);
  ASSERT_TRUE(WaitUntil([&] { return Opened("add-subscription-dialog"); }));
  Frame();
  Click("dialog-confirm-import-button");
  EXPECT_TRUE(Asked("confirm"));
  EXPECT_EQ(requested, 2);
}

TEST_F(MobileViewsTest, APendingLinkEqualToTheStoredOneIsDroppedWithoutADialog) {
  ShowHome();
  int requested = 0;
  QObject::connect(&home_, &MobileHomeModel::importDialogRequested, [&] { ++requested; });
  MobileVpnState same = Subscribed(S::connected);
  same.pendingSubscriptionUrl = kLink;
  home_.SetState(same);
  ASSERT_TRUE(Asked("cancel"));
  EXPECT_EQ(requested, 0);
  EXPECT_FALSE(Opened("add-subscription-dialog"));
}

// The views over a real controller that starts from a protected cache: a refused permission
// brings up the notice and starts nothing; granted, the host is asked to start the tunnel.
TEST_F(MobileViewsTest, AttachedControllerAsksThePermissionBeforeStarting) {
  VANTORA_REQUIRE_ROOT();
  platform::testing::ScopedMachineRoot machine;
  MobileSubscriptionProfile profile;
  profile.url = "https://sub.vantora.app/sub/cached";
  profile.expiresAt = kNow + std::chrono::hours(24 * 40);
  profile.nodes.push_back(MobileNode::fromUri("hysteria2://pw@hy.example.com#hy").value());
  std::filesystem::path cache = dir_.path() / "cache.json";
  {
    crypto::Bytes sealed = profile::protectData(crypto::AsBytes(profile.toJson().dump(2))).value();
    std::ofstream(cache, std::ios::binary) << crypto::AsString(sealed);
  }
  host_.AnswerValue("prepareVpn", false);
  // The host's answers run on the model's worker; what it was asked is read once it said so.
  Json started;
  std::atomic<bool> start_asked = false;
  host_.Answer("startVpn", [&](const Json& arguments) -> Result<Json> {
    started = arguments;
    start_asked = true;
    return Json(nullptr);
  });
  MobileVpnControllerOptions options;
  options.subscription.cacheFile = cache;
  options.now = [] { return kNow; };
  controller_ = std::make_unique<MobileVpnController>(bridge_, options);
  MobileHomeModel& model = Own(std::make_unique<MobileHomeModel>());
  model.SetClock(clock_);
  model.Attach(*controller_, ctx_);
  Show("AndroidHomeView.qml", {{"model", QVariant::fromValue(&model)},
                               {"homeStyle", QVariant::fromValue(&style_)}});
  EXPECT_TRUE(Says("Подписка активна"));

  Click("mobile-connect-button");
  ASSERT_TRUE(WaitUntil([&] { return Key("android-permission-banner") != nullptr; }));
  EXPECT_TRUE(Says("Требуется разрешение"));
  EXPECT_EQ(host_.CallsOf("prepareVpn"), 1u);
  EXPECT_EQ(host_.CallsOf("startVpn"), 0u);

  host_.AnswerValue("prepareVpn", true);
  Click("android-confirm-permission-button");
  ASSERT_TRUE(WaitUntil([&] { return start_asked.load(); }));
  ASSERT_TRUE(WaitUntil([&] { return Says("Подключение…"); }));
  EXPECT_EQ(Key("android-permission-banner"), nullptr);
  EXPECT_EQ(started["subscriptionUrl"], profile.url);
  EXPECT_EQ(started["selectedNodeId"], "hy");
}

TEST_F(MobileViewsTest, AdvancedLayoutNodeRowSheetAndStabilityCard) {
  app_->settings()->SetClientMode(ui::settings::ClientMode::kAdvanced).waitForFinished();
  home_.SetSettings(*app_->settings());
  MobileVpnState state = Subscribed(S::connected);
  state.healthy = true;
  state.selectedNodeName = "Backup xhttp (primary)";
  home_.SetState(state);
  for (bool dark : {false, true}) {
    Theme(dark);
    ShowHome();
    EXPECT_EQ(Key("android-subscription-tile"), nullptr);
    EXPECT_NE(Key("advanced-subscription-tile"), nullptr);
    EXPECT_TRUE(Says("Резервный сервер"));  // the backup words come first
    EXPECT_TRUE(Says("Стабильность работы на Android"));
    Picture(std::string("mobile-home-advanced-") + (dark ? "dark" : "light"));
  }
  struct Case {
    const char* name;
    const char* row;
  };
  for (Case c : {Case{"", "Автоматический выбор"}, Case{"Мой узел", "Мой узел"},
                 Case{"Germany VPN", "Основной сервер"}}) {
    state.selectedNodeName = c.name;
    home_.SetState(state);
    Frame();
    EXPECT_TRUE(Says(c.row)) << c.name;
  }
  // The node sheet marks the selected node; a choice only selects.
  Click("advanced-node-selector");
  ASSERT_TRUE(Opened("node-selector-sheet"));
  EXPECT_NE(Key("node-nl-primary-hy2-selected"), nullptr);
  EXPECT_EQ(Key("node-nl-backup-xhttp-selected"), nullptr);
  Click("node-nl-backup-xhttp");
  EXPECT_FALSE(Opened("node-selector-sheet"));
  EXPECT_TRUE(Asked("select nl-backup-xhttp Резервный сервер"));
  // The stability card's pages and the strict mode switch.
  for (const char* key : {"android-battery-settings-button", "android-vpn-settings-button",
                          "android-notification-settings-button",
                          "android-private-dns-settings-button"}) {
    Click(key);
  }
  EXPECT_TRUE(Asked("openPrivateDnsSettings"));
  EXPECT_EQ(LogSoFar(), (std::vector<std::string>{
                            "select nl-backup-xhttp Резервный сервер", "openBatterySettings",
                            "openVpnSettings", "openNotificationSettings", "openPrivateDnsSettings"}));
  Click("android-strict-mode-switch");
  EXPECT_TRUE(Asked("strict on"));
  // The switch shows the controller's state, not the tap.
  EXPECT_FALSE(Key("android-strict-mode-switch")->property("checked").toBool());
}

TEST_F(MobileViewsTest, AdvancedLayoutWithoutSubscriptionShowsTheProminentCardAlone) {
  app_->settings()->SetClientMode(ui::settings::ClientMode::kAdvanced).waitForFinished();
  home_.SetSettings(*app_->settings());
  ShowHome();
  EXPECT_NE(Key("android-gate-card"), nullptr);
  EXPECT_EQ(Key("android-advanced-sections"), nullptr);
  EXPECT_EQ(Key("mobile-status-card"), nullptr);
}

TEST_F(MobileViewsTest, ReconnectedAfterDegradedIsToldOnce) {
  home_.SetState(Subscribed(S::connecting));
  ShowHome();
  int told = 0;
  QObject::connect(&home_, &MobileHomeModel::reconnected, [&] { ++told; });
  home_.SetState(Subscribed(S::connected));  // a plain connect: nothing to tell
  EXPECT_EQ(told, 0);
  home_.SetState(Subscribed(S::degraded));
  home_.SetState(Subscribed(S::connected));
  Frame();
  EXPECT_EQ(told, 1);
  EXPECT_NE(Key("mobile-reconnected-snack"), nullptr);
  EXPECT_TRUE(Says("Подключение восстановлено — интернет защищён"));
  home_.SetState(Subscribed(S::connected));
  // Degraded, then disconnected: the phase ends without a reconnection.
  home_.SetState(Subscribed(S::degraded));
  home_.SetState(Subscribed(S::disconnected));
  home_.SetState(Subscribed(S::connected));
  EXPECT_EQ(told, 1);
}

TEST_F(MobileViewsTest, RefreshButtonOfTheHomesCardRefreshesOnce) {
  MobileVpnState expired = Subscribed(S::disconnected);
  expired.subscriptionExpiresAt = kNow - std::chrono::hours(1);
  home_.SetState(expired);
  ShowHome();
  EXPECT_TRUE(Says("Подписка истекла"));
  EXPECT_TRUE(Says("Продлить в боте"));
  Click("mobile-subscription-refresh");
  EXPECT_TRUE(Asked("refresh"));
  ASSERT_TRUE(WaitUntil([&] { return Key("mobile-subscription-refresh")->isEnabled(); }));
  EXPECT_EQ(LogSoFar(), std::vector<std::string>{"refresh"});
}

TEST_F(MobileViewsTest, AutoConnectAfterTheFirstFrameOnlyWhenAskedFor) {
  home_.SetSettings(*app_->settings());
  home_.SetState(Subscribed(S::disconnected));
  // Off: the first frame connects nothing (the refresh marks the end of what was asked).
  ShowHome();
  home_.refresh();
  ASSERT_TRUE(Asked("refresh"));
  EXPECT_EQ(LogSoFar(), std::vector<std::string>{"refresh"});
  // On: it connects once the home is shown.
  app_->settings()->SetAutoConnect(true).waitForFinished();
  ShowHome();
  EXPECT_TRUE(Asked(Connect(ConnectAction::connect)));
  // Already connecting: nothing more.
  home_.SetState(Subscribed(S::connecting));
  ShowHome();
  home_.refresh();
  ASSERT_TRUE(Asked("refresh", 2));
  EXPECT_EQ(std::ranges::count(LogSoFar(), Connect(ConnectAction::connect)), 1);
}

TEST_F(MobileViewsTest, CardSaveTable) {
  ShowHome();
  // Blanks: the paste prompt, nothing saved.
  Type("mobile-subscription-input", "   ");
  Click("mobile-subscription-save");
  EXPECT_TRUE(Says("Вставьте ссылку на подписку Vantora"));
  EXPECT_EQ(home_.saveCalls(), 0);
  // A refused save: the message in the user's words, the input still open with the text.
  SetSaveFailure("Exception: HTTP 403");
  Type("mobile-subscription-input", "https://sub.vantora.app/sub/x");
  Click("mobile-subscription-save");
  ASSERT_TRUE(WaitUntil(
      [&] { return Says("Превышен лимит устройств. Отвяжите лишнее устройство в боте @VantoraBot."); }));
  EXPECT_EQ(LogSoFar(), std::vector<std::string>{"save https://sub.vantora.app/sub/x"});
  EXPECT_EQ(Key("mobile-subscription-input")->property("text").toString(),
            U("https://sub.vantora.app/sub/x"));
  // Saved: the success line; the home now shows the tile in place of the card.
  SetSaveFailure(std::nullopt);
  Click("mobile-subscription-save");
  EXPECT_TRUE(Asked("save https://sub.vantora.app/sub/x", 2));
  ASSERT_TRUE(WaitUntil([&] { return Key("android-subscription-tile") != nullptr; }));
}

TEST_F(MobileViewsTest, ClipboardOfferPastesAndSaves) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  const std::string copied = "https://sub.vantora.app/sub/copied";
  clipboard->setText(QString::fromStdString(copied));
  ShowHome();
  auto label = [&] { return Key("mobile-subscription-save")->property("text").toString(); };
  EXPECT_EQ(label(), U("Вставить и сохранить"));
  // Typing one character withdraws the offer; emptying the field brings it back.
  Type("mobile-subscription-input", "h");
  EXPECT_EQ(label(), U("Сохранить подписку"));
  Type("mobile-subscription-input", "");
  EXPECT_EQ(label(), U("Вставить и сохранить"));
  // Copying a text that is no subscription link withdraws it when the card looks again.
  clipboard->setText(U("просто текст"));
  QMetaObject::invokeMethod(Key("android-gate-card"), "checkClipboard");
  EXPECT_EQ(label(), U("Сохранить подписку"));
  // Pasting that text puts it into the field, with no offer.
  Click("mobile-subscription-paste-button");
  EXPECT_EQ(Key("mobile-subscription-input")->property("text").toString(), U("просто текст"));
  Type("mobile-subscription-input", "");
  EXPECT_EQ(label(), U("Сохранить подписку"));
  // A link copied again: the offer saves it.
  clipboard->setText(QString::fromStdString(copied));
  QMetaObject::invokeMethod(Key("android-gate-card"), "checkClipboard");
  Click("mobile-subscription-save");
  EXPECT_TRUE(Asked("save " + copied));
}

TEST_F(MobileViewsTest, SavingTheUnchangedMaskedLinkSavesNothing) {
  home_.SetState(Subscribed(S::disconnected));
  ShowHome();
  Click("android-subscription-tile");
  ASSERT_TRUE(Opened("subscription-details-sheet"));
  Click("subscription-edit-button");
  // The focused field starts empty; the stored link as the card shows it is no new link.
  Type("mobile-subscription-input", home_.maskedLink().toUtf8().constData());
  Click("mobile-subscription-save");
  EXPECT_EQ(home_.saveCalls(), 0);
  EXPECT_TRUE(Says("Подписка сохранена"));
  EXPECT_TRUE(Says("Подписка активна"));
}

TEST_F(MobileViewsTest, ARunningSaveKeepsTheSheetOpenAndTheUiAnswering) {
  home_.SetState(Subscribed(S::disconnected));
  std::promise<void> release;
  hold_save_ = release.get_future().share();
  // However the test ends, the held save ends too, so the model's worker can stop.
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void operator()() { if (!std::exchange(done, true)) promise.set_value(); }
    ~Release() { (*this)(); }
  } release_save{release};
  ShowHome();
  Click("android-subscription-tile");
  Click("subscription-edit-button");
  Type("mobile-subscription-input", "https://sub.vantora.app/sub/new");
  Click("mobile-subscription-save");
  ASSERT_TRUE(Asked("save https://sub.vantora.app/sub/new"));
  // The save waits on the worker; the window still draws, and shows it busy.
  Frame();
  EXPECT_TRUE(Says("Сохранение…"));
  EXPECT_FALSE(Key("subscription-close")->isEnabled());
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  Frame();
  EXPECT_TRUE(Opened("subscription-details-sheet"));
  release_save();
  ASSERT_TRUE(WaitUntil([&] { return Says("Подписка сохранена"); }));
  EXPECT_TRUE(Key("subscription-close")->isEnabled());
  EXPECT_TRUE(Opened("subscription-details-sheet"));
  EXPECT_EQ(home_.state().subscriptionUrl, "https://sub.vantora.app/sub/new");
}

TEST_F(MobileViewsTest, DetailsOpenAsDialogFrom760AndAsSheetBelow) {
  home_.SetState(Subscribed(S::connected));
  struct Case {
    int width;
    const char* key;
  };
  for (Case c : {Case{760, "subscription-details-dialog"}, Case{759, "subscription-details-sheet"}}) {
    ShowHome();
    view_->resize(c.width, 915);
    Frame();
    Click("android-subscription-tile");
    EXPECT_TRUE(Opened(c.key)) << c.width;
    QQuickItem* panel = Key("subscription-details-panel");
    ASSERT_NE(panel, nullptr);
    EXPECT_LE(panel->width(), 520 - 48 + 0.5) << c.width;
  }
}

TEST_F(MobileViewsTest, DetailsSheetInBothThemes) {
  home_.SetState(Subscribed(S::connected));
  for (bool dark : {false, true}) {
    Theme(dark);
    ShowHome();
    Click("android-subscription-tile");
    EXPECT_NE(Key("subscription-details-drag-handle"), nullptr);
    EXPECT_TRUE(Says("Подписка"));
    EXPECT_TRUE(Says("Продлить в боте"));
    EXPECT_TRUE(Says("Ссылка подписки"));
    EXPECT_TRUE(Says(home_.maskedLink().toUtf8().constData()));
    EXPECT_FALSE(Texts().join(' ').contains(U("secret-token")));
    Picture(std::string("mobile-subscription-details-") + (dark ? "dark" : "light"));
  }
}

TEST_F(MobileViewsTest, AppBypassListsTheBuiltInsTickedAndUntickingStoresTheMarker) {
  int changed = 0;
  AppBypassModel& model = Own(std::make_unique<AppBypassModel>(*app_->settings(), std::vector<std::string>{}, [] {
    return Result<std::vector<InstalledAppInfo>>(
        std::vector<InstalledAppInfo>{{.packageName = "org.maps", .name = "Карты"}});
  }));
  QObject::connect(&model, &AppBypassModel::settingsChanged, [&] { ++changed; });
  for (bool dark : {false, true}) {
    Theme(dark);
    Show("AppBypassScreen.qml", {{"model", QVariant::fromValue(&model)}});
    for (const KnownPackage& known : kBuiltInServerApps) {
      QString key = U("app-check-") + QString::fromUtf8(known.packageName.data());
      QQuickItem* box = Key(key);
      ASSERT_NE(box, nullptr) << key.toStdString();
      EXPECT_TRUE(box->property("checked").toBool()) << key.toStdString();
      EXPECT_TRUE(Says(std::string(known.label).c_str()));
    }
    EXPECT_FALSE(Key("app-check-org.maps")->property("checked").toBool());
    Picture(std::string("mobile-app-bypass-") + (dark ? "dark" : "light"));
  }
  // Unticking a recommendation asks first; cancelling stores nothing.
  Click("app-check-ru.gosuslugi");
  ASSERT_TRUE(Opened("app-bypass-confirm-dialog"));
  EXPECT_TRUE(Says("Отключить серверное исключение?"));
  EXPECT_TRUE(Key("app-check-ru.gosuslugi")->property("checked").toBool());
  EXPECT_EQ(changed, 0);
  Click("confirm-disable-server-app-button");
  EXPECT_EQ(app_->settings()->settings().app_bypass_list(), std::vector<std::string>{"!ru.gosuslugi"});
  EXPECT_EQ(changed, 1);
  EXPECT_FALSE(Key("app-check-ru.gosuslugi")->property("checked").toBool());
  // An installed application is ticked at once.
  Click("app-check-org.maps");
  EXPECT_EQ(app_->settings()->settings().app_bypass_list(),
            (std::vector<std::string>{"!ru.gosuslugi", "org.maps"}));
  EXPECT_TRUE(Key("app-check-org.maps")->property("checked").toBool());
  // The search narrows the list; nothing found shows the empty state.
  Type("app-search-field", "zzz");
  Frame();
  EXPECT_TRUE(Says("Приложения не найдены"));
  EXPECT_TRUE(Says("Попробуйте другое название или очистите поиск."));
}

TEST_F(MobileViewsTest, AppBypassLoaderFailureStillListsRecommendationsAndManualEntries) {
  app_->settings()->SetAppBypassList({"com.example.app"}).waitForFinished();
  AppBypassModel& model = Own(std::make_unique<AppBypassModel>(
      *app_->settings(), std::vector<std::string>{"org.bank"},
      [] { return Result<std::vector<InstalledAppInfo>>(Error("no_host")); }));
  Show("AppBypassScreen.qml", {{"model", QVariant::fromValue(&model)}});
  EXPECT_FALSE(model.loading());
  EXPECT_NE(Key("app-item-org.bank"), nullptr);
  EXPECT_NE(Key("app-item-com.example.app"), nullptr);
  EXPECT_EQ(Key("app-item-ru.gosuslugi"), nullptr);
  // The manual dialog: a blank answer keeps it open; a package is added trimmed.
  Click("add-manual-app-button");
  Type("manual-package-input", "  ");
  Click("confirm-manual-package-button");
  EXPECT_TRUE(Opened("app-bypass-manual-dialog"));
  Type("manual-package-input", " org.notes ");
  Click("confirm-manual-package-button");
  EXPECT_FALSE(Opened("app-bypass-manual-dialog"));
  EXPECT_EQ(app_->settings()->settings().app_bypass_list(),
            (std::vector<std::string>{"com.example.app", "org.notes"}));
}

TEST_F(MobileViewsTest, DomainBypassAddRefuseAndRemove) {
  int changed = 0;
  DomainBypassModel& model = Own(std::make_unique<DomainBypassModel>(*app_->settings()));
  QObject::connect(&model, &DomainBypassModel::settingsChanged, [&] { ++changed; });
  for (bool dark : {false, true}) {
    Theme(dark);
    Show("DomainBypassScreen.qml", {{"model", QVariant::fromValue(&model)}});
    EXPECT_TRUE(Says("Список исключений сайтов пуст"));
    EXPECT_TRUE(Says("Добавить сайт"));
    Picture(std::string("mobile-domain-bypass-empty-") + (dark ? "dark" : "light"));
  }
  Click("add-domain-fab");
  EXPECT_TRUE(Says("Введите домен (например: example.com или *.example.org):"));
  Type("domain-input-field", "GEOSITE:cn");
  Click("confirm-add-domain-button");
  EXPECT_TRUE(Says("Специальные правила geosite: запрещены"));
  EXPECT_TRUE(Opened("domain-add-dialog"));
  EXPECT_EQ(changed, 0);
  Type("domain-input-field", "  https://WWW.Example.COM/path ");
  Click("confirm-add-domain-button");
  EXPECT_FALSE(Opened("domain-add-dialog"));
  EXPECT_EQ(app_->settings()->settings().custom_bypass_domains(),
            std::vector<std::string>{"www.example.com"});
  EXPECT_NE(Key("domain-item-www.example.com"), nullptr);
  EXPECT_TRUE(Says("Напрямую, без защиты Vantora"));
  // The same site again is not stored twice; an address is stored in its range form.
  Click("add-domain-fab");
  Type("domain-input-field", "www.example.com");
  Click("confirm-add-domain-button");
  Click("add-domain-fab");
  Type("domain-input-field", "198.51.100.5");
  Click("confirm-add-domain-button");
  EXPECT_EQ(app_->settings()->settings().custom_bypass_domains(),
            (std::vector<std::string>{"www.example.com", "198.51.100.5/32"}));
  Picture("mobile-domain-bypass-list-dark");
  Click("delete-domain-www.example.com");
  EXPECT_EQ(app_->settings()->settings().custom_bypass_domains(),
            std::vector<std::string>{"198.51.100.5/32"});
  EXPECT_EQ(changed, 4);
}

// The home's flows over a real controller and the Android host's side of the channels, against
// one loopback HTTPS server that answers as the subscription gateway and as the backend under
// both backend domains (names through the emulated name lookup of a private machine root).
class MobileHomeFlowsTest : public MobileViewsTest {
 protected:
  void SetUp() override {
    MobileViewsTest::SetUp();
    if (IsSkipped()) return;
    VANTORA_REQUIRE_ROOT();
    ui::support::DomainFallbackManager::resetForTesting();
    auto https = vantora::testing::HttpsTestServer::Start(
        {ui::support::DomainFallbackManager::primaryDomain().toStdString(),
         ui::support::DomainFallbackManager::secondaryDomain().toStdString(), SubscriptionHost()});
    ASSERT_TRUE(https) << https.error().Text();
    ca_pem_ = https->ca.CertificatePem();
    server_ = std::move(https->server);
    for (const QString& domain : {ui::support::DomainFallbackManager::primaryDomain(),
                                  ui::support::DomainFallbackManager::secondaryDomain()}) {
      ASSERT_TRUE(platform::namelookup::SetEmulatedAnswer(domain.toStdString(),
                                                        {*netaddr::Address::Parse("127.0.0.1")}));
    }
    Subscription("/sub/abcdefgh12", kNow + std::chrono::hours(24 * 40));
    Count("prepareVpn", true);
    Count("getSubscriptionHeaders", Json::object());
    Count("getDeviceInfo", Json::parse(R"({"model":"Pixel 8","manufacturer":"Google","androidRelease":"14","sdkInt":34})"));
    Count("getServiceLogs", "service started");
  }
  void TearDown() override {
    view_.reset();
    ui::support::DomainFallbackManager::resetForTesting();
    MobileViewsTest::TearDown();
  }

  static std::string SubscriptionHost() {
    return "sub." + std::string(profile::subscription::PrimaryServiceDomain());
  }
  static std::string Link(std::string_view path = "/sub/abcdefgh12") {
    return "https://" + SubscriptionHost() + std::string(path);
  }
  // The gateway's answer at `path`: one node, valid until `expires`.
  void Subscription(const std::string& path, WallTime expires) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch());
    server_->Handle("GET", path, vantora::testing::Reply::Text(200, "hysteria2://pw@hy.example.com#hy")
                                     .WithHeader("subscription-userinfo",
                                                 "upload=0; download=0; total=0; expire=" +
                                                     std::to_string(seconds.count())));
  }
  size_t Fetches(const std::string& path = "/sub/abcdefgh12") const { return server_->RequestsTo(path).size(); }
  // The host answers `method` with `answer`, counting the calls (the worker makes them).
  std::atomic<int>& Count(const std::string& method, Json answer) {
    std::atomic<int>& calls = calls_[method];
    host_.Answer(method, [&calls, answer](const Json&) -> Result<Json> {
      ++calls;
      return answer;
    });
    return calls;
  }
  ui::support::BackendHttpOptions Backend() const {
    return {.trusted_ca_pem = ca_pem_, .connect_port = server_->port()};
  }

  // The controller over the host double (with `link` saved first, when given) and a home over it
  // with the flows' services, shown at phone size.
  MobileHomeModel& MakeHome(std::optional<std::string> link = Link()) {
    MobileVpnControllerOptions options;
    options.subscription.trustedCaPem = ca_pem_;
    options.subscription.connectTo = {SubscriptionHost() + ":443:127.0.0.1:" + std::to_string(server_->port())};
    options.subscription.wait = [](const Context&, Duration) { return OkStatus(); };
    options.now = [] { return kNow; };
    controller_ = std::make_unique<MobileVpnController>(bridge_, options);
    if (link) {
      Result<MobileSubscriptionProfile> saved = controller_->saveSubscription(ctx_, *link);
      EXPECT_TRUE(saved) << saved.error().Text();
    }
    MobileHomeModel& model = Own(std::make_unique<MobileHomeModel>());
    model.SetClock(clock_);
    model.SetSettings(*app_->settings());
    model.SetServices({
        .bridge = &bridge_,
        .reports = {.client_version = QStringLiteral("0.9.0"),
                    .post = ui::support::BackendReplyPostWith(Backend())},
        .reportFolder = dir_.path(),
        .login = {.auth = auth_.get(),
                  .openUrl = [this](const QString& url, std::function<void()> done) {
                    Log("login " + url.toStdString());
                    done();
                  },
                  .clock = &login_clock_},
        .openDiagnostics = [this] { Log("diagnostics"); },
        .version = QStringLiteral("0.9.0"),
    });
    model.SetUrlOpener([this](const QString& url) {
      Log("open " + url.toStdString());
      return true;
    });
    model.Attach(*controller_, ctx_);
    Show("AndroidHomeView.qml", {{"model", QVariant::fromValue(&model)},
                                 {"homeStyle", QVariant::fromValue(&style_)}});
    return model;
  }
  // Waits until everything asked of the model's worker before now has run.
  void Settle(MobileHomeModel& model) {
    bool done = false;
    QMetaObject::Connection c = QObject::connect(&model, &MobileHomeModel::refreshFinished, [&] { done = true; });
    model.refresh();
    EXPECT_TRUE(WaitUntil([&] { return done; }));
    QObject::disconnect(c);
  }

  platform::testing::ScopedMachineRoot machine_;
  std::string ca_pem_;
  std::unique_ptr<vantora::testing::HttpServer> server_;
  std::map<std::string, std::atomic<int>> calls_;
  vantora::testing::DueTimeClock login_clock_;
  std::unique_ptr<ui::support::TelegramAuthService> auth_ = std::make_unique<ui::support::TelegramAuthService>(
      ui::support::TelegramAuthService::Options{});
};

// The platform's permission request is open when the user cancels: the disconnect waits behind
// the connect on the worker, but the later grant starts no tunnel.
TEST_F(MobileHomeFlowsTest, ACancelWhileThePermissionIsAskedStartsNothing) {
  auto grant = std::make_shared<DoneSignal>();
  std::atomic<bool> asked = false;
  host_.Answer("prepareVpn", [grant, &asked](const Json&) -> Result<Json> {
    asked = true;
    IgnoreError(grant->Wait(Context::Background()));
    return Json(true);
  });
  std::atomic<int>& started = Count("startVpn", nullptr);
  std::atomic<int>& stopped = Count("stopVpn", nullptr);
  MakeHome();
  Click("mobile-connect-button");
  ASSERT_TRUE(WaitUntil([&] { return asked.load() && Says("Отменить"); }));
  Click("mobile-connect-button");
  grant->Fire();
  ASSERT_TRUE(WaitUntil([&] { return stopped.load() == 1 && Says("Подключить"); }));
  EXPECT_EQ(started.load(), 0);
  EXPECT_EQ(controller_->state().status, S::disconnected);
  // A connect of its own afterwards starts the tunnel as usual.
  Click("mobile-connect-button");
  EXPECT_TRUE(WaitUntil([&] { return started.load() == 1; }));
}

// Renewal: the connect control in renewal mode, the card's button and the page's card open the
// bot; returns to the app within half an hour refresh at most once per 20 s until the
// subscription is no longer expired.
TEST_F(MobileHomeFlowsTest, RenewalOpensTheBotAndReturnsRefreshTheSubscription) {
  Subscription("/sub/abcdefgh12", kNow - std::chrono::hours(1));
  MobileHomeModel& home = MakeHome();
  const std::string opened = "open " + home.renewalUrl().toStdString();
  EXPECT_TRUE(home.renewalUrl().startsWith(QStringLiteral("https://")));
  // Expired and disconnected: the gate's prominent card.
  ASSERT_NE(Key("android-gate-card"), nullptr);
  EXPECT_TRUE(Says("Подписка истекла"));
  Click("subscription-renew-button");
  ASSERT_TRUE(Asked(opened));
  const size_t first = Fetches();

  // Still expired after 5 s: refreshed, the watch goes on.
  clock_.Advance(std::chrono::seconds(5));
  home.applicationResumed();
  ASSERT_TRUE(WaitUntil([&] { return Fetches() == first + 1; }));
  // 15 s after that refresh: nothing.
  clock_.Advance(std::chrono::seconds(15));
  home.applicationResumed();
  Settle(home);
  EXPECT_EQ(Fetches(), first + 2) << "only the settling refresh";
  // Renewed meanwhile; 20 s after the last return's refresh the subscription is fetched again.
  Subscription("/sub/abcdefgh12", kNow + std::chrono::hours(24 * 30));
  clock_.Advance(std::chrono::seconds(5));
  home.applicationResumed();
  ASSERT_TRUE(WaitUntil([&] { return Key("android-subscription-tile") != nullptr; }));
  EXPECT_TRUE(Says("Подписка активна"));
  // The watch ends when the return's refresh has finished, which can be after the page shows its
  // result: a settling refresh queued behind it on the worker finishes after it.
  Settle(home);
  // No longer expired: the watch ended, a later return refreshes nothing.
  const size_t renewed = Fetches();
  clock_.Advance(std::chrono::minutes(1));
  home.applicationResumed();
  Settle(home);
  EXPECT_EQ(Fetches(), renewed + 1);

  // An error while expired puts the connect control into renewal mode.
  Subscription("/sub/abcdefgh12", kNow - std::chrono::hours(1));
  Settle(home);
  host_.Emit("error: refused");
  ASSERT_TRUE(WaitUntil([&] { return Says("Продлить в боте") && Key("mobile-connect-button") != nullptr; }));
  EXPECT_EQ(Key("mobile-connect-button")->property("text").toString(), U("Продлить в боте"));
  Click("mobile-connect-button");
  ASSERT_TRUE(Asked(opened, 2));
  // A return 31 minutes later refreshes nothing and ends the watch.
  clock_.Advance(std::chrono::minutes(31));
  const size_t late = Fetches();
  home.applicationResumed();
  Settle(home);
  EXPECT_EQ(Fetches(), late + 1);
  clock_.Advance(std::chrono::seconds(30));
  home.applicationResumed();
  Settle(home);
  EXPECT_EQ(Fetches(), late + 2);
}

// "Войти через Telegram": the messenger login's link is saved through the controller; a link the
// controller refuses stays in the sheet as its error.
TEST_F(MobileHomeFlowsTest, MessengerLoginSavesTheLinkThroughTheController) {
  auth_ = std::make_unique<ui::support::TelegramAuthService>(
      ui::support::TelegramAuthService::Options{.execute = ui::support::LoginExecutorWith(Backend())});
  server_->Handle("POST", ui::support::kLoginStartPath,
                  vantora::testing::Reply::Text(200, R"({"ok":true,"code":"c-1","login_url":"https://t.me/vantora_bot?start=c-1"})"));
  server_->Handle("GET", ui::support::kLoginPollPath,
                  vantora::testing::Reply::Text(200, R"({"status":"confirmed","device_token":"tok-1"})"));
  server_->Handle("GET", "/s/broken", vantora::testing::Reply::Text(500, ""));
  server_->Handle("GET", ui::support::kDeviceSubscriptionPath,
                  vantora::testing::Reply::Text(200, R"({"ok":true,"subscription_url":")" + Link("/s/broken") + R"("})"));
  MobileHomeModel& home = MakeHome(std::nullopt);
  // The gate's card offers the login first, in the large style.
  ASSERT_NE(Key("mobile-subscription-telegram-login-button"), nullptr);
  for (bool dark : {false, true}) {
    Theme(dark);
    Picture(std::string("mobile-home-login-offer-") + (dark ? "dark" : "light"));
  }
  Theme(false);
  Click("mobile-subscription-telegram-login-button");
  ASSERT_TRUE(Asked("login https://t.me/vantora_bot?start=c-1"));
  // The first poll finds the login confirmed; the link it yields is refused by the gateway.
  auto advance = [&] {
    login_clock_.Advance(std::chrono::seconds(2));
    QCoreApplication::processEvents();
  };
  ASSERT_TRUE(WaitUntil([&] {
    advance();
    return std::ranges::any_of(Texts(), [](const QString& t) { return t.startsWith(U("Ошибка сохранения: ")); });
  }));
  EXPECT_FALSE(controller_->state().hasSubscription());
  Picture("mobile-home-login-refused-light");
  // Tried again with a link the gateway serves: saved, and the sheet closes.
  server_->Handle("GET", ui::support::kDeviceSubscriptionPath,
                  vantora::testing::Reply::Text(200, R"({"ok":true,"subscription_url":")" + Link() + R"("})"));
  home.telegramLogin()->finish();
  Destination("app-destination-1");
  Click("mobile-subscription-telegram-login-button");
  ASSERT_TRUE(WaitUntil([&] {
    advance();
    return home.telegramLogin()->flow() == nullptr;
  }));
  ASSERT_TRUE(WaitUntil([&] { return Says("Вход выполнен успешно!"); }));
  EXPECT_EQ(controller_->state().subscriptionUrl, Link());
  EXPECT_TRUE(Says("Активна"));
}

// "Отправить диагностику": the report assembled through the host and uploaded; refused or failed,
// the dialog "Отчёт не отправлен" offers the file to share and, unless rate-limited, a retry.
TEST_F(MobileHomeFlowsTest, SupportReportAndItsFailureDialog) {
  std::atomic<int>& shared = Count("shareReportFile", true);
  auto release = std::make_shared<DoneSignal>();
  int status = 201;
  std::mutex mu;
  server_->Handle("POST", ui::support::kSupportReportEndpointPath,
                  [&, release](const vantora::testing::RecordedRequest&, const Context& ctx) {
                    IgnoreError(release->Wait(ctx));
                    std::lock_guard lock(mu);
                    return vantora::testing::Reply::Text(status, R"({"ok":true,"id":77})", "application/json");
                  });
  MobileHomeModel& home = MakeHome();
  RecordNotices(home);
  Destination("app-destination-2");
  EXPECT_NE(Key("android-send-support-report-button"), nullptr);
  EXPECT_EQ(Key("android-appbar-diagnostics"), nullptr) << "the console only in the advanced layout";
  Click("android-send-diagnostics-button");
  ASSERT_TRUE(WaitUntil([&] { return Says("Отправка отчёта…"); }));
  EXPECT_FALSE(Key("android-send-diagnostics-button")->isEnabled()) << "a second press does nothing";
  release->Fire();
  ASSERT_TRUE(Noticed("Отчёт №77 отправлен — мы посмотрим"));
  EXPECT_TRUE(Says("Отправить диагностику"));
  auto sent = server_->RequestsTo(ui::support::kSupportReportEndpointPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("X-Platform"), "android");
  EXPECT_NE(sent[0].body.find("Device Model: Google Pixel 8"), std::string::npos) << "the text in place of an archive";
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer abcdefgh12") << "the subscription's id";

  // Rate-limited: the file to share, no retry.
  {
    std::lock_guard lock(mu);
    status = 429;
  }
  Click("android-send-diagnostics-button");
  ASSERT_TRUE(WaitUntil([&] { return Opened("android-report-failed-dialog"); }));
  Frame();
  EXPECT_TRUE(Says("Отчёт не отправлен"));
  EXPECT_TRUE(Says("Отчёт уже отправлен недавно. Повторить можно через несколько минут\n\nМожно поделиться файлом отчёта вручную."));
  EXPECT_EQ(Key("android-retry-send-button"), nullptr);
  for (bool dark : {false, true}) {
    Theme(dark);
    Picture(std::string("mobile-home-report-failed-") + (dark ? "dark" : "light"));
  }
  Click("android-fallback-share-button");
  EXPECT_FALSE(Opened("android-report-failed-dialog"));
  ASSERT_TRUE(WaitUntil([&] { return shared.load() == 1; }));
  // A server failure offers another try, which sends again.
  {
    std::lock_guard lock(mu);
    status = 502;
  }
  Click("android-send-diagnostics-button");
  ASSERT_TRUE(WaitUntil([&] { return Opened("android-report-failed-dialog"); }));
  Frame();
  EXPECT_TRUE(Says("Сервер поддержки временно недоступен. Попробуйте позже\n\nМожно поделиться файлом отчёта вручную."));
  {
    std::lock_guard lock(mu);
    status = 201;
  }
  Click("android-retry-send-button");
  ASSERT_TRUE(WaitUntil([&] {
    return server_->RequestsTo(ui::support::kSupportReportEndpointPath).size() == 4u && !home.sendingReport();
  }));
  EXPECT_EQ(notices_.count(U("Отчёт №77 отправлен — мы посмотрим")), 2);
  EXPECT_FALSE(Opened("android-report-failed-dialog"));
}

// The four destinations in both themes; the settings page's key, the feedback form in place of
// the support entries, and the advanced layout's options and the support link of the simple one.
TEST_F(MobileHomeFlowsTest, TheFourDestinationsInBothThemes) {
  MobileHomeModel& home = MakeHome();
  ASSERT_NE(Key("android-appbar-settings"), nullptr);
  for (bool dark : {false, true}) {
    Theme(dark);
    const std::string theme = dark ? "dark" : "light";
    Destination("app-destination-0");
    EXPECT_NE(Key("android-subscription-tile"), nullptr);
    Picture("mobile-home-connection-" + theme);
    Destination("app-destination-1");
    EXPECT_NE(Key("android-subscription-page-card"), nullptr);
    EXPECT_TRUE(Says("Продлить"));
    Picture("mobile-home-subscription-" + theme);
    Destination("app-destination-2");
    EXPECT_TRUE(Says("Написать в поддержку"));
    EXPECT_TRUE(Says("Опишите проблему и приложите снимок экрана"));
    Picture("mobile-home-support-" + theme);
    Destination("android-appbar-settings");
    EXPECT_NE(Key("settings-theme-selector"), nullptr);
    Picture("mobile-home-settings-" + theme);
  }
  // "Написать в поддержку" puts the feedback form in place of the entries; its back returns.
  Destination("app-destination-2");
  Click("android-send-support-report-button");
  ASSERT_NE(Key("feedback-embedded"), nullptr);
  EXPECT_EQ(Key("android-send-diagnostics-button"), nullptr);
  Picture("mobile-home-support-feedback-dark");
  Click("feedback-embedded-back");
  EXPECT_NE(Key("android-send-diagnostics-button"), nullptr);
  // The settings page's report entry brings the support page forward with the form.
  Destination("android-appbar-settings");
  Click("settings-report-problem-tile");
  SettlePages();
  EXPECT_NE(Key("feedback-embedded"), nullptr);
  home.hideFeedback();

  // A connection in trouble: the simple layout's way to the support page.
  Destination("app-destination-0");
  host_.Emit("error: tun failed");
  ASSERT_TRUE(WaitUntil([&] { return Key("android-open-support-link") != nullptr; }));
  Click("android-open-support-link");
  SettlePages();
  EXPECT_NE(Key("android-send-diagnostics-button"), nullptr);
  // Special settings: the chip, which opens the settings as a page of their own.
  Destination("app-destination-0");
  app_->settings()->SetLanBypass(false).waitForFinished();
  Frame();
  ASSERT_NE(Key("android-custom-settings-chip"), nullptr);
  Click("android-custom-settings-chip");
  ASSERT_NE(Key("settings-back-button"), nullptr);
  Click("settings-back-button");
  EXPECT_EQ(Key("settings-back-button"), nullptr);
  // The advanced layout: no chip and no support link, the connection options and the console.
  app_->settings()->SetClientMode(ui::settings::ClientMode::kAdvanced).waitForFinished();
  Frame();
  EXPECT_EQ(Key("android-custom-settings-chip"), nullptr);
  EXPECT_EQ(Key("android-open-support-link"), nullptr);
  ASSERT_NE(Key("android-connection-options"), nullptr);
  EXPECT_TRUE(Says("Автоматически"));
  Picture("mobile-home-advanced-options-light");
  Destination("app-destination-2");
  Click("android-appbar-diagnostics");
  EXPECT_TRUE(Asked("diagnostics"));
}

// The settings page's jump row, in the advanced mode only: each chip scrolls its section into
// view, its heading placed just below the top of the page (or the page at its end).
TEST_F(MobileHomeFlowsTest, TheSettingsJumpRowBringsEachSectionIntoView) {
  MakeHome();
  Destination("android-appbar-settings");
  EXPECT_EQ(Key("settings-jump-Сеть"), nullptr) << "the simple mode has no jump row";
  app_->settings()->SetClientMode(ui::settings::ClientMode::kAdvanced).waitForFinished();
  Frame();
  QQuickItem* scroll = Key("settings-scroll");
  QQuickItem* row = Key("settings-jump-row");
  ASSERT_NE(scroll, nullptr);
  ASSERT_NE(row, nullptr);
  const struct {
    const char* chip;
    const char* heading;
    const char* first;  // the section's first control
  } sections[] = {
      {"settings-jump-Транспорт", "Маршрутизация и транспорт", "settings-protocol-selector"},
      {"settings-jump-Исключения", "Исключения трафика", "settings-app-bypass-tile"},
      {"settings-jump-Защита", "Безопасность и обрыв связи", "settings-strict-kill-switch-tile"},
      {"settings-jump-Сеть", "Сеть и DNS", "settings-block-ipv6-tile"},
      {"settings-jump-Система", "Система и автозапуск", "settings-auto-connect-tile"},
  };
  for (const auto& section : sections) {
    // From the top of the page, the chip scrolled into the row's view as a user would.
    scroll->setProperty("contentY", 0);
    QQuickItem* chip = Key(section.chip);
    ASSERT_NE(chip, nullptr) << section.chip;
    EXPECT_EQ(chip->property("text").toString(), U(section.chip).mid(14) + U(" ↓"));
    const double room = row->property("contentWidth").toDouble() - row->width();
    row->setProperty("contentX", std::clamp(chip->x(), 0.0, std::max(0.0, room)));
    Frame();
    Click(section.chip);
    QQuickItem* heading = nullptr;
    for (QQuickItem* item : ShownItems()) {
      if (heading == nullptr && item->property("text").toString() == U(section.heading)) heading = item;
    }
    ASSERT_NE(heading, nullptr) << section.heading;
    // Waits for the scroll's last step, which lands on its target exactly: a page still
    // moving towards it would carry on past the next row's return to the top.
    const double end = scroll->property("contentHeight").toDouble() - scroll->height();
    ASSERT_TRUE(WaitUntil([&] {
      const double y = heading->mapToItem(scroll, QPointF(0, 0)).y();
      const double contentY = scroll->property("contentY").toDouble();
      const bool placed = std::abs(y - 0.04 * scroll->height()) < 1e-6;
      const bool at_end = std::abs(contentY - end) < 1e-6 && y >= 0;
      return placed || at_end;
    })) << section.heading;
    QQuickItem* first = Key(section.first);
    ASSERT_NE(first, nullptr) << section.first;
    const double top = first->mapToItem(scroll, QPointF(0, 0)).y();
    EXPECT_GE(top, 0) << section.first;
    EXPECT_LE(top + first->height(), scroll->height()) << section.first << " in view";
  }
  Picture("mobile-settings-jump-row-light");
}

// The settings page's exception screens: their changes reconnect a running connection with the
// notice; the app list's search has a clear button.
TEST_F(MobileHomeFlowsTest, BypassScreensReconnectARunningConnection) {
  std::atomic<int>& started = Count("startVpn", nullptr);
  std::atomic<int>& stopped = Count("stopVpn", nullptr);
  Count("getInstalledApps", Json::parse(R"([{"packageName":"org.notes","name":"Заметки"},
                                           {"packageName":"com.maps","name":"Карты"}])"));
  app_->settings()->SetClientMode(ui::settings::ClientMode::kAdvanced).waitForFinished();
  MobileHomeModel& home = MakeHome();
  RecordNotices(home);
  Click("mobile-connect-button");
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 1; }));
  host_.Emit("connected");
  ASSERT_TRUE(WaitUntil([&] { return home.connected(); }));
  Destination("android-appbar-settings");
  // Connect at start: stored, and told to the Android host; no reconnect for it.
  std::atomic<int>& auto_connect = Count("setAutoConnect", true);
  Click("settings-auto-connect-tile");
  ASSERT_TRUE(WaitUntil([&] { return auto_connect.load() == 1; }));
  EXPECT_TRUE(app_->settings()->settings().auto_connect());
  EXPECT_EQ(stopped.load(), 0);
  EXPECT_TRUE(Says("Серверные банки и госсервисы направляются напрямую"));
  Click("settings-app-bypass-tile");
  ASSERT_NE(Key("app-bypass-screen"), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Key("app-item-org.notes") != nullptr; }));
  // The search and its clear button.
  EXPECT_EQ(Key("app-search-clear-button"), nullptr);
  Type("app-search-field", "карт");
  Frame();
  EXPECT_EQ(Key("app-item-org.notes"), nullptr);
  Click("app-search-clear-button");
  EXPECT_EQ(Key("app-search-field")->property("text").toString(), QString());
  EXPECT_NE(Key("app-item-org.notes"), nullptr);
  Picture("mobile-home-app-bypass-light");
  Click("app-check-org.notes");
  ASSERT_TRUE(Noticed("Настройки изменены. Переподключение..."));
  ASSERT_TRUE(WaitUntil([&] { return stopped.load() == 1 && started.load() == 2; }));
  Click("mobile-page-back");
  EXPECT_TRUE(Says("Добавлено своих приложений: 1"));
  // Disconnected, a change reconnects nothing.
  host_.Emit("disconnected");
  ASSERT_TRUE(WaitUntil([&] { return !home.connected(); }));
  Click("settings-domain-bypass-tile");
  Click("add-domain-fab");
  Type("domain-input-field", "example.org");
  Click("confirm-add-domain-button");
  Click("mobile-page-back");
  EXPECT_TRUE(Says("Добавлено своих сайтов: 1"));
  Settle(home);
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(notices_.count(U("Настройки изменены. Переподключение...")), 1);
}

// The Android update card over a real controller and package updater in the updater's test mode,
// against a plain loopback server that describes the update and serves (or holds) the package.
class AndroidUpdateBannerTest : public MobileViewsTest {
 protected:
  void SetUp() override {
    MobileViewsTest::SetUp();
    if (IsSkipped()) return;
    Result<std::unique_ptr<vantora::testing::HttpServer>> started = vantora::testing::HttpServer::Start();
    ASSERT_TRUE(started) << started.error().Text();
    server_ = std::move(*started);
  }
  void TearDown() override {
    view_.reset();
    banner_.reset();
    update_controller_.reset();
    MobileViewsTest::TearDown();
  }
  // The server describes `version` (with `change` applied) and serves `apk`.
  void Describe(const std::string& version, const std::string& apk,
                const std::function<void(nlohmann::ordered_json&)>& change = nullptr) {
    nlohmann::ordered_json d{{"version", version},
                             {"url", server_->Url("/vantora.apk")},
                             {"sha256", ui::update::Sha256Digest::compute(apk)},
                             {"size", apk.size()},
                             {"expiresAt", ui::update::FormatIsoUtc(std::chrono::system_clock::now() + std::chrono::hours(24))}};
    if (change) change(d);
    server_->Handle("GET", "/latest.json", vantora::testing::Reply::Text(200, d.dump()));
    server_->Handle("GET", "/vantora.apk", vantora::testing::Reply::Text(200, apk));
  }
  // The updater in its test mode over the test's server, the host double's installer channel
  // and the test's folder; opened links are listed.
  update::AndroidApkUpdater::Options UpdaterOptions() {
    update::AndroidApkUpdater::Options o;
    o.channel = std::shared_ptr<vantora::testing::AndroidHostDouble>(&host_, [](auto*) {});
    o.allowInsecureTestUrl = true;
    o.currentVersion = "1.0.0";
    o.manifestUrl = server_->Url("/latest.json");
    o.tempFolder = dir_.path();
    o.opener = [this](const QString& url) {
      opened_.push_back(url.toStdString());
      return true;
    };
    return o;
  }
  void MakeController() {
    update_controller_ = std::make_unique<update::AndroidUpdateController>(
        std::make_shared<update::AndroidApkUpdater>(UpdaterOptions()), false);
    banner_ = std::make_unique<AndroidUpdateBannerModel>(update_controller_.get());
    bool done = false;
    update_controller_->checkForUpdates([&] { done = true; });
    ASSERT_TRUE(WaitUntil([&] { return done; }));
  }
  // The card at the top of a phone page.
  void ShowCard() {
    const std::filesystem::path page = dir_.path() / "update-page.qml";
    fs::TestTempDir::Write(page, R"(import QtQuick
import Vantora.Mobile
Item {
    required property var model
    AndroidUpdateBanner { x: 16; y: 24; width: parent.width - 32; model: parent.model }
}
)");
    view_ = std::make_unique<QQuickView>();
    view_->setColor(app_->theme()->background());
    app_->Install(view_->engine());
    view_->engine()->addImportPath(QStringLiteral(VANTORA_QML_IMPORT_DIR));
    view_->setInitialProperties({{"model", QVariant::fromValue(static_cast<QObject*>(banner_.get()))}});
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->setSource(QUrl::fromLocalFile(QString::fromStdString(page.string())));
    ASSERT_EQ(view_->status(), QQuickView::Ready) << Errors();
    view_->resize(412, 915);
    Frame();
    ASSERT_TRUE(WaitUntil([&] { return view_->isExposed(); }));
  }

  std::unique_ptr<vantora::testing::HttpServer> server_;
  std::unique_ptr<update::AndroidUpdateController> update_controller_;
  std::unique_ptr<AndroidUpdateBannerModel> banner_;
  std::vector<std::string> opened_;
};

TEST_F(AndroidUpdateBannerTest, AnOptionalUpdateInBothThemes) {
  Describe("v1.3.0", "package", [](nlohmann::ordered_json& d) {
    d["changes"] = {"Быстрее подключение", "Меньше переподключений", "Новый экран"};
  });
  ASSERT_NO_FATAL_FAILURE(MakeController());
  ASSERT_NO_FATAL_FAILURE(ShowCard());
  for (bool dark : {false, true}) {
    Theme(dark);
    Frame();
    EXPECT_NE(Key("android-update-banner"), nullptr) << "the card under its key";
    EXPECT_TRUE(Says("Доступно обновление 1.3.0"));
    EXPECT_TRUE(Says("У вас 1.0.0"));
    EXPECT_TRUE(Says("Что нового:"));
    EXPECT_TRUE(Says("Подробнее ▼"));
    EXPECT_NE(Key("android_update_dismiss_button"), nullptr);
    EXPECT_NE(Key("android_update_button"), nullptr);
    EXPECT_EQ(Key("android_update_progress"), nullptr);
    const QImage image = Picture(std::string("android-update-banner-") + (dark ? "dark" : "light"));
    EXPECT_EQ(QColor(image.pixel(24, 40)), dark ? QColor("#1E293B") : QColor("#F8FAFC"));
  }
  // After dismiss the card takes no space, even for a later update.
  Click("android_update_dismiss_button");
  EXPECT_EQ(Key("android-update-banner"), nullptr);
  Describe("1.3.1", "package 2");
  bool done = false;
  update_controller_->checkForUpdates([&] { done = true; });
  ASSERT_TRUE(WaitUntil([&] { return done; }));
  Frame();
  EXPECT_EQ(Key("android-update-banner"), nullptr);
  EXPECT_EQ(view_->rootObject()->findChild<QQuickItem*>(U("android-update-banner"))->implicitHeight(), 0);
}

TEST_F(AndroidUpdateBannerTest, TheHomeBuildsItsUpdateCardAsItStartsAndDisposesOfItAsItCloses) {
  // Without updater options the home has no card.
  ShowHome();
  EXPECT_EQ(home_.updates(), nullptr);
  EXPECT_EQ(Key("android-update-banner"), nullptr);
  view_.reset();

  Describe("v1.3.0", "package");
  home_.SetUpdaterOptions(UpdaterOptions());
  ShowHome();
  // The controller checks by itself as the home starts, and the card comes up on the home.
  ASSERT_NE(home_.updates(), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Key("android-update-banner") != nullptr; }));
  Frame();
  EXPECT_EQ(home_.updates()->status(), update::AndroidUpdateStatus::available);
  EXPECT_TRUE(Says("Доступно обновление 1.3.0"));
  EXPECT_TRUE(Says("У вас 1.0.0"));
  EXPECT_NE(Key("android_update_button"), nullptr);
  EXPECT_NE(Key("android-gate-card"), nullptr) << "the home's own content stays under the card";
  Picture("android-home-update-banner-light");

  // Closed, the home's controller is disposed: a check changes nothing.
  update::AndroidUpdateController* first = home_.updates();
  view_.reset();
  EXPECT_TRUE(first->isDisposed());
  first->checkForUpdates();
  EXPECT_EQ(first->status(), update::AndroidUpdateStatus::available);
  // Started again, the home builds a new updater and controller.
  ShowHome();
  ASSERT_NE(home_.updates(), nullptr);
  EXPECT_FALSE(home_.updates()->isDisposed());
  ASSERT_TRUE(WaitUntil([&] { return Key("android-update-banner") != nullptr; }));
}

// The settings page's update check over the home's update controller: a notice of what it found,
// the newer version's with the action that starts the update.
TEST_F(AndroidUpdateBannerTest, TheSettingsPagesUpdateCheckTellsWhatItFound) {
  Describe("1.0.0", "package");
  controller_ = std::make_unique<MobileVpnController>(bridge_, MobileVpnControllerOptions{});
  MobileHomeModel& home = Own(std::make_unique<MobileHomeModel>());
  home.SetClock(clock_);
  home.SetSettings(*app_->settings());
  home.SetUpdaterOptions(UpdaterOptions());
  home.Attach(*controller_, ctx_);
  RecordNotices(home);
  Show("AndroidHomeView.qml", {{"model", QVariant::fromValue(&home)},
                               {"homeStyle", QVariant::fromValue(&style_)}});
  ASSERT_TRUE(WaitUntil([&] { return home.updates() && home.updates()->status() == update::AndroidUpdateStatus::upToDate; }));
  Destination("android-appbar-settings");
  Click("settings-check-update-tile");
  ASSERT_TRUE(Noticed("У вас последняя версия"));
  EXPECT_FALSE(home.checkingUpdate());

  Describe("v1.3.0", "package");
  Click("settings-check-update-tile");
  ASSERT_TRUE(WaitUntil([&] { return Key("mobile-update-available-snack") != nullptr; }));
  EXPECT_TRUE(Says("Доступно обновление: v1.3.0"));
  ASSERT_NE(Key("mobile-snack-action"), nullptr);
  EXPECT_TRUE(Says("Обновить"));
  for (bool dark : {false, true}) {
    Theme(dark);
    Picture(std::string("mobile-home-update-available-") + (dark ? "dark" : "light"));
  }
  // The notice stays until acted on; "Обновить" starts the update.
  Click("mobile-snack-action");
  EXPECT_EQ(Key("mobile-update-available-snack"), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return home.updates()->status() != update::AndroidUpdateStatus::available; }));

  // A home without an updater cannot check: it says so.
  QString told;
  QObject::connect(&home_, &MobileHomeModel::notice,
                   [&](const QString&, const QString& text, int, const QString&) { told = text; });
  home_.checkForUpdate();
  EXPECT_EQ(told, U("Не удалось проверить обновления"));
  EXPECT_FALSE(home_.checkingUpdate());
}

// The home's update checks carry the subscription's id as their bearer token.
TEST_F(AndroidUpdateBannerTest, TheHomesUpdateChecksCarryTheSubscriptionsId) {
  Describe("1.0.0", "package");
  home_.SetState(Subscribed(S::disconnected));
  home_.SetUpdaterOptions(UpdaterOptions());
  ShowHome();
  ASSERT_TRUE(WaitUntil([&] {
    return home_.updates() && home_.updates()->status() == update::AndroidUpdateStatus::upToDate;
  }));
  const auto requests = server_->RequestsTo("/latest.json");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Header("Authorization"), "Bearer secret-token");
}

TEST_F(AndroidUpdateBannerTest, ADownloadWithoutLengthThenCancel) {
  Describe("1.3.0", "package");
  auto release = std::make_shared<DoneSignal>();
  server_->Handle("GET", "/vantora.apk", [release](const vantora::testing::RecordedRequest&, const Context& ctx) {
    IgnoreError(release->Wait(ctx));
    return vantora::testing::Reply::Text(200, "package").WithoutLength();
  });
  ASSERT_NO_FATAL_FAILURE(MakeController());
  ASSERT_NO_FATAL_FAILURE(ShowCard());
  Click("android_update_button");
  ASSERT_TRUE(WaitUntil([&] { return Key("android_update_progress") != nullptr; }));
  Frame();
  EXPECT_TRUE(Key("android_update_progress")->property("indeterminate").toBool());
  EXPECT_TRUE(Says("Скачивание: 0% (0.0 МБ)"));
  EXPECT_EQ(Key("android_update_dismiss_button"), nullptr);
  Picture("android-update-banner-downloading-light");
  Click("android_update_cancel_button");
  EXPECT_EQ(update_controller_->status(), update::AndroidUpdateStatus::available);
  release->Fire();
  ASSERT_TRUE(WaitUntil([&] { return !update_controller_->isBusy(); }));
  EXPECT_EQ(update_controller_->status(), update::AndroidUpdateStatus::available);
  Frame();
  EXPECT_NE(Key("android_update_button"), nullptr);
}

TEST_F(AndroidUpdateBannerTest, AMandatoryUpdateThatFailsOffersARetryAndNoClose) {
  Describe("1.3.0", "package", [](nlohmann::ordered_json& d) {
    d["minVersion"] = "1.2.0";
    d["sha256"] = std::string(64, 'e');
  });
  ASSERT_NO_FATAL_FAILURE(MakeController());
  ASSERT_NO_FATAL_FAILURE(ShowCard());
  Theme(true);
  EXPECT_TRUE(Says("Требуется обновление Vantora"));
  EXPECT_EQ(Key("android_update_dismiss_button"), nullptr);
  Click("android_update_button");
  ASSERT_TRUE(WaitUntil([&] { return Key("android_update_retry_button") != nullptr; }));
  Frame();
  EXPECT_TRUE(Says("Повторить"));
  EXPECT_TRUE(std::ranges::any_of(Texts(), [](const QString& t) {
    return t.startsWith(U("Контрольная сумма SHA-256 не совпадает (ожидалось: eeee"));
  }));
  EXPECT_EQ(Key("android_update_dismiss_button"), nullptr);
  const QImage image = Picture("android-update-banner-mandatory-error-dark");
  EXPECT_EQ(QColor(image.pixel(24, 40)), QColor("#3A2410"));
}

TEST_F(AndroidUpdateBannerTest, TheChoiceSheetAndItsRoutes) {
  Describe("v1.3.0", "package");
  ASSERT_NO_FATAL_FAILURE(MakeController());
  ASSERT_NO_FATAL_FAILURE(ShowCard());
  QObject* sheet = view_->rootObject()->findChild<QObject*>(U("android_update_choice_sheet"));
  ASSERT_NE(sheet, nullptr);
  for (bool dark : {false, true}) {
    Theme(dark);
    QMetaObject::invokeMethod(sheet, "open");
    ASSERT_TRUE(WaitUntil([&] { return Opened("android_update_choice_sheet"); }));
    Frame();
    EXPECT_TRUE(Says("Обновление Vantora v1.3.0"));
    EXPECT_TRUE(Says("Для прямой установки требуется разрешение. Выберите удобный способ:"));
    EXPECT_TRUE(Says("Разрешить и обновить"));
    EXPECT_TRUE(Says("Скачать через браузер"));
    EXPECT_TRUE(Says("Получить в Telegram"));
    EXPECT_TRUE(Says("Обновиться можно позже — текущая версия продолжает работать."));
    Picture(std::string("android-update-choice-sheet-") + (dark ? "dark" : "light"));
    Click(dark ? "android_update_option_telegram" : "android_update_option_browser");
    ASSERT_TRUE(WaitUntil([&] { return !Opened("android_update_choice_sheet"); }));
  }
  ASSERT_EQ(opened_.size(), 1u) << "the test server's link is not on the browser's host list";
  EXPECT_TRUE(opened_[0].ends_with("/vantora_vpn_bot?start=apk"));
  QMetaObject::invokeMethod(sheet, "open");
  ASSERT_TRUE(WaitUntil([&] { return Opened("android_update_choice_sheet"); }));
  Click("android_update_option_later");
  ASSERT_TRUE(WaitUntil([&] { return !Opened("android_update_choice_sheet"); }));
  EXPECT_EQ(opened_.size(), 1u);

  // Without an update the sheet has the plain title.
  update::AndroidApkUpdater::Options o;
  o.currentVersion = "1.0.0";
  o.tempFolder = dir_.path();
  update::AndroidUpdateController bare(std::make_shared<update::AndroidApkUpdater>(std::move(o)), false);
  EXPECT_EQ(AndroidUpdateBannerModel(&bare).sheetTitle(), U("Обновление Vantora"));
}

}  // namespace
}  // namespace vantora::mobile::views

// The screens are drawn by Qt's X platform on an Xvfb of this program's own (its cookie in a
// private folder), so the pictures are what an X server shows; without Xvfb the tests skip.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qputenv("VANTORA_SOURCE_DIR", VANTORA_TEST_SOURCE_DIR);
  qputenv("VANTORA_BINARY_DIR", VANTORA_TEST_BINARY_DIR);
  vantora::fs::TestTempDir folder;
  std::unique_ptr<vantora::testing::xdisplay::Xvfb> xvfb;
  if (!std::filesystem::exists("/usr/bin/Xvfb")) {
    vantora::mobile::views::g_no_display = "Xvfb is not installed";
  } else {
    xvfb = std::make_unique<vantora::testing::xdisplay::Xvfb>(folder.path());
    if (!xvfb->started()) {
      vantora::mobile::views::g_no_display = "Xvfb did not start: " + xvfb->error();
    }
  }
  if (vantora::mobile::views::g_no_display) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  } else {
    qputenv("DISPLAY", QByteArray::fromStdString(xvfb->display()));
    qputenv("XAUTHORITY", QByteArray::fromStdString(xvfb->authority().string()));
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
