#include "ui/settings_screen/vuru_settings_session.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "ui/vuru/vuru_session_operations.h"
#include "ui/vuru/vuru_status_poller.h"
#include "ui/vuru/vuru_vpn_service_ipc.h"

namespace vantora::ui::settings_screen {
namespace {

using vuru::VuruReplyResult;
using vuru::VuruVpnException;
using vuru::VuruVpnServiceIpc;

bool Accepted(const QJsonObject& reply) { return reply.value(QStringLiteral("ok")) == true; }

// A refused reply's failure: its `error` code (else `fallback`) with the user's text for it.
VuruVpnException Refusal(const QJsonObject& reply, const char* fallback) {
  const QJsonValue error = reply.value(QStringLiteral("error"));
  const QString code = error.isString() && !error.toString().isEmpty()
                           ? error.toString()
                           : QString::fromUtf8(fallback);
  return VuruVpnException{code, VuruVpnServiceIpc::TranslateError(code), std::nullopt};
}

QString Params(const char* key, bool value) {
  return QString::fromUtf8(
      QJsonDocument(QJsonObject{{QString::fromUtf8(key), value}}).toJson(QJsonDocument::Compact));
}

}  // namespace

VuruSettingsSession::VuruSettingsSession(vuru::VuruVpnServiceIpc* ipc,
                                         vuru::VuruStatusPoller* poller,
                                         vuru::VuruSessionOperations* operations)
    : ipc_(ipc), poller_(poller), operations_(operations) {}

vuru::VuruVpnStatus VuruSettingsSession::getStatus() const { return poller_->status(); }

void VuruSettingsSession::getStrictMode(std::function<void(std::optional<bool>)> done) {
  // Only an accepted status reply tells the host's mode: a failed query must not read as "off".
  vuru::VuruStatusPoller* poller = poller_;
  ipc_->RequestWithEpochRetry(QStringLiteral("vuru_vpn_status"), kStatusQueryBudget, std::nullopt,
                              nullptr, [poller, done = std::move(done)](VuruReplyResult result) {
                                if (!result || !Accepted(*result)) return done(std::nullopt);
                                poller->ApplyStatusResponse(*result);
                                done(poller->status().strictMode);
                              });
}

void VuruSettingsSession::setStrictMode(bool value, HostDone done) {
  vuru::VuruStatusPoller* poller = poller_;
  ipc_->RequestWithEpochRetry(QStringLiteral("set_vuru_strict_mode"), kHostFlagBudget,
                              Params("strictMode", value), nullptr,
                              [poller, done = std::move(done)](VuruReplyResult result) {
                                if (!result) return done(result.error());
                                if (!Accepted(*result))
                                  return done(Refusal(*result, "set_strict_mode_failed"));
                                poller->ApplyStatusResponse(*result);
                                done(std::nullopt);
                              });
}

void VuruSettingsSession::setAutoConnect(bool value, HostDone done) {
  ipc_->RequestWithEpochRetry(QStringLiteral("set_vuru_auto_connect"), kHostFlagBudget,
                              Params("autoConnect", value), nullptr,
                              [done = std::move(done)](VuruReplyResult result) {
                                if (!result) return done(result.error());
                                if (!Accepted(*result))
                                  return done(Refusal(*result, "set_auto_connect_failed"));
                                done(std::nullopt);
                              });
}

void VuruSettingsSession::reconnect(const settings::ClientSettings& settings, HostDone done) {
  // The session operations have no reconnect of their own yet; once they do, it belongs here.
  // Stop and connect report their outcomes through the published status, never to the caller.
  vuru::VuruSessionOperations* operations = operations_;
  operations_->disconnect([operations, settings, done = std::move(done)] {
    operations->connect({.settings = settings}, [done] { done(std::nullopt); });
  });
}

}  // namespace vantora::ui::settings_screen
