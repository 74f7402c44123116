// A support client's POST off the UI thread: the transport runs on a worker thread and its answer
// comes back on the owner's thread, so the window never waits on the network.
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "ui/support/backend_http.h"

class QObject;

namespace vantora::ui::support {

// One POST as a support client makes it: the HTTP status, or the transport's failure. Called on a
// worker thread.
using BackendPost = std::function<Result<int>(const Context& ctx, const std::string& url,
                                              const BackendHeaders& headers,
                                              const std::string& body)>;

// PostToBackend with `options`, as a BackendPost.
BackendPost BackendPostWith(BackendHttpOptions options = {});

// Runs `post` on a worker thread and hands its answer to `then` on `owner`'s thread. When `owner`
// goes first, `then` is never called (the POST itself still ends with `ctx`).
void PostOffThread(QObject* owner, const Context& ctx, const BackendPost& post, const QString& url,
                   const BackendHeaders& headers, const std::string& body,
                   std::function<void(Result<int>)> then);

}  // namespace vantora::ui::support
