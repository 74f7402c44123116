// The app and domain bypass screens' view models: the settings' stored lists put through the
// screens' decisions, changes written through the settings service at once and then reported
// to the opener (which reconnects a running tunnel).
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "mobile/core/bridge.h"

namespace vantora::ui::settings {
class SettingsService;
}

namespace vantora::mobile::views {

class AppBypassModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("given by the settings screen")
  // [{packageName, label, selected, recommended}], as the screen lists them.
  Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)

 public:
  using Loader = std::function<Result<std::vector<InstalledAppInfo>>()>;
  using LoadDone = std::function<void(Result<std::vector<InstalledAppInfo>>)>;
  // Reads the installed applications and answers `done` later on the model's thread.
  using AsyncLoader = std::function<void(LoadDone done)>;

  // `serverApps`: the subscription profile's recommendation (may be empty); `loader`: the
  // installed applications (none: the list has no installed applications).
  AppBypassModel(ui::settings::SettingsService& settings, std::vector<std::string> serverApps,
                 Loader loader, QObject* parent = nullptr);
  AppBypassModel(ui::settings::SettingsService& settings, std::vector<std::string> serverApps,
                 AsyncLoader loader, QObject* parent = nullptr);

  QVariantList entries() const;
  bool loading() const { return loading_; }
  QString query() const { return query_; }
  void setQuery(const QString& fieldText);

  // Reads the installed applications; a failing loader leaves none. An answer to an earlier
  // read is dropped.
  Q_INVOKABLE void load();
  // A tap on the package's check box: true when the screen is to ask before switching a
  // recommendation off (then `confirmDisable` stores it); otherwise stored now.
  Q_INVOKABLE bool toggle(const QString& packageName);
  Q_INVOKABLE void confirmDisable(const QString& packageName);
  // The manual dialog's "Добавить": false for a blank field (the dialog stays open).
  Q_INVOKABLE bool addManual(const QString& fieldText);

 signals:
  void changed();
  // After each stored change.
  void settingsChanged();

 private:
  void Store(const std::vector<std::string>& next);

  ui::settings::SettingsService& settings_;
  std::vector<std::string> server_apps_;
  AsyncLoader loader_;
  uint64_t load_generation_ = 0;
  std::vector<InstalledAppInfo> installed_;
  bool loading_ = true;
  QString query_;
};

class DomainBypassModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("given by the settings screen")
  Q_PROPERTY(QStringList domains READ domains NOTIFY changed)
  Q_PROPERTY(QString prompt READ prompt CONSTANT)

 public:
  explicit DomainBypassModel(ui::settings::SettingsService& settings, QObject* parent = nullptr);

  QStringList domains() const;
  QString prompt() const;

  // The add dialog's "Добавить": the empty text when the entry was accepted (and stored),
  // else the error to show under the field.
  Q_INVOKABLE QString add(const QString& fieldText);
  Q_INVOKABLE void remove(const QString& entry);

 signals:
  void changed();
  void settingsChanged();

 private:
  ui::settings::SettingsService& settings_;
};

}  // namespace vantora::mobile::views
