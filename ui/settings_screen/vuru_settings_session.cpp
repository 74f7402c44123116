/*
 * Carries the settings screen's requests to the host through three objects it borrows. The
 * published status comes from the poller, a strict mode query goes over IPC and feeds its reply
 * back into that poller, and changes go to the session operations.
 */
#include "ui/settings_screen/vuru_settings_session.h"

#include "ui/vuru/vuru_session_operations.h"
#include "ui/vuru/vuru_status_poller.h"
#include "ui/vuruipc/vuru_vpn_service_ipc.h"

namespace vantora::ui::settings_screen {

// The pointers are kept as given and not owned, so all three objects have to outlive this one.
VuruSettingsSession::VuruSettingsSession(vuru::VuruVpnServiceIpc* ipc,
                                         vuru::VuruStatusPoller* poller,
                                         vuru::VuruSessionOperations* operations)
    : ipc_(ipc), poller_(poller), operations_(operations) {}

vuru::VuruVpnStatus VuruSettingsSession::getStatus() const { return poller_->status(); }

void VuruSettingsSession::getStrictMode(std::function<void(std::optional<bool>)> done) {
  // Only an accepted status reply tells the host's mode: a failed query must not read as "off".
  vuru::VuruStatusPoller* poller = poller_;
  ipc_->RequestWithEpochRetry(QStringLiteral("vuru_vpn_status"), vuru::kStatusBudget,
                              std::nullopt, nullptr,
                              [poller, done = std::move(done)](vuru::VuruReplyResult result) {
                                // Strict comparison: a reply where "ok" is missing or is anything
                                // but the boolean true counts as failed.
                                if (!result ||
                                    result->value(QStringLiteral("ok")) != QJsonValue(true)) {
                                  return done(std::nullopt);
                                }
                                // Applied first, so that the mode passed on is read from the
                                // updated status.
                                poller->ApplyStatusResponse(*result);
                                done(poller->status().strictMode);
                              });
}

void VuruSettingsSession::setStrictMode(bool value, HostDone done) {
  operations_->setStrictMode(value, std::move(done));
}

void VuruSettingsSession::setAutoConnect(bool value, HostDone done) {
  operations_->setAutoConnect(value, std::move(done));
}

// An outcome of none therefore says that the attempt ended, not that it connected.
void VuruSettingsSession::reconnect(const settings::ClientSettings& settings, HostDone done) {
  // Stop and connect report their outcomes through the published status, never to the caller.
  operations_->reconnect(settings, [done = std::move(done)] { done(std::nullopt); });
}

}  // namespace vantora::ui::settings_screen
