// Test support for the settings screen: a session client whose answers the test gives and
// which records what the screen asked of the host, a start-at-logon switch that records its
// calls, and settings on a private file.
#pragma once

#include <QCoreApplication>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "ui/settings/settings_service.h"
#include "ui/settings/settings_storage.h"
#include "ui/settings_screen/settings_screen_ports.h"

namespace vantora::ui::settings_screen::testing {

inline QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

class ScriptedSettingsSession : public SettingsSessionClient {
 public:
  vuru::VuruVpnStatus getStatus() const override { return status; }
  void getStrictMode(std::function<void(std::optional<bool>)> done) override {
    calls.push_back("getStrictMode");
    pending.push_back([this, done] { done(host_strict); });
  }
  void setStrictMode(bool value, HostDone done) override {
    calls.push_back(std::string("setStrictMode ") + (value ? "true" : "false"));
    pending.push_back([this, done] { done(failure); });
  }
  void setAutoConnect(bool value, HostDone done) override {
    calls.push_back(std::string("setAutoConnect ") + (value ? "true" : "false"));
    pending.push_back([this, done] { done(failure); });
  }
  void reconnect(const settings::ClientSettings& settings, HostDone done) override {
    calls.push_back("reconnect");
    reconnected_with.push_back(settings);
    pending.push_back([this, done] { done(failure); });
  }

  // Lets every waiting operation finish, including those they start.
  void FinishAll() {
    while (!pending.empty()) {
      std::function<void()> done = std::move(pending.front());
      pending.pop_front();
      done();
    }
  }

  vuru::VuruVpnStatus status;
  std::optional<bool> host_strict;
  std::optional<vuru::VuruVpnException> failure;
  std::vector<std::string> calls;
  std::vector<settings::ClientSettings> reconnected_with;
  std::deque<std::function<void()>> pending;
};

class RecordingAutostart : public AutostartSwitch {
 public:
  std::expected<bool, QString> isEnabled() override { return enabled; }
  std::expected<void, QString> setEnabled(bool value) override {
    calls.push_back(value);
    if (!failure.isEmpty()) return std::unexpected(failure);
    enabled = value;
    return {};
  }

  bool enabled = false;
  QString failure;
  std::vector<bool> calls;
};

// Settings on client_settings.json in a private folder, written first when `initial` is given.
class TestSettingsFile {
 public:
  explicit TestSettingsFile(std::optional<std::string> initial = std::nullopt) {
    if (initial) fs::TestTempDir::Write(path(), *initial);
    service = std::make_unique<settings::SettingsService>(
        std::make_unique<settings::FileSettingsStorage>(path()));
    service->Load();
  }

  std::filesystem::path path() const { return dir_ / "client_settings.json"; }
  std::string Text() const { return fs::TestTempDir::Read(path()); }
  // Every save asked for so far has ended and the screen's work after it has run.
  void Settle() {
    service->Save().waitForFinished();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }

 private:
  fs::TestTempDir dir_;

 public:
  std::unique_ptr<settings::SettingsService> service;
};

}  // namespace vantora::ui::settings_screen::testing
