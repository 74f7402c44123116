// The one holder of the current client settings: it tells its listeners about every change and
// writes each change to client_settings.json off the UI thread, one save after another.
#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/settings/client_settings.h"
#include "ui/settings/settings_storage.h"

namespace vantora::ui::settings {

class SettingsService : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isLoaded READ isLoaded NOTIFY changed)
  Q_PROPERTY(QString themeMode READ themeMode WRITE setThemeMode NOTIFY changed)

 public:
  // Storage at the default file (DefaultSettingsStorage); the defaults value; not loaded.
  explicit SettingsService(QObject* parent = nullptr);
  explicit SettingsService(std::unique_ptr<SettingsStorage> storage, QObject* parent = nullptr);
  // Waits for the saves still running.
  ~SettingsService() override;

  // A service on the default file, loaded.
  static std::unique_ptr<SettingsService> Create();

  const ClientSettings& settings() const { return settings_; }
  bool isLoaded() const { return loaded_; }
  SettingsStorage& storage() { return *storage_; }

  // Reads the file: non-blank text replaces the settings (through FromRawJson); then the
  // service is loaded and the listeners are told, in every case.
  void Load();

  // Each returned future ends when the save it started has ended (at once when nothing changed).
  QFuture<void> Update(const std::function<ClientSettings(const ClientSettings&)>& change);
  QFuture<void> UpdateSettings(const ClientSettings& value);
  QFuture<void> Save();
  // Defaults at once (listeners told even when nothing changed), then the file is deleted and
  // written anew.
  QFuture<void> ResetToDefaults();

  QFuture<void> SetClientMode(ClientMode mode);
  QFuture<void> SetThemeMode(std::string_view mode);
  QFuture<void> SetTransportProtocol(const std::string& protocol);
  QFuture<void> SetStrictKillSwitch(bool value);
  QFuture<void> SetLanBypass(bool value);
  QFuture<void> SetBlockIpv6(bool value);
  QFuture<void> SetAutoLaunch(bool value);
  QFuture<void> SetAutoConnect(bool value);
  QFuture<void> SetCloseToTray(bool value);
  QFuture<void> SetUpdateChannel(const std::string& channel);
  QFuture<void> SetCustomBypassDomains(const std::vector<std::string>& domains);
  QFuture<void> SetAppBypassList(const std::vector<std::string>& apps);
  // Trimmed and lower-cased; empty or present entries change nothing.
  QFuture<void> AddCustomBypassDomain(std::string_view domain);
  QFuture<void> RemoveCustomBypassDomain(std::string_view domain);
  // Trimmed, case kept; empty or present entries change nothing.
  QFuture<void> AddAppBypass(std::string_view app);

  QString themeMode() const { return QString::fromStdString(settings_.theme_mode()); }
  void setThemeMode(const QString& mode) { SetThemeMode(mode.toStdString()); }

 signals:
  // Listeners run synchronously, in the order they connected.
  void changed();

 private:
  QFuture<void> Change(const ClientSettingsChange& change);
  QFuture<void> Enqueue(std::string text, bool clear_first);

  std::unique_ptr<SettingsStorage> storage_;
  ClientSettings settings_;
  bool loaded_ = false;
  // One thread with its own event loop runs the saves in the order they were asked for. (Futures
  // of a thread pool were not used: waiting for one that has not started runs its task at once
  // on the waiting thread, ahead of the saves queued before it, and Qt 6.4's continuations on a
  // pool crash now and then when the previous future has already finished.)
  QThread saver_;
  QObject* saver_context_ = nullptr;  // lives on saver_, deleted with it
  QFuture<void> last_save_ = QtFuture::makeReadyFuture();
};

}  // namespace vantora::ui::settings
