// Test-only: the window program on an animation clock that the test moves. Everything is the
// window program's own start-up (ClientInstance, the UI, its window); only the clock of Qt's
// animations is replaced, once the test asks, by one that stands still until the test says how
// far it goes, one line at a time on the descriptor named by the first argument, which carries
// the answers back:
//
//   vantora_client <control descriptor> [window arguments...]
//
//   hold              from now on the animations follow the test's clock, which stands at the
//                     time they had reached; answers "ok"
//   advance <ms>      the clock moves on by <ms> and every running animation with it; once the
//                     window has drawn a frame at the new time and the X server holds it, the
//                     program answers "frame <clock ms>"
//   reduce-motion     the system asks for reduced motion from now on; answers "ok"
//
// The program file is named as the window program, in a folder of its own, so the desktop knows
// its window by the program's class.
#include <xcb/xcb.h>

#include <QAnimationDriver>
#include <QApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QSocketNotifier>
#include <QVariantAnimation>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>

#include "ui/settings/settings_service.h"
#include "ui/shell/app.h"
#include "ui/theme/platform_appearance.h"
#include "window/client.h"
#include "window/host_window.h"

namespace {

using namespace vantora;

// Qt's animations read the time from the installed driver while it runs; this one's time moves
// only in Step.
class SteppedDriver : public QAnimationDriver {
 public:
  qint64 elapsed() const override { return now_; }
  void Step(qint64 ms) {
    now_ += ms;
    advance();
  }

 private:
  qint64 now_ = 0;
};

// Waits until the X server has handled every request the program sent before (the frame's
// pixels among them): a request with a reply on the same connection.
void SyncWithServer() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return;
  xcb_connection_t* connection = x11->connection();
  free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

void Answer(int fd, std::string line) {
  line += '\n';
  for (size_t sent = 0; sent < line.size();) {
    const ssize_t wrote = ::write(fd, line.data() + sent, line.size() - sent);
    if (wrote <= 0) return;
    sent += static_cast<size_t>(wrote);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int control = -1;
  try {
    control = argc >= 2 ? std::stoi(argv[1]) : -1;
  } catch (const std::exception&) {
  }
  if (control < 0) {
    std::cerr << "usage: vantora_client <control descriptor> [window arguments...]\n";
    return 2;
  }
  QApplication application(argc, argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);
  window::ClientInstance::Options options;
  for (int i = 2; i < argc; ++i) options.arguments.emplace_back(argv[i]);
  std::unique_ptr<window::ClientInstance> instance = window::ClientInstance::Start(std::move(options));
  if (!instance) return 1;

  auto* driver = new SteppedDriver();
  driver->setParent(&application);
  // One animation that never ends keeps the driver running once it holds the clock, so that the
  // animation system's time is the driver's alone: a stopped driver would let the wall clock in
  // between two runs.
  QVariantAnimation keep_running;
  keep_running.setStartValue(0);
  keep_running.setEndValue(1);
  keep_running.setDuration(1000);
  keep_running.setLoopCount(-1);

  window::HostWindow* view = instance->window();
  qint64 clock = 0;
  bool waiting_for_frame = false;
  QObject::connect(view, &QQuickWindow::frameSwapped, view, [&] {
    if (!waiting_for_frame) return;
    waiting_for_frame = false;
    SyncWithServer();
    Answer(control, "frame " + std::to_string(clock));
  });

  std::string pending;
  QSocketNotifier input(control, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &input, [&] {
    char buffer[256];
    const ssize_t got = ::read(control, buffer, sizeof buffer);
    if (got <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    pending.append(buffer, static_cast<size_t>(got));
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.rfind("advance ", 0) == 0) {
        qint64 ms = 0;
        try {
          ms = std::stoll(line.substr(8));
        } catch (const std::exception&) {
          Answer(control, "unknown " + line);
          continue;
        }
        clock += ms;
        driver->Step(ms);
        waiting_for_frame = true;
        view->update();
      } else if (line == "hold") {
        driver->install();
        keep_running.start();
        // The animation system starts the driver for it once the event loop comes round; the
        // first step then takes up the time the old clock had run on since its last tick.
        QMetaObject::invokeMethod(
            &input,
            [&] {
              driver->Step(0);
              Answer(control, "ok");
            },
            Qt::QueuedConnection);
      } else if (line == "reduce-motion") {
        instance->app()->appearance()->SetReducedMotion(true);
        Answer(control, "ok");
      } else {
        Answer(control, "unknown " + line);
      }
    }
  });

  QGuiApplication::exec();
  return 0;
}
