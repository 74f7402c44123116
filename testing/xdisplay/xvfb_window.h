// Test support: the window program as a user meets it on a test desktop. Finds its window through
// X, its tray item through the tray host and its accessibility tree through the registry; asks
// the tree where a control is, clicks it with XTest and takes pictures from the X server.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QRect>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/xdisplay/test_desktop.h"
#include "ui/testing/qt_wait.h"
#include "window/client.h"

namespace vantora::window::xtest {

using vantora::testing::xdisplay::AccessibilityRegistry;
using vantora::testing::xdisplay::ShownAlert;
using vantora::testing::xdisplay::TestDesktop;
using vantora::testing::xdisplay::TrayHost;
using vantora::testing::xdisplay::XConnection;

inline QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// Distinct colours in a rectangle of a picture: a drawn control has its face and its label.
inline int ColoursIn(const QImage& image, const QRect& rect) {
  QSet<QRgb> colours;
  QRect inside = rect.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) colours.insert(image.pixel(x, y));
  }
  return static_cast<int>(colours.size());
}

class XvfbWindow {
 public:
  // Generous: the program starts from cold under a software renderer on a busy machine.
  static constexpr int kStartLimitMs = 60000;
  static constexpr int kStepLimitMs = 30000;
  // More wheel turns than the longest page needs to bring any of its objects into view.
  static constexpr int kRevealTurns = 60;
  // Turns in a row that leave the page where it was before Reveal gives up.
  static constexpr int kUnmovedTurns = 3;
  // Reads of an object's place that must agree before it counts as at rest, and the least time
  // between two of them: longer than a frame of the program's animations (60 a second), so that
  // a moving object cannot be read twice at one place.
  static constexpr int kRestReads = 3;
  static constexpr qint64 kFrameMs = 50;

  // For a program started after this: what earlier programs left on the desktop is not its.
  explicit XvfbWindow(TestDesktop& desktop)
      : desktop_(desktop),
        earlier_items_(desktop.hasTray() ? tray().items().size() : 0),
        earlier_applications_(a11y().applications().size()) {}

  // Waits for the window (its title and class, mapped), its tray item (on a desktop with a
  // notification area) and its accessibility tree while `running` holds; says what is missing
  // when one does not come. A program started under another file name (the preview program)
  // gives its window's title and class.
  std::optional<std::string> Find(const std::function<bool()>& running,
                                  const std::string& title = kTitle,
                                  const std::string& wm_class = "vantora_client") {
    using ui::testing::WaitUntil;
    std::optional<XConnection::Window> window;
    WaitUntil(
        [&] {
          window = desktop_.x().FindWindow(title, wm_class);
          return window.has_value() || !running();
        },
        kStartLimitMs);
    if (!window) return "no window of the program";
    window_ = *window;
    std::optional<QRect> frame = desktop_.x().Geometry(window_);
    if (!frame) return "the window has no geometry";
    frame_ = *frame;
    if (desktop_.hasTray()) {
      if (!WaitUntil([&] { return tray().items().size() > earlier_items_; }, kStartLimitMs)) {
        return "no tray item";
      }
      item_ = tray().items()[earlier_items_];
    }
    if (!WaitUntil([&] { return a11y().applications().size() > earlier_applications_; },
                   kStartLimitMs)) {
      return "no accessibility tree";
    }
    app_ = a11y().applications()[earlier_applications_];
    return std::nullopt;
  }

  TrayHost& tray() { return desktop_.tray(); }
  AccessibilityRegistry& a11y() { return desktop_.accessibility(); }
  const TrayHost::Item& item() const { return item_; }
  // The program's own node in the accessibility registry.
  const AccessibilityRegistry::Node& app() const { return app_; }
  const QRect& frame() const { return frame_; }

  bool TooltipBecomes(const char* text, int limit_ms = kStepLimitMs) {
    return ui::testing::WaitUntil([&] { return tray().ToolTip(item_) == U(text); }, limit_ms);
  }

  // The notice (an alert) saying `text`, the first of those the registry recorded after the
  // first `since` (AccessibilityRegistry::RecordAlerts, begun before it showed) for which `which`
  // holds, once it has come to show and gone again within the step limit each, with the place it
  // last showed at. Seen however briefly the notice shows, where a walk of the tree may come too
  // late for one that closes on its own.
  std::optional<ShownAlert> ShownNotice(
      const char* text, size_t since = 0,
      const std::function<bool(const ShownAlert&)>& which = nullptr) {
    std::optional<ShownAlert> found;
    ui::testing::WaitUntil(
        [&] {
          const std::vector<ShownAlert> alerts = a11y().ShownAlerts();
          for (size_t i = since; i < alerts.size() && !found; ++i) {
            if (alerts[i].name == U(text) && (!which || which(alerts[i]))) found = alerts[i];
          }
          return found.has_value();
        },
        kStepLimitMs);
    if (!found) return std::nullopt;
    const size_t index = found->index;
    if (!ui::testing::WaitUntil([&] { return a11y().ShownAlerts()[index].gone; }, kStepLimitMs)) {
      return std::nullopt;
    }
    return a11y().ShownAlerts()[index];
  }

  // Whether a showing object of the window is named `name` within the step limit.
  bool Shows(const char* name, int limit_ms = kStepLimitMs) {
    return ui::testing::WaitUntil([&] { return a11y().Find(app_, U(name)).has_value(); }, limit_ms);
  }

  // The window's control named `name` once it is shown, usable and at rest inside the window, in
  // window coordinates; none when it does not come to rest inside the window within `limit_ms`.
  std::optional<QRect> Control(const char* name, int limit_ms = kStepLimitMs) {
    std::optional<QRect> at = RestingControl(name, limit_ms);
    if (!at || !frame_.contains(*at)) return std::nullopt;
    return at->translated(-frame_.topLeft());
  }

  bool Click(const QRect& on_window) {
    QPoint centre = on_window.center() + frame_.topLeft();
    return desktop_.x().Click(centre.x(), centre.y());
  }

  // Clicks the control named `name` where it is once it is usable and at rest: a control that has
  // just appeared, is still moving (a page moving in, a list laid out anew, a page scrolled to a
  // section) or is drawn still fading takes no click. A control at rest across the window's edge
  // is scrolled into view first.
  bool ClickControl(const char* name, int limit_ms = kStepLimitMs) {
    std::optional<QRect> at = RestingControl(name, limit_ms);
    if (!at) return false;
    if (!frame_.contains(*at) && !Reveal(name, limit_ms)) return false;
    std::optional<QRect> control = Control(name, limit_ms);
    if (!control) return false;
    (void)Settled(*control);
    control = Control(name, limit_ms);
    return control && Click(*control);
  }

  // Turns the wheel over the window's middle until the object named `name` lies inside the
  // window below its header, as a user scrolls a long page to a control further down (or back
  // up); false when there is no such object or it does not come into view.
  bool Reveal(const char* name, int limit_ms = kStepLimitMs) {
    using ui::testing::WaitUntil;
    auto where = [&]() -> std::optional<QRect> {
      std::optional<AccessibilityRegistry::Node> node = a11y().FindPlaced(app_, U(name));
      return node ? a11y().Extents(*node) : std::nullopt;
    };
    std::optional<QRect> at;
    if (!WaitUntil([&] { return (at = where()).has_value(); }, limit_ms)) return false;
    // The window's header lies over the top of the scrolled page (some 64 of its 720 pixels):
    // a control under it is covered, and a click there lands on the header.
    const QRect view = frame_.adjusted(0, frame_.height() / 8, 0, 0);
    int unmoved = 0;
    for (int turn = 0; turn < kRevealTurns; ++turn) {
      if (view.contains(*at)) return true;
      const QPoint middle = frame_.center();
      if (!desktop_.x().Wheel(middle.x(), middle.y(), at->center().y() > middle.y() ? 2 : -2)) {
        return false;
      }
      // The page has moved once the object's place changes. A page still being laid out as it
      // opens can let a turn pass unmoved: a few such turns in a row are the page's end.
      const QRect before = *at;
      if (WaitUntil([&] { return (at = where()).has_value() && *at != before; }, kStepLimitMs)) {
        unmoved = 0;
        // A turn scrolls on for a while: the object is judged where the page comes to rest.
        at = SettledPlace(where);
      } else if (++unmoved == kUnmovedTurns) {
        return false;
      }
      if (!at) return false;
    }
    return false;
  }

  // The place `where` reads once it reads the same in kRestReads reads in a row, each at least
  // kFrameMs after the one before (the object has stopped moving: a moving one is read at a new
  // place each frame); nothing when the object goes away or keeps moving past `limit_ms`.
  static std::optional<QRect> SettledPlace(const std::function<std::optional<QRect>()>& where,
                                           int limit_ms = kStepLimitMs) {
    std::optional<QRect> last;
    int same = 0;
    QElapsedTimer since;
    const bool settled = ui::testing::WaitUntil(
        [&] {
          // Reads closer together than a frame could both fall between two of its frames.
          if (since.isValid() && since.elapsed() < kFrameMs) return false;
          since.start();
          std::optional<QRect> now = where();
          same = now && now == last ? same + 1 : 0;
          last = now;
          return same + 1 >= kRestReads;
        },
        limit_ms);
    return settled ? last : std::nullopt;
  }

  QImage Grab() { return desktop_.x().Grab(window_); }

  // Whether the program counts its window as the active one (the accessibility tree's state).
  bool Active() {
    for (const AccessibilityRegistry::Node& node : a11y().Children(app_)) {
      if (a11y().HasState(node, AccessibilityRegistry::kStateActive)) return true;
    }
    return false;
  }

  // The user switches to another program and comes back: the keyboard leaves the window for
  // no window at all until the program counts its window inactive, then returns to it until
  // the program counts it active again.
  bool LeaveAndReturn() {
    using ui::testing::WaitUntil;
    return desktop_.x().Focus(std::nullopt) && WaitUntil([&] { return !Active(); }, kStepLimitMs) &&
           desktop_.x().Focus(window_) && WaitUntil([&] { return Active(); }, kStepLimitMs);
  }

  // The window's picture once `area` looks the same in two reads in a row (its fades have
  // ended); the last read when it keeps changing.
  QImage Settled(const QRect& area) {
    QImage last = Grab();
    ui::testing::WaitUntil(
        [&] {
          QImage now = Grab();
          bool same = !now.isNull() && now.copy(area) == last.copy(area);
          last = now;
          return same;
        },
        kStepLimitMs);
    return last;
  }

  // The tray menu's entry labelled `label`, when it is there and enabled.
  std::optional<int> MenuEntry(const char* label) {
    std::optional<std::vector<TrayHost::MenuEntry>> menu = tray().Menu(item_);
    if (!menu) return std::nullopt;
    for (const TrayHost::MenuEntry& entry : *menu) {
      if (entry.label == U(label) && entry.enabled && entry.visible) return entry.id;
    }
    return std::nullopt;
  }

 private:
  // Where the control named `name` rests on the screen once it is shown and usable, inside the
  // window or not; none when it does not within `limit_ms`.
  std::optional<QRect> RestingControl(const char* name, int limit_ms) {
    return SettledPlace(
        [&]() -> std::optional<QRect> {
          std::optional<AccessibilityRegistry::Node> node = a11y().Find(app_, U(name));
          if (!node || !a11y().HasState(*node, AccessibilityRegistry::kStateEnabled)) {
            return std::nullopt;
          }
          std::optional<QRect> extents = a11y().Extents(*node);
          if (!extents || extents->isEmpty()) return std::nullopt;
          return extents;
        },
        limit_ms);
  }

  TestDesktop& desktop_;
  size_t earlier_items_;
  size_t earlier_applications_;
  XConnection::Window window_{};
  QRect frame_;
  TrayHost::Item item_;
  AccessibilityRegistry::Node app_;
};

}  // namespace vantora::window::xtest
