// Test support for the home screen: a session client whose every answer the test gives, which
// keeps the completions of its operations until the test lets them finish, and records what
// the screen asked for in order; and the screen's parts wired as the controller wires them, over
// that client, a manual clock, private settings, a clipboard and a recorded URL handler.
#pragma once

#include <QDateTime>
#include <algorithm>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "ui/home/home_screen_controller.h"
#include "ui/home/home_session_client.h"
#include "ui/settings/settings_service.h"
#include "ui/settings/settings_storage.h"
#include "ui/vuru/vuru_subscription_validator.h"

// Texts in failure messages as text, not as lists of UTF-16 units.
inline void PrintTo(const QString& text, std::ostream* out) { *out << text.toStdString(); }

namespace vantora::ui::home::testing {

inline QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

inline constexpr char kLink[] = "https://sub.vantora.app/sub/abc";

// The clock's wall time as the statuses carry it.
inline QDateTime ClockNow(const Clock& clock) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count(),
      Qt::UTC);
}

inline vuru::VuruVpnStatus StatusOf(vuru::VuruConnectionStatus state) {
  vuru::VuruVpnStatus s;
  s.status = state;
  return s;
}

// A status as the views show it in pictures: a healthy connection 75 s old with a 38 ms ping,
// a protection that holds the traffic, the other states bare.
inline vuru::VuruVpnStatus ShownStatus(vuru::VuruConnectionStatus state, const Clock& clock) {
  vuru::VuruVpnStatus s = StatusOf(state);
  if (state == vuru::VuruConnectionStatus::kConnected) {
    s.healthy = true;
    s.checkedAt = ClockNow(clock);
    s.connectedSince = ClockNow(clock).addSecs(-75);
    s.pingMs = 38;
  }
  if (state == vuru::VuruConnectionStatus::kProtected) s.protectionActive = true;
  return s;
}

// Protection holds the traffic after a failure; `verified`: the host proved its last stop.
inline vuru::VuruVpnStatus ProtectedStatus(bool verified) {
  vuru::VuruVpnStatus s = StatusOf(vuru::VuruConnectionStatus::kProtected);
  s.protectionActive = true;
  s.cleanupVerified = verified;
  return s;
}

class ScriptedSessionClient : public HomeSessionClient {
 public:
  vuru::VuruVpnStatus currentStatus() const override { return status; }
  // Answered at once, as the real client answers once the host has been asked (the tests of
  // the first query, which waits for the host, run the real client over the stand-in core).
  void getStatus(std::function<void(const vuru::VuruVpnStatus&)> done) override { done(status); }
  std::optional<vuru::VuruSubscription> getSubscription() override {
    calls.push_back("getSubscription");
    return stored;
  }
  std::expected<vuru::VuruSubscription, QString> saveSubscription(const QString& link) override {
    calls.push_back("saveSubscription " + link.toStdString());
    std::optional<QString> normal = vuru::VuruSubscriptionValidator::normalizeSubscriptionUrl(link);
    if (!normal || !vuru::VuruSubscriptionValidator::isValidVantoraSubscriptionUrl(*normal)) {
      return std::unexpected(Q("Неверный формат ссылки. Требуется HTTPS-ссылка на домен Vantora"));
    }
    stored = vuru::VuruSubscription{.url = *normal};
    return *stored;
  }
  std::expected<std::optional<vuru::VuruSubscription>, vuru::VuruVpnException> updateSubscription()
      override {
    calls.push_back("updateSubscription");
    if (update_failure) return std::unexpected(*update_failure);
    return stored;
  }
  void connect(const settings::ClientSettings&, bool ignoreConflict, ConnectDone done) override {
    calls.push_back(ignoreConflict ? "connect ignoreConflict" : "connect");
    // The attempt ends with the failure the test set, then with none.
    pending.push_back([this, done = std::move(done)] {
      std::optional<vuru::VuruVpnException> failure = std::exchange(connect_failure, std::nullopt);
      if (done) done(std::move(failure));
    });
  }
  void disconnect(std::function<void()> done) override {
    calls.push_back("disconnect");
    pending.push_back(std::move(done));
  }
  void retryConnection(std::function<void(std::optional<vuru::VuruVpnException>)> done) override {
    calls.push_back("retryConnection");
    pending.push_back([done = std::move(done)] {
      if (done) done(std::nullopt);
    });
  }
  void releaseProtection(std::function<void(std::optional<vuru::VuruVpnException>)> done) override {
    calls.push_back("releaseProtection");
    pending.push_back([done] { done(std::nullopt); });
  }
  void recheckConflict(std::function<void()> done) override {
    calls.push_back("recheckConflict");
    pending.push_back(std::move(done));
  }
  void closeConflictingAppAndConnect(
      const settings::ClientSettings&,
      std::function<void(conflicts::ConflictResolutionResult)> done) override {
    calls.push_back("closeConflictingAppAndConnect");
    pending.push_back([this, done] { done(conflict_result); });
  }

  // Lets the oldest operation finish; false when none waits.
  bool FinishNext() {
    if (pending.empty()) return false;
    std::function<void()> done = std::move(pending.front());
    pending.pop_front();
    if (done) done();
    return true;
  }
  void Publish(vuru::VuruVpnStatus next) {
    status = std::move(next);
    emit statusChanged(status);
  }
  int CountOf(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  vuru::VuruVpnStatus status;
  std::optional<vuru::VuruSubscription> stored;
  std::optional<vuru::VuruVpnException> update_failure;
  // The failure the next connect ends with.
  std::optional<vuru::VuruVpnException> connect_failure;
  conflicts::ConflictResolutionResult conflict_result =
      conflicts::ConflictResolutionResult::Closed();
  std::vector<std::string> calls;
  std::deque<std::function<void()>> pending;
};

// Settings in a private folder, loaded.
class TestSettings {
 public:
  TestSettings()
      : service(std::make_unique<settings::FileSettingsStorage>(dir_ / "client_settings.json")) {
    service.Load();
  }

 private:
  fs::TestTempDir dir_;

 public:
  settings::SettingsService service;
};

// The screen's parts without the controller: each test drives the part it is about and reads
// its state, with the parts below it real.
struct HomeParts {
  HomeParts()
      : follower({.client = &client,
                  .clock = &clock,
                  .holdsSubscription = [this] { return link.subscription().has_value(); }}),
        link(
            {.client = &client,
             .follower = &follower,
             .clock = &clock,
             .readClipboard = [this] { return clipboard; },
             .openUrl = [this](const QUrl& url) { opened.push_back(url.toString().toStdString()); },
             .renewalUrl = QUrl(QStringLiteral("https://renew.test/bot"))}),
        actions({.client = &client,
                 .settings = &settings.service,
                 .clock = &clock,
                 .follower = &follower,
                 .link = &link}) {}

  // What the screen reads at start: the status and the stored subscription.
  void Load() {
    follower.Reload(nullptr);
    link.Load(client.getSubscription());
  }
  void Subscribe() { client.stored = vuru::VuruSubscription{.url = Q(kLink)}; }
  // The error line under the card; empty without one.
  QString Error() const { return link.error().value_or(QString()); }

  ManualClock clock;
  ScriptedSessionClient client;
  TestSettings settings;
  QString clipboard;
  std::vector<std::string> opened;
  HomeStatusFollower follower;
  HomeSubscriptionLink link;
  HomeConnectionActions actions;
};

}  // namespace vantora::ui::home::testing
