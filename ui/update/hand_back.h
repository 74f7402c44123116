// Work run on the thread pool whose result is handed back to a QObject on its own thread.
//
// `QFuture::then(receiver, …)` is not enough for an object that waits for its running work when it
// goes: the work's future counts as finished before its continuation has run, so the wait can end,
// the object go, and the continuation then meet a receiver that is gone. Here the object waits for
// the hand-over itself, which ends once the result is posted to the receiver; a posted result the
// receiver did not live to take is dropped with it.
#pragma once

#include <QFuture>
#include <QFutureSynchronizer>
#include <QMetaObject>
#include <QObject>
#include <QtConcurrent/QtConcurrent>
#include <type_traits>
#include <utility>

namespace vantora::ui::update {

// Runs `work` on the thread pool and later calls `apply` with its result on `receiver`'s thread,
// never within this call. `running` is the receiver's set of running work, which it waits for
// before it goes (in its destructor).
template <typename Work, typename Apply>
void RunThenHandBack(QObject* receiver, QFutureSynchronizer<void>& running, Work work,
                     Apply apply) {
  using Value = std::invoke_result_t<Work>;
  QFuture<Value> result = QtConcurrent::run(std::move(work));
  running.addFuture(result.then([receiver, apply = std::move(apply)](Value value) mutable {
    QMetaObject::invokeMethod(
        receiver,
        [apply = std::move(apply), value = std::move(value)]() mutable { apply(std::move(value)); },
        Qt::QueuedConnection);
  }));
}

}  // namespace vantora::ui::update
