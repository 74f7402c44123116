// The session operations that are one request each and fail with a VuruVpnException: the host's
// retry, strict mode, auto-connect and the support report.
#include <QJsonDocument>
#include <QPointer>

#include "ui/vuru/vuru_session_operations.h"

namespace vantora::ui::vuru {
namespace {

// The first four name a refusal that brings no usable `error`. The last one is for an accepted
// report reply that has no path.
constexpr char kRetryFailed[] = "retry_failed";
constexpr char kStrictModeFailed[] = "set_strict_mode_failed";
constexpr char kAutoConnectFailed[] = "set_auto_connect_failed";
constexpr char kSaveReportFailed[] = "save_report_failed";
constexpr char kInvalidReportPath[] = "invalid_report_path";

// Compact output has no spaces or line breaks, so a flag is sent as {"strictMode":true} and an
// empty object as {}.
QString CompactParams(const QJsonObject& params) {
  return QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Compact));
}

// A refusal as the operations report it: the reply's `error` (any JSON value as text), else
// the operation's own code, with the translated message.
VuruVpnException Refusal(const QJsonObject& reply, const char* fallback) {
  const QJsonValue error = reply.value(QStringLiteral("error"));
  // A number such as 7 becomes the code "7". An object or array has no text form, gives an empty
  // string and so ends in the fallback below.
  QString code = error.isString() ? error.toString() : error.toVariant().toString();
  if (error.isUndefined() || error.isNull() || code.isEmpty()) code = QString::fromUtf8(fallback);
  return VuruVpnException{code, VuruVpnServiceIpc::TranslateError(code), std::nullopt};
}

// The archive path the host reports in the diagnostic's `zipPath`.
std::optional<QString> ReportPath(const QJsonObject& reply) {
  // The diagnostic may be an object or JSON text holding one. Text that does not parse has no
  // `zipPath` and gives none here.
  const QJsonValue path =
      VuruVpnServiceIpc::ExtractDiagnostic(reply).value(QStringLiteral("zipPath"));
  if (path.isUndefined() || path.isNull()) return std::nullopt;
  if (path.isString()) return path.toString();
  return path.toVariant().toString();
}

}  // namespace

// `fallback` is kept as a bare pointer until the reply arrives, so it must point to static
// storage, as the constants above do.
void VuruSessionOperations::SettingRequest(const QString& method, std::optional<QString> params,
                                           const char* fallback, bool apply, Outcome done) {
  // The reply can arrive after this object is destroyed. The pointer is null by then, the reply is
  // dropped and `done` does not run.
  QPointer<VuruSessionOperations> self(this);
  ipc_->RequestWithEpochRetry(method, kSettingBudget, std::move(params), nullptr,
                              [self, fallback, apply, done](VuruReplyResult result) {
                                if (!self) return;
                                if (!result) return done(result.error());
                                // Only the JSON value true counts as accepted; a missing `ok`, the
                                // number 1 or the text "true" is a refusal.
                                if (result->value(QStringLiteral("ok")) != QJsonValue(true)) {
                                  return done(Refusal(*result, fallback));
                                }
                                // Applied before `done`, so the caller already sees the new status
                                // in its callback.
                                if (apply) self->poller_->ApplyStatusResponse(*result);
                                done(std::nullopt);
                              });
}

void VuruSessionOperations::retryConnection(Outcome done) {
  // Goes with an applied reply: retry and strict mode call it before they send, while
  // setAutoConnect, whose reply is not applied, leaves it out.
  poller_->markStatusRequested();
  SettingRequest(QStringLiteral("retry_vuru_vpn"), std::nullopt, kRetryFailed, true,
                 std::move(done));
}

void VuruSessionOperations::setStrictMode(bool value, Outcome done) {
  poller_->markStatusRequested();
  SettingRequest(QStringLiteral("set_vuru_strict_mode"),
                 CompactParams({{QStringLiteral("strictMode"), value}}), kStrictModeFailed, true,
                 std::move(done));
}

void VuruSessionOperations::setAutoConnect(bool value, Outcome done) {
  SettingRequest(QStringLiteral("set_vuru_auto_connect"),
                 CompactParams({{QStringLiteral("autoConnect"), value}}), kAutoConnectFailed, false,
                 std::move(done));
}

// Repeats SettingRequest's pattern because it waits under its own budget and hands back a path in
// place of a bare success.
void VuruSessionOperations::saveSupportReport(
    std::function<void(std::expected<QString, VuruVpnException>)> done) {
  QPointer<VuruSessionOperations> self(this);
  ipc_->RequestWithEpochRetry(QStringLiteral("save_vuru_report"), kReportBudget, CompactParams({}),
                              nullptr, [self, done](VuruReplyResult result) {
                                if (!self) return;
                                if (!result) return done(std::unexpected(result.error()));
                                if (result->value(QStringLiteral("ok")) != QJsonValue(true)) {
                                  return done(std::unexpected(Refusal(*result, kSaveReportFailed)));
                                }
                                // An accepted reply can still fail here: without a path the caller
                                // gets `invalid_report_path` and its own fixed message, not a
                                // translated code.
                                if (std::optional<QString> path = ReportPath(*result))
                                  return done(*path);
                                done(std::unexpected(VuruVpnException{
                                    QString::fromUtf8(kInvalidReportPath),
                                    QString::fromUtf8(kMsgInvalidReportPath), std::nullopt}));
                              });
}

}  // namespace vantora::ui::vuru
