// Test support: the lines the code under test writes to Qt's debug output, kept while the
// capture lives (one at a time; messages from every thread).
#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace vantora::ui::testing {

class DebugCapture {
 public:
  DebugCapture() {
    Lines().clear();
    previous_ = qInstallMessageHandler(&DebugCapture::Handle);
  }
  ~DebugCapture() { qInstallMessageHandler(previous_); }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  QStringList lines() const {
    QMutexLocker lock(&Mutex());
    return Lines();
  }
  // The lines that begin with `prefix`.
  QStringList StartingWith(const QString& prefix) const {
    QStringList found;
    for (const QString& line : lines()) {
      if (line.startsWith(prefix)) found << line;
    }
    return found;
  }

 private:
  static QStringList& Lines() {
    static QStringList lines;
    return lines;
  }
  static QMutex& Mutex() {
    static QMutex mutex;
    return mutex;
  }
  static void Handle(QtMsgType, const QMessageLogContext&, const QString& text) {
    QMutexLocker lock(&Mutex());
    Lines() << text;
  }

  QtMessageHandler previous_ = nullptr;
};

}  // namespace vantora::ui::testing
