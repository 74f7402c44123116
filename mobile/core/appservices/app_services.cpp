/*
 * Fills two hooks in the controller's options that pass work to the crash report service, and
 * copies the client settings a connection uses into a plain struct. The hooks only post lambdas to
 * the service through Qt's queue, so the thread that calls them does not wait for the service.
 */
#include "mobile/core/appservices/app_services.h"

#include <QMetaObject>
#include <QPointer>

#include "ui/settings/client_settings.h"
#include "ui/settings/settings_service.h"
#include "ui/support/crash_report_service.h"

namespace vantora::mobile {

void UseCrashReportService(MobileVpnControllerOptions& options,
                           ui::settings::SettingsService* settings,
                           ui::support::CrashReportService* reports) {
  if (reports == nullptr) reports = &ui::support::CrashReportService::instance();
  QPointer<ui::support::CrashReportService> service(reports);
  QPointer<ui::settings::SettingsService> followed(settings);
  // The queued lambda reads `followed` when it runs, so a settings object destroyed in between
  // arrives as null, not as a dangling pointer.
  options.useCrashReportSettings = [service, followed] {
    QMetaObject::invokeMethod(
        service.data(), [service, followed] { service->configure(followed.data()); },
        Qt::QueuedConnection);
  };
  // The report is captured by value because the caller's reference may be gone by the time the
  // queued lambda runs.
  options.reportError = [service](const ConnectionErrorReport& report) {
    QMetaObject::invokeMethod(
        service.data(),
        [service, report] {
          // An empty subscription id is passed on as no value, not as an empty string.
          service->reportError(
              QString::fromStdString(report.code),
              {.errorMessage = QString::fromStdString(report.message),
               .platform = QString::fromStdString(report.platform),
               .subId = report.subscriptionId.empty()
                            ? std::nullopt
                            : std::optional<QString>(QString::fromStdString(report.subscriptionId))});
        },
        Qt::QueuedConnection);
  };
}

MobileConnectSettings ConnectSettingsOf(const ui::settings::ClientSettings& settings) {
  return {.transportProtocol = settings.transport_protocol(),
          .perAppBypass = settings.app_bypass_list(),
          .customBypassDomains = settings.custom_bypass_domains(),
          .lanBypass = settings.lan_bypass(),
          .gameBypass = settings.game_bypass(),
          .blockIpv6 = settings.block_ipv6()};
}

}  // namespace vantora::mobile
