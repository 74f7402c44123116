// The start-up probe: with VANTORA_STARTUP_PROBE=<file> set, a program writes the wall-clock
// time of its window's first drawn frame to the file (nanoseconds since the epoch, one line),
// then the processor time all its threads had used by then (microseconds, one line), then the
// files of the shared objects loaded by then (one per line, in load order), and ends, so that
// scripts/bench-window-start can time it from the outside without counting the tearing down that
// follows, and a test can see what the first frame needed loaded. Header-only, so the reference
// window it is measured against uses the very same probe.
#pragma once

#include <time.h>

#include <ctime>

#include <QCoreApplication>
#include <QFile>
#include <QQuickWindow>
#include <QString>
#include <string>

#include "client/runtime/platform/module/program_module.h"

namespace vantora::window {

inline void ArmStartupProbe(QQuickWindow* window) {
  const QString probe = qEnvironmentVariable("VANTORA_STARTUP_PROBE");
  if (probe.isEmpty()) return;
  QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [probe] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const std::clock_t used = std::clock();
        QFile out(probe);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
          out.write(QByteArray::number(qint64(now.tv_sec) * 1000000000 + now.tv_nsec) + "\n");
          if (used != std::clock_t(-1)) {
            out.write(QByteArray::number(qint64(used) * 1000000 / CLOCKS_PER_SEC) + "\n");
          } else {
            out.write("\n");
          }
          // Listed after the two figures were taken, so the listing costs neither of them.
          for (const std::string& file : platform::ProgramModule::LoadedFiles()) {
            out.write(QByteArray::fromStdString(file) + "\n");
          }
        }
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                  Qt::QueuedConnection);
      },
      Qt::SingleShotConnection);
}

}  // namespace vantora::window
