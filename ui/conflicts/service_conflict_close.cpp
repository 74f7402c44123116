/*
 * Turns a request to close an application into one service call carrying its name as compact JSON,
 * and reduces the reply to a single bool.
 */
#include "ui/conflicts/service_conflict_close.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace vantora::ui::conflicts {

ServiceCloseFunction ServiceCloseThrough(vuru::VuruVpnServiceIpc* client) {
  return [client](const QString& app_name, std::function<void(bool)> done) {
    const QJsonObject params{{QStringLiteral("appName"), app_name}};
    client->RequestWithEpochRetry(
        QStringLiteral("resolve_vuru_conflict"), kServiceCloseBudget,
        QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Compact)), nullptr,
        [done = std::move(done)](vuru::VuruReplyResult reply) {
          // An error is ruled out first, since it holds no value to read; an "ok" that is missing
          // or not a boolean counts as false.
          done(reply.has_value() && reply->value(QStringLiteral("ok")).toBool(false));
        });
  };
}

}  // namespace vantora::ui::conflicts
