/*
 * Loads the UI's root view into a Qt Quick window and ties it to the saved placement, the theme
 * and hand-off messages. Open sets the first frame while the window is hidden and queues Show, so
 * a RestorePlacement made before the event loop runs still decides the frame and whether Show
 * maximises. After that, event() records the normal frame and restarts a timer on moves and
 * resizes; the placement is written when the timer ends, or at once on hide and close.
 * HandleHandoff reaches the UI through the channel that Open stores.
 */
#include "window/host_window.h"

#include <QCoreApplication>
#include <QIcon>
#include <QPixmap>
#include <QQmlEngine>

#include "ui/shell/app.h"
#include "ui/shell/method_channel.h"
#include "ui/theme/apps_theme_value.h"
#include "ui/theme/atmosphere_artwork.h"
#include "ui/theme/platform_appearance.h"
#include "ui/theme/theme_controller.h"
#include "window/single_instance.h"

namespace vantora::window {
namespace {

// Each move or resize starts the wait again, so a drag that sends events for two seconds writes
// once, 400 ms after the last of them.
constexpr int kSettleMs = 400;

}  // namespace

HostWindow::HostWindow(ui::shell::App* app, QQmlEngine* engine)
    : QQuickView(engine, nullptr), app_(app) {
  settle_.setSingleShot(true);
  settle_.setInterval(kSettleMs);
  connect(&settle_, &QTimer::timeout, this, &HostWindow::SavePlacement);
}

HostWindow::~HostWindow() {
  // The channel goes before the view, as the view goes before the app.
  channel_ = nullptr;
  // Drops the root item while this object's members still exist; left to the base destructor, that
  // would happen after they are gone.
  setSource(QUrl());
}

bool HostWindow::Open(const QString& title, const Frame& frame) {
  setTitle(title);
  setMinimumSize(QSize(kMinimumWidth, kMinimumHeight));
  setResizeMode(QQuickView::SizeRootObjectToView);
  setColor(app_->theme()->background());

  app_->Install(engine());
  setSource(ui::shell::App::RootView());
  // On failure the channel is still unset and no Show is queued, so the window stays hidden.
  if (status() != QQuickView::Ready || rootObject() == nullptr) return false;
  // The mark's picture, not its drawing: an icon read from the drawing loads the vector icon
  // plugin and the vector graphics library before the first frame.
  setIcon(QIcon(QPixmap::fromImage(ui::theme::ReadBrandImage("assets/brand/mark.webp"))));
  // After the view has loaded: loading sizes a window to its root item's implicit size.
  setGeometry(frame.x, frame.y, frame.width, frame.height);
  // TrackNormalGeometry skips a hidden window, so the starting frame is stored by hand.
  normal_geometry_ = geometry();
  connect(app_->theme(), &ui::theme::ThemeController::changed, this,
          [this] { setColor(app_->theme()->background()); });

  channel_ = app_->vpnControlChannel();
  ApplySystemTheme();
  connect(app_->appearance(), &ui::theme::PlatformAppearance::changed, this,
          &HostWindow::ApplySystemTheme);
  if (!start_hidden_) QTimer::singleShot(0, this, &HostWindow::Show);
  return true;
}

// `size` is in logical pixels and is scaled to device pixels: 1280 x 720 at a ratio of 1.5 asks
// for a 1920 x 1080 picture.
void HostWindow::PrefetchBackground(QSize size) {
  // The root's background fills the window, in the desktop form, off until the home reports a
  // connection.
  ui::theme::PrefetchBackgroundPicture(app_->theme()->dark(), /*desktop=*/true, /*on=*/false,
                                       QSizeF(size) * devicePixelRatio());
}

void HostWindow::Show() {
  // Taking the flag also clears it, so a later Show opens the window normal unless the flag is set
  // again.
  if (TakeStartMaximized()) {
    showMaximized();
  } else {
    showNormal();
    requestActivate();
  }
}

void HostWindow::RestorePlacement(const std::optional<WindowPlacement>& saved) {
  if (!saved) return;
  SetStartMaximized(saved->RestoresMaximized());
  setGeometry(saved->left, saved->top, saved->width(), saved->height());
  // If Show then maximises the window, this is the frame that is saved as the normal one.
  normal_geometry_ = QRect(saved->left, saved->top, saved->width(), saved->height());
}

WindowPlacement HostWindow::CurrentPlacement() const {
  WindowPlacement p;
  Qt::WindowStates states = windowStates();
  QRect normal = normal_geometry_.isValid() ? normal_geometry_ : geometry();
  if (states & Qt::WindowMinimized) {
    p.show_command = kShowMinimized;
    // Qt keeps both states for a window minimised from maximised. The flag carries that to the
    // next start; without it the window would open normal.
    if (states & Qt::WindowMaximized) p.flags |= kRestoreToMaximized;
  } else if (states & Qt::WindowMaximized) {
    p.show_command = kShowMaximized;
  } else {
    p.show_command = kShowNormal;
  }
  p.left = normal.x();
  p.top = normal.y();
  // Position plus size rather than QRect::right(), which is one less: x 100 and width 800 give
  // 900, and width() reads back 800.
  p.right = normal.x() + normal.width();
  p.bottom = normal.y() + normal.height();
  return p;
}

void HostWindow::SavePlacement() { WriteSavedPlacement(CurrentPlacement()); }

bool HostWindow::HandleHandoff(quint32 tag, quint32 byte_count, const QByteArray& data) {
  HandoffVerdict verdict = ParseHandoff(tag, byte_count, data);
  // A message can be accepted without a text, as a lone terminator is; then the UI gets no call.
  // The answer tells only whether the message was well formed.
  if (verdict.accepted && verdict.text && channel_) {
    channel_->InvokeMethod(ui::shell::kOnDeepLinkMethod, *verdict.text);
  }
  BringToFront();
  return verdict.accepted;
}

void HostWindow::BringToFront() {
  Qt::WindowStates states = windowStates();
  // Clears only the minimised bit, so a window that was also maximised comes back maximised.
  if (states & Qt::WindowMinimized) setWindowStates(states & ~Qt::WindowMinimized);
  show();
  raise();
  requestActivate();
}

void HostWindow::ApplySystemTheme() {
  std::optional<uint32_t> light = ui::theme::ReadAppsUseLightTheme();
  if (!light) return;
  bool dark = *light == 0;
  if (dark == dark_title_bar_) return;
  dark_title_bar_ = dark;
}

// A maximised, minimised or full-screen size must not replace the frame the window returns to, so
// only a visible window in no special state is recorded.
void HostWindow::TrackNormalGeometry() {
  if (windowStates() == Qt::WindowNoState && isVisible()) normal_geometry_ = geometry();
}

bool HostWindow::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
      TrackNormalGeometry();
      // Frames set by Open and RestorePlacement while the window is hidden start no save.
      if (isVisible()) settle_.start();
      break;
    case QEvent::Hide:
      // The placement is written right here, so a save still waiting on the timer would only
      // repeat it.
      settle_.stop();
      SavePlacement();
      break;
    case QEvent::Close:
      settle_.stop();
      SavePlacement();
      if (exit_on_destroy_) {
        // Queued, so the close event is finished before the program quits.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                  Qt::QueuedConnection);
        break;
      }
      if (app_->HandleCloseRequest()) {
        // The UI keeps the program and has taken the window over.
        event->ignore();
        // Ignored and not passed to the base class, the close goes no further.
        return true;
      }
      break;
    default:
      break;
  }
  return QQuickView::event(event);
}

}  // namespace vantora::window
