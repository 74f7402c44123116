// Test support for the update controller and its card: a real updater over a loopback HTTPS
// backend under both domains (a signed manifest offering 1.2.4 and its installer), the
// checkpoints and downloads in a private folder, and a service double that speaks the core
// request transport's interface, answering `update.apply` and `update.status` from the test's
// script. The publisher check passes and the launcher only counts; test-only.
#pragma once

#include <gtest/gtest.h>

#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/update/test_support.h"
#include "ui/testing/backend_test_support.h"
#include "ui/update/install_guard.h"
#include "ui/update/semver.h"
#include "ui/update/windows_update_controller.h"

namespace vantora::ui::update::testing {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using support::DomainFallbackManager;
using vantora::testing::Reply;

inline constexpr char kManifest[] = "/client/windows/updates/v1/vuru.json";
inline constexpr char kSetup[] = "/client/windows/setup.exe";
inline constexpr char kLatest[] = "/client/windows/latest.json";
inline constexpr char kChangelog[] = "/client/windows/changelog.json";

// The service as the transport reaches it: each request answered by the script, later, on the
// UI thread, as the real transport answers.
class ServiceDouble : public vuru::VuruVpnTransport {
 public:
  using Answer = std::function<vuru::VuruReplyResult(const QString& method)>;
  explicit ServiceDouble(Answer answer) : answer_(std::move(answer)) {}
  // The script runs at once; only its reply waits for the event loop. The timer's lambda holds
  // copies of done and reply and nothing of this object, so the reply comes even if the double is
  // gone by then.
  void Request(const QString& method, const vuru::RequestOptions&, vuru::VuruReplyCallback done) override {
    methods.push_back(method);
    vuru::VuruReplyResult reply = answer_(method);
    QTimer::singleShot(0, [done, reply] { done(reply); });
  }
  // Filled before the script is asked, so an Answer that looks here finds its own request last.
  std::vector<QString> methods;

 private:
  Answer answer_;
};

// Without a value, progress is left out of the reply, not sent as 0. Job(s, 40) gives {"ok": true,
// "update": {"jobId": "job-1", "state": s, "progress": 40}}; the default id makes successive
// replies speak of one job.
inline vuru::VuruReplyResult Job(const QString& state, std::optional<int> progress = std::nullopt,
                          const QString& id = QStringLiteral("job-1")) {
  QJsonObject update{{"jobId", id}, {"state", state}};
  if (progress) update["progress"] = *progress;
  return QJsonObject{{"ok", true}, {"update", update}};
}

// A test calls Make first, since Check and Perform use the controller it creates; Offer can be
// called again in between to change what the backend serves.
class ControllerFixture : public support::testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    // The guard's clock is set through a static call and points into this fixture, so TearDown has
    // to reset it before clock_ goes away.
    UpdateInstallGuard::setClockForTesting(&clock_);
    Offer({});
  }
  void TearDown() override {
    // Goes first because the controller holds plain pointers to service_ and clock_.
    controller_.reset();
    UpdateInstallGuard::setClockForTesting(nullptr);
    BackendFixture::TearDown();
  }
  // The backend offers 1.2.4 with `change` applied to its manifest payload.
  void Offer(const std::function<void(ordered_json&)>& change) {
    ordered_json payload = vantora::update::testing::ValidPayload(clock_.Now() - 1h);
    payload["size"] = installer_.size();
    payload["sha256"] = Sha256Digest::compute(installer_);
    // Runs after size and sha256 are filled in and before the payload is signed, so a test can
    // spoil a field, say size from 4096 to 1, and still have a valid signature over it.
    if (change) change(payload);
    server_->Handle("GET", kManifest, Reply::Text(200, vantora::update::testing::Envelope(key_, payload.dump())));
    server_->Handle("GET", kSetup, Reply::Text(200, installer_));
  }
  WindowsUpdateController& Make(ServiceDouble::Answer answer) {
    service_ = std::make_unique<ServiceDouble>(std::move(answer));
    WindowsAppUpdater::Options o;
    o.currentVersion = "0.11.2";
    o.clock = [this] { return clock_.Now(); };
    o.tempFolder = temp_.path();
    o.transport = {.trusted_ca_pem = ca_pem_, .connect_port = server_->port()};
    o.legacyEndpointUrl = "https://" + DomainFallbackManager::primaryDomain().toStdString() + kLatest;
    // A factory, not a client: it reads activeDomain on each call and so follows a domain change,
    // while the legacy URL above is fixed to the primary domain here.
    o.signedClient = [this] {
      SignedUpdateClientOptions s;
      s.endpoint = "https://" + DomainFallbackManager::activeDomain().toStdString() + kManifest;
      s.platform = "windows";
      s.arch = "x64";
      s.keyring = {{key_.key_id, key_.public_base64, "any", "any"}};
      s.clock = [this] { return clock_.Now(); };
      s.checkpointRoot = temp_.path();
      s.transport = {.trusted_ca_pem = ca_pem_, .connect_port = server_->port()};
      return SignedUpdateClient(std::move(s));
    };
    // Legacy-free test launches: the publisher is confirmed, the launcher records the call.
    o.publisherVerifier = [](const std::filesystem::path&) {
      return PublisherVerificationResult{true, "ok", 1, 0, std::nullopt};
    };
    o.launcher = [this](const Context&, const std::filesystem::path&, const std::string&) {
      ++launches_;
      return Result<WindowsAppUpdater::LaunchOutcome>(WindowsAppUpdater::LaunchOutcome{0, ""});
    };
    controller_ = std::make_unique<WindowsUpdateController>(WindowsUpdateController::Options{
        .start = false,
        .transport = service_.get(),
        .updater = std::make_shared<WindowsAppUpdater>(std::move(o)),
        .clock = &clock_,
        .servicePollInterval = 0ms,
        .reportPublisherFailure = nullptr});
    // Each change is recorded as it happens, because a state can pass while WaitUntil runs the
    // event loop; Saw looks for it afterwards.
    QObject::connect(controller_.get(), &WindowsUpdateController::changed, [this] {
      seen_.push_back({controller_->status(), controller_->stageLabel(), controller_->progress().percent()});
    });
    return *controller_;
  }
  void Check() {
    bool done = false;
    controller_->checkForUpdates([&] { done = true; });
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return done; }));
  }
  // Three outcomes: the controller's true or false, or nothing when the callback did not come in
  // time. EXPECT_TRUE is used because ASSERT_TRUE needs a function returning void.
  std::optional<bool> Perform() {
    std::optional<bool> handed;
    controller_->performUpdate([&](bool v) { handed = v; });
    EXPECT_TRUE(ui::testing::WaitUntil([&] { return handed.has_value(); }));
    return handed;
  }
  size_t InstallerGets() const { return server_->RequestsTo(kSetup).size(); }
  // All three must match in one recorded change; an entry without a label equals no label.
  bool Saw(WindowsUpdateStatus status, const QString& label, int percent) const {
    for (const auto& s : seen_) {
      if (s.status == status && s.label == label && s.percent == percent) return true;
    }
    return false;
  }

  struct Seen {
    WindowsUpdateStatus status;
    std::optional<QString> label;
    int percent;
  };
  ManualClock clock_{WallTime(std::chrono::seconds(1'790'000'000))};
  vantora::update::testing::ManifestKey key_ = vantora::update::testing::MakeManifestKey("release-2026-1");
  // The launcher never runs these bytes, so their content is free; Offer derives size and sha256
  // from them.
  std::string installer_ = std::string(4096, 'i');
  fs::TestTempDir temp_;
  std::unique_ptr<ServiceDouble> service_;
  std::unique_ptr<WindowsUpdateController> controller_;
  std::vector<Seen> seen_;
  int launches_ = 0;
};

}  // namespace vantora::ui::update::testing
