#include "ui/support/backend_post.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrent>

namespace vantora::ui::support {

BackendPost BackendPostWith(BackendHttpOptions options) {
  return [options](const Context& ctx, const std::string& url, const BackendHeaders& headers,
                   const std::string& body) {
    return PostToBackend(ctx, url, headers, body, options);
  };
}

void PostOffThread(QObject* owner, const Context& ctx, const BackendPost& post, const QString& url,
                   const BackendHeaders& headers, const std::string& body,
                   std::function<void(Result<int>)> then) {
  QFuture<Result<int>> future = QtConcurrent::run(
      [post, ctx, url = url.toStdString(), headers, body]() -> Result<int> {
        return post(ctx, url, headers, body);
      });
  // The watcher goes with its owner: a POST still in flight then answers nobody.
  auto* watcher = new QFutureWatcher<Result<int>>(owner);
  QObject::connect(watcher, &QFutureWatcherBase::finished, owner,
                   [watcher, then = std::move(then)] {
                     Result<int> status = watcher->result();
                     watcher->deleteLater();
                     then(std::move(status));
                   });
  watcher->setFuture(future);
}

}  // namespace vantora::ui::support
