// The URL launcher through the stand-in rundll32 of a private machine: what it was asked to open
// is in the machine's launch log; the browser host list, the clipboard and the debug line of a
// refused link.
#include "ui/update/url_launcher.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QObject>

#include "client/runtime/platform/systools/systools.h"
#include "testing/identity/identity_test_support.h"
#include "ui/support/domain_fallback.h"
#include "ui/testing/debug_capture.h"
#include "ui/testing/qt_wait.h"

namespace vantora::ui::update {
namespace {

using support::DomainFallbackManager;

// The targets rundll32 was given, in order.
std::vector<std::string> Opened() {
  std::vector<std::string> targets;
  Result<std::vector<platform::LaunchRecord>> launches = platform::ReadLaunchRecords();
  EXPECT_TRUE(launches) << launches.error().Text();
  // The failure is already recorded above; returning here avoids reading a result that holds no
  // list.
  if (!launches) return targets;
  for (const platform::LaunchRecord& r : *launches) {
    if (r.tool != "rundll32") continue;
    // The program name is not among the recorded arguments, so the launcher's three argv entries
    // show up as two: the handler, then the target.
    EXPECT_EQ(r.args.size(), 2u);
    EXPECT_EQ(r.args.at(0), "url.dll,FileProtocolHandler");
    targets.push_back(r.args.back());
  }
  return targets;
}

// Gives each test its own machine root and remembers how long the launch log was at the start, so
// a test looks only at its own launches.
class UrlLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
    before_ = Opened().size();
  }
  std::vector<std::string> OpenedNow() {
    std::vector<std::string> all = Opened();
    // Relies on the log only growing: with 2 launches before the test and 4 now, the last 2 are
    // returned.
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before_), all.end());
  }
  // Being a member, it is built before SetUp installs the tools and lasts until the test is over.
  platform::testing::ScopedMachineRoot machine_;
  size_t before_ = 0;
};

TEST_F(UrlLauncherTest, AnAllowedLinkIsOpenedAndLeftOnTheClipboard) {
  // The blanks at both ends must reach neither the clipboard nor the starter.
  const QString link = QStringLiteral("  https://") + DomainFallbackManager::primaryDomain() +
                       QStringLiteral("/bot  ");
  EXPECT_TRUE(UrlLauncherHelper::openUrl(link));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), link.trimmed());
  EXPECT_TRUE(UrlLauncherHelper::openDateAndTimeSettings());
  // Both calls block until their starter ends, so the log order is the call order.
  EXPECT_EQ(OpenedNow(), (std::vector<std::string>{link.trimmed().toStdString(),
                                                    "ms-settings:dateandtime"}));
}

TEST_F(UrlLauncherTest, ARefusedLinkReachesNeitherTheBrowserNorTheClipboard) {
  // A known text, so that any write to the clipboard by a refused link shows up.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  ui::testing::DebugCapture debug;
  const QString primary = DomainFallbackManager::primaryDomain();
  for (const QString& url : {QStringLiteral("http://") + primary + QStringLiteral("/x"),
                             QStringLiteral("https://user@") + primary + QStringLiteral("/x"),
                             QStringLiteral("https://evil.example/x"),
                             QStringLiteral("ms-settings:dateandtime"), QStringLiteral("  ")}) {
    EXPECT_FALSE(UrlLauncherHelper::openUrl(url)) << url.toStdString();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
  }
  const QStringList lines =
      debug.StartingWith(QStringLiteral("UrlLauncherHelper: Rejected URL with disallowed scheme ("));
  // Five links but four lines, since the blank one is refused silently. The check is fatal because
  // the lines are indexed next.
  ASSERT_EQ(lines.size(), 4);
  // The host is an allowed one here, so the scheme alone caused the refusal.
  EXPECT_EQ(lines[0], QStringLiteral("UrlLauncherHelper: Rejected URL with disallowed scheme (http) or host (") +
                          primary + QStringLiteral(")"));
  EXPECT_EQ(lines[2], QStringLiteral(
                          "UrlLauncherHelper: Rejected URL with disallowed scheme (https) or host (evil.example)"));
  // The settings target is refused when it arrives as a link, although openDateAndTimeSettings
  // starts the same text. It has no host part, hence "none".
  EXPECT_EQ(lines[3], QStringLiteral(
                          "UrlLauncherHelper: Rejected URL with disallowed scheme (ms-settings) or host (none)"));
  EXPECT_TRUE(OpenedNow().empty());
}

// The asynchronous form answers later on the owner's thread, without waiting there.
TEST_F(UrlLauncherTest, TheAsynchronousFormAnswersOnTheOwnersThread) {
  QObject owner;
  std::vector<bool> answers;
  const QString link = QStringLiteral("https://") + DomainFallbackManager::primaryDomain();
  // The callbacks hold `answers` by reference, so it has to live until all three have run; the
  // wait below sees to that.
  UrlLauncherHelper::openUrlAsync(&owner, link, [&](bool opened) { answers.push_back(opened); });
  UrlLauncherHelper::openUrlAsync(&owner, QStringLiteral("https://evil.example/"),
                                  [&](bool opened) { answers.push_back(opened); });
  UrlLauncherHelper::openDateAndTimeSettingsAsync(&owner,
                                                  [&](bool opened) { answers.push_back(opened); });
  // Even the refused link has not answered yet: its callback is queued, and this thread has not
  // returned to its event loop.
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return answers.size() == 3; }));
  // The two workers may finish in either order, so the answers are sorted, false before true: one
  // refused link and two launches.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<bool>{false, true, true}));
  std::vector<std::string> opened = OpenedNow();
  // The launches may be logged in either order too; sorted, "https" comes before "ms-settings".
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{link.toStdString(), "ms-settings:dateandtime"}));
}

}  // namespace
}  // namespace vantora::ui::update
