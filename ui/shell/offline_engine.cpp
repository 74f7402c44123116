#include "ui/shell/offline_engine.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>
#include <QUrl>

namespace vantora::ui::shell {
namespace {

// The answer to a request the engine may not make: no connection, no bytes, an error. It is
// reported from the event loop, as a real reply's end is, so the caller has connected to it by
// then.
class RefusedReply final : public QNetworkReply {
 public:
  RefusedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
               QObject* parent)
      : QNetworkReply(parent) {
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    QNetworkReply::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    setError(ContentAccessDenied, QStringLiteral("the window fetches nothing from the network"));
    setFinished(true);
    QMetaObject::invokeMethod(
        this,
        [this] {
          emit errorOccurred(ContentAccessDenied);
          emit finished();
        },
        Qt::QueuedConnection);
  }

  void abort() override {}
  qint64 bytesAvailable() const override { return 0; }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
};

class LocalOnlyAccessManager final : public QNetworkAccessManager {
 public:
  explicit LocalOnlyAccessManager(QObject* parent) : QNetworkAccessManager(parent) {}

 protected:
  QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                               QIODevice* outgoing) override {
    if (IsLocalViewUrl(request.url())) {
      return QNetworkAccessManager::createRequest(operation, request, outgoing);
    }
    return new RefusedReply(operation, request, this);
  }
};

// Stateless: the engine may ask it for managers from its loader threads at once.
class LocalOnlyFactory final : public QQmlNetworkAccessManagerFactory {
 public:
  QNetworkAccessManager* create(QObject* parent) override {
    return new LocalOnlyAccessManager(parent);
  }
};

}  // namespace

bool IsLocalViewUrl(const QUrl& url) {
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("qrc")) return url.host().isEmpty();
  if (scheme == QLatin1String("file")) return url.host().isEmpty();
  return false;
}

void KeepEngineOffTheNetwork(QQmlEngine* engine) {
  // One for every engine of the process; an engine does not own its factory.
  static LocalOnlyFactory factory;
  engine->setNetworkAccessManagerFactory(&factory);
}

}  // namespace vantora::ui::shell
