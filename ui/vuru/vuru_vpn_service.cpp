/*
 * Builds the parts of the session client, wires them together and passes the view's calls on to
 * them. The poller asks for the status through the request layer and reaches the operations, the
 * crash reports and the update check through hooks, while the session id it learns flows back into
 * later requests. Parts hold plain pointers to one another, so the order in which they are made
 * and destroyed matters. Crash reports gain their diagnostics and link here before they are sent.
 */
#include "ui/vuru/vuru_vpn_service.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <nlohmann/json.hpp>

#include "ui/conflicts/conflict_process_controller.h"
#include "ui/conflicts/service_conflict_close.h"
#include "ui/diagnostics/windows_connection_diagnostics.h"
#include "ui/support/crash_report_service.h"
#include "ui/update/install_guard.h"

namespace vantora::ui::vuru {
namespace {

// Converts by way of compact JSON text, since the two libraries share no type; the ordered form
// keeps the members as that text lists them.
nlohmann::ordered_json ToJson(const QJsonObject& object) {
  return nlohmann::ordered_json::parse(
      QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString());
}

}  // namespace

support::CrashReportArgs ConnectionErrorReport(const CrashReport& crash) {
  // Starts as an empty object, so a report without a conflict still has an object to put the
  // diagnostics in.
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  if (crash.stackTrace) {
    // For a WFP conflict the stack text is a JSON object, and its members become the details. Any
    // other text fails to parse or is no object, and adds nothing.
    const QJsonDocument conflict = QJsonDocument::fromJson(crash.stackTrace->toUtf8());
    if (conflict.isObject()) details = ToJson(conflict.object());
  }
  // Set after the conflict's members, because taking those replaces the whole object.
  details["windowsDiagnostics"] = crash.windowsDiagnostics;
  return {.errorMessage = crash.errorMessage,
          .stackTrace = crash.stackTrace,
          .details = std::move(details),
          .platform = QStringLiteral("windows"),
          .subId = support::CrashReportService::extractSubId(crash.subscriptionUrl)};
}

std::unique_ptr<VuruVpnService> VuruVpnService::create(QObject* parent) {
  Parts parts;
  parts.report_crash = [](const CrashReport& crash) {
    support::CrashReportService::instance().reportError(crash.code, ConnectionErrorReport(crash));
  };
  // Status errors stay quiet while the service and the program are being replaced.
  parts.update_install_active = &update::UpdateInstallGuard::isActive;
  return std::make_unique<VuruVpnService>(std::move(parts), parent);
}

// Members are initialised in the order of their declaration, not of this list: diagnostics_ reads
// own_diagnostics_, and ipc_ needs both transport_ and diagnostics_, so those must stay declared
// first.
VuruVpnService::VuruVpnService(Parts parts, QObject* parent)
    : QObject(parent),
      own_diagnostics_(parts.diagnostics == nullptr
                           ? std::make_unique<diagnostics::WindowsConnectionDiagnostics>(parts.clock)
                           : nullptr),
      diagnostics_(parts.diagnostics != nullptr ? parts.diagnostics : own_diagnostics_.get()),
      transport_(parts.transport ? std::make_unique<NativeVuruVpnTransport>(*parts.transport)
                                 : std::make_unique<NativeVuruVpnTransport>()),
      ipc_(std::make_unique<VuruVpnServiceIpc>(transport_.get(), diagnostics_)),
      clock_(parts.clock != nullptr ? parts.clock : &Clock::System()),
      processes_(parts.processes != nullptr
                     ? std::move(parts.processes)
                     : std::make_unique<conflicts::WindowsConflictProcessController>()),
      resolver_clock_(parts.resolver_clock != nullptr ? parts.resolver_clock
                                                      : &conflicts::SystemResolverClock()) {
  VuruStatusPoller::Hooks hooks;
  // The hooks keep this plain pointer. It stays valid for them because ipc_ is declared before
  // poller_ and so is destroyed after it.
  VuruVpnServiceIpc* ipc = ipc_.get();
  hooks.request_status = [ipc](std::function<void()> on_restart, VuruReplyCallback done) {
    ipc->RequestWithEpochRetry(QStringLiteral("vuru_vpn_status"), kStatusBudget, std::nullopt,
                               std::move(on_restart), std::move(done));
  };
  hooks.host_epoch = [ipc] { return ipc->hostEpoch(); };
  hooks.messages = {
      .connect_error =
          [ipc](const QString& code, const std::optional<QString>& message) {
            return ipc->ConnectErrorMessage(code, message);
          },
      .translate = [](const QString& text) { return VuruVpnServiceIpc::TranslateError(text); },
  };
  if (parts.report_crash) {
    // Called before the reported status becomes current.
    hooks.report_crash = [this, report = std::move(parts.report_crash)](const CrashReport& crash) {
      // The report arrives read-only, so a copy takes the two fields added here. The diagnostics
      // are built from the report's own status, as currentStatus() still gives the one before it.
      CrashReport full = crash;
      full.windowsDiagnostics = ReportDiagnostics(crash.status);
      full.subscriptionUrl = subscriptionUrl();
      report(full);
    };
  }
  hooks.update_install_active = std::move(parts.update_install_active);
  // The operations exist before the first poll can fire; the hook reaches them through `this`.
  hooks.resume_connect = [this](std::function<void()> after) {
    operations_->resumeConnect(std::move(after));
  };
  poller_ = std::make_unique<VuruStatusPoller>(std::move(hooks), clock_);

  // Two levels of optional: an outer none picks the default file, while an outer value holding
  // none asks for memory only.
  subscriptions_ = std::make_unique<VuruSubscriptionStore>(
      parts.subscription_file ? *parts.subscription_file
                              : VuruSubscriptionStore::DefaultStorageFile());
  detector_ = parts.adapters ? std::make_unique<conflicts::VuruConflictDetector>(*parts.adapters)
                             : std::make_unique<conflicts::VuruConflictDetector>();
  resolver_ = std::make_unique<conflicts::VuruConflictResolver>(
      processes_.get(), conflicts::ServiceCloseThrough(ipc), resolver_clock_);
  // Made last because it takes pointers to the poller, the store and the detector; being declared
  // last, it is also destroyed first.
  operations_ = std::make_unique<VuruSessionOperations>(
      ipc, poller_.get(), subscriptions_.get(), detector_.get(),
      parts.ui_pid.value_or(QCoreApplication::applicationPid()));

  // Connected first, so the requests carry the session before any follower of the status runs.
  connect(poller_.get(), &VuruStatusPoller::statusChanged, this,
          [this] { ipc_->setSessionId(poller_->sessionId().value_or(QString())); });
}

// Members are destroyed in reverse order of declaration, so operations_ goes before poller_, whose
// resume hook calls into it.
VuruVpnService::~VuruVpnService() {
  // The poller's timer must not reach operations that are already gone.
  poller_->StopStatusPolling();
}

nlohmann::ordered_json VuruVpnService::connectionDiagnostics() const {
  // The epoch and the session id enter the snapshot only as present or not; an empty string counts
  // as absent.
  const std::optional<QString>& epoch = ipc_->hostEpoch();
  return diagnostics_->Snapshot(ConnectionStateMap(
      currentStatus(), poller_->sessionId().has_value() && !poller_->sessionId()->isEmpty(),
      epoch.has_value() && !epoch->isEmpty()));
}

nlohmann::ordered_json VuruVpnService::ReportDiagnostics(const VuruVpnStatus& reported) const {
  nlohmann::ordered_json snapshot = connectionDiagnostics();
  nlohmann::ordered_json& state = snapshot["state"];
  // The two false arguments stand for session and epoch and are not used: neither is among the
  // keys copied below, so the snapshot keeps the real values.
  const nlohmann::ordered_json facts = ToJson(ConnectionStateMap(reported, false, false));
  for (const char* key : {"state", "healthy", "protectionActive", "cleanupVerified", "strictMode",
                          "fallbackDirect", "reconnectAttempt"}) {
    if (const auto fact = facts.find(key); fact != facts.end()) {
      state[key] = *fact;
    } else {
      // A fact the reported status lacks must not survive from the current one. If the current
      // status has a reconnectAttempt and the reported one has none, the key is removed.
      state.erase(key);
    }
  }
  return snapshot;
}

QString VuruVpnService::subscriptionUrl() const {
  // Uses the held subscription without touching the file, which keeps this const and cheap enough
  // for a crash report.
  const auto& held = subscriptions_->updateSubscription();
  return held ? held->url : QString();
}

void VuruVpnService::refreshStatus(std::function<void(const VuruVpnStatus&)> done) {
  poller_->RefreshStatus(std::move(done));
}

void VuruVpnService::getStatus(std::function<void(const VuruVpnStatus&)> done) {
  poller_->GetStatus(std::move(done));
}

std::optional<VuruSubscription> VuruVpnService::getSubscription() {
  return subscriptions_->getSubscription();
}

std::optional<VuruSubscription> VuruVpnService::updateSubscription() const {
  return subscriptions_->updateSubscription();
}

std::expected<VuruSubscription, QString> VuruVpnService::saveSubscriptionLink(const QString& link) {
  std::expected<VuruSubscription, QString> saved = subscriptions_->saveSubscription(link);
  // One fresh status for the new link.
  if (saved) poller_->ScheduleNextPoll();
  return saved;
}

}  // namespace vantora::ui::vuru
