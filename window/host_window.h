// The main window: one top-level window whose whole area is the UI's root view. It keeps its
// minimum size, saves and restores its placement, follows the per-user theme value for its
// frame, and delivers hand-offs from later starts to the UI as `onDeepLink` calls.
#pragma once

#include <QPointer>
#include <QQuickView>
#include <QRect>
#include <QTimer>

#include "window/launch.h"
#include "window/placement.h"

namespace vantora::ui::shell {
class App;
class MethodChannel;
}  // namespace vantora::ui::shell

namespace vantora::window {

inline constexpr int kMinimumWidth = 760;
inline constexpr int kMinimumHeight = 540;

class HostWindow : public QQuickView {
  Q_OBJECT

 public:
  // The app outlives the window, and so does `engine` when given (none: the view's own).
  explicit HostWindow(ui::shell::App* app, QQmlEngine* engine = nullptr);
  ~HostWindow() override;

  void SetStartHidden(bool hidden) { start_hidden_ = hidden; }
  bool startHidden() const { return start_hidden_; }
  // Closing the window ends the program (preview mode) instead of asking the UI.
  void SetExitOnDestroy(bool exit) { exit_on_destroy_ = exit; }

  // Loads the root view at the frame, hidden; unless started hidden, the window shows itself
  // once the event loop runs (after the placement restore). False when the view cannot load.
  bool Open(const QString& title, const Frame& frame);
  // Starts decoding, on a worker, the background picture a window of `size` shows first.
  void PrefetchBackground(QSize size);
  // Shown maximised once when the restored placement was maximised, else normal and active.
  void Show();
  // The saved normal frame (ReadSavedPlacement's) takes effect while the window stays hidden.
  void RestorePlacement(const std::optional<WindowPlacement>& saved);
  void SavePlacement();
  WindowPlacement CurrentPlacement() const;
  QRect normalGeometry() const { return normal_geometry_; }

  // One hand-off message: delivered to the UI when well formed, then the window comes forward
  // whatever the message held. Gives the answer for the sender.
  bool HandleHandoff(quint32 tag, quint32 byte_count, const QByteArray& data);
  // Restored when minimised, shown when hidden, raised and activated.
  void BringToFront();

  // AppsUseLightTheme 0 makes the frame dark; an unreadable value changes nothing.
  void ApplySystemTheme();
  bool darkTitleBar() const { return dark_title_bar_; }

 protected:
  bool event(QEvent* event) override;

 private:
  void TrackNormalGeometry();

  ui::shell::App* app_;
  QPointer<ui::shell::MethodChannel> channel_;
  bool start_hidden_ = false;
  bool exit_on_destroy_ = false;
  bool dark_title_bar_ = false;
  QRect normal_geometry_;
  // A move or resize counts as ended once the window has been still this long.
  QTimer settle_;
};

}  // namespace vantora::window
