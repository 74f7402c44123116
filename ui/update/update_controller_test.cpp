// The legacy update controller and its card over a real unsigned client against the loopback
// HTTPS backend: newer, mandatory, hidden and failed checks, the browser and copy actions, and
// the card drawn offscreen in the design system in both themes with its change list.
#include "ui/update/update_controller.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QThreadPool>

#include "client/runtime/internal/context/done_signal.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/backend_test_support.h"
#include "ui/testing/card_view.h"

namespace vantora::ui::update {
namespace {

using nlohmann::ordered_json;
using support::DomainFallbackManager;
using vantora::testing::Reply;

constexpr char kLegacyLatest[] = "/client/windows/latest.json";

// Runs the real controller, client and banner model against the fixture's local server; only the
// clock and the browser opener are replaced. A test sets the answer with Offer, builds the objects
// with Make for a given running version, then calls Check.
class LegacyControllerTest : public support::testing::BackendFixture {
 protected:
  void TearDown() override {
    // The banner holds a raw pointer to the controller, so it goes first. The controller's
    // destructor waits for its running check, so that has ended before the backend is torn down.
    banner_.reset();
    controller_.reset();
    BackendFixture::TearDown();
  }
  static std::string Installer() {
    return "https://" + DomainFallbackManager::primaryDomain().toStdString() + "/client/windows/setup.exe";
  }
  // Both domains answer `body` (or fail with 500 when it is empty).
  void Offer(const ordered_json& body) {
    // The handler stays registered after this call, so a test calls Offer again to change what the
    // next check receives.
    server_->Handle("GET", kLegacyLatest, body.is_null() ? Reply::Text(500, "down") : Reply::Text(200, body.dump()));
  }
  static ordered_json Description(const std::string& version,
                                  std::optional<std::string> minVersion = std::nullopt) {
    ordered_json d{{"version", version}, {"url", Installer()}};
    // Left out entirely when not given, which makes the update optional: isMandatoryFor is false
    // without a minimum.
    if (minVersion) d["minVersion"] = *minVersion;
    return d;
  }
  void Make(std::string current) {
    UpdateClientOptions options;
    options.endpointUrl = "https://" + DomainFallbackManager::primaryDomain().toStdString() + kLegacyLatest;
    // The URL keeps the real domain name, while the connection goes to the test server's port and
    // trusts the fixture's certificate authority.
    options.transport = {.trusted_ca_pem = ca_pem_, .connect_port = server_->port()};
    controller_ = std::make_unique<UpdateController>(std::make_shared<UpdateClient>(options), std::move(current),
                                                     &clock_);
    // Records the link instead of starting a browser; open_answer_ decides whether the opening
    // counts as successful.
    banner_ = std::make_unique<UpdateBannerModel>(controller_.get(), [this](const QString& url) {
      opened_.push_back(url);
      return open_answer_;
    });
  }
  void Check() {
    bool done = false;
    controller_->checkForUpdate([&] { done = true; });
    // The status changes before checkForUpdate returns. The answer needs the UI thread to take it
    // back, so it cannot have arrived yet.
    EXPECT_EQ(controller_->state().status, UpdateStatus::checking);
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return done; }));
  }

  // A fixed start lets the tests compare lastChecked exactly.
  ManualClock clock_{WallTime(std::chrono::seconds(1'790'000'000))};
  std::unique_ptr<UpdateController> controller_;
  std::unique_ptr<UpdateBannerModel> banner_;
  std::vector<QString> opened_;
  bool open_answer_ = true;
};

TEST_F(LegacyControllerTest, AMandatoryUpdateNamesTheMinimumAndCannotBeHidden) {
  // 1.5.0 is below the minimum 2.0.0, so the newer 2.1.0 is mandatory. The "v" prefixes also show
  // that versions are accepted with it, while the card text expected below has 1.5.0 without one.
  Offer(Description("v2.1.0", "2.0.0"));
  Make("v1.5.0");
  Check();
  const UpdateState& s = controller_->state();
  EXPECT_EQ(s.status, UpdateStatus::available);
  EXPECT_TRUE(s.mandatory);
  EXPECT_EQ(s.lastChecked, clock_.Now());
  EXPECT_TRUE(banner_->shown());
  EXPECT_EQ(banner_->title(), QStringLiteral("Требуется обновление клиента"));
  EXPECT_EQ(banner_->body(), QStringLiteral("У вас 1.5.0. Минимальная поддерживаемая: v2.0.0. Для корректной "
                                            "работы сервиса обновите клиент."));
  EXPECT_FALSE(banner_->canClose());
  EXPECT_EQ(banner_->downloadLabel(), QStringLiteral("Скачать обновление"));
  // Both ways of hiding are tried: close() stops at canClose(), and dismiss() has its own check of
  // the mandatory flag.
  banner_->close();
  controller_->dismiss();
  EXPECT_FALSE(controller_->state().isDismissed);
  EXPECT_TRUE(banner_->shown());
  EXPECT_EQ(ToString(s.status), QStringLiteral("UpdateStatus.available"));
}

// Walks one controller through a sequence in which each step depends on the state left by the one
// before, so the order of the checks matters.
TEST_F(LegacyControllerTest, HiddenFailedAndOlderChecks) {
  Offer(Description("1.4.0"));
  Make("1.2.0");
  Check();
  EXPECT_EQ(banner_->title(), QStringLiteral("Доступно обновление 1.4.0"));
  EXPECT_EQ(banner_->body(), QStringLiteral("У вас 1.2.0"));
  EXPECT_EQ(banner_->downloadLabel(), QStringLiteral("Скачать"));
  int notified = 0;
  // Connected after the first check, so the count covers just the signals caused by hiding the
  // card.
  QObject::connect(controller_.get(), &UpdateController::changed, [&] { ++notified; });
  banner_->close();
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(banner_->shown());
  controller_->dismiss();  // already hidden: nothing
  EXPECT_EQ(notified, 1);

  // A failing check keeps the newer description found before, and its dismissal.
  Offer(nullptr);
  // A copy, not a reference: state() returns the live object, which the next check overwrites.
  const UpdateState before = controller_->state();
  // Moves the clock so that the later comparison proves a failed check records its time too.
  clock_.Advance(std::chrono::minutes(5));
  Check();
  EXPECT_EQ(controller_->state().status, UpdateStatus::available);
  EXPECT_EQ(controller_->state().info, before.info);
  EXPECT_TRUE(controller_->state().isDismissed);
  EXPECT_EQ(controller_->state().lastChecked, clock_.Now());
  EXPECT_FALSE(banner_->shown());

  // A later description clears the dismissal.
  Offer(Description("1.4.1"));
  Check();
  EXPECT_FALSE(controller_->state().isDismissed);
  EXPECT_TRUE(banner_->shown());

  // One that is not newer hides the card.
  Offer(Description("1.2.0"));
  Check();
  // The same version as the running one is not newer, hence upToDate although the server gave a
  // valid description.
  EXPECT_EQ(controller_->state().status, UpdateStatus::upToDate);
  EXPECT_FALSE(banner_->shown());
  // A failing check after that: nothing newer is held.
  Offer(nullptr);
  Check();
  // The held description is now 1.2.0, not newer than the running 1.2.0, so the failure ends in
  // idle and not in available.
  EXPECT_EQ(controller_->state().status, UpdateStatus::idle);
}

TEST_F(LegacyControllerTest, DisposeDuringACheckDropsTheResult) {
  auto release = std::make_shared<DoneSignal>();
  const std::string body = Description("1.4.0").dump();
  server_->Handle("GET", kLegacyLatest, [release, body](const vantora::testing::RecordedRequest&, const Context& ctx) {
    // Holds the answer back until the test fires release, which keeps the check in flight while
    // dispose is called. The wait also takes the request's context, so its end can stop the wait.
    IgnoreError(release->Wait(ctx));
    return Reply::Text(200, body);
  });
  Make("1.2.0");
  int notified = 0;
  QObject::connect(controller_.get(), &UpdateController::changed, [&] { ++notified; });
  bool done = false;
  controller_->checkForUpdate([&] { done = true; });
  EXPECT_EQ(notified, 1);  // checking
  // Makes sure the request has reached the server; a dispose before that would test a check that
  // had not really begun.
  ASSERT_TRUE(server_->WaitForRequests(1));
  controller_->dispose();
  release->Fire();
  // Waits for the worker first and then runs the queued events, giving a late result its chance to
  // arrive. Without both steps the expectations below could pass merely because nothing had been
  // delivered yet.
  QThreadPool::globalInstance()->waitForDone();
  QCoreApplication::processEvents();
  EXPECT_FALSE(done);
  EXPECT_EQ(notified, 1);
  // The state stays as dispose found it; the pending check is not rolled back to idle.
  EXPECT_EQ(controller_->state().status, UpdateStatus::checking);
  controller_->checkForUpdate();  // after dispose: nothing
  EXPECT_EQ(notified, 1);
}

TEST_F(LegacyControllerTest, TheBrowserAndCopyActions) {
  Offer(Description("1.4.0"));
  Make("1.2.0");
  Check();
  // A known text, so that the later comparison shows whether download() touched the clipboard.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  banner_->download();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].toStdString(), Installer());
  EXPECT_EQ(banner_->notice(),
            QStringLiteral("Ссылка открыта в браузере. Запустите скачанный файл для обновления."));
  EXPECT_TRUE(banner_->noticeHasAction());
  // The opener lambda reads this member at call time, so the change applies to the banner already
  // built.
  open_answer_ = false;
  banner_->download();
  EXPECT_EQ(banner_->notice(),
            QStringLiteral("Не удалось открыть браузер. Скопируйте ссылку и откройте её вручную."));
  // Even a failed opening leaves the clipboard alone; the notice asks the user to copy the link.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
  banner_->copyUrl();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), Installer());
  EXPECT_EQ(banner_->notice(), QStringLiteral("Ссылка на скачивание скопирована в буфер обмена"));
  EXPECT_FALSE(banner_->noticeHasAction());
  // The notice runs on a QTimer and not on the manual clock, so this really waits about 2 seconds.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return banner_->notice().isEmpty(); }));
}

TEST_F(LegacyControllerTest, TheCardAndItsChangeListInBothThemes) {
  ordered_json d = Description("1.4.0");
  // Three lines are one more than the folded card shows, which is what makes the toggle appear.
  d["changes"] = {"Быстрее подключение", "Меньше переподключений", "Новый экран настроек"};
  Offer(d);
  Make("1.2.0");
  Check();
  ui::testing::CardView card(banner_.get(), QStringLiteral("qrc:/Vantora/Home/UpdateBanner.qml"), QSize(520, 300),
                             QStringLiteral("1.2.0"));
  ASSERT_EQ(card.fonts(), QStringLiteral("Onest")) << "the Onest font files were not found";
  ASSERT_TRUE(card.ready());
  const auto shown_items = [&] {
    int n = 0;
    for (int i = 0; i < 3; ++i) {
      // A missing item counts as not shown, so the counter works whether the card hides the third
      // line or does not create it.
      QQuickItem* item = card.Find(QStringLiteral("changelog-item-%1").arg(i));
      n += item != nullptr && item->isVisible();
    }
    return n;
  };
  QQuickItem* toggle = card.Find(QStringLiteral("changelog-expand-toggle"));
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(shown_items(), 2);
  EXPECT_EQ(toggle->property("text").toString(), QStringLiteral("Подробнее ▼"));
  // Invokes the button's signal directly, with no mouse position to depend on. The list may change
  // later than the call, hence the wait.
  QMetaObject::invokeMethod(toggle, "clicked");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return shown_items() == 3; }));
  EXPECT_EQ(toggle->property("text").toString(), QStringLiteral("Свернуть ▲"));
  QMetaObject::invokeMethod(toggle, "clicked");
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return shown_items() == 2; }));
  for (bool dark : {false, true}) {
    QImage image = card.Picture(dark);
    ASSERT_FALSE(image.isNull());
    // Samples one point of the card's plain surface. The expected values are the optional-update
    // colours of UpdateBannerModel::background, so changing those means changing this line.
    EXPECT_EQ(QColor(image.pixel(8, 40)), dark ? QColor("#1E293B") : QColor("#F1F5F9"));
    EXPECT_EQ(card.Find(QStringLiteral("update-banner-title"))->property("text").toString(),
              QStringLiteral("Доступно обновление 1.4.0"));
    EXPECT_TRUE(card.Find(QStringLiteral("update-banner-close"))->isVisible());
    // The description carries no notes, so their item must stay hidden.
    EXPECT_FALSE(card.Find(QStringLiteral("update-banner-notes"))->isVisible());
    EXPECT_TRUE(ui::testing::SaveArtifact(image, std::string("legacy-update-banner-") + (dark ? "dark" : "light")));
  }
  // Two lines: both shown, no toggle.
  d["changes"] = {"Быстрее подключение", "Меньше переподключений"};
  // The same card stays bound to the same banner; the new offer reaches it through the changed
  // signal, without rebuilding the view.
  d["version"] = "1.4.1";
  Offer(d);
  Check();
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return shown_items() == 2; }));
  EXPECT_FALSE(toggle->isVisible());
}

}  // namespace
}  // namespace vantora::ui::update
