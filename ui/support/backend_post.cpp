/*
 * Binds HTTP options into callable POSTs and runs one on a worker thread. Each callable holds its
 * own copy of the options, so it can outlive the caller's.
 */
#include "ui/support/backend_post.h"

namespace vantora::ui::support {

BackendPost BackendPostWith(BackendHttpOptions options) {
  return [options](const Context& ctx, const std::string& url, const BackendHeaders& headers,
                   const std::string& body) {
    return PostToBackend(ctx, url, headers, body, options);
  };
}

BackendReplyPost BackendReplyPostWith(BackendHttpOptions options) {
  return [options](const Context& ctx, const std::string& url, const BackendHeaders& headers,
                   const std::string& body) {
    return PostForReply(ctx, url, headers, body, options);
  };
}

void PostOffThread(QObject* owner, const Context& ctx, const BackendPost& post, const QString& url,
                   const BackendHeaders& headers, const std::string& body,
                   std::function<void(Result<int>)> then) {
  // The work captures copies, since the caller's arguments may be gone before the worker thread
  // reads them.
  RunOffThread<Result<int>>(
      owner,
      [post, ctx, url = url.toStdString(), headers, body]() -> Result<int> {
        return post(ctx, url, headers, body);
      },
      std::move(then));
}

}  // namespace vantora::ui::support
