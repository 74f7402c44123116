// The smallest Qt Quick Controls window: an application window of the window program's first
// size with one button. With VANTORA_STARTUP_PROBE=<file> set it writes the wall-clock time of
// its first frame to the file and ends, as the window program does, so the two starts can be
// measured side by side.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include "window/startup_probe.h"

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQmlApplicationEngine engine;
  engine.loadData(R"(import QtQuick
import QtQuick.Controls
ApplicationWindow {
  visible: true
  width: 760
  height: 540
  title: "Vantora"
  Button { anchors.centerIn: parent; text: "Подключить" }
}
)");
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (window == nullptr) return 1;
  vantora::window::ArmStartupProbe(window);
  return app.exec();
}
