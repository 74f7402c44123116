// The bypass screens' view models over the settings service.
#include "mobile/views/bypass_models.h"

#include <QPointer>
#include <QVariantMap>

#include "mobile/screens/app_bypass.h"
#include "mobile/screens/domain_bypass.h"
#include "mobile/views/mobile_text.h"
#include "ui/settings/settings_service.h"

namespace vantora::mobile::views {
namespace {

}  // namespace

// Wraps the synchronous loader so that load() has one path; `done` then runs before the loader
// call returns. An empty loader must stay empty: a wrapper around it would look set and throw when
// called.
AppBypassModel::AppBypassModel(ui::settings::SettingsService& settings,
                               std::vector<std::string> serverApps, Loader loader, QObject* parent)
    : AppBypassModel(settings, std::move(serverApps),
                     loader ? AsyncLoader([loader](LoadDone done) { done(loader()); }) : AsyncLoader(),
                     parent) {}

AppBypassModel::AppBypassModel(ui::settings::SettingsService& settings,
                               std::vector<std::string> serverApps, AsyncLoader loader,
                               QObject* parent)
    : QObject(parent), settings_(settings), server_apps_(std::move(serverApps)),
      loader_(std::move(loader)) {
  connect(&settings_, &ui::settings::SettingsService::changed, this, &AppBypassModel::changed);
}

QVariantList AppBypassModel::entries() const {
  // Rebuilt from the stored list at each read, so the model keeps no second copy of the selection
  // that could fall behind the settings.
  AppBypassSelection selection(server_apps_, settings_.settings().app_bypass_list());
  QVariantList out;
  for (const AppBypassSelection::Entry& entry :
       selection.List(installed_, AppSearchQuery(query_.toStdString()))) {
    out.push_back(QVariantMap{{QStringLiteral("packageName"), Q(entry.packageName)},
                              {QStringLiteral("label"), Q(entry.label)},
                              {QStringLiteral("selected"), entry.selected},
                              {QStringLiteral("recommended"), entry.recommended}});
  }
  return out;
}

void AppBypassModel::setQuery(const QString& fieldText) {
  if (fieldText == query_) return;
  query_ = fieldText;
  emit changed();
}

void AppBypassModel::load() {
  loading_ = true;
  emit changed();
  installed_.clear();
  // Numbers this read. If load() runs twice, the first answer carries 1 while the counter stands
  // at 2, so it is dropped and loading_ stays true until answer 2 arrives. The QPointer covers a
  // page deleted before its answer.
  const uint64_t generation = ++load_generation_;
  auto finish = [self = QPointer<AppBypassModel>(this), generation](Result<std::vector<InstalledAppInfo>> apps) {
    if (!self || generation != self->load_generation_) return;
    // On failure the list stays as load() cleared it, and loading still ends below.
    if (apps) self->installed_ = std::move(*apps);
    self->loading_ = false;
    emit self->changed();
  };
  if (!loader_) return finish(std::vector<InstalledAppInfo>{});
  loader_(std::move(finish));
}

bool AppBypassModel::toggle(const QString& packageName) {
  AppBypassSelection selection(server_apps_, settings_.settings().app_bypass_list());
  AppBypassSelection::Toggle toggle = selection.toggle(packageName.toStdString());
  // Nothing has been stored at this point; the answer is worked out again in confirmDisable().
  if (toggle.confirmFirst) return true;
  Store(toggle.next);
  return false;
}

void AppBypassModel::confirmDisable(const QString& packageName) {
  AppBypassSelection selection(server_apps_, settings_.settings().app_bypass_list());
  AppBypassSelection::Toggle toggle = selection.toggle(packageName.toStdString());
  // Worked out from the settings as they are now. If the list changed while the question was open
  // and no confirmation applies any more, nothing is stored, since a plain toggle could switch the
  // package the other way.
  if (toggle.confirmFirst) Store(toggle.next);
}

bool AppBypassModel::addManual(const QString& fieldText) {
  std::optional<std::string> package = ManualPackageAnswer(fieldText.toStdString());
  if (!package) return false;
  settings_.AddAppBypass(*package);
  emit settingsChanged();
  return true;
}

void AppBypassModel::Store(const std::vector<std::string>& next) {
  // Written before the signal, because the listener may reconnect at once and must find the new
  // list.
  settings_.SetAppBypassList(next);
  emit settingsChanged();
}

DomainBypassModel::DomainBypassModel(ui::settings::SettingsService& settings, QObject* parent)
    : QObject(parent), settings_(settings) {
  connect(&settings_, &ui::settings::SettingsService::changed, this, &DomainBypassModel::changed);
}

QStringList DomainBypassModel::domains() const {
  QStringList out;
  for (const std::string& domain : settings_.settings().custom_bypass_domains()) out << Q(domain);
  return out;
}

QString DomainBypassModel::prompt() const { return Q(DomainDialogPrompt()); }

QString DomainBypassModel::add(const QString& fieldText) {
  std::string text = fieldText.toStdString();
  // A refused entry returns here, before anything is written or announced.
  if (std::optional<std::string> error = validateDomain(text)) return Q(*error);
  std::string stored = sanitizeDomain(text);
  // When sanitizing leaves nothing, there is no write and no reconnect is prompted.
  if (!stored.empty()) {
    settings_.AddCustomBypassDomain(stored);
    emit settingsChanged();
  }
  return {};
}

void DomainBypassModel::remove(const QString& entry) {
  settings_.RemoveCustomBypassDomain(entry.toStdString());
  emit settingsChanged();
}

}  // namespace vantora::mobile::views
