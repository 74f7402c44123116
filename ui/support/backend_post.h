// A support client's POST off the UI thread: the transport runs on a worker thread and its answer
// comes back on the owner's thread, so the window never waits on the network. Also the one try
// on the other backend domain after a first answer that is worth it.
#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtConcurrent/QtConcurrent>
#include <functional>
#include <string>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "ui/support/backend_http.h"
#include "ui/support/domain_fallback.h"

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

// 200 or 201: the backend took what was sent.
inline bool BackendAccepted(int status) { return status == 200 || status == 201; }
inline int AnswerStatus(int status) { return status; }
inline int AnswerStatus(const BackendReply& reply) { return reply.status; }

// Where the support clients' tries on the other backend domain differ.
struct DomainRetryRules {
  // An answer of the first domain that is not 200 or 201 is tried on the other domain as well;
  // otherwise only a transport failure worth it (DomainFallbackManager::isFallbackEligibleError).
  bool retry_refused_answer = false;
  // Any answer of the other domain records it as the one that works; otherwise only 200 or 201.
  bool any_answer_marks_other = true;
};

// One POST of the request to `url`, its answer handed to `then` on the owner's thread.
template <typename T>
using BackendAttempt = std::function<void(const QString& url, std::function<void(Result<T>)> then)>;

// Takes the answer `first` of the request sent to `url` and hands the final answer to `done`:
// 200 or 201 records the domain as the one that works; a failure worth it (see `rules`) on a
// backend domain is sent once more through `attempt` on the other domain, whose transport failure
// records the first domain as failed and whose answer records the other domain as working.
// Anything else is handed on as it is.
template <typename T>
void FinishWithDomainRetry(const QUrl& url, Result<T> first, const DomainRetryRules& rules,
                           const BackendAttempt<T>& attempt, std::function<void(Result<T>)> done) {
  if (first && BackendAccepted(AnswerStatus(*first))) {
    DomainFallbackManager::markSuccess(url.host());
    return done(std::move(first));
  }
  const bool worth = first ? rules.retry_refused_answer
                           : DomainFallbackManager::isFallbackEligibleError(first.error());
  if (!worth || !DomainFallbackManager::isVantoraDomain(url.host())) return done(std::move(first));
  const QString alternative = DomainFallbackManager::alternativeDomainFor(url);
  attempt(DomainFallbackManager::replaceDomainInUri(url, alternative).toString(),
          [host = url.host(), alternative, any = rules.any_answer_marks_other,
           done = std::move(done)](Result<T> second) {
            if (!second) {
              DomainFallbackManager::markFailed(host);
            } else if (any || BackendAccepted(AnswerStatus(*second))) {
              DomainFallbackManager::markSuccess(alternative);
            }
            done(std::move(second));
          });
}

}  // namespace vantora::ui::support
