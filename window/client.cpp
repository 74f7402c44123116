#include "window/client.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QScreen>
#include <QTimer>
#include <optional>

#include "client/runtime/platform/folders/known_folders.h"
#include "ui/settings/settings_service.h"
#include "ui/shell/app.h"
#include "ui/shell/offline_engine.h"
#include "ui/startup/vantora_app.h"
#include "ui/version/version_resolver.h"
#include "ui/update/windows_update_controller.h"
#include "window/host_window.h"
#include "window/launch.h"
#include "window/single_instance.h"
#include "window/startup_probe.h"

namespace vantora::window {
namespace {

// The update check posts to the backend through libcurl, which loads with a tail of libraries
// (TLS, Kerberos, LDAP, SSH and more): loading libcurl.so.4 alone took 90 to 280 ms (38 to 65 ms
// of CPU) on a loaded development machine, work that would share the window's first moments, and
// the window draws its first frame without libcurl (the start-up probe's test holds it to that).
// So the program's controller is made unstarted and its first check, which also starts the
// hourly one, runs this long after the window's first frame, or at once when the window starts
// hidden and draws none.
constexpr int kFirstUpdateCheckDelayMs = 3000;

void StartUpdatesAfterFirstFrame(QQuickWindow* window, ui::update::WindowsUpdateController* updates,
                                 bool hidden) {
  if (hidden) {
    updates->start();
    return;
  }
  QObject::connect(
      window, &QQuickWindow::frameSwapped, updates,
      [updates] {
        QTimer::singleShot(kFirstUpdateCheckDelayMs, updates,
                           &ui::update::WindowsUpdateController::start);
      },
      Qt::SingleShotConnection);
}

std::optional<WorkArea> PrimaryWorkArea() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  // Qt gives logical pixels already; at 96 DPI logical and physical pixels agree.
  QRect area = screen->availableGeometry();
  if (area.width() <= 0 || area.height() <= 0) return std::nullopt;
  return WorkArea{double(area.x()), double(area.y()), double(area.width()), double(area.height())};
}

// The window's size once its saved placement, if any, is restored.
QSize FirstSize(const Frame& frame, const std::optional<WindowPlacement>& saved,
                const std::optional<WorkArea>& area) {
  if (saved && saved->RestoresMaximized() && area)
    return QSize(int(area->width), int(area->height));
  if (saved) return QSize(saved->width(), saved->height());
  return QSize(frame.width, frame.height);
}

}  // namespace

std::unique_ptr<ClientInstance> ClientInstance::Start(Options options) {
  std::unique_ptr<ClientInstance> instance(new ClientInstance());
  // The view's engine comes first, so that its types load while the UI is made. It fetches
  // nothing from the network by itself: a view that names an address (a picture in a text, an
  // image source) gets an error, not a request outside the program's own HTTP clients.
  instance->engine_ = std::make_unique<QQmlEngine>();
  ui::shell::KeepEngineOffTheNetwork(instance->engine_.get());
  ui::startup::VantoraApp::StartLoadingViews(instance->engine_.get());
  bool hidden = false;
  if (!options.preview) {
    for (const std::string& a : options.arguments) {
      instance->ui_arguments_ << QString::fromStdString(a);
    }
    hidden = StartHidden(options.arguments);
  }
  instance->ui_arguments_ << QString("--app-version=") + QString::fromUtf8(AppVersion());

  ui::startup::StartupHooks hooks = options.hooks ? *options.hooks : ui::startup::StartupHooks();
  // The program itself checks for updates over the signed manifest, from after its first frame;
  // the preview program too, which differs only in its lock, arguments, title and exit. Tests
  // give their own controller, or their own pieces and none.
  if (!options.updates && !options.hooks) {
    options.updates = [] {
      return ui::update::initWindowsUpdateChecker(false, ui::version::resolveAppVersion());
    };
  }
  const bool own_updates = static_cast<bool>(options.updates);
  if (own_updates) hooks.createUpdateController = options.updates;
  if (options.settings) {
    auto given = std::make_shared<std::unique_ptr<ui::settings::SettingsService>>(
        std::move(options.settings));
    hooks.createSettings = [given] { return std::move(*given); };
  }
  instance->root_ = ui::startup::VantoraApp::Start(instance->ui_arguments_, std::move(hooks));
  instance->window_ = std::make_unique<HostWindow>(instance->app(), instance->engine_.get());
  HostWindow* window = instance->window_.get();
  instance->root_->AttachWindow(window);
  window->SetStartHidden(hidden);
  const std::optional<WorkArea> area = PrimaryWorkArea();
  Frame frame = InitialFrame(area, 96);
  // The background's first picture decodes on a worker while the view loads, not in the first
  // frame: the picture for the size the window will have once its placement is restored.
  const std::optional<WindowPlacement> saved = ReadSavedPlacement();
  window->PrefetchBackground(FirstSize(frame, saved, area));
  if (!window->Open(options.preview ? kPreviewTitle : kTitle, frame)) return nullptr;
  window->RestorePlacement(saved);
  window->SetExitOnDestroy(options.preview);
  if (ui::update::WindowsUpdateController* updates = instance->root_->updates();
      own_updates && updates != nullptr) {
    StartUpdatesAfterFirstFrame(window, updates, hidden);
  }

  if (!options.preview && !options.handoff_socket.isEmpty()) {
    instance->server_ = std::make_unique<HandoffServer>(
        [window](quint32 tag, quint32 count, const QByteArray& data) {
          return window->HandleHandoff(tag, count, data);
        });
    // Without the socket later starts cannot reach this one; the program itself still runs.
    (void)instance->server_->Listen(options.handoff_socket);
  }
  return instance;
}

ClientInstance::~ClientInstance() {
  server_.reset();
  window_.reset();
  engine_.reset();
  root_.reset();
}

ui::shell::App* ClientInstance::app() const { return root_->app(); }

int RunClient(int argc, char** argv) {
  std::vector<std::string> arguments = CollectArguments(argc, argv);
  std::string file_name;
  if (auto self = platform::SelfExecutablePath()) file_name = self->filename().string();
  bool preview = IsPreviewExecutable(file_name);

  std::optional<InstanceLock> lock;
  if (!preview) {
    // The lock records the program's name, so a dead owner whose process id another program
    // took over is still recognised as gone.
    if (!file_name.empty()) QCoreApplication::setApplicationName(QString::fromStdString(file_name));
    lock.emplace(InstanceLockPath());
    switch (lock->TryAcquire()) {
      case LockOutcome::kAcquired:
        break;
      case LockOutcome::kHeldByAnother: {
        std::optional<std::string> payload =
            ChooseHandoffPayload(arguments, CommandLineText(argc, argv));
        QByteArray data = payload ? EncodeHandoffText(*payload) : QByteArray();
        SendHandoff(HandoffSocketPath(), kHandoffTag, data,
                    std::chrono::milliseconds(kHandoffTimeoutMs));
        return 0;
      }
      case LockOutcome::kUnavailable:
        lock.reset();  // runs as a first instance without a lock
        break;
    }
  }

  // The tray icon and its menu are widgets.
  QApplication application(argc, argv);
  // Closing the window is the UI's decision, never Qt's.
  QGuiApplication::setQuitOnLastWindowClosed(false);

  ClientInstance::Options options;
  options.arguments = std::move(arguments);
  options.preview = preview;
  if (lock) options.handoff_socket = HandoffSocketPath();
  std::unique_ptr<ClientInstance> instance = ClientInstance::Start(std::move(options));
  if (!instance) return 1;
  ArmStartupProbe(instance->window());
  QGuiApplication::exec();
  instance.reset();
  return 0;
}

}  // namespace vantora::window
