/*
 * Turns what the user does on the settings screen into changes of the settings service, and the
 * service's values into texts and flags for the views. A setter stores the value first; where the
 * connection, the host or autostart depends on it, the follow-up runs through AfterSave once the
 * save has ended. The service's changed signal is passed on as the screen's own, so views read the
 * getters again. Host and update answers can arrive after the screen is gone, so callbacks that
 * use it test a QPointer first.
 */
#include "ui/settings_screen/settings_screen_controller.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <utility>

#include "ui/settings/client_settings.h"
#include "ui/settings/settings_service.h"
#include "ui/settings_screen/settings_screen_ports.h"

namespace vantora::ui::settings_screen {
namespace {

using settings::ClientMode;
using settings::ClientSettings;
using vuru::VuruConnectionStatus;

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

QStringList ToQt(const std::vector<std::string>& list) {
  QStringList out;
  for (const std::string& item : list) out << QString::fromStdString(item);
  return out;
}

std::vector<std::string> FromQt(const QStringList& list) {
  std::vector<std::string> out;
  for (const QString& item : list) out.push_back(item.toStdString());
  return out;
}

constexpr int kSnackMs = 3000;
constexpr int kUpdateSnackMs = 8000;
constexpr int kTestReportSnackMs = 2000;

}  // namespace

// The settings service is used without a null check and must be given; the session may be null,
// and then the host is not asked for its strict flag.
SettingsScreenController::SettingsScreenController(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  QObject::connect(options_.settings, &settings::SettingsService::changed, this,
                   &SettingsScreenController::changed);
  if (options_.session == nullptr) return;
  // The host keeps its own strict flag; the stored one follows it. Nothing else is touched.
  options_.session->getStrictMode([this, alive = QPointer(this)](std::optional<bool> host) {
    // `alive` is tested first because Current() reads through this screen. An empty answer leaves
    // the stored flag alone, and an equal one needs no save.
    if (!alive || !host || *host == Current().strict_kill_switch()) return;
    options_.settings->SetStrictKillSwitch(*host);
  });
}

SettingsScreenController::~SettingsScreenController() = default;

// Reads from the service on every call and keeps no copy, so the getters below show a change as
// soon as the service holds it.
const ClientSettings& SettingsScreenController::Current() const {
  return options_.settings->settings();
}

bool SettingsScreenController::advanced() const {
  return Current().mode() == ClientMode::kAdvanced;
}
QString SettingsScreenController::mode() const {
  return advanced() ? QStringLiteral("advanced") : QStringLiteral("simple");
}
QString SettingsScreenController::modeDescription() const {
  return advanced() ? U("Ручной выбор серверов, способа связи и исключений.")
                    : U("Автоматический выбор узлов и защита на каждый день.");
}
QString SettingsScreenController::themeMode() const {
  return QString::fromStdString(Current().theme_mode());
}
QString SettingsScreenController::transportProtocol() const {
  return QString::fromStdString(Current().transport_protocol());
}
QString SettingsScreenController::transportDescription() const {
  const std::string& protocol = Current().transport_protocol();
  if (protocol == "hysteria2") return U("Основной: высокая скорость и стабильное соединение.");
  if (protocol == "xhttp") return U("Резервный: повышенная проходимость при ограничениях связи.");
  // Any value other than the two above, "auto" among them, gets the automatic text.
  return U("Автоматический выбор: основной режим с переходом на резервный при ограничениях связи.");
}
bool SettingsScreenController::lanBypass() const { return Current().lan_bypass(); }
QStringList SettingsScreenController::customDomains() const {
  return ToQt(Current().custom_bypass_domains());
}
// Shows the count and at most two names: a.com, b.com and c.com give "3 исключений: a.com,
// b.com...", while two domains are listed without the dots.
QString SettingsScreenController::customDomainsSubtitle() const {
  const QStringList domains = customDomains();
  if (domains.isEmpty()) return U("Нет добавленных сайтов (действуют встроенные правила)");
  QString text = QString::number(domains.size()) + U(" исключений: ") +
                 domains.mid(0, 2).join(QStringLiteral(", "));
  if (domains.size() > 2) text += QStringLiteral("...");
  return text;
}
bool SettingsScreenController::strictKillSwitch() const { return Current().strict_kill_switch(); }
QString SettingsScreenController::strictSubtitle() const {
  return strictKillSwitch()
             ? U("Интернет будет заблокирован, пока связь не вернётся или вы не снимете защиту")
             : U("При обрыве интернет ненадолго приостановится, а затем заработает напрямую");
}
bool SettingsScreenController::blockIpv6() const { return Current().block_ipv6(); }
QString SettingsScreenController::ipv6Subtitle() const {
  return blockIpv6() ? U("Не даёт сайтам узнать ваш реальный адрес через новый стандарт сети "
                         "(рекомендуется)")
                     : U("Пропускать IPv6-трафик через защищённый туннель");
}
bool SettingsScreenController::autoConnect() const { return Current().auto_connect(); }
bool SettingsScreenController::autoLaunch() const { return Current().auto_launch(); }
bool SettingsScreenController::closeToTray() const { return Current().close_to_tray(); }
QString SettingsScreenController::updateChannel() const {
  return QString::fromStdString(Current().update_channel());
}
// Every channel but "stable" is described as beta, the default "vuru" included.
QString SettingsScreenController::updateChannelSubtitle() const {
  return Current().update_channel() == "stable"
             ? U("Стабильный (только проверенные релизы)")
             : U("Бета-тестирование (ранний доступ к новым функциям)");
}
bool SettingsScreenController::sendCrashReports() const { return Current().send_crash_reports(); }
bool SettingsScreenController::testReportShown() const {
  return Current().send_crash_reports() && Current().update_channel() == "vuru";
}
QString SettingsScreenController::versionText() const { return U("Версия ") + options_.version; }
// With version 1.2 and build number 34 this gives "Vantora 1.2 (сборка 34)"; an empty build number
// leaves the brackets out.
QString SettingsScreenController::footerText() const {
  QString text = U("Vantora ") + options_.version;
  if (!options_.buildNumber.isEmpty()) text += U(" (сборка ") + options_.buildNumber + U(")");
  return text;
}

// Messages raised while the screen is not shown are dropped, not kept for later.
void SettingsScreenController::Snack(const char* text, const char* key, int duration_ms) {
  if (shown_) emit snack(U(text), U(key), duration_ms);
}

// `then` also runs when the setter changed nothing, because the service returns a finished future
// in that case. The future carries no result, so `then` does not learn whether the file was
// written.
void SettingsScreenController::AfterSave(const QFuture<void>& save, std::function<void()> then) {
  // The save ends on the saver's thread. Its continuation runs `then` on the application's thread,
  // where this screen lives, and not at all once the screen is gone: the screen is looked for there,
  // not on the saver's thread (a continuation bound to the screen itself would meet it gone).
  QPointer<SettingsScreenController> self(this);
  // QFuture::then is not a const member, so it is called on a copy, which shares its state with
  // `save`.
  QFuture<void>(save).then([self, then = std::move(then)]() mutable {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [self, then = std::move(then)] {
      if (self) then();
    });
  });
}

// An attempt still under way counts as active, because it was started with the earlier settings. A
// null session gives false, which is why ApplyWithReconnectIfNeeded can use the session without a
// check of its own.
bool SettingsScreenController::ConnectionActive() const {
  if (options_.session == nullptr) return false;
  switch (options_.session->getStatus().status) {
    case VuruConnectionStatus::kConnected:
    case VuruConnectionStatus::kConnecting:
    case VuruConnectionStatus::kReconnecting:
      return true;
    default:
      return false;
  }
}

void SettingsScreenController::ApplyWithReconnectIfNeeded() {
  if (!ConnectionActive()) return;
  Snack(kSnackReconnecting, kSnackReconnectingKey, kSnackMs);
  // Current() is read when the reconnect starts, so changes made while the save was running are
  // included. The callback captures nothing and may therefore outlive the screen.
  options_.session->reconnect(Current(), [](HostOutcome failure) {
    if (failure) {
      qDebug().noquote() << QStringLiteral("Settings apply reconnect error: ") + failure->Text();
    }
  });
}

// Simple mode is stored at once. Advanced mode only raises a request here; the stored mode stays
// as it is until answerAdvancedMode(true) is called.
void SettingsScreenController::selectMode(const QString& value) {
  const ClientMode wanted = settings::ClientModeFromString(value.toStdString());
  if (wanted == Current().mode()) return;
  if (wanted == ClientMode::kAdvanced) {
    emit advancedModeConfirmationRequested();
    return;
  }
  options_.settings->SetClientMode(ClientMode::kSimple);
}

void SettingsScreenController::answerAdvancedMode(bool confirmed) {
  // A refusal leaves the selector on the stored mode: tell the views to show it again.
  if (!confirmed) {
    emit changed();
    return;
  }
  options_.settings->SetClientMode(ClientMode::kAdvanced);
}

// The theme has no bearing on the connection, so nothing follows the save.
void SettingsScreenController::selectTheme(const QString& value) {
  options_.settings->SetThemeMode(value.toStdString());
}

void SettingsScreenController::selectTransport(const QString& value) {
  AfterSave(options_.settings->SetTransportProtocol(value.toStdString()),
            [this] { ApplyWithReconnectIfNeeded(); });
}

void SettingsScreenController::setLanBypass(bool value) {
  AfterSave(options_.settings->SetLanBypass(value), [this] { ApplyWithReconnectIfNeeded(); });
}

// Runs in three steps: the flag is saved, the host is told, and the reconnect starts after the
// host has answered, whatever the answer was.
void SettingsScreenController::setStrictKillSwitch(bool value) {
  AfterSave(options_.settings->SetStrictKillSwitch(value), [this, value] {
    if (options_.session == nullptr) {
      ApplyWithReconnectIfNeeded();
      return;
    }
    // A refusal keeps the user's choice; the next start of the screen copies the host's back.
    options_.session->setStrictMode(value, [this, alive = QPointer(this)](HostOutcome) {
      // AfterSave checked the screen before the host was asked; the answer comes later and needs
      // its own check.
      if (alive) ApplyWithReconnectIfNeeded();
    });
  });
}

void SettingsScreenController::setBlockIpv6(bool value) {
  AfterSave(options_.settings->SetBlockIpv6(value), [this] { ApplyWithReconnectIfNeeded(); });
}

// The host is told the new value, but a running connection is left as it is. The host's outcome is
// ignored and the stored value stays.
void SettingsScreenController::setAutoConnect(bool value) {
  AfterSave(options_.settings->SetAutoConnect(value), [this, value] {
    if (options_.session != nullptr) options_.session->setAutoConnect(value, [](HostOutcome) {});
  });
}

void SettingsScreenController::setAutoLaunch(bool value) {
  AfterSave(options_.settings->SetAutoLaunch(value), [this, value] {
    if (options_.autostart == nullptr) return;
    std::expected<void, QString> done = options_.autostart->setEnabled(value);
    // A failure to change autostart is logged and the stored setting is kept.
    if (!done) qDebug().noquote() << QStringLiteral("Autostart toggle error: ") + done.error();
  });
}

void SettingsScreenController::setCloseToTray(bool value) {
  options_.settings->SetCloseToTray(value);
}

void SettingsScreenController::setSendCrashReports(bool value) {
  // The change function receives the current settings and returns a copy with this one field
  // replaced, so the others keep their values.
  options_.settings->Update(
      [value](const ClientSettings& s) { return s.CopyWith({.send_crash_reports = value}); });
}

void SettingsScreenController::openUpdateChannelDialog() {
  emit updateChannelDialogRequested(updateChannel());
}

void SettingsScreenController::chooseUpdateChannel(const QString& channel) {
  if (channel.isEmpty() || channel == updateChannel()) return;
  options_.settings->SetUpdateChannel(channel.toStdString());
}

// Works on the list the view is editing and stores nothing; saveCustomDomains does that. Case
// counts in the comparison: adding "Example.com" to a list with "example.com" gives two entries,
// while " example.com " is trimmed and found present.
QStringList SettingsScreenController::addCustomDomain(const QStringList& domains,
                                                      const QString& text) {
  const QString entry = text.trimmed();
  if (entry.isEmpty() || domains.contains(entry, Qt::CaseSensitive)) return domains;
  QStringList out = domains;
  out << entry;
  return out;
}

void SettingsScreenController::saveCustomDomains(const QStringList& domains) {
  // AfterSave runs its follow-up even for an unchanged value, so without this check saving the
  // same list would reconnect an active connection.
  if (FromQt(domains) == Current().custom_bypass_domains()) return;
  AfterSave(options_.settings->SetCustomBypassDomains(FromQt(domains)),
            [this] { ApplyWithReconnectIfNeeded(); });
}

void SettingsScreenController::requestReset() { emit resetConfirmationRequested(); }

// After the defaults are saved, the parts outside the settings file are brought into line:
// autostart is switched on and the host's strict flag off, as in the defaults. The message and the
// reconnect come last.
void SettingsScreenController::answerReset(bool confirmed) {
  if (!confirmed) return;
  AfterSave(options_.settings->ResetToDefaults(), [this] {
    // The defaults start the client at logon; a failure changes nothing of the reset.
    if (options_.autostart != nullptr) options_.autostart->setEnabled(true);
    // Captured by copy in the host callback below, because this local is gone by the time a late
    // answer arrives. It uses the screen, so the caller has to know that the screen still exists.
    auto finish = [this] {
      Snack(kSnackReset, kSnackResetKey, kSnackMs);
      ApplyWithReconnectIfNeeded();
    };
    if (options_.session == nullptr) {
      finish();
      return;
    }
    options_.session->setStrictMode(false, [alive = QPointer(this), finish](HostOutcome) {
      if (alive) finish();
    });
  });
}

// One check runs at a time: the flag is set before the request and cleared by its answer. When
// onCheckForUpdate is given, it takes over and the flag is not touched.
void SettingsScreenController::checkForUpdate() {
  if (checking_update_) return;
  if (options_.onCheckForUpdate) {
    options_.onCheckForUpdate();
    return;
  }
  if (!options_.checkForUpdates) return;
  checking_update_ = true;
  emit changed();
  options_.checkForUpdates([this, alive = QPointer(this)](UpdateCheckOutcome outcome) {
    if (!alive) return;
    switch (outcome.kind) {
      case UpdateCheckOutcome::Kind::kAvailable:
        // This leaves the switch and not the callback, so the flag below is still cleared for a
        // hidden screen.
        if (!shown_) break;
        if (outcome.install) {
          // Kept before the signal is sent, so a listener that calls installOfferedUpdate straight
          // away finds it.
          offered_update_ = std::move(outcome.install);
          emit updateOffered(U(kSnackUpdateAvailable) + outcome.version);
        } else {
          emit snack(U(kSnackUpdateAvailable) + outcome.version, QString(), kUpdateSnackMs);
        }
        break;
      case UpdateCheckOutcome::Kind::kUpToDate:
        Snack(kSnackUpToDate, "", kSnackMs);
        break;
      case UpdateCheckOutcome::Kind::kFailed:
        Snack(kSnackUpdateFailed, "", kSnackMs);
        break;
    }
    checking_update_ = false;
    emit changed();
  });
}

// One callback serves both ways out, so a missing reporter shows the same message as a failed
// delivery.
void SettingsScreenController::sendTestReport() {
  auto answer = [this, alive = QPointer(this)](bool delivered) {
    if (!alive) return;
    Snack(delivered ? kSnackTestReportSent : kSnackTestReportFailed, "", kTestReportSnackMs);
  };
  // Without a crash reporter nothing can be delivered.
  if (!options_.sendTestReport) return answer(false);
  options_.sendTestReport(std::move(answer));
}

void SettingsScreenController::installOfferedUpdate() {
  // The offer is emptied before it runs, so a second call does nothing until another check offers
  // an update.
  std::function<void()> install = std::exchange(offered_update_, nullptr);
  if (install) install();
}

void SettingsScreenController::openDiagnostics() {
  if (options_.onOpenDiagnostics) options_.onOpenDiagnostics();
}

// The caller's handler is used when there is one, except in advanced mode with
// reportThroughCallerInSimpleModeOnly set; then the feedback page opens, as it does with no
// handler.
void SettingsScreenController::reportProblem() {
  const bool through_caller =
      options_.onReportProblem && !(options_.reportThroughCallerInSimpleModeOnly && advanced());
  if (!through_caller) {
    if (options_.openFeedbackPage) options_.openFeedbackPage();
    return;
  }
  // An embedded screen opens support first, and the caller's handler runs after it.
  if (options_.embedded && options_.openSupport) options_.openSupport();
  options_.onReportProblem();
}

}  // namespace vantora::ui::settings_screen
