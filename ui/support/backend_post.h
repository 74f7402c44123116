// A support client's POST off the UI thread: the transport runs on a worker thread and its answer
// comes back on the owner's thread, so the window never waits on the network.
#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QtConcurrent/QtConcurrent>
#include <functional>
#include <string>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "ui/support/backend_http.h"

namespace vantora::ui::support {

// One POST as a support client makes it: the HTTP status, or the transport's failure. Called on a
// worker thread.
using BackendPost = std::function<Result<int>(const Context& ctx, const std::string& url,
                                              const BackendHeaders& headers,
                                              const std::string& body)>;

// PostToBackend with `options`, as a BackendPost.
BackendPost BackendPostWith(BackendHttpOptions options = {});

// One POST whose answer's body the client reads. Called on a worker thread.
using BackendReplyPost = std::function<Result<BackendReply>(
    const Context& ctx, const std::string& url, const BackendHeaders& headers,
    const std::string& body)>;

// PostForReply with `options`, as a BackendReplyPost.
BackendReplyPost BackendReplyPostWith(BackendHttpOptions options = {});

// Runs `work` on a worker thread and hands its result to `then` on `owner`'s thread. When `owner`
// goes first, `then` is never called (the work itself runs to its end; give it a context that
// ends with the owner).
template <typename T>
void RunOffThread(QObject* owner, std::function<T()> work, std::function<void(T)> then) {
  QFuture<T> future = QtConcurrent::run(std::move(work));
  // The watcher goes with its owner: work still running then answers nobody.
  auto* watcher = new QFutureWatcher<T>(owner);
  QObject::connect(watcher, &QFutureWatcherBase::finished, owner,
                   [watcher, then = std::move(then)] {
                     T result = watcher->result();
                     watcher->deleteLater();
                     then(std::move(result));
                   });
  watcher->setFuture(future);
}

// Runs `post` on a worker thread and hands its answer to `then` on `owner`'s thread. When `owner`
// goes first, `then` is never called (the POST itself still ends with `ctx`).
void PostOffThread(QObject* owner, const Context& ctx, const BackendPost& post, const QString& url,
                   const BackendHeaders& headers, const std::string& body,
                   std::function<void(Result<int>)> then);

}  // namespace vantora::ui::support
