// The update controller over a real updater (signed manifest and installer from a loopback
// HTTPS backend under both domains) and the service double of its test support.
#include "ui/update/windows_update_controller.h"

#include <gtest/gtest.h>

#include <QTimer>

#include "ui/testing/update_controller_test_support.h"
#include "ui/update/install_guard.h"

namespace vantora::ui::update {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using support::DomainFallbackManager;
using vantora::testing::Reply;

using testing::Job;

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class ControllerTest : public testing::ControllerFixture {};

TEST_F(ControllerTest, AFailedServiceJobFallsBackToTheOwnDownloadInTheSameRun) {
  int polls = 0;
  WindowsUpdateController& c = Make([&](const QString& method) -> vuru::VuruReplyResult {
    if (method == "update.apply") return Job("downloading", 40);
    // The first two polls still report progress and the third reports the failure, so the fallback
    // starts from a job the service had already accepted and moved, not from a refused apply.
    return ++polls < 3 ? Job("downloading", 40) : Job("failed");
  });
  Check();
  ASSERT_EQ(c.status(), WindowsUpdateStatus::available);
  EXPECT_TRUE(c.shouldShowBanner());
  EXPECT_EQ(c.updateInfo()->version(), "1.2.4");
  EXPECT_EQ(Perform(), true);
  EXPECT_TRUE(Saw(WindowsUpdateStatus::downloading, QStringLiteral("Загрузка"), 40));
  EXPECT_EQ(InstallerGets(), 1u);
  EXPECT_EQ(launches_, 1);
  EXPECT_EQ(c.status(), WindowsUpdateStatus::installing);
  // The mark covers only the launch itself, so it is already released here although the status
  // stays `installing`.
  EXPECT_FALSE(UpdateInstallGuard::isActive());
  EXPECT_FALSE(c.busy());
}

TEST_F(ControllerTest, TheServiceTakingTheJobNeedsNoDownload) {
  int polls = 0;
  Make([&](const QString& method) -> vuru::VuruReplyResult {
    // This reply alone already sets the stage label, before any poll; as it names no percentage,
    // the progress is expected to read 0.
    if (method == "update.apply") return Job("checking_manifest");
    switch (++polls) {
      // A state without a label of its own must still be followed, under the general label and
      // with its percentage.
      case 1: return Job("mystery", 5);
      case 2: return Job("downloading", 10, QStringLiteral("another-job"));  // not ours: ignored
      case 3: return Job("installing", 90);
      default: return Job("completed");
    }
  });
  Check();
  EXPECT_EQ(Perform(), true);
  EXPECT_TRUE(Saw(WindowsUpdateStatus::downloading, QStringLiteral("Проверка обновления"), 0));
  EXPECT_TRUE(Saw(WindowsUpdateStatus::downloading, QStringLiteral("Обновление"), 5));
  // This pair could only come from the second poll, so its absence shows that the other job's
  // progress never reached the banner.
  EXPECT_FALSE(Saw(WindowsUpdateStatus::downloading, QStringLiteral("Загрузка"), 10));
  EXPECT_TRUE(Saw(WindowsUpdateStatus::downloading, QStringLiteral("Установка"), 90));
  EXPECT_EQ(InstallerGets(), 0u);
  // A completed job keeps the mark until it ages out.
  EXPECT_TRUE(UpdateInstallGuard::isActive());
  clock_.Advance(16min);
  EXPECT_FALSE(UpdateInstallGuard::isActive());
}

TEST_F(ControllerTest, AJobThatNeverEndsIsGivenUpAfterThirtyMinutes) {
  WindowsUpdateController& c = Make([&](const QString& method) -> vuru::VuruReplyResult {
    // Each poll moves the test clock by 5 minutes, so the 30-minute limit is reached after about
    // six polls without real waiting. The job keeps answering with the same progress, which must
    // not extend its time.
    if (method == "update.status") clock_.Advance(5min);
    return Job("downloading", 50);
  });
  Check();
  EXPECT_EQ(Perform(), true);
  EXPECT_EQ(InstallerGets(), 1u);
  EXPECT_EQ(launches_, 1);
  // One apply and six polls make 7 calls; the bound leaves a little room for where exactly the
  // limit falls.
  EXPECT_LE(service_->methods.size(), 9u);  // about 30 minutes of polls, then the own path
  EXPECT_EQ(c.status(), WindowsUpdateStatus::installing);
}

TEST_F(ControllerTest, AnApplyWithoutJobOrWithoutServiceGoesTheOwnWay) {
  // The first reply is ok, but its update holds only a state and nothing that names a job to
  // follow; the second is a failed request. Both must lead to the controller's own download.
  const vuru::VuruReplyResult replies[] = {
      QJsonObject{{"ok", true}, {"update", QJsonObject{{"state", "downloading"}}}},
      std::unexpected(vuru::VuruVpnException{QStringLiteral("service_not_responding"), std::nullopt, std::nullopt}),
  };
  // Counts over both rounds, so the installer must have been fetched once after the first and
  // twice after the second.
  size_t gets = 0;
  for (const vuru::VuruReplyResult& reply : replies) {
    Make([&](const QString&) { return reply; });
    Check();
    EXPECT_EQ(Perform(), true);
    EXPECT_EQ(InstallerGets(), ++gets);
  }
}

TEST_F(ControllerTest, PerformWithoutAnUpdateOrWhileBusyReturnsFalseAtOnce) {
  WindowsUpdateController& c = Make([](const QString&) { return Job("downloading", 1); });
  bool answered = false;
  // Storing `!v` makes the flag true only if the callback ran and was given false.
  c.performUpdate([&](bool v) { answered = !v; });
  EXPECT_TRUE(answered);  // no update yet: false, synchronously
  Check();
  // The service reports `downloading` forever, so this run stays busy until the controller is
  // disposed.
  c.performUpdate();
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return c.status() == WindowsUpdateStatus::downloading; }));
  answered = false;
  c.performUpdate([&](bool v) { answered = !v; });
  EXPECT_TRUE(answered);
  // Disposing during the poll ends it, clears the mark and announces nothing more.
  EXPECT_TRUE(UpdateInstallGuard::isActive());
  const size_t before = seen_.size();
  c.dispose();
  EXPECT_FALSE(UpdateInstallGuard::isActive());
  QTimer::singleShot(0, [] {});
  // The condition never holds, so the wait runs to its limit and gives late results time to arrive
  // before the announcements are counted again.
  ui::testing::WaitUntil([] { return false; }, 200);
  EXPECT_EQ(seen_.size(), before);
}

TEST_F(ControllerTest, AMandatoryUpdateCannotBeHidden) {
  Offer([](ordered_json& p) { p["minVersion"] = "1.0.0"; });
  WindowsUpdateController& c = Make([](const QString&) { return Job("failed"); });
  Check();
  ASSERT_TRUE(c.isMandatory());
  c.dismiss();
  EXPECT_FALSE(c.dismissed());
  EXPECT_TRUE(c.shouldShowBanner());

  // This offer sets no `minVersion`, and the new controller accordingly finds a plain update that
  // may be dismissed.
  Offer([](ordered_json& p) { p["sequence"] = 9; });
  WindowsUpdateController& plain = Make([](const QString&) { return Job("failed"); });
  Check();
  ASSERT_FALSE(plain.isMandatory());
  plain.dismiss();
  EXPECT_FALSE(plain.shouldShowBanner());
  // The status returns to `available`, so only the remembered dismissal keeps the banner away.
  Check();  // a later check keeps it hidden
  EXPECT_EQ(plain.status(), WindowsUpdateStatus::available);
  EXPECT_FALSE(plain.shouldShowBanner());
}

}  // namespace
}  // namespace vantora::ui::update
