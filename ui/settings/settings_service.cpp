/*
 * Holds the current settings in memory and writes them to storage on a thread of its own. The
 * setters build a changed copy and pass it through Update to UpdateSettings, which drops equal
 * values, stores the new one, emits changed and queues a save. Enqueue posts each write to an
 * object living on the saver thread, so writes run one at a time in the order they were asked for.
 * The returned future finishes when its write has been tried, whether or not that worked.
 */
#include "ui/settings/settings_service.h"

#include <QDebug>
#include <QMetaObject>
#include <QPromise>
#include <algorithm>

#include "ui/settings/setting_text.h"

namespace vantora::ui::settings {
namespace {

// An already finished future for calls that change nothing. It says nothing about earlier saves,
// which may still be queued.
QFuture<void> Done() { return QtFuture::makeReadyFuture(); }

}  // namespace

SettingsService::SettingsService(QObject* parent)
    : SettingsService(DefaultSettingsStorage(), parent) {}

SettingsService::SettingsService(std::unique_ptr<SettingsStorage> storage, QObject* parent)
    : QObject(parent), storage_(std::move(storage)) {
  // The context object has no parent because Qt refuses to move an object with a parent to another
  // thread. It is deleted through deleteLater when the saver thread finishes.
  saver_context_ = new QObject();
  saver_context_->moveToThread(&saver_);
  QObject::connect(&saver_, &QThread::finished, saver_context_, &QObject::deleteLater);
  saver_.start();
}

SettingsService::~SettingsService() {
  // Saves run in order, so the last one ending means every one has.
  last_save_.waitForFinished();
  saver_.quit();
  saver_.wait();
}

std::unique_ptr<SettingsService> SettingsService::Create() {
  // Load runs before the caller gets the service, so the caller cannot yet be connected to the
  // changed signal it emits and should read the settings directly.
  auto service = std::make_unique<SettingsService>();
  service->Load();
  return service;
}

void SettingsService::Load() {
  std::optional<std::string> text = storage_->Read();
  // Missing or blank text leaves settings_ as it is. Text that is present but unusable replaces it
  // with the defaults, through FromRawJson.
  if (text && !TrimText(*text).empty()) settings_ = ClientSettings::FromRawJson(*text);
  loaded_ = true;
  emit changed();
}

QFuture<void> SettingsService::Update(
    const std::function<ClientSettings(const ClientSettings&)>& change) {
  return UpdateSettings(change(settings_));
}

QFuture<void> SettingsService::UpdateSettings(const ClientSettings& value) {
  if (value == settings_) return Done();
  // The new value is in place before the signal, so directly connected listeners already see it.
  // Save then serialises settings_ rather than value, so a change made by such a listener is not
  // overwritten by an older text.
  settings_ = value;
  emit changed();
  return Save();
}

QFuture<void> SettingsService::Save() { return Enqueue(settings_.ToRawJson(), false); }

// Unlike UpdateSettings, this does not compare first: it signals, clears and writes even when the
// settings already equal the defaults.
QFuture<void> SettingsService::ResetToDefaults() {
  settings_ = ClientSettings();
  emit changed();
  return Enqueue(settings_.ToRawJson(), true);
}

// Takes finished text rather than the settings, so the saver thread never reads settings_ while
// the calling thread changes it.
QFuture<void> SettingsService::Enqueue(std::string text, bool clear_first) {
  // QPromise can only be moved; the shared pointer lets the queued function be copied and keeps
  // the promise alive until it has run.
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  last_save_ = promise->future();
  QMetaObject::invokeMethod(
      saver_context_,
      [storage = storage_.get(), text = std::move(text), clear_first, promise] {
        // Clearing and writing happen within one queued call, so no other save can land between
        // them.
        if (clear_first) storage->Clear();
        if (Status written = storage->Write(text); !written) {
          qDebug().noquote() << QStringLiteral("SettingsService.save error: ") +
                                    QString::fromStdString(written.error().Text());
        }
        // Reached after a failed write too. The error is only logged, so a caller cannot learn of
        // it from the future, but nobody waits forever.
        promise->finish();
      },
      Qt::QueuedConnection);
  return last_save_;
}

QFuture<void> SettingsService::Change(const ClientSettingsChange& change) {
  // Capturing by reference is enough, because Update calls the function before it returns.
  return Update([&change](const ClientSettings& current) { return current.CopyWith(change); });
}

QFuture<void> SettingsService::SetClientMode(ClientMode mode) {
  if (mode == settings_.mode()) return Done();
  return Change({.mode = mode});
}

QFuture<void> SettingsService::SetThemeMode(std::string_view mode) {
  // Normalising before the comparison means that " DARK " counts as no change when the theme is
  // already "dark".
  std::string normalized = NormalizeThemeSetting(mode);
  if (normalized == settings_.theme_mode()) return Done();
  return Change({.theme_mode = normalized});
}

QFuture<void> SettingsService::SetTransportProtocol(const std::string& protocol) {
  if (protocol == settings_.transport_protocol()) return Done();
  return Change({.transport_protocol = protocol});
}

QFuture<void> SettingsService::SetStrictKillSwitch(bool value) {
  if (value == settings_.strict_kill_switch()) return Done();
  return Change({.strict_kill_switch = value});
}

QFuture<void> SettingsService::SetLanBypass(bool value) {
  if (value == settings_.lan_bypass()) return Done();
  return Change({.lan_bypass = value});
}

QFuture<void> SettingsService::SetBlockIpv6(bool value) {
  if (value == settings_.block_ipv6()) return Done();
  return Change({.block_ipv6 = value});
}

QFuture<void> SettingsService::SetAutoLaunch(bool value) {
  if (value == settings_.auto_launch()) return Done();
  return Change({.auto_launch = value});
}

QFuture<void> SettingsService::SetAutoConnect(bool value) {
  if (value == settings_.auto_connect()) return Done();
  return Change({.auto_connect = value});
}

QFuture<void> SettingsService::SetCloseToTray(bool value) {
  if (value == settings_.close_to_tray()) return Done();
  return Change({.close_to_tray = value});
}

QFuture<void> SettingsService::SetUpdateChannel(const std::string& channel) {
  if (channel == settings_.update_channel()) return Done();
  return Change({.update_channel = channel});
}

// No early comparison here; UpdateSettings finds an identical list equal. Entries are stored as
// given, without the trimming and lower-casing that AddCustomBypassDomain does.
QFuture<void> SettingsService::SetCustomBypassDomains(const std::vector<std::string>& domains) {
  return Change({.custom_bypass_domains = domains});
}

QFuture<void> SettingsService::SetAppBypassList(const std::vector<std::string>& apps) {
  return Change({.app_bypass_list = apps});
}

QFuture<void> SettingsService::AddCustomBypassDomain(std::string_view domain) {
  std::string entry = LowerText(TrimText(domain));
  const auto& list = settings_.custom_bypass_domains();
  // The comparison uses the normalised entry, so adding " Example.com " after "example.com"
  // changes nothing. Blank input is ignored.
  if (entry.empty() || std::find(list.begin(), list.end(), entry) != list.end()) return Done();
  // list refers to the live settings, so the change is made on a copy, which UpdateSettings can
  // then compare with the old value.
  std::vector<std::string> next = list;
  next.push_back(std::move(entry));
  return SetCustomBypassDomains(next);
}

QFuture<void> SettingsService::RemoveCustomBypassDomain(std::string_view domain) {
  std::string entry = LowerText(TrimText(domain));
  const auto& list = settings_.custom_bypass_domains();
  if (std::find(list.begin(), list.end(), entry) == list.end()) return Done();
  std::vector<std::string> next;
  // Drops each matching item, not just the first, since a list read from the file may hold
  // duplicates.
  std::copy_if(list.begin(), list.end(), std::back_inserter(next),
               [&entry](const std::string& item) { return item != entry; });
  return SetCustomBypassDomains(next);
}

QFuture<void> SettingsService::AddAppBypass(std::string_view app) {
  // Only trimmed, not lower-cased as domains are: "App" and "app" are two separate entries.
  std::string entry = TrimText(app);
  const auto& list = settings_.app_bypass_list();
  if (entry.empty() || std::find(list.begin(), list.end(), entry) != list.end()) return Done();
  std::vector<std::string> next = list;
  next.push_back(std::move(entry));
  return SetAppBypassList(next);
}

}  // namespace vantora::ui::settings
