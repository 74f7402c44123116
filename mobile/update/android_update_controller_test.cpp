// The Android update controller over a real package updater against the loopback backend: the
// whole run to the installer, cancel, failures, permission, dismissal and dispose.
#include "mobile/update/android_update_controller.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include "client/runtime/internal/context/done_signal.h"
#include "testing/mobile/apk_updater_test_support.h"

namespace vantora::mobile::update {
namespace {

using nlohmann::ordered_json;
using ui::update::Sha256Digest;
using S = AndroidUpdateStatus;
using testing::kApkPath;
using vantora::testing::Reply;

// Holds one controller at a time and logs its status at each `changed` signal, so tests can
// compare the order of states and not just the last one.
class AndroidControllerTest : public testing::ApkUpdaterTest {
 protected:
  void TearDown() override {
    // The controller goes before the base fixture, because its destructor waits for updater work
    // that may still be using the fixture's server and host.
    controller_.reset();
    ApkUpdaterTest::TearDown();
  }
  AndroidUpdateController& Make(std::function<void(AndroidApkUpdater::Options&)> change = nullptr) {
    AndroidApkUpdater::Options o = Options();
    if (change) change(o);
    // `false` keeps the timer and the first check off, so requests happen only when a test asks
    // for them. Calling `Make` again replaces the controller, while `seen_` keeps its old entries.
    controller_ = std::make_unique<AndroidUpdateController>(std::make_shared<AndroidApkUpdater>(std::move(o)), false);
    // Connected without a receiver object, so the lambda runs inside the emit and records the
    // status as it was at that moment.
    QObject::connect(controller_.get(), &AndroidUpdateController::changed,
                     [this] { seen_.push_back(controller_->status()); });
    return *controller_;
  }
  void Check() {
    bool done = false;
    controller_->checkForUpdates([&] { done = true; });
    // The wait also keeps `done` alive until the callback has written to it by reference. A failed
    // assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return done; }));
  }
  bool Perform() {
    return ui::support::testing::Await([&](std::function<void(bool)> done) { controller_->performUpdate(done); });
  }

  std::unique_ptr<AndroidUpdateController> controller_;
  std::vector<S> seen_;
};

TEST_F(AndroidControllerTest, AnUpdateRunsFromAvailableToTheInstaller) {
  const std::string apk(300 * 1024, 'p');
  OfferSigned(apk);
  host_->AnswerValue("installApk", true);
  Make();
  Check();
  EXPECT_EQ(controller_->status(), S::available);
  EXPECT_TRUE(controller_->shouldShowBanner());
  EXPECT_FALSE(controller_->isMandatory());
  // Drops the `checking` and `available` entries of the check, so the log starts with the run.
  seen_.clear();
  bool second = true;
  std::optional<bool> first;
  controller_->performUpdate([&](bool v) { first = v; });
  // The first call has already set `busy_`, so this one is refused before it returns. `second`
  // starts as true so that a callback that never ran would show.
  controller_->performUpdate([&](bool v) { second = v; });
  EXPECT_FALSE(second) << "a second run while one is busy";
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return first.has_value(); }));
  EXPECT_TRUE(*first);
  EXPECT_EQ(controller_->status(), S::installing);
  // Five is the least a full run gives: `downloading` at the start, at least one progress notice,
  // then `verifying`, `downloaded` and `installing`.
  ASSERT_GE(seen_.size(), 5u);
  EXPECT_EQ(seen_.front(), S::downloading);
  EXPECT_EQ(std::vector<S>(seen_.end() - 3, seen_.end()), (std::vector<S>{S::verifying, S::downloaded, S::installing}));
  EXPECT_EQ(controller_->progress().percent(), 100);
  EXPECT_FALSE(controller_->isBusy());
  EXPECT_EQ(ToString(controller_->status()), QStringLiteral("AndroidUpdateStatus.installing"));

  // A run with the valid file already cached goes straight to the check.
  seen_.clear();
  // An unchanged count of package requests shows that the cached file was used and nothing was
  // downloaded again.
  const size_t gets = Gets(kApkPath);
  ASSERT_TRUE(Perform());
  EXPECT_EQ(Gets(kApkPath), gets);
  EXPECT_EQ(seen_.front(), S::verifying);
}

TEST_F(AndroidControllerTest, CancelDuringTheDownloadEndsAvailableNotError) {
  const std::string apk(64 * 1024, 'q');
  OfferSigned(apk);
  auto release = std::make_shared<DoneSignal>();
  // Holds the response until the test fires the signal, so the cancel is certain to land while the
  // request is open.
  server_->Handle("GET", kApkPath, [release, apk](const vantora::testing::RecordedRequest&, const Context& ctx) {
    IgnoreError(release->Wait(ctx));
    return Reply::Text(200, apk);
  });
  Make();
  Check();
  std::optional<bool> result;
  controller_->performUpdate([&](bool v) { result = v; });
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return controller_->status() == S::downloading; }));
  // The status turns to `downloading` before the worker has sent anything, so the request itself
  // has to be awaited as well.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return Gets(kApkPath) == 1; }));
  controller_->cancelUpdate();
  // The status changes inside `cancelUpdate`, while the worker is still waiting for the response.
  EXPECT_EQ(controller_->status(), S::available);
  // The run can end only now: the first body piece makes the updater test the flag, give up and
  // remove its partly written file.
  release->Fire();
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  EXPECT_EQ(controller_->status(), S::available);
  EXPECT_FALSE(controller_->errorMessage());
  EXPECT_FALSE(std::filesystem::exists(Package()));
  controller_->cancelUpdate();  // not downloading: nothing
  EXPECT_EQ(controller_->status(), S::available);
}

TEST_F(AndroidControllerTest, FailuresEndInErrorWithTheUpdatersText) {
  const std::string apk = "signed package";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  // The altered body has the same 14 bytes in length as the signed one, so the size tests pass and
  // the digest has to catch it. In the second case the download and proof succeed and the failure
  // comes from `installApk`.
  const std::vector<Case> cases = {
      {"another body",
       [&] { server_->Handle("GET", kApkPath, Reply::Text(200, "signed packagE")); },
       "Контрольная сумма SHA-256 не совпадает (ожидалось: " + Sha256Digest::compute(apk) +
           ", получено: " + Sha256Digest::compute("signed packagE") + ")"},
      {"no installer on the host", [] {}, "Системный установщик пакетов недоступен"},
  };
  for (const Case& c : cases) {
    // A valid package left by an earlier case would be taken from the cache and the arranged reply
    // never requested.
    std::filesystem::remove_all(temp_.path() / kApkCacheFolder);
    OfferSigned(apk);
    c.arrange();
    Make();
    Check();
    EXPECT_FALSE(Perform()) << c.name;
    EXPECT_EQ(controller_->status(), S::error) << c.name;
    EXPECT_EQ(controller_->errorMessage().value_or(QString()).toStdString(), c.message) << c.name;
    EXPECT_TRUE(controller_->updateInfo()) << c.name << ": kept for a retry";
    EXPECT_TRUE(controller_->shouldShowBanner()) << c.name;
  }
}

TEST_F(AndroidControllerTest, PermissionRefusedAndResume) {
  OfferSigned("pkg");
  host_->AnswerValue("installApk", true);
  Make();
  Check();
  // The probe hands these out one per question and then answers true. Two refusals stop the run at
  // its second question, with the text about the settings screen.
  std::vector<bool> answers = {false, false};
  controller_->setPermissionProbeForTesting([&] {
    const bool answer = answers.empty() ? true : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return answer;
  });
  EXPECT_FALSE(Perform());
  EXPECT_EQ(controller_->status(), S::error);
  EXPECT_EQ(controller_->errorMessage(), QStringLiteral("Не удалось открыть системные настройки установки приложений"));
  // The second question is now granted and the third refused, which gives the other text. The run
  // may start although the status is `error`, because the offer is kept and `busy_` was cleared.
  answers = {false, true, false};
  EXPECT_FALSE(Perform());
  EXPECT_EQ(controller_->errorMessage(),
            QStringLiteral("Для установки обновления необходимо разрешить установку из неизвестных источников"));
  EXPECT_FALSE(controller_->awaitingInstallPermission());
  // Coming back while no run waits for the permission does nothing.
  seen_.clear();
  bool resumed = false;
  controller_->onAppResumed([&] { resumed = true; });
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(AndroidControllerTest, DismissalAndDispose) {
  // With this `minVersion` the offer is mandatory for the fixture's running version, so `dismiss`
  // returns without effect.
  OfferSigned("pkg", "1.3.0", [](ordered_json& p) { p["minVersion"] = "1.1.0"; });
  Make();
  Check();
  EXPECT_TRUE(controller_->isMandatory());
  controller_->dismiss();
  EXPECT_TRUE(controller_->shouldShowBanner()) << "a mandatory update cannot be hidden";

  OfferSigned("pkg2", "1.3.1");
  // A fresh controller starts undismissed and without an offer, so the steps below do not depend
  // on the mandatory one.
  Make();
  Check();
  ASSERT_TRUE(controller_->updateInfo());
  controller_->dismiss();
  EXPECT_FALSE(controller_->shouldShowBanner());
  OfferSigned("pkg3", "1.3.2");
  // The same controller takes up the newer version, yet its dismissal still applies.
  Check();
  ASSERT_TRUE(controller_->updateInfo());
  EXPECT_EQ(controller_->updateInfo()->version(), "1.3.2");
  EXPECT_FALSE(controller_->shouldShowBanner()) << "hidden for the controller's lifetime";

  // Dispose during a check: its result is dropped and no listener runs.
  auto release = std::make_shared<DoneSignal>();
  server_->Handle("GET", "/client/android/updates/v2/vuru.json",
                  [release](const vantora::testing::RecordedRequest&, const Context& ctx) {
                    IgnoreError(release->Wait(ctx));
                    return Reply::Text(404, "");
                  });
  Make();
  const size_t before = server_->Requests().size();
  bool done = false;
  controller_->checkForUpdates([&] { done = true; });
  // Waits until the request has reached the server, so that `dispose` falls in the middle of the
  // check and not before it.
  ASSERT_TRUE(server_->WaitForRequests(before + 1));
  seen_.clear();
  controller_->dispose();
  release->Fire();
  // The worker must have ended and its posted result been processed before the expectations below
  // mean anything; otherwise they would pass merely because nothing had arrived yet.
  QThreadPool::globalInstance()->waitForDone();
  QCoreApplication::processEvents();
  EXPECT_FALSE(done);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(controller_->status(), S::checking);
}

}  // namespace
}  // namespace vantora::mobile::update
