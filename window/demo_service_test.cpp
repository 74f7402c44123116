// The demo service of `make run` answers what the window asks of the service's backend, through
// the relay the run starts: the demo program started as the run starts it (alone in a network
// namespace of its own, the relay as root beside it), the emulated machine's resolver pointing
// the service's domains at the relay and trusting the demo's CA, and the product's own backend
// clients with their defaults, as the window and the service make their requests: the messenger
// login, the feedback form, the support report upload, and the update check, installer download
// and checks of both the window and the service against the build's development keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <QString>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/winsign/winsign.h"
#include "client/runtime/platform/certstore/emulated_roots.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/platform/systools/systools.h"
#include "client/runtime/update/backend.h"
#include "client/runtime/update/manifest.h"
#include "client/runtime/update/staging.h"
#include "testing/pesign/pe_image.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"
#include "ui/support/domain_fallback.h"
#include "ui/support/feedback_service.h"
#include "ui/support/support_report_service.h"
#include "ui/support/telegram_auth_service.h"
#include "ui/testing/backend_test_support.h"
#include "ui/update/semver.h"
#include "ui/version/version_resolver.h"
#include "ui/update/windows_app_updater.h"

#ifndef VANTORA_DEMO_SERVICE
#error "the demo service program's path must be defined by the build"
#endif

namespace vantora::window {
namespace {

namespace stdfs = std::filesystem;
using fs::TestTempDir;
using ui::support::testing::Await;

// The demo's own start (a CA, a certificate, an installer signed by osslsigncode) ends far inside
// this on a loaded machine.
constexpr int kStartLimitMs = 120000;
// What the demo service answers for a device login: pending until its third poll.
constexpr int kPollsBeforeApproval = 3;
constexpr char kDemoSubscription[] = "https://sub.vantora.app/s/demo";

// The first line a program writes, within the limit.
std::optional<std::string> FirstLine(QProcess& program) {
  while (!program.canReadLine()) {
    if (!program.waitForReadyRead(kStartLimitMs)) return std::nullopt;
  }
  return program.readLine().trimmed().toStdString();
}

class DemoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    for (const char* folder : {"demo", "machine", "local", "tmp", "ProgramData"}) {
      stdfs::create_directories(dir_ / folder);
    }
    const std::vector<std::pair<const char*, std::optional<std::string>>> env = {
        {platform::kMachineRootEnv, (dir_ / "machine").string()},
        {"LOCALAPPDATA", (dir_ / "local").string()},
        {"APPDATA", std::nullopt},
        {"TMP", (dir_ / "tmp").string()},
        {"ProgramData", (dir_ / "ProgramData").string()}};
    for (const auto& [name, value] : env) {
      env_.push_back(std::make_unique<vantora::testing::ScopedEnv>(name, value));
    }

    // The demo service as the run starts it, and the relay beside it.
    demo_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    demo_.start("/usr/bin/unshare", {"--user", "--map-root-user", "--net", "--", VANTORA_DEMO_SERVICE,
                                     "serve", QString::fromStdString((dir_ / "demo").string())});
    std::optional<std::string> ready = FirstLine(demo_);
    ASSERT_TRUE(ready && ready->starts_with("ready vantora://")) << ready.value_or("(nothing)");
    relay_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    relay_.start(VANTORA_DEMO_SERVICE, {"relay", QString::number(demo_.processId()), "0"});
    std::optional<std::string> relay = FirstLine(relay_);
    ASSERT_TRUE(relay && relay->starts_with("relay ")) << relay.value_or("(nothing)");
    Result<netaddr::Address> address = netaddr::Address::Parse(relay->substr(6));
    ASSERT_TRUE(address) << *relay;

    // The machine as the run makes it: the service's domains at the relay, the demo CA trusted.
    for (const char* name : {"vantora.app", "vantora.net", "sub.vantora.app", "sub.vantora.net"}) {
      ASSERT_TRUE(platform::namelookup::SetEmulatedAnswer(name, {*address}));
    }
    ASSERT_TRUE(platform::certstore::AddEmulatedRoot(
        "vantora-demo", TestTempDir::Read(dir_ / "demo" / "demo-ca.pem")));
    ui::support::DomainFallbackManager::resetForTesting();
  }

  void TearDown() override {
    for (QProcess* program : {&relay_, &demo_}) {
      if (program->state() == QProcess::NotRunning) continue;
      program->closeWriteChannel();
      if (!program->waitForFinished(kStartLimitMs)) program->kill();
      program->waitForFinished();
    }
  }

  TestTempDir dir_;
  std::vector<std::unique_ptr<vantora::testing::ScopedEnv>> env_;
  QProcess demo_;
  QProcess relay_;
};

TEST_F(DemoServiceTest, TheMessengerLoginIsAllowedAfterAFewPollsAndGivesTheDemoSubscription) {
  ui::support::TelegramAuthService service;
  const ui::support::TelegramLoginStartResult start =
      Await<ui::support::TelegramLoginStartResult>([&](auto done) { service.startLogin(done); });
  ASSERT_TRUE(start.success) << start.error.value_or(QString()).toStdString();
  EXPECT_TRUE(start.loginUrl.startsWith(QStringLiteral("https://t.me/")));
  EXPECT_EQ(start.expiresIn, 300);

  auto poll = [&] {
    return Await<ui::support::TelegramLoginPollResult>(
        [&](auto done) { service.pollLogin(start.code, done); });
  };
  for (int i = 1; i < kPollsBeforeApproval; ++i) {
    const ui::support::TelegramLoginPollResult pending = poll();
    EXPECT_TRUE(pending.success);
    EXPECT_EQ(pending.status, ui::support::TelegramLoginPollStatus::kPending) << i;
  }
  const ui::support::TelegramLoginPollResult confirmed = poll();
  ASSERT_EQ(confirmed.status, ui::support::TelegramLoginPollStatus::kConfirmed);
  ASSERT_TRUE(confirmed.deviceToken && !confirmed.deviceToken->isEmpty());
  // A poll that overlapped the confirmation sees the same token.
  EXPECT_EQ(poll().deviceToken, confirmed.deviceToken);

  const ui::support::TelegramSubscriptionResult subscription =
      Await<ui::support::TelegramSubscriptionResult>(
          [&](auto done) { service.fetchSubscription(*confirmed.deviceToken, done); });
  ASSERT_TRUE(subscription.success) << subscription.error.value_or(QString()).toStdString();
  EXPECT_EQ(subscription.subscriptionUrl, QString::fromUtf8(kDemoSubscription));
  EXPECT_TRUE(subscription.expiresAt.has_value());
  EXPECT_EQ(subscription.daysLeft, 30);

  // Only a token a confirmed login gave is a device's; an unknown code has expired.
  const ui::support::TelegramSubscriptionResult refused =
      Await<ui::support::TelegramSubscriptionResult>(
          [&](auto done) { service.fetchSubscription(QStringLiteral("0123456789abcdef"), done); });
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, QStringLiteral("Устройство не авторизовано или отвязано"));
  const ui::support::TelegramLoginPollResult unknown = Await<ui::support::TelegramLoginPollResult>(
      [&](auto done) { service.pollLogin(QStringLiteral("feedface"), done); });
  EXPECT_EQ(unknown.status, ui::support::TelegramLoginPollStatus::kExpired);
}

TEST_F(DemoServiceTest, FeedbackAndSupportReportsAreTaken) {
  ui::support::FeedbackService feedback;
  const ui::support::FeedbackResult sent = Await<ui::support::FeedbackResult>([&](auto done) {
    feedback.sendFeedback(QStringLiteral("a log line"), std::nullopt, std::nullopt,
                          QStringLiteral("Описание проблемы"), done);
  });
  EXPECT_EQ(sent.status, ui::support::FeedbackStatus::kSuccess) << sent.message.toStdString();
  EXPECT_EQ(sent.statusCode, 201);

  // Each report gets the next number.
  const stdfs::path report = dir_ / "Vantora-report.zip";
  TestTempDir::Write(report, "PK\x05\x06" + std::string(18, '\0'));
  ui::support::SupportReportService reports;
  for (int expected : {1, 2}) {
    const ui::support::SupportReportResult uploaded =
        Await<ui::support::SupportReportResult>([&](auto done) {
          reports.uploadReportArchive(QString::fromStdString(report.string()),
                                      QStringLiteral("windows"), std::nullopt, std::nullopt, done);
        });
    EXPECT_TRUE(uploaded.success) << uploaded.message.value_or(QString()).toStdString();
    EXPECT_EQ(uploaded.reportId, expected);
  }
}

TEST_F(DemoServiceTest, TheOfferedUpdateIsAcceptedByTheWindowAndByTheService) {
  if (!vantora::testing::HaveOsslsigncode()) {
    if (std::getenv("CI") != nullptr) FAIL() << "osslsigncode is not installed";
    GTEST_SKIP() << "the demo signs its installer with osslsigncode, which is not installed";
  }
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  const Context& ctx = Context::Background();
  // The version the window checks with (the application's, fixed when it is built).
  const std::string running = ui::version::resolveAppVersion();

  // The window: the signed manifest checked against the build's keyring, the installer downloaded
  // against it, and the publisher check of the launch accepting the build's signer.
  ui::update::WindowsAppUpdater updater(ui::update::WindowsAppUpdater::DefaultOptions(running));
  std::optional<ui::update::UpdateInfo> info = updater.checkUpdate(ctx);
  ASSERT_TRUE(info) << "the window accepts no update from the demo";
  Result<ui::update::SemVer> offered = ui::update::SemVer::parse(info->version());
  Result<ui::update::SemVer> current = ui::update::SemVer::parse(running);
  ASSERT_TRUE(offered && current) << info->version() << " " << running;
  EXPECT_TRUE(*offered > *current) << info->version() << " " << running;
  EXPECT_FALSE(info->changes().empty());
  auto installer = updater.downloadInstaller(ctx, *info, {});
  ASSERT_TRUE(installer) << installer.error().message;
  EXPECT_TRUE(updater.isInstallerVerified(*installer));
  const ui::update::PublisherVerificationResult publisher =
      ui::update::WindowsAppUpdater::DefaultOptions(running).publisherVerifier(*installer);
  EXPECT_TRUE(publisher.ok) << publisher.reason;

  // The service: its fetch on its first update host, its verification with its keyring, the
  // installer staged and its signer checked against the pin.
  const stdfs::path install = dir_ / "install";
  stdfs::create_directories(install);
  update::WindowsBackend backend(install, dir_ / "ProgramData" / "Vantora");
  // (The update job makes its staging folder before it downloads.)
  ASSERT_TRUE(update::protectUpdateDirectory(backend.updateRoot()));
  Result<std::string> envelope =
      backend.FetchManifest(ctx, update::UpdateHosts()[0], "vuru");
  ASSERT_TRUE(envelope) << envelope.error().Text();
  update::VerifyOptions options;
  options.Platform = "windows";
  options.Arch = "x64";
  options.Channel = "vuru";
  options.InstalledVersion = running;
  Result<update::Manifest> manifest =
      update::VerifyManifest(*envelope, options, update::ProductionKeyring());
  ASSERT_TRUE(manifest) << manifest.error().Text();
  EXPECT_EQ(manifest->Version, info->version());
  Result<std::string> url =
      update::resolveArtifactURL(manifest->URL, "windows", update::UpdateHosts()[0]);
  ASSERT_TRUE(url) << url.error().Text();
  Status downloaded = backend.StageArtifact(ctx, *url, manifest->Size, manifest->SHA256);
  ASSERT_TRUE(downloaded) << downloaded.error().Text();
  Status staged = backend.VerifyStagedArtifact(ctx, *manifest);
  EXPECT_TRUE(staged) << staged.error().Text();
  EXPECT_TRUE(winsign::VerifyAuthenticode(*installer, winsign::PinnedSignerSha256()));
}

}  // namespace
}  // namespace vantora::window
