// Test support: run the Qt event loop until a condition holds or a generous limit passes.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <functional>

namespace vantora::ui::testing {

// True when `done` became true within `limit_ms` of event processing.
inline bool WaitUntil(const std::function<bool()>& done, int limit_ms = 20000) {
  QDeadlineTimer deadline(limit_ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace vantora::ui::testing
